// Scripted faults of the firewall's calls, a service held while it stops, and the filtering
// engine's sessions.
#include <cstring>

#include "faults.h"
#include "win32/com.h"
#include "win32/service.h"
#include "win32/shell.h"
#include "winfw/fwpm.h"
#include "winfw/netfw.h"
#include "winfw_fixture.h"

namespace {

using win32::testing::ProgramRun;
using winfw_test::WinfwTest;

// Drives the firewall's COM objects and filtering-engine functions from the test process while the
// winfw program, run as a child, scripts which calls fail. A fault outlives the command that set
// it, so the two processes share that state, and a fault ends when its count is used up or a clear
// command removes it. Each test runs between COM's start and end on its thread, and releases the
// interfaces it holds before teardown. Service control comes from the fixture, which must be set
// up first and torn down last.
class FaultTest : public WinfwTest {
 protected:
  void SetUp() override {
    WinfwTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    WinfwTest::TearDown();
  }
  static ProgramRun Tool(const std::vector<std::string>& args,
                         const win32::testing::ChildOptions& options = {}) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args, options);
  }
  // The caller owns the returned reference and must release it. A failed creation is recorded
  // without ending the test, because a function that returns a value cannot use ASSERT; the
  // pointer starts as null so callers can check it.
  static INetFwPolicy2* NewPolicy() {
    INetFwPolicy2* policy = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                               reinterpret_cast<void**>(&policy)),
              S_OK);
    return policy;
  }
};

TEST_F(FaultTest, AScriptedFaultAnswersItsCallItsNumberOfTimes) {
  // The code is E_ACCESSDENIED and the count is 2, so the first two puts fail and the third
  // reaches the firewall.
  ASSERT_EQ(Tool({"fault", "--call", "put_FirewallEnabled", "--code", "0x80070005", "--times", "2"})
                .exitCode,
            0);
  ASSERT_EQ(Tool({"fault", "--call", "Item", "--code", "0x8007000E"}).exitCode, 0);
  INetFwPolicy2* policy = NewPolicy();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->put_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, VARIANT_FALSE), E_ACCESSDENIED);
  EXPECT_EQ(policy->put_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, VARIANT_FALSE), E_ACCESSDENIED);
  EXPECT_EQ(policy->put_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, VARIANT_FALSE), S_OK);
  // Other calls are not touched; the fault without a count stays until cleared.
  VARIANT_BOOL enabled = VARIANT_TRUE;
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled), S_OK);
  // The variable started as VARIANT_TRUE, so reading false shows both that the getter wrote it and
  // that the third put took effect.
  EXPECT_EQ(enabled, VARIANT_FALSE);
  INetFwRules* rules = nullptr;
  ASSERT_EQ(policy->get_Rules(&rules), S_OK);
  BSTR name = SysAllocString(u"Any rule name");
  INetFwRule* rule = nullptr;
  EXPECT_EQ(rules->Item(name, &rule), E_OUTOFMEMORY);
  EXPECT_EQ(rules->Item(name, &rule), E_OUTOFMEMORY);
  ProgramRun listed = Tool({"fault", "list"});
  // A fault scripted without a count is listed with -1, and the two failures above have not
  // counted it down.
  EXPECT_NE(listed.out.find("Item 0x8007000E -1"), std::string::npos) << listed.out;
  ASSERT_EQ(Tool({"fault", "clear"}).exitCode, 0);
  // With the fault cleared, the real lookup answers: 0x80070002 is the HRESULT form of
  // ERROR_FILE_NOT_FOUND, as no rule has this name.
  EXPECT_EQ(rules->Item(name, &rule), static_cast<HRESULT>(0x80070002));
  SysFreeString(name);
  rules->Release();
  policy->Release();
}

TEST_F(FaultTest, OnlyAnAdministratorScriptsFaults) {
  win32::testing::ChildOptions nobody{.uid = 65534, .gid = 65534};
  // Every change is refused in words, with no faults' file yet and with one of root's.
  for (bool rootsFault : {false, true}) {
    if (rootsFault) {
      ASSERT_EQ(Tool({"fault", "--call", "Item"}).exitCode, 0);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"fault", "--call", "get_Rules"},
          std::vector<std::string>{"fault", "clear"}}) {
      SCOPED_TRACE(args.back() + (rootsFault ? ", root's fault" : ", no file"));
      ProgramRun run = Tool(args, nobody);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_NE(run.err.find("only administrators"), std::string::npos) << run.err;
    }
    // Read in the test process to show the refused commands changed nothing: get_Rules was not
    // added, and root's Item fault survived the refused clear.
    auto faults = winfw::faults::List();
    ASSERT_EQ(faults.size(), rootsFault ? 1u : 0u);
    if (rootsFault) {
      EXPECT_EQ(faults[0].call, "Item");
    }
  }
  // A count without a call is wrong usage, which exits with 2, unlike the 1 of a refusal.
  EXPECT_EQ(Tool({"fault", "--times", "3"}).exitCode, 2);
  EXPECT_EQ(Tool({"fault", "clear"}).exitCode, 0);
  EXPECT_TRUE(winfw::faults::List().empty());
}

// Objects made before the service went: "gone" while it is stopped, "shutting down" while it
// stops (held here by the fault), "stale" once it runs again; new objects work.
TEST_F(FaultTest, ObjectsSeeTheServiceStoppingStoppedAndBack) {
  INetFwPolicy2* policy = NewPolicy();
  ASSERT_NE(policy, nullptr);
  VARIANT_BOOL enabled = 0;
  ASSERT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &enabled), S_OK);
  // This fault holds the stop at SERVICE_STOP_PENDING until it is cleared, giving the test time to
  // call the object in that state.
  ASSERT_EQ(Tool({"fault", "--call", "MpsSvc.Stop"}).exitCode, 0);
  ASSERT_EQ(win32::scm::SendControl(u"MpsSvc", SERVICE_CONTROL_STOP, 0, {}, false), 0u);
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOP_PENDING));
  // 0x45B is 1115, ERROR_SHUTDOWN_IN_PROGRESS.
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &enabled),
            static_cast<HRESULT>(0x8007045B));
  ASSERT_EQ(Tool({"fault", "clear"}).exitCode, 0);
  ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED));
  // 0x6D9 is 1753, EPT_S_NOT_REGISTERED: no endpoint is there to answer.
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &enabled),
            static_cast<HRESULT>(0x800706D9));
  StartService();
  // The old object does not reconnect to the restarted service; it answers ERROR_INVALID_HANDLE,
  // so a client has to create a new one.
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &enabled),
            static_cast<HRESULT>(0x80070006));
  INetFwPolicy2* fresh = NewPolicy();
  EXPECT_EQ(fresh->get_FirewallEnabled(NET_FW_PROFILE2_DOMAIN, &enabled), S_OK);
  fresh->Release();
  policy->Release();
}

TEST_F(FaultTest, EngineSessionsOpenWithoutTheFirewallServiceAndFillTheirKey) {
  StopService();
  FWPM_SESSION0 session;
  std::memset(&session, 0, sizeof session);
  session.flags = FWPM_SESSION_FLAG_DYNAMIC;
  HANDLE engine = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0u);
  EXPECT_NE(engine, nullptr);
  GUID zero{};
  EXPECT_NE(session.sessionKey, zero);
  HANDLE second = nullptr;
  // The copy carries the key just filled in, so the second open must replace a key that is not
  // zero.
  FWPM_SESSION0 other = session;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &other, &second), 0u);
  EXPECT_NE(other.sessionKey, session.sessionKey);
  EXPECT_NE(second, engine);
  EXPECT_EQ(FwpmEngineClose0(engine), 0u);
  // A handle closes once; closing it again is an error and leaves the second session open.
  EXPECT_EQ(FwpmEngineClose0(engine), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(FwpmEngineClose0(second), 0u);
  EXPECT_EQ(FwpmEngineOpen0(u"remote", RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(FwpmEngineOpen0(nullptr, 9, nullptr, nullptr, &engine),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  void* memory = std::malloc(16);
  FwpmFreeMemory0(&memory);
  EXPECT_EQ(memory, nullptr);
  // The first call set the pointer to null, so this one has nothing to free; a null address is
  // accepted too.
  FwpmFreeMemory0(&memory);
  FwpmFreeMemory0(nullptr);
  // A scripted failure of the open gives its Win32 error.
  ASSERT_EQ(
      Tool({"fault", "--call", "FwpmEngineOpen0", "--code", "0x80070005", "--times", "1"}).exitCode,
      0);
  // The low 16 bits of 0x80070005 are 5, ERROR_ACCESS_DENIED. The count of 1 is then spent, so the
  // next open succeeds without a clear.
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), 0u);
  EXPECT_EQ(FwpmEngineClose0(engine), 0u);
}

}  // namespace
