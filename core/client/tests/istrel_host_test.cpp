// The client-core library, both flavours (from C programs of their own), against Corlith in a
// real Garrow beside the store and Quessa with the back-end simulator: the device's cached agent
// id, the machine account's login, a synchronisation and the parental flag, as an administrator
// and as another account, many threads at once; and the same calls without Quessa and without
// Corlith.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corlith_fixture.h"
#include "corlith_log.h"
#include "keltra/zendra_api.h"
#include "store.h"
#include "win32_testing.h"

namespace {

using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using corlith_test::CountInCorlithLog;
using corlith_test::kOperatorId;
using win32::testing::ProgramRun;
using win32::testing::RunProgram;
using win32::testing::WaitFor;

constexpr char kChannel[] = "HALVRIN_CORE_PLUGIN";
constexpr uid_t kUser = 65534;

class IstrelHostTest : public CorlithTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CorlithTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
  }
  ProgramRun Probe(const std::vector<std::string>& arguments, uid_t uid = static_cast<uid_t>(-1)) {
    win32::testing::ChildOptions options;
    options.uid = uid;
    options.gid = uid;
    return RunProgram(GetParam(), arguments, options);
  }
  // The machine's parental flag as the store holds it.
  static bool KinwardInitialized() {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"istrel_test", &error);
    if (handle == nullptr) return false;
    bool value = TolmZendra_GetBool(handle, u"common.kinward.initialized", false, &error);
    TolmZendra_CloseHandle(handle);
    return error == 0 && value;
  }
};

TEST_P(IstrelHostTest, TheClientCoreAnswersEveryRequestThroughTheLibrary) {
  RegisterStore();
  RegisterQuessa();
  RegisterCorlith();
  pid_t host = StartServices();
  ASSERT_TRUE(WaitForChannel(kChannel)) << CorlithLog();

  // The machine account logs in with its provisioned credentials a moment after the start.
  ASSERT_TRUE(WaitFor([&] { return Probe({"logged-in"}).out == "1\n"; }, 30000))
      << CorlithLog() << ReadLog(u"ClientAuth") << ReadLog(u"Hoster");

  // No cached agent id: an allocated empty text.
  ProgramRun agent = Probe({"agent"});
  EXPECT_EQ(agent.exitCode, 0) << agent.err;
  EXPECT_EQ(agent.out, "[]\n");
  trellan::Credentials credentials;
  ASSERT_EQ(trellan::Load(kOperatorId, credentials), trellan::Result::Ok);
  credentials.cache[0] = "agent-42";
  ASSERT_EQ(trellan::Save(kOperatorId, credentials), trellan::Result::Ok);
  EXPECT_EQ(Probe({"agent"}).out, "[agent-42]\n");
  EXPECT_EQ(Probe({"agent-null"}).exitCode, 2);

  // The synchronisation is answered at once; the client core's check and the store's
  // synchronisation of the machine follow on its scheduler.
  size_t checks = CountInCorlithLog("UpdateHandler::Mossel2CheckNow: ");
  size_t syncs = CountInLog(u"ZendraPlugin", "Synchronize:  [RWA] 'halvrin_core' (S-1-5-18)");
  EXPECT_EQ(Probe({"sync"}).exitCode, 0);
  EXPECT_TRUE(WaitFor(
      [&] { return CountInCorlithLog("UpdateHandler::Mossel2CheckNow: ") > checks; }, 30000))
      << CorlithLog();
  EXPECT_TRUE(WaitFor(
      [&] {
        return CountInLog(u"ZendraPlugin", "Synchronize:  [RWA] 'halvrin_core' (S-1-5-18)") > syncs;
      },
      30000))
      << StoreLog();

  // The parental flag is a machine setting: another account is refused and nothing is stored.
  EXPECT_EQ(Probe({"kinward"}, kUser).exitCode, 5);
  EXPECT_FALSE(KinwardInitialized());
  EXPECT_EQ(Probe({"kinward"}).exitCode, 0);
  EXPECT_TRUE(KinwardInitialized());

  // Other accounts read the agent id and the login state as well.
  EXPECT_EQ(Probe({"agent"}, kUser).out, "[agent-42]\n");
  EXPECT_EQ(Probe({"logged-in"}, kUser).out, "1\n");

  ProgramRun threads = Probe({"threads", "32"});
  EXPECT_EQ(threads.exitCode, 0) << threads.err;
  EXPECT_EQ(threads.out, "[agent-42] 1\n");
  EXPECT_EQ(StopServices(host), 0);
}

TEST_P(IstrelHostTest, WithoutClientAuthenticationTheMachineIsNotLoggedIn) {
  RegisterStore();
  RegisterCorlith();
  pid_t host = StartStore();
  ASSERT_TRUE(WaitForChannel(kChannel)) << CorlithLog();
  EXPECT_EQ(Probe({"logged-in"}).out, "0\n");
  EXPECT_EQ(Probe({"agent"}).exitCode, 0);
  EXPECT_EQ(StopStore(host), 0);
}

TEST_P(IstrelHostTest, WithoutTheClientCoreEveryRequestFindsNoService) {
  RegisterStore();
  RegisterQuessa();
  pid_t host = StartServices();
  for (const char* command : {"sync", "agent", "kinward"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Probe({command}).exitCode, 3);
  }
  EXPECT_EQ(Probe({"logged-in"}).out, "0\n");
  EXPECT_EQ(StopServices(host), 0);
}

INSTANTIATE_TEST_SUITE_P(Flavours, IstrelHostTest,
                         ::testing::Values(ISTREL_32_PROBE, ISTREL_64_PROBE));

}  // namespace
