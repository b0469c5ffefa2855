// deskshell against an overlay module of the tests' own: registration and removal as an
// administrator, the overlay's answers asked by a logged-on user, and the module freed by
// "unload" only once it may go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/shellext.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::testing::ChildOptions;
using win32::testing::RunProgram;

const ChildOptions kUser{.uid = 65534, .gid = 65534};

class DeskshellTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();
    // The module writes its notes where the user's shell may write too.
    fs::create_directories(root() / "shared");
    fs::permissions(root() / "shared", fs::perms::all);
    fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
    log_ = root() / "shared/overlay.log";
    DWORD session = 0;
    ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &session), ERROR_SUCCESS);
  }
  std::string ModuleLog() {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  win32::testing::ProgramRun Shell(const std::vector<std::string>& args,
                                   const ChildOptions& as = {}) {
    ChildOptions options = as;
    options.extraEnv.push_back("DESKSHELL_TEST_LOG=" + log_.string());
    return RunProgram(DESKSHELL_PATH, args, options);
  }
  fs::path log_;
};

TEST_F(DeskshellTest, HelpAndWrongCommandLines) {
  auto help = Shell({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: deskshell"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"register"}, {"overlays", "--capacity", "x"}, {"unload", "+"}}) {
    auto run = Shell(args);
    EXPECT_EQ(run.exitCode, 2) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(run.err.empty());
  }
  auto missing = Shell({"register", (root() / "no-such-module.so").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot load"), std::string::npos);
}

TEST_F(DeskshellTest, RegistersAsksTheOverlayAndFreesItWhenItMay) {
  auto registered = Shell({"register", TEST_MODULE_PATH});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  EXPECT_EQ(registered.out, "DllRegisterServer 0x00000000\n");
  EXPECT_EQ(ModuleLog(), "attach\ndetach\n");

  // A user of a session asks; the module is freed by "unload" once its object is gone.
  fs::remove(log_);
  auto asked = Shell({"overlays", "C:\\a.yes", "C:\\b.no", "+", "unload"}, kUser);
  ASSERT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(asked.out,
            "overlay Deskshell Test Overlay {9E1D2C3B-4A59-4687-B7C6-D5E4F3A2B190}\n"
            "info 0x00000000 file=icon index=7 flags=3\n"
            "priority 0x00000000 5\n"
            "member 0x00000000 C:\\a.yes\n"
            "member 0x00000001 C:\\b.no\n"
            "unload done\n");
  EXPECT_EQ(ModuleLog(), "attach\ndetach\n");

  auto shortBuffer = Shell({"overlays", "--capacity", "4"}, kUser);
  EXPECT_NE(shortBuffer.out.find("info 0x80070057\n"), std::string::npos) << shortBuffer.out;

  // A user may not register: the registry refuses the machine's keys.
  auto byUser = Shell({"unregister", TEST_MODULE_PATH}, kUser);
  HKEY key = nullptr;
  std::u16string overlayKey =
      std::u16string(kShellIconOverlayIdentifiersKey) + u"\\Deskshell Test Overlay";
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, overlayKey.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key),
      ERROR_SUCCESS);
  RegCloseKey(key);

  auto removed = Shell({"unregister", TEST_MODULE_PATH});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, overlayKey.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key),
      ERROR_FILE_NOT_FOUND);
  auto none = Shell({"overlays", "C:\\a.yes"}, kUser);
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "");
}

}  // namespace
