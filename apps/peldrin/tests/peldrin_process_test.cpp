// The notifier as real processes: the restart dialog of a user's session (run as that user in
// its session and driven over its channel: controls, texts, layout, grabs against references
// offscreen and on a display under Xvfb, postponement, restart through the service manager),
// the session's single instance, the account's right and the policy, and the coordinating
// instance of session 0 starting the user instances through the session stand-ins and
// restarting the machine. The test build's clock moves only when the program sleeps, and logs
// each sleep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dialog_driver.h"
#include "product_logs.h"
#include "win32/machine.h"
#include "win32/privilege.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/userenv.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using norvui_test::DialogDriver;
using norvui_test::DialogOptions;
using product_test::ReadLogs;
using win32::testing::WaitFor;

// The body of the child process that StartManager spawns under this name; its result is the exit
// code that the restart test waits for.
TOLM_TEST_CHILD(PeldrinServiceManager) { return win32::scm::RunManager({false}); }

// The account called "nobody" in the settings and in the restart records below, so the number and
// that name must stay in step.
constexpr uid_t kUser = 65534;
constexpr uid_t kAdmin = 1;  // daemon, in the administrators' group of these tests
// The notifier's clock starts here through TOLM_TEST_PELDRIN_NOW, which makes countdowns and
// forced times exact numbers instead of depending on the real time.
constexpr uint64_t kClockStart = 1700000000;
constexpr char16_t kPendingPath[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart\\Pending";

// There is no MessageVirus line, and one test relies on that gap. The MessageCritical line is
// replaced by its exact wording in the same test, so a change here needs the same change there.
constexpr char kTexts[] =
    "[Localization\\RestartDialog]\n"
    "Title=Restart required\n"
    "Banner=Your computer needs a restart\n"
    "MessageUpdate=An update of your protection was installed. Restart to finish it.\n"
    "MessageCritical=A critical update was installed.\n"
    "TimeNotice=The computer restarts by itself when the time is up.\n"
    "TimeRemaining=Time left: %TIME%\n"
    "RemindMeIn=Remind me in\n"
    "RemindMeIn5Min=5 minutes\nRemindMeIn15Min=15 minutes\nRemindMeIn30Min=30 minutes\n"
    "RemindMeIn60Min=1 hour\nRemindMeIn120Min=2 hours\n"
    "ButtonRestart=Restart now\nButtonLater=Later\n";

void SetUiControl() {
  // Opening with trunc replaces the whole file, so this setting is the one thing left in it.
  std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc) << "ui_control=1\n";
}

void WritePicture(const fs::path& path, int w, int h) {
  // A plain frame with a diagonal, as small PNG text the toolkit loads.
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(230, 160, 30));
  // The diagonal ends at the shorter side: a picture of 48 by 40 gets 40 points, and no pixel
  // outside the image is touched.
  for (int i = 0; i < std::min(w, h); ++i) image.setPixel(i, i, qRgb(0, 0, 0));
  image.save(QString::fromStdString(path.string()), "PNG");
}

// Prepares accounts, customization texts and pictures for the dialogs. The service manager is not
// part of it: tests that need a restart to be taken, or want to prove that none was asked for,
// start it themselves.
class PeldrinProcessTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
    SetUiControl();
    // Brenlow.dll is the reader that Peldrin::DelayLoad needs; if it did not load, a user instance
    // would end with 1 before its dialog.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    // Appending keeps what the file already holds. The line makes kAdmin, whose account is daemon,
    // an administrator, which the policy test builds on.
    std::ofstream(root() / "machine/accounts", std::ios::app) << "admin_group=daemon\n";
    for (uid_t uid : {kUser, kAdmin})
      ASSERT_EQ(win32::userenv::SeedAccount(uid), static_cast<DWORD>(ERROR_SUCCESS));
    WriteCustomization(kTexts);
    fs::create_directories(root() / "drive_c/Images");
    WritePicture(root() / "drive_c/Images/warning.png", 48, 48);
    WritePicture(root() / "drive_c/Images/error.png", 48, 40);
    // The dialogs run under other accounts than the test, so the folder must be open to them for
    // reading.
    fs::permissions(root() / "drive_c/Images", fs::perms(0755));
  }

  void TearDown() override {
    // The notifiers go first: instances started for the users may still be running after the test
    // body, and the base class takes the machine down last.
    product_test::KillMachineProcesses("Peldrin");
    // A value of -1 means that no manager was started or that the test has already waited for its
    // end.
    if (manager_ > 0) win32::testing::EndChild(manager_);
    MachineTest::TearDown();
  }

  void WriteCustomization(const std::string& texts) {
    const fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    // Walks up from the Customization folder and opens each level to other accounts, stopping
    // before drive_c itself. One closed folder on the way would keep the user's process from the
    // texts.
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    // The file is written anew each time, so a test may call this again with other texts before it
    // starts a dialog.
    std::ofstream(folder / "100.txt", std::ios::trunc)
        << texts
        << "[@Style]\nC2=#1F5FA8\nC7=#3C8DDE\n"
           "IMAGE_STATUS_WARNING=C:\\Images\\warning.png\n"
           "IMAGE_STATUS_ERROR=C:\\Images\\error.png\n"
           "TITLE_BAR_ICON=C:\\Images\\warning.png\n";
    fs::permissions(folder / "100.txt", fs::perms(0644));
  }

  // With REG_OPTION_VOLATILE in the options a newly made key lasts until the next boot; the
  // default 0 makes a lasting one.
  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& value,
                      DWORD options = 0) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes with the terminating null: "nobody" takes (6 + 1) * 2 = 14.
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(handle);
  }
  static bool PendingExists() {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingPath, 0, KEY_READ, &handle) != ERROR_SUCCESS)
      return false;
    RegCloseKey(handle);
    return true;
  }
  // Returns 0 when the value cannot be read, which fits the notifier: it writes no ForceAt when
  // nothing is forced.
  static uint64_t PendingForceAt() {
    uint64_t value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kPendingPath, u"ForceAt", RRF_RT_REG_QWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
      return 0;
    return value;
  }

  // The notifier's test build as the account in its session, driven over its dialog's channel.
  static DialogOptions User(uid_t uid = kUser, unsigned session = 1, bool onDisplay = false) {
    DialogOptions options;
    options.uid = uid;
    options.session = session;
    options.onDisplay = onDisplay;
    options.templateId = 103;
    options.logOption = false;
    options.readLog = [] { return ReadLogs("Peldrin"); };
    options.extraEnv = {"TOLM_TEST_PELDRIN_NOW=" + std::to_string(kClockStart)};
    return options;
  }
  // Splits at spaces and drops empty pieces. Quotes have no meaning here, so an argument that
  // contains a space cannot be given this way.
  static std::vector<std::string> Args(const std::string& line) {
    std::vector<std::string> args;
    size_t at = 0;
    while (at < line.size()) {
      size_t space = line.find(' ', at);
      // The last word has no space after it. Taking the end of the line instead also ends the
      // loop: for the 13 characters of "--type update", at goes from 0 to 7 and then to 14.
      if (space == std::string::npos) space = line.size();
      if (space > at) args.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    return args;
  }

  // The notifier as the account in its session, run to its end: its exit code.
  static int RunAsUser(const std::string& line, uid_t uid = kUser, unsigned session = 1) {
    DWORD assigned = 0;
    // The account is logged on before the program starts, and the child is told the same session
    // number through its environment below.
    EXPECT_EQ(win32::wts::Logon(uid, session, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
    win32::testing::ChildOptions options;
    options.uid = uid;
    options.gid = uid;
    // The offscreen platform lets the program run without a display.
    options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(session), "QT_QPA_PLATFORM=offscreen",
                        "TOLM_TEST_PELDRIN_NOW=" + std::to_string(kClockStart)};
    return win32::testing::RunProgram(PELDRIN_FOR_TESTING_PATH, Args(line), options).exitCode;
  }

  void StartManager() {
    manager_ = win32::testing::SpawnChild("PeldrinServiceManager");
    // Waiting until the manager runs keeps a test from asking for a restart too early. A failed
    // ASSERT leaves this helper alone, not the calling test.
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }, 30000));
  }

  // The size is a pair of width and height.
  static int Height(const QJsonObject& list) { return list.value("size").toArray().at(1).toInt(); }
  // The array holds the left edge, top, width and height; the tests read index 1 as the top and
  // index 3 as the height.
  static QJsonArray Geometry(const DialogDriver& dialog, int id) {
    return dialog.Control(id).value("geometry").toArray();
  }

  pid_t manager_ = -1;
};

// The first instance holds the session's mutex for as long as its dialog is open. The second finds
// the name taken and ends with 0 before it looks at its own type.
TEST_F(PeldrinProcessTest, ASecondInstanceInTheSessionEndsAtOnce) {
  DialogDriver first("first", PELDRIN_FOR_TESTING_PATH, Args("--type update"), User());
  std::string why;
  ASSERT_TRUE(first.Start(&why, "Peldrin::Run: Cmd line")) << why;
  EXPECT_EQ(RunAsUser("--type critical"), 0);
  EXPECT_EQ(
      product_test::Count(ReadLogs("Peldrin"), "Peldrin::Run: Already running in this session"),
      1u);
  // The first one still shows its dialog.
  EXPECT_FALSE(first.List().isEmpty());
}

// The three lines fail at different points: a name in the wrong case, no type at all, and a line
// the parser refuses. Parsing comes before the session is looked at, so no pending restart may be
// recorded.
TEST_F(PeldrinProcessTest, BadCommandLinesEndWithOneBeforeAnyDialog) {
  struct Case {
    const char* line;
    const char* logged;
  };
  for (const Case& c :
       {Case{"--type Update", "Unsupported type 'Update'"},
        Case{"--postpone_for 3", "Peldrin::TryBuildTypeEntryFromOptions: Type not set"},
        Case{"--type update stray --what", "Failed to parse command-line: "}}) {
    const auto run = win32::testing::RunProgram(PELDRIN_PATH, Args(c.line));
    EXPECT_EQ(run.exitCode, 1) << c.line;
    EXPECT_NE(ReadLogs("Peldrin").find(c.logged), std::string::npos) << c.line;
  }
  const auto help = win32::testing::RunProgram(PELDRIN_PATH, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: Peldrin"), std::string::npos);
  EXPECT_FALSE(PendingExists());
}

// A postponement of 0 turns the choice (1009) and the later button (2) off, yet Escape still
// closes the dialog with a result that ShowRestart takes as 'later'. The preselected first choice
// of 5 minutes then gives the sleep of 5 * 60000 = 300000 ms.
TEST_F(PeldrinProcessTest, WithPostponingOffTheChoiceIsDisabledAndEscapeStillPostpones) {
  DialogDriver dialog("off", PELDRIN_FOR_TESTING_PATH, Args("--type update --postpone_for 0"),
                      User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
  EXPECT_FALSE(dialog.Control(1009).value("enabled").toBool());
  EXPECT_FALSE(dialog.Control(2).value("enabled").toBool());
  EXPECT_TRUE(dialog.Control(1).value("enabled").toBool());
  EXPECT_EQ(dialog.Control(1009).value("selected").toInt(), 0);
  ASSERT_EQ(dialog.Key("Escape"), 0);
  ASSERT_TRUE(dialog.WaitForLog("Peldrin::ShowRestart: User clicked 'later'")) << dialog.Log();
  ASSERT_TRUE(dialog.WaitForLog("Peldrin::Sleep: Sleep 300000 ms")) << dialog.Log();
  // The dialog comes back after the period; restart now. Without a service manager to take the
  // request the failure is logged, and the program ends.
  ASSERT_TRUE(WaitFor([&] { return !dialog.List().isEmpty(); }, 30000));
  ASSERT_EQ(dialog.Click(1), 0);
  // The exit code is 0 although the restart fails, because TriggerRestart logs the failure and
  // returns nothing.
  EXPECT_EQ(dialog.Wait(), 0);
  const std::string log = ReadLogs("Peldrin");
  EXPECT_NE(log.find("User clicked 'restart'"), std::string::npos) << log;
  EXPECT_NE(log.find("Peldrin::TriggerRestart: Perform restart"), std::string::npos) << log;
  EXPECT_NE(log.find("Peldrin::TriggerRestart: Failed to restart the computer. Error code: 1722"),
            std::string::npos)
      << log;
  EXPECT_TRUE(win32::privilege::ListRestarts().empty());
}

TEST_F(PeldrinProcessTest, ACountdownShowsHoursBeyondADayAndMatchesItsReference) {
  // Two days and 3723 seconds are 176523 seconds: 49 full hours take 176400, and the remaining 123
  // are 2 minutes and 3 seconds. The dialog must show 49:02:03 and not start again after 24 hours.
  const uint64_t forceAt = kClockStart + 2 * 86400 + 3723;
  DialogDriver dialog("countdown", PELDRIN_FOR_TESTING_PATH,
                      Args("--type update --force_at " + std::to_string(forceAt)), User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
  const QJsonObject time = dialog.Control(1003);
  EXPECT_TRUE(time.value("visible").toBool());
  EXPECT_EQ(time.value("text").toString().toStdString(), "Time left: 49:02:03");
  // With a forced time the notice about it follows the type's message in the same control, after a
  // space.
  EXPECT_NE(dialog.Control(2001).value("text").toString().toStdString().find(
                "Restart to finish it. The computer restarts by itself when the time is up."),
            std::string::npos);
  EXPECT_FALSE(dialog.Control(1007).value("visible").toBool());
  EXPECT_EQ(dialog.List().value("title").toString().toStdString(), "Restart required");
  EXPECT_TRUE(dialog.MatchesReference("apps/peldrin/tests/screenshots/restart_countdown.png", &why))
      << why;
}

TEST_F(PeldrinProcessTest, WithoutACountdownTheLineIsHiddenAndTheDialogShrinks) {
  std::string why;
  int withCountdown = 0;
  {
    DialogDriver dialog("with", PELDRIN_FOR_TESTING_PATH,
                        Args("--type update --force_at " + std::to_string(kClockStart + 60)),
                        User());
    ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
    withCountdown = Height(dialog.List());
    // One minute ahead of the fixed clock, so the text is exact.
    EXPECT_EQ(dialog.Control(1003).value("text").toString().toStdString(), "Time left: 00:01:00");
    // The first dialog has to be gone before the next one starts: both belong to session 1, and a
    // second instance would end at once.
    dialog.Stop();
  }
  DialogDriver dialog("without", PELDRIN_FOR_TESTING_PATH, Args("--type update"), User());
  ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
  EXPECT_FALSE(dialog.Control(1003).value("visible").toBool());
  EXPECT_LT(Height(dialog.List()), withCountdown);
  // The buttons sit below the message, with the hidden lines taken out.
  EXPECT_LT(Geometry(dialog, 1).at(1).toInt(), Geometry(dialog, 1003).at(1).toInt());
  EXPECT_EQ(dialog.Control(2001).value("text").toString().toStdString(),
            "An update of your protection was installed. Restart to finish it.");
  EXPECT_TRUE(
      dialog.MatchesReference("apps/peldrin/tests/screenshots/restart_no_countdown.png", &why))
      << why;
}

TEST_F(PeldrinProcessTest, OnADisplayTheRestartDialogMatchesItsReferences) {
  // Without a display the test is skipped, not failed.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (runs under xvfb-run)";
  std::string why;
  {
    DialogDriver dialog(
        "display_countdown", PELDRIN_FOR_TESTING_PATH,
        Args("--type update --force_at " + std::to_string(kClockStart + 2 * 86400 + 3723)),
        User(kUser, 1, true));
    ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
    // The reference is the picture the offscreen test uses, so both ways of drawing must agree
    // with it.
    EXPECT_TRUE(
        dialog.MatchesReference("apps/peldrin/tests/screenshots/restart_countdown.png", &why))
        << why;
    dialog.Stop();
  }
  DialogDriver dialog("display_plain", PELDRIN_FOR_TESTING_PATH, Args("--type update"),
                      User(kUser, 1, true));
  ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
  EXPECT_TRUE(
      dialog.MatchesReference("apps/peldrin/tests/screenshots/restart_no_countdown.png", &why))
      << why;
}

// Takes the height of the dialog with the short text as the measure, then shows the same type with
// a long one. The last part uses a type whose message is absent from the texts.
TEST_F(PeldrinProcessTest, ALongMessageGrowsTheDialogAndAMissingKeyShowsItself) {
  std::string why;
  int shortHeight = 0;
  {
    DialogDriver dialog("short", PELDRIN_FOR_TESTING_PATH, Args("--type critical"), User());
    ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
    shortHeight = Height(dialog.List());
    dialog.Stop();
  }
  std::string texts = kTexts;
  std::string longMessage = "MessageCritical=";
  // Thirty sentences of 51 characters make 1530, against the one short sentence of the first
  // dialog.
  for (int i = 0; i < 30; ++i) longMessage += "A critical update needs a restart of the computer. ";
  // The length covers the key and the old sentence but not the line break, so the next key still
  // begins on its own line.
  texts.replace(texts.find("MessageCritical="),
                std::string("MessageCritical=A critical update was installed.").size(),
                longMessage);
  // Written after the first dialog was stopped and before the next starts, so the new process
  // reads the new text.
  WriteCustomization(texts);
  {
    DialogDriver dialog("long", PELDRIN_FOR_TESTING_PATH, Args("--type critical"), User());
    ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
    EXPECT_GT(Height(dialog.List()), shortHeight);
    const QJsonArray message = Geometry(dialog, 2001);
    const QJsonArray button = Geometry(dialog, 1);
    // Nothing of the message is cut: the controls below moved down with it.
    EXPECT_GE(button.at(1).toInt(), message.at(1).toInt() + message.at(3).toInt());
    dialog.Stop();
  }
  // "virus" waits a minute before its dialog; its message key is not in the customization.
  DialogDriver dialog("virus", PELDRIN_FOR_TESTING_PATH, Args("--type virus"), User());
  ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
  // A message that cannot be found is shown as its key behind a marker character, which makes the
  // gap visible.
  EXPECT_EQ(dialog.Control(2001).value("text").toString(), QStringLiteral(u"\u25BAMessageVirus"));
  // The type's delay of 60 seconds reaches Sleep as 60 * 1000 ms.
  EXPECT_NE(ReadLogs("Peldrin").find("Peldrin::Sleep: Sleep 60000 ms"), std::string::npos);
}

TEST_F(PeldrinProcessTest, ReturnOrSpaceOnLaterPostponesAndRestartsNothing) {
  // With the manager running, a restart asked for by mistake would be taken and listed, so the
  // empty list at the end means something.
  StartManager();
  for (const char* key : {"Return", "Space"}) {
    DialogDriver dialog(std::string("later-") + key, PELDRIN_FOR_TESTING_PATH,
                        Args("--type update"), User());
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
    // Moves the focus with at most four Tabs and stops as soon as the later button (2) has it; the
    // check after the loop catches the case that it was not reached.
    for (int i = 0; i < 4 && dialog.List().value("focus").toInt() != 2; ++i)
      ASSERT_EQ(dialog.Key("Tab"), 0);
    ASSERT_EQ(dialog.List().value("focus").toInt(), 2) << key;
    ASSERT_EQ(dialog.Key(key), 0);
    ASSERT_TRUE(dialog.WaitForLog("Peldrin::ShowRestart: User clicked 'later'")) << dialog.Log();
    ASSERT_TRUE(dialog.WaitForLog("Peldrin::Sleep: Sleep ")) << dialog.Log();
    // Ends the sleeping instance, which still holds the session's mutex, so that the round with
    // the other key can start.
    dialog.Stop();
    EXPECT_EQ(ReadLogs("Peldrin").find("User clicked 'restart'"), std::string::npos) << key;
    EXPECT_TRUE(win32::privilege::ListRestarts().empty()) << key;
  }
}

TEST_F(PeldrinProcessTest, RestartAsksTheMachineOnceWithTheTypesReason) {
  StartManager();
  // A user instance does not write this key, so the test puts it there itself, volatile as the
  // coordinating instance would, to see it vanish with the boot.
  SetText(kPendingPath, u"Type", u"update", REG_OPTION_VOLATILE);
  // Read before the click, so the recorded restart can be tied to the boot in which it was asked
  // for.
  const uint64_t bootBefore = win32::machine::BootGeneration();
  DialogDriver dialog("restart", PELDRIN_FOR_TESTING_PATH, Args("--type update"), User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "Peldrin::Run: Cmd line")) << why;
  ASSERT_EQ(dialog.Click(1), 0);
  EXPECT_EQ(dialog.Wait(), 0);
  // The manager child is expected to end by itself with 0 after the restart. Setting manager_ to
  // -1 afterwards keeps TearDown from ending it a second time.
  EXPECT_EQ(win32::testing::WaitChild(manager_, 60000), 0);
  manager_ = -1;
  const auto restarts = win32::privilege::ListRestarts();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].account, "nobody");
  EXPECT_EQ(restarts[0].session, 1u);
  // The reason in the "update" row, passed through unchanged.
  EXPECT_EQ(restarts[0].reason, 0x80040002u);
  EXPECT_EQ(restarts[0].boot, bootBefore);
  // Stands for the next boot here: the boot count goes up and the volatile key is gone.
  win32::machine::ResetForTesting();
  EXPECT_GT(win32::machine::BootGeneration(), bootBefore);
  EXPECT_FALSE(PendingExists());
  EXPECT_EQ(ReadLogs("Peldrin").find("Failed to restart the computer"), std::string::npos);
}

TEST_F(PeldrinProcessTest, AnAccountDeniedTheRightAndThePolicySeeNoDialog) {
  // Takes the right from the account before the policy is set, so the first run can be stopped by
  // the missing right alone.
  std::ofstream(root() / "machine/accounts", std::ios::app) << "shutdown_denied=nobody\n";
  EXPECT_EQ(RunAsUser("--type update"), 0);
  EXPECT_NE(ReadLogs("Peldrin").find(
                "Peldrin::ShowRestart: User has no rights to restart, not showing dialog"),
            std::string::npos);
  // Writing the file anew drops the denial, so the runs below are decided by the policy. The
  // administrators' group has to be given again because trunc removes it as well.
  std::ofstream(root() / "machine/accounts", std::ios::trunc) << "admin_group=daemon\n";
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\Restart", u"WatchersList", u"nobody");
  EXPECT_EQ(RunAsUser("--type update"), 0);
  // This account is not in the administrators' group, so "admin_users" turns it away just as
  // "nobody" did; together that makes the two policy lines counted below.
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\Restart", u"WatchersList", u"admin_users");
  EXPECT_EQ(RunAsUser("--type update"), 0);
  const std::string log = ReadLogs("Peldrin");
  EXPECT_EQ(product_test::Count(log, "User has no rights to restart"), 1u) << log;
  EXPECT_EQ(product_test::Count(log, "User shouldn't see dialog by notification policy rules"), 2u)
      << log;
  // Under the same policy the administrator gets the dialog, which shows that the setting tells
  // accounts apart and does not shut everyone out.
  DialogDriver admin("admin", PELDRIN_FOR_TESTING_PATH, Args("--type update"), User(kAdmin, 2));
  std::string why;
  ASSERT_TRUE(admin.Start(&why, "")) << why;
  EXPECT_EQ(admin.Control(1).value("text").toString().toStdString(), "Restart now");
}

// Follows one request through the whole coordinating instance: cap from the registry, launch in
// two sessions, wait, restart. No forced time is given, so the configured 3600 seconds alone set
// it.
TEST_F(PeldrinProcessTest, TheCoordinatingInstanceStartsTheUsersAndRestartsAtTheForcedTime) {
  DWORD assigned = 0;
  // Both accounts are logged on before the run, since the launch goes to the sessions present at
  // that moment.
  ASSERT_EQ(win32::wts::Logon(kUser, 1u, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(win32::wts::Logon(kAdmin, 2u, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\Restart\\ForceAfter",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD seconds = 3600;
  RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), 4);
  RegCloseKey(key);
  const uint64_t bootBefore = win32::machine::BootGeneration();
  win32::testing::ChildOptions options;
  // No account or session is set in the options, and the instance takes the coordinating part; the
  // restart is recorded below for SYSTEM in session 0.
  options.extraEnv = {"TOLM_TEST_PELDRIN_NOW=" + std::to_string(kClockStart)};
  // A postponement setting given here does not reach the sessions.
  const auto run = win32::testing::RunProgram(PELDRIN_FOR_TESTING_PATH,
                                              {"--type", "update", "--postpone_for", "0"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The fixed start plus the configured hour: 1700003600.
  const std::string forced = std::to_string(kClockStart + 3600);
  const std::string log = ReadLogs("Peldrin");
  EXPECT_NE(log.find("Peldrin::LaunchForUsers: Launched for 2 users, command line arguments: "
                     "--type update --force_at " +
                     forced),
            std::string::npos)
      << log;
  // A single sleep covers the whole wait, 3600 * 1000 ms, after which WaitUntil finds the time
  // reached.
  EXPECT_NE(log.find("Peldrin::Sleep: Sleep 3600000 ms"), std::string::npos) << log;
  const auto restarts = win32::privilege::ListRestarts();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].account, "SYSTEM");
  EXPECT_EQ(restarts[0].session, 0u);
  EXPECT_EQ(restarts[0].reason, 0x80040002u);
  // Each session's instance runs as its user with the forced time and without the postponement.
  for (const auto& [session, uid] : {std::pair<int, uid_t>{1, kUser}, {2, kAdmin}}) {
    bool found = false;
    // The users' instances are separate processes that the finished coordinating one does not wait
    // for, so they are looked for repeatedly for up to 30 seconds.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (pid_t pid : product_test::MachineProcesses("Peldrin")) {
            const std::string environ =
                win32::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
            const std::string cmdline =
                win32::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
            struct stat st {};
            // A process may end between the listing and this call; it is passed over.
            if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) continue;
            if (environ.find("TOLM_SESSION_ID=" + std::to_string(session)) == std::string::npos)
              continue;
            // The owner of the directory in /proc shows which account the process runs as; the
            // session number alone would not prove that.
            if (st.st_uid != uid) continue;
            // The arguments in cmdline are separated by null characters and not by spaces, so the
            // time is searched for by itself and not together with its option name.
            found = cmdline.find(forced) != std::string::npos &&
                    cmdline.find("postpone_for") == std::string::npos;
            if (found) return true;
          }
          return false;
        },
        30000))
        << session;
    EXPECT_TRUE(found);
  }
  win32::machine::ResetForTesting();
  EXPECT_GT(win32::machine::BootGeneration(), bootBefore);
  EXPECT_FALSE(PendingExists());
}

// A forced time that is no number falls back to 0, and no ForceAfter is configured here. The
// request is therefore recorded and handed on, and the instance ends without waiting or
// restarting.
TEST_F(PeldrinProcessTest, TheCoordinatingInstanceRecordsAPendingRestartWithoutForcingIt) {
  const auto run = win32::testing::RunProgram(PELDRIN_FOR_TESTING_PATH,
                                              {"--type", "virus", "--force_at", "later"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(PendingExists());
  EXPECT_EQ(PendingForceAt(), 0u);
  const std::string log = ReadLogs("Peldrin");
  EXPECT_NE(log.find("Failed to convert 'later'. Error: invalid stoull argument"),
            std::string::npos)
      << log;
  // Nobody is logged on in this test, so the count is 0. The arguments end with the type because a
  // forced time of 0 is not passed on.
  EXPECT_NE(log.find("Launched for 0 users, command line arguments: --type virus"),
            std::string::npos)
      << log;
  EXPECT_TRUE(win32::privilege::ListRestarts().empty());
}

}  // namespace
