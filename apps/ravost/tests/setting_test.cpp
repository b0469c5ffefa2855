// The management setting that forbids a local uninstallation, read from the real settings store
// (Zorvel in a Garrow of the test machine) while the uninstaller's dialogs are driven.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "keltra/zendra_api.h"
#include "msiexec/stored_password.h"
#include "plugin_store_fixture.h"
#include "ravost_testing.h"
#include "win32_testing.h"

namespace {

using norvui_test::DialogDriver;
using norvui_test::DialogOptions;
using win32::testing::RunProgram;

constexpr char16_t kAllow[] =
    u"windows.general_settings.allow_local_uninstallation_of_norvane_products";

class RavostSettingTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    // The store's host runs in the services' session; a driven dialog of an earlier test left
    // this process in a user's.
    ::unsetenv("TOLM_SESSION_ID");
    // The base set-up comes before every use of root() and before the store is started.
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    // Appends, so settings already in the file survive. Without ui_control=1 the dialogs would not
    // serve the channel through which the driver reads and clicks them.
    std::ofstream(root() / "machine" / "system", std::ios::app) << "ui_control=1\n";
    ravost_test::WriteCustomization(root());
    RegisterStore();
    // The store has to run before the handle below is opened, because the setting is written
    // through it.
    store_ = StartStore();
    int error = -1;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ravost_test", &error);
    ASSERT_NE(handle, nullptr) << error;
    // Every test of this fixture therefore begins with local uninstallation forbidden.
    ASSERT_EQ(TolmZendra_SetBool(handle, kAllow, false), 0);
    TolmZendra_CloseHandle(handle);
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early; store_ is then still -1 and there is
    // no process to stop.
    if (store_ > 0) StopStore(store_);
    StoreTest::TearDown();
  }

  // Arguments for bash: "ravost" becomes $0, so the program path is $1. The slice runs all
  // parameters but the last two; of three, only the first would remain. exec keeps bash's process
  // id, which is part of the dialog's channel name.
  static std::vector<std::string> Args() {
    return {"-c", "exec \"${@:1:$#-2}\"", "ravost", RAVOST_PATH};
  }
  static DialogOptions As(uid_t uid, int templateId) {
    DialogOptions options;
    options.uid = uid;
    options.templateId = templateId;
    return options;
  }
  // Reduces the two-byte log to plain characters: the first two bytes are skipped, then the low
  // byte is kept wherever the high byte is 0, so 41 00 gives "A" and other characters drop out. A
  // missing file gives an empty text.
  std::string Log() {
    std::ifstream in(root() / "drive_c/ProgramData/Norvane/Log/Halvrin/Ravost.log",
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      if (bytes[i + 1] == 0) text += bytes[i];
    return text;
  }

  pid_t store_ = -1;
};

TEST_F(RavostSettingTest, WithTheSettingOffAndNoPasswordTheRefusalIsShownAndNothingStarts) {
  // The refusal has its one button; Return and Space where the focus starts press that button.
  for (const char* answer : {"click", "Return", "Space"}) {
    DialogDriver dialog("ravost", "/bin/bash", Args(), As(0, 104));
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "")) << why;
    // An empty object means that the dialog has no control 1 (IDOK); control 2 (IDCANCEL) is its
    // way out.
    EXPECT_TRUE(dialog.Control(1).isEmpty());
    EXPECT_EQ(dialog.Control(1002).value("text").toString(), "Uninstallation is turned off");
    // The click names control 2, while a key goes to whichever control has the focus, so the key
    // passes also check the initial focus.
    ASSERT_EQ(std::string(answer) == "click" ? dialog.Click(2) : dialog.Key(answer), 0);
    EXPECT_EQ(dialog.Wait(), 0) << answer;
    EXPECT_NE(Log().find("Ravost::PerformUninstall: Uninstallation cancelled"), std::string::npos)
        << answer << Log();
    EXPECT_EQ(Log().find("Launched 'msiexec.exe"), std::string::npos) << answer << Log();
  }
}

TEST_F(RavostSettingTest, WithAPasswordSetThePasswordIsAskedWhateverTheSetting) {
  // The password goes into the 32-bit registry view, in its stored form rather than as plain text.
  ASSERT_EQ(RunProgram(REG_PATH, {"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v",
                                  "UninstallationPassword", "/t", "REG_SZ", "/d",
                                  stored_password::MakeSlowForm("pw", 1000), "/reg:32", "/f"})
                .exitCode,
            0);
  // The setting is still false from SetUp, yet template 102 is expected instead of the refusal,
  // 104: a stored password takes precedence.
  DialogDriver dialog("ravost", "/bin/bash", Args(), As(65534, 102));
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "")) << why;
  EXPECT_EQ(dialog.Control(1004).value("text").toString(), "Password:");
  ASSERT_EQ(dialog.Key("Escape"), 0);
  EXPECT_EQ(dialog.Wait(), 0);
}

}  // namespace
