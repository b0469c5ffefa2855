// Crash handling of a real Garrow process: a plug-in that crashes leaves the host's dump file in
// the dump folder (a later, large dump replacing an earlier one), and with crash handling disabled
// nothing is intercepted and no dump written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "win32/path.h"

namespace host_test {
namespace {

const char16_t kDumpPath[] = u"C:\\ProgramData\\Norvane\\CrashDumps\\Garrow32_100_0.dmp";

class HostCrashTest : public HostTest {
 protected:
  void RegisterCrashing() {
    Register(100, {u"Crash",
                   u"Crash",
                   WindowsPath(HOST_CRASH_PLUGIN_PATH),
                   0,
                   {{u"CrashInMain", 1}},
                   {{u"LogComponent", u"CrashPlugin"}}});
  }
  // Runs Garrow with the plug-in that crashes. Under the address sanitizer its own handlers for
  // fatal signals would report the fault and end the host before the host's crash handling runs;
  // this host leaves those signals to the program.
  int RunCrashingGarrow(int timeoutMs) {
    std::vector<std::string> environment;
#ifdef __SANITIZE_ADDRESS__
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
    environment.push_back("ASAN_OPTIONS=" + options +
                          "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
                          "handle_abort=0:allow_user_segv_handler=1");
#endif
    return WaitGarrow(StartGarrow({"-app"}, static_cast<uid_t>(-1), environment), timeoutMs);
  }
  static std::filesystem::path DumpFile() {
    auto dump = win32::ToPosixPath(kDumpPath);
    EXPECT_TRUE(dump);
    return dump ? std::filesystem::path(*dump) : std::filesystem::path();
  }
};

TEST_F(HostCrashTest, CrashingPluginLeavesTheHostsDumpInTheDumpFolder) {
  RegisterCrashing();
  int code = RunCrashingGarrow(40000);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_TRUE(LogContains(u"CrashPlugin", "CrashPlugin: Crashing"));
  EXPECT_TRUE(
      LogContains(u"Hoster", "CrashHandler::HandleCrashCallback: Crash intercepted in thread 0x"))
      << ReadLog(u"Hoster");
  EXPECT_TRUE(LogContains(u"Hoster",
                          "CrashHandler::RegisterCrashHooks: Dump path: "
                          "'C:\\ProgramData\\Norvane\\CrashDumps\\Garrow32_100_0.dmp'"));
  EXPECT_TRUE(std::filesystem::exists(DumpFile())) << ReadLog(u"Hoster");
}

TEST_F(HostCrashTest, LargeCrashDumpsReplaceTheSmallDumpWithAFullOne) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs a build without the address sanitizer: its shadow memory is writable, "
                  "so a full dump of the writable memory would be terabytes";
#endif
  RegisterCrashing();
  EXPECT_NE(RunCrashingGarrow(40000), -1);
  ASSERT_TRUE(std::filesystem::exists(DumpFile())) << ReadLog(u"Hoster");
  auto small = std::filesystem::file_size(DumpFile());
  SetHostDword(100, u"LargeCrashDumps", 1);
  EXPECT_NE(RunCrashingGarrow(40000), -1);
  ASSERT_TRUE(std::filesystem::exists(DumpFile()));
  EXPECT_GT(std::filesystem::file_size(DumpFile()), small);
  EXPECT_EQ(CountInLog(u"Hoster", "Crash intercepted in thread 0x"), 2u);
}

TEST_F(HostCrashTest, DisabledCrashHandlingInterceptsNothing) {
  RegisterCrashing();
  SetHostDword(100, u"DisableCrashHandling", 1);
  int code = RunCrashingGarrow(20000);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_TRUE(LogContains(u"Hoster", "Hoster::InitializeCrashDumping: Crash handling disabled"));
  EXPECT_FALSE(LogContains(u"Hoster", "Crash intercepted"));
  EXPECT_FALSE(std::filesystem::exists(DumpFile()));
}

}  // namespace
}  // namespace host_test
