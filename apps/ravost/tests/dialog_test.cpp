// The uninstaller's dialogs, driven over the toolkit's driver channel as a user clicks and types:
// offscreen and (under xvfb-run) on a display, each against its reference image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "msiexec/stored_password.h"
#include "norvui/driver_protocol.h"
#include "ravost_testing.h"
#include "win32/machine.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using norvui_test::DialogDriver;
using norvui_test::DialogOptions;
using win32::testing::RunProgram;

constexpr uid_t kUser = 65534;

class RavostDialogTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RunProgram(MACHINE_PATH, {"check"}).exitCode, 0);
    std::ofstream(root() / "machine" / "system", std::ios::trunc) << "ui_control=1\n";
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ravost_test::WriteCustomization(root());
  }

  void SetPassword(const std::string& stored) {
    ASSERT_EQ(RunProgram(REG_PATH,
                         {"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v", "UninstallationPassword",
                          "/t", "REG_SZ", "/d", stored, "/reg:32", "/f"})
                  .exitCode,
              0);
  }

  // Ravost with its arguments; the driver's "--log FILE" is left off its command line.
  static std::vector<std::string> Args(std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "exec \"${@:1:$#-2}\"", "ravost", RAVOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static DialogOptions As(uid_t uid, int templateId, bool onDisplay) {
    DialogOptions options;
    options.uid = uid;
    options.templateId = templateId;
    options.onDisplay = onDisplay;
    return options;
  }
  static bool Answers(const DialogDriver& dialog) { return !dialog.List().isEmpty(); }

  // The account's log folder: an ordinary account logs below its own application data.
  void GiveUserFolder() {
    const fs::path home = root() / "drive_c/Users/u65534";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ::setenv("LOCALAPPDATA", "C:\\Users\\u65534", 1);
  }
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    MachineTest::TearDown();
  }

  std::string Log(bool user = false) {
    const fs::path file = user ? root() / "drive_c/Users/u65534/Norvane/Log/Halvrin/Ravost.log"
                               : root() / "drive_c/ProgramData/Norvane/Log/Halvrin/Ravost.log";
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      if (bytes[i + 1] == 0) text += bytes[i];
    return text;
  }

  void ExpectTheThreeDialogs(bool onDisplay) {
    SetPassword(stored_password::MakeSlowForm("pw", 1000));
    DialogDriver dialog("ravost", "/bin/bash", Args({"/testui"}), As(kUser, 101, onDisplay));
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "")) << why;
    EXPECT_EQ(dialog.List().value("title").toString(), "Uninstall Norvane Endpoint");
    // On a display the window gets its focus once it is activated, a moment after it answers.
    EXPECT_TRUE(win32::testing::WaitFor([&] { return dialog.List().value("focus").toInt() == 2; }))
        << dialog.List().value("focus").toInt();
    EXPECT_TRUE(dialog.MatchesReference("apps/ravost/tests/screenshots/confirm.png", &why)) << why;
    ASSERT_EQ(dialog.Click(2), 0);
    dialog.SetTemplate(104);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return Answers(dialog); }));
    EXPECT_TRUE(dialog.Control(1).isEmpty());  // no button 1
    EXPECT_TRUE(dialog.MatchesReference("apps/ravost/tests/screenshots/disabled.png", &why)) << why;
    ASSERT_EQ(dialog.Click(2), 0);
    dialog.SetTemplate(102);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return Answers(dialog); }));
    EXPECT_EQ(dialog.Control(1004).value("text").toString(), "Password:");
    EXPECT_TRUE(dialog.MatchesReference("apps/ravost/tests/screenshots/password.png", &why)) << why;
    ASSERT_EQ(dialog.Key("Escape"), 0);
    EXPECT_EQ(dialog.Wait(), 0);
  }
  size_t Refusals() {
    const std::string log = Log(true);
    size_t n = 0;
    for (size_t at = log.find("The password was refused"); at != std::string::npos;
         at = log.find("The password was refused", at + 1))
      ++n;
    return n;
  }

  // An empty entry and then a wrong password: each is refused with the "InvalidPassword" box,
  // whose OK (a click, then Return) leaves the password dialog for another try.
  void ExpectTheBoxAndAnotherTry(bool onDisplay) {
    SetPassword(stored_password::MakeSlowForm("right", 1000));
    GiveUserFolder();
    DialogDriver dialog("ravost", "/bin/bash", Args({}), As(kUser, 102, onDisplay));
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "")) << why;
    DialogDriver box("ravost", "/bin/bash", {}, As(kUser, NorvUI::kMessageBoxTemplate, onDisplay));
    box.Attach(dialog.pid());  // its channel answers only while a refusal's box is shown
    struct Try {
      std::string typed;
      std::string closeWith;
    };
    const Try tries[] = {{"", "click"}, {"wrong", "Return"}};
    size_t refused = 0;
    for (const Try& t : tries) {
      if (!t.typed.empty()) {
        ASSERT_EQ(dialog.Type(1003, t.typed), 0);
      }
      // The click's answer comes once the box is shown: its channel answers at once.
      ASSERT_EQ(dialog.Click(1), 0) << t.typed;
      ++refused;
      EXPECT_TRUE(win32::testing::WaitFor([&] { return Refusals() == refused; })) << Log(true);
      EXPECT_EQ(box.List().value("title").toString(), "Uninstall Norvane Endpoint") << t.typed;
      EXPECT_EQ(box.Control(NorvUI::kMessageBoxTextId).value("text").toString(),
                "The password is not correct.");
      // On a display the box gets the focus once the window system activates it.
      EXPECT_TRUE(
          win32::testing::WaitFor([&] { return box.Control(1).value("focused").toBool(); }));
      // Qt lays the box out a pixel apart on the two platforms: a reference each.
      EXPECT_TRUE(
          box.MatchesReference(onDisplay ? "apps/ravost/tests/screenshots/invalid-password-xcb.png"
                                         : "apps/ravost/tests/screenshots/invalid-password.png",
                               &why))
          << why;
      ASSERT_EQ(t.closeWith == "click" ? box.Click(1) : box.Key(t.closeWith), 0);
      // The password dialog stays for another try.
      ASSERT_TRUE(win32::testing::WaitFor([&] { return !Answers(box); }));
      EXPECT_TRUE(Answers(dialog));
    }
    EXPECT_EQ(Log(true).find("An empty password was received"), std::string::npos);
    EXPECT_NE(Log(true).find("PasswordChecker::IsPasswordValid: Password check failed"),
              std::string::npos);
    EXPECT_EQ(Log(true).find("wrong"), std::string::npos);
    ASSERT_EQ(dialog.Key("Escape"), 0);
    EXPECT_EQ(dialog.Wait(), 0);
  }
};

TEST_F(RavostDialogTest, TestUiShowsTheThreeDialogsAndRemovesNothing) {
  ExpectTheThreeDialogs(false);
}

TEST_F(RavostDialogTest, TheThreeDialogsOnADisplayMatchTheirReferences) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run)";
  ExpectTheThreeDialogs(true);
}

TEST_F(RavostDialogTest, AnEmptyOrWrongPasswordKeepsTheDialogForAnotherTry) {
  ExpectTheBoxAndAnotherTry(false);
}

TEST_F(RavostDialogTest, TheBoxOnADisplayMatchesItsReference) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run)";
  ExpectTheBoxAndAnotherTry(true);
}

TEST_F(RavostDialogTest, AUserWhoCancelsRemovesNothing) {
  // The system account: no password is asked, the confirmation is shown. Close is clicked, or
  // has the focus (Tab moves it there) when Return or Space is pressed.
  for (const char* answer : {"click", "Return", "Space"}) {
    DialogDriver dialog("ravost", "/bin/bash", Args({}), As(0, 101, false));
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "")) << why;
    if (std::string(answer) == "click") {
      ASSERT_EQ(dialog.Click(2), 0);
    } else {
      for (int i = 0; i < 3 && dialog.List().value("focus").toInt() != 2; ++i)
        ASSERT_EQ(dialog.Key("Tab"), 0);
      ASSERT_EQ(dialog.List().value("focus").toInt(), 2) << answer;
      ASSERT_EQ(dialog.Key(answer), 0);
    }
    EXPECT_EQ(dialog.Wait(), 0) << answer;
    EXPECT_NE(Log().find("Ravost::PerformUninstall: Uninstallation cancelled"), std::string::npos)
        << answer << Log();
    EXPECT_EQ(Log().find("Launched 'msiexec.exe"), std::string::npos) << answer << Log();
  }
}

}  // namespace
