// The sample dialog as a real process of a user's session, driven over its driver channel:
// its controls and texts, its grabs in each state against references (offscreen, and on a real
// display under Xvfb), clicks, typing and keys, the norvui tool, and the channel's refusals.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bexlo/bexlo.h"
#include "dialog_driver.h"
#include "win32/machine.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using NorvUI::DriverCommand;
using norvui_test::DialogDriver;
using norvui_test::DialogOptions;

// Starts the sample dialog as a separate process on a prepared machine root and judges it from
// outside: by its answers to requests, its log, its exit code and its grabs. SetUp writes the
// switch, the texts and the pictures first, because the program finds them when a test starts it
// later. A test then sends requests one after another. Commands show up as log lines, and the
// dialog's result comes back as the exit code from Wait. Where nothing may happen, a later request
// that does leave a log line marks the point at which the log can be judged.
constexpr uid_t kUser = 65534;
// Must differ from kUser: the refusal test needs an account that does not own the dialog.
constexpr uid_t kStranger = 65533;

void SetUiControl(bool on) {
  // The stream is a temporary, so the file is closed at the end of this statement, before a
  // program can be started. Truncation drops whatever else the file held.
  std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc)
      << "ui_control=" << (on ? "1" : "0") << "\n";
}

// A picture whose scaling shows: a frame, a diagonal and four coloured quarters.
void WritePicture(const fs::path& path, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(40, 120, 200));
  QPainter painter(&image);
  painter.fillRect(0, 0, w / 2, h / 2, QColor(230, 60, 40));
  // w - w / 2 rather than w / 2, so an odd size leaves no gap: a width of 45 splits into 22 and
  // 23.
  painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(250, 200, 0));
  painter.setPen(QColor(0, 0, 0));
  // Qt draws the outline of a one-pixel pen one pixel beyond the given size, so w - 1 puts the
  // right edge in the last column, 29 for a width of 30.
  painter.drawRect(0, 0, w - 1, h - 1);
  painter.drawLine(0, 0, w - 1, h - 1);
  painter.end();
  image.save(QString::fromStdString(path.string()), "PNG");
}

class NorvUIProcessTest : public win32::testing::MachineTest {
 protected:
  // The program runs as kUser while the test creates the files as another account, so everything
  // written here also gets explicit read permissions. A umask could otherwise keep the dialog from
  // its texts and pictures.
  void SetUp() override {
    MachineTest::SetUp();
    SetUiControl(true);
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    const fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    // Walks up from Customization over Norvane to Program Files and stops before drive_c. Each
    // folder on the way needs the search permission, or the file below cannot be opened.
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path()) {
      fs::permissions(p, fs::perms(0755));
    }
    // "Title" is missing on purpose: the caption shows the pointer sign and the key.
    std::ofstream(folder / "100.txt")
        << "[Localization\\SampleDialog]\n"
           "Banner=Restart required\n"
           "Message=Your computer needs a restart to finish protecting it. Save your work "
           "and restart when you are ready.\n"
           "Grey=Not available\n"
           "Choice=Remind me in\n"
           "Link=Read the [#]details[#] first\n"
           "Plain=Nothing to [#]click here\n"
           "Choice1=5 minutes\nChoice2=15 minutes\nChoice3=30 minutes\n"
           "Choice4=1 hour\nChoice5=2 hours\n"
           "ButtonOk=Restart\nButtonCancel=Later\nButtonOff=Disabled\n"
           "[@Style]\n"
           "C2=#1F5FA8\n"
           "C7=abcde\n"
           "IMAGE_STATUS_WARNING=C:\\Images\\tall.png\n"
           "IMAGE_STATUS_INFO=C:\\Images\\wide.png\n"
           "TITLE_BAR_ICON=C:\\Images\\wide.png\n";
    fs::permissions(folder / "100.txt", fs::perms(0644));
    fs::create_directories(root() / "drive_c/Images");
    // One picture is taller than its width and one is wider than its height, so fitting is
    // exercised in both directions.
    WritePicture(root() / "drive_c/Images/tall.png", 30, 120);
    WritePicture(root() / "drive_c/Images/wide.png", 90, 40);
    fs::permissions(root() / "drive_c/Images", fs::perms(0755));
  }

  // The session stays at the default of DialogOptions, 1, which the stranger in the refusal test
  // has to share.
  DialogOptions User(bool onDisplay = false) {
    DialogOptions options;
    options.uid = kUser;
    options.onDisplay = onDisplay;
    return options;
  }

  // Each state of the sample dialog against its reference.
  void ExpectStatesMatchReferences(DialogDriver& dialog) {
    // The steps build on each other: the focus must be on link 1007 at the start and is on button
    // 1 at the end. A failed ASSERT here leaves this helper but not the test that called it.
    std::string why;
    EXPECT_TRUE(dialog.MatchesReference("apps/toolkit/tests/screenshots/sample_initial.png", &why))
        << why;
    ASSERT_EQ(dialog.Hover(1), 0);
    EXPECT_TRUE(
        dialog.MatchesReference("apps/toolkit/tests/screenshots/sample_primary_hovered.png", &why))
        << why;
    // The hover is taken back before the next one, so that a reference shows a single changed
    // control.
    ASSERT_EQ(dialog.Leave(1), 0);
    ASSERT_EQ(dialog.Hover(2), 0);
    EXPECT_TRUE(dialog.MatchesReference(
        "apps/toolkit/tests/screenshots/sample_secondary_hovered.png", &why))
        << why;
    ASSERT_EQ(dialog.Leave(2), 0);
    ASSERT_EQ(dialog.Hover(1007), 0);
    EXPECT_TRUE(
        dialog.MatchesReference("apps/toolkit/tests/screenshots/sample_link_hovered.png", &why))
        << why;
    ASSERT_EQ(dialog.Leave(1007), 0);
    // Tab from the link to the combo box, the edit and the primary button.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(dialog.Key("Tab"), 0);
    // Three Tabs lead from 1007 over 1009 and 1010 to 1. The focus is polled, so the grab below
    // waits until it has arrived.
    ASSERT_TRUE(win32::testing::WaitFor([&] { return dialog.List().value("focus").toInt() == 1; }))
        << QJsonDocument(dialog.List()).toJson().toStdString();
    EXPECT_TRUE(
        dialog.MatchesReference("apps/toolkit/tests/screenshots/sample_primary_focused.png", &why))
        << why;
  }
};

TEST_F(NorvUIProcessTest, TheSampleDialogListsItsControlsAndEachStateMatchesItsReference) {
  DialogDriver dialog("sample", NORVUI_SAMPLE_PATH, {}, User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why)) << why;
  const QJsonObject list = dialog.List();
  // The text file has no Title entry, so the caption is the sign U+25BA followed by the key.
  EXPECT_EQ(list.value("title").toString(), QString::fromUtf16(u"\u25BATitle"));
  EXPECT_EQ(list.value("focus").toInt(), 1007);
  const QJsonObject link = dialog.Control(1007);
  EXPECT_EQ(link.value("text").toString(), "Read the details first");
  // Two markers split the text into the part before, the link and the part after; the markers
  // themselves are dropped.
  EXPECT_EQ(link.value("link").toArray(), (QJsonArray{"Read the ", "details", " first"}));
  EXPECT_TRUE(link.value("tabstop").toBool());
  const QJsonObject plain = dialog.Control(1008);
  // A single marker makes no link: it stays in the text as written, and the control is no tab
  // stop.
  EXPECT_EQ(plain.value("text").toString(), "Nothing to [#]click here");
  EXPECT_FALSE(plain.value("tabstop").toBool());
  EXPECT_FALSE(dialog.Control(1020).value("enabled").toBool());
  EXPECT_FALSE(dialog.Control(1003).value("enabled").toBool());
  // One item for each of the entries Choice1 to Choice5.
  EXPECT_EQ(dialog.Control(1009).value("items").toArray().size(), 5);
  EXPECT_EQ(dialog.Control(1).value("text").toString(), "Restart");
  EXPECT_EQ(dialog.Control(1).value("geometry").toArray(), (QJsonArray{18, 338, 126, 36}));
  ExpectStatesMatchReferences(dialog);

  // The plain text never shows the hand; the link does, and its click is command code 0.
  ASSERT_EQ(dialog.Hover(1008), 0);
  EXPECT_EQ(dialog.Control(1008).value("cursor").toString(), "arrow");
  ASSERT_EQ(dialog.Hover(1007), 0);
  EXPECT_EQ(dialog.Control(1007).value("cursor").toString(), "hand");
  EXPECT_EQ(dialog.Control(1007).value("state").toInt() & 2, 2);
  ASSERT_EQ(dialog.Click(1007), 0);
  EXPECT_TRUE(dialog.WaitForLog("command 1007 code 0\n")) << dialog.Log();
  // Nothing can be waited for here, since this click must leave no trace. The log is checked
  // further down, after the Space on 1007 has been logged.
  ASSERT_EQ(dialog.Click(1008), 0);
  ASSERT_EQ(dialog.Type(1010, "typed text"), 0);
  EXPECT_EQ(dialog.Control(1010).value("text").toString(), "typed text");
  // Space on the focused link clicks it too.
  ASSERT_EQ(dialog.Key("Space", 1007), 0);
  // The two lines must be adjacent, which also shows that the click on 1008 and the typing logged
  // nothing between them.
  EXPECT_TRUE(dialog.WaitForLog("command 1007 code 0\ncommand 1007 code 0\n")) << dialog.Log();
  EXPECT_EQ(dialog.Log().find("command 1008"), std::string::npos) << dialog.Log();
  ASSERT_EQ(dialog.Key("Escape"), 0);
  // Escape gives command 2, and the dialog's result is the program's exit code.
  EXPECT_EQ(dialog.Wait(), 2);
  EXPECT_TRUE(dialog.WaitForLog("command 2 code 0\nresult 2\n")) << dialog.Log();
}

// The sample marks no default button: Return presses the push button that has the focus, and
// nothing while the focus is on a link, a list or an edit, as after each Tab here.
TEST_F(NorvUIProcessTest, ReturnPressesTheFocusedButtonAndNothingElse) {
  DialogDriver dialog("sample-return", NORVUI_SAMPLE_PATH, {}, User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why)) << why;
  ASSERT_EQ(dialog.List().value("focus").toInt(), 1007);
  std::string expected;
  // The link, the combo box and the edit in tab order; the Tab at the end of a round moves on to
  // the next.
  for (int focus : {1007, 1009, 1010}) {
    ASSERT_TRUE(win32::testing::WaitFor([&] {
      return dialog.List().value("focus").toInt() == focus;
    })) << QJsonDocument(dialog.List()).toJson().toStdString();
    ASSERT_EQ(dialog.Key("Return"), 0);
    // A click after it, which the dialog takes in turn: the log shows what Return did before it.
    ASSERT_EQ(dialog.Click(1007), 0);
    // WaitForLog searches the whole log, so the expected text grows by a line per round: a single
    // line would already be found from the first round. The click must leave the focus alone, or
    // the Tab from 1009 would not reach 1010.
    expected += "command 1007 code 0\n";
    ASSERT_TRUE(dialog.WaitForLog(expected)) << dialog.Log();
    // The blank after the number matters: without it "command 1" would also match "command 1007".
    EXPECT_EQ(dialog.Log().find("command 1 "), std::string::npos) << focus << dialog.Log();
    EXPECT_EQ(dialog.Log().find("command 2 "), std::string::npos) << focus << dialog.Log();
    ASSERT_EQ(dialog.Key("Tab"), 0);
  }
  // The Restart button (1), then the other one (2): Return presses the second.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return dialog.List().value("focus").toInt() == 1; }));
  ASSERT_EQ(dialog.Key("Tab"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return dialog.List().value("focus").toInt() == 2; }));
  ASSERT_EQ(dialog.Key("Return"), 0);
  EXPECT_EQ(dialog.Wait(), 2);
  EXPECT_TRUE(dialog.WaitForLog("command 2 code 0\nresult 2\n")) << dialog.Log();
  EXPECT_EQ(dialog.Log().find("command 1 "), std::string::npos) << dialog.Log();
}

TEST_F(NorvUIProcessTest, OnADisplayTheSampleDialogMatchesItsReferences) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (runs under xvfb-run)";
  DialogDriver dialog("sample-display", NORVUI_SAMPLE_PATH, {}, User(true));
  std::string why;
  ASSERT_TRUE(dialog.Start(&why)) << why;
  ExpectStatesMatchReferences(dialog);
  // The states end with the focus on button 1, so Return presses it and the result is 1.
  ASSERT_EQ(dialog.Key("Return"), 0);
  EXPECT_EQ(dialog.Wait(), 1);
}

TEST_F(NorvUIProcessTest, TheToolDrivesTheDialogAndTheDefaultButtonEndsIt) {
  DialogDriver dialog("sample-tool", NORVUI_SAMPLE_PATH, {}, User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why)) << why;
  // The tool finds the dialog's channel from the process id, so it needs no channel name here.
  const std::string pid = std::to_string(dialog.pid());
  const auto listed = win32::testing::RunProgram(NORVUI_TOOL_PATH, {"--pid", pid, "list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"text\":\"Later\""), std::string::npos) << listed.out;
  const auto grabbed = win32::testing::RunProgram(
      NORVUI_TOOL_PATH, {"--pid", pid, "grab", (root() / "grab.png").string()});
  EXPECT_EQ(grabbed.exitCode, 0) << grabbed.err;
  EXPECT_FALSE(QImage(QString::fromStdString((root() / "grab.png").string())).isNull());
  // The command line itself is valid, so the refusal comes from the dialog and the exit code is 1,
  // not the 2 of a command line that cannot be read.
  const auto missing =
      win32::testing::RunProgram(NORVUI_TOOL_PATH, {"--pid", pid, "click", "4242"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no control 4242"), std::string::npos) << missing.err;
  const auto help = win32::testing::RunProgram(NORVUI_TOOL_PATH, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: norvui"), std::string::npos);
  const auto clicked = win32::testing::RunProgram(NORVUI_TOOL_PATH, {"--pid", pid, "click", "1"});
  EXPECT_EQ(clicked.exitCode, 0) << clicked.err;
  EXPECT_EQ(dialog.Wait(), 1);
  EXPECT_TRUE(dialog.WaitForLog("command 1 code 0\nresult 1\n")) << dialog.Log();
}

// Command lines the tool cannot send are refused with exit code 2 and a message, before any
// channel is asked: text that JSON cannot carry (not UTF-8) among them.
TEST_F(NorvUIProcessTest, TheToolRefusesCommandLinesItCannotSend) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The byte e9 opens a longer UTF-8 sequence that never follows, and ff occurs in no UTF-8 text.
  // 65536 is one above the highest control id, 0xFFFF. The last case names neither a channel nor a
  // process.
  const std::vector<Case> cases = {
      {{"--channel", "C", "type", "1", "caf\xe9"}, "not UTF-8"},
      {{"--channel", "C", "key", "\xff"}, "not UTF-8"},
      {{"--channel", "C", "click", "65536"}, "click needs a control id"},
      {{"--channel", "C", "wave"}, "unknown command or wrong arguments: wave"},
      {{"list"}, "usage: norvui"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its last argument.
    SCOPED_TRACE(c.args.back());
    const auto run = win32::testing::RunProgram(NORVUI_TOOL_PATH, c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TOLM_TEST_CHILD(NorvUIStrangerAsks) {
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  // The payload {"id":1} is 8 bytes long. It asks for a click on button 1, which would end the
  // dialog if it were obeyed.
  const int sent =
      BexloSend(args.at(0).c_str(), BEXLO_SCOPE_USER_SESSION,
                static_cast<unsigned>(DriverCommand::kClick), "{\"id\":1}", 8, reply, nullptr);
  // Keeps the two sources of a refusal apart in one exit code: the dialog's own code as it is, a
  // failed send as 100 plus the library's result, so 3 becomes 103. The reply is read before it is
  // deleted.
  const int code = sent == 0 ? BexloMessageGetReturnCode(reply) : 100 + sent;
  BexloDeleteMessage(reply);
  return code;
}

TEST_F(NorvUIProcessTest, StrangersAndBadRequestsAreRefusedAndTheDialogGoesOn) {
  DialogDriver dialog("sample-refusals", NORVUI_SAMPLE_PATH, {}, User());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why)) << why;
  // The stranger joins session 1, the dialog's own. The channel name is looked up per session, so
  // the account is what is left to refuse.
  const win32::testing::ChildOptions stranger{
      .uid = kStranger, .gid = kStranger, .extraEnv = {"TOLM_SESSION_ID=1"}};
  const int strangerCode = win32::testing::WaitChild(
      win32::testing::SpawnChild("NorvUIStrangerAsks", {dialog.Channel()}, stranger));
  // Either the dialog or the messaging library may turn the stranger away; both count.
  EXPECT_TRUE(strangerCode == NorvUI::kDriverDenied || strangerCode == 100 + BEXLO_ACCESS_DENIED)
      << strangerCode;
  // The type is a plain number so that values without a command, such as 0 and 99, can be sent as
  // well. Requests that do not decode give kDriverMalformed; well-formed ones for the missing
  // control 4242 give kDriverFailed.
  const struct {
    unsigned type;
    QByteArray payload;
    int code;
  } cases[] = {
      {0, {}, NorvUI::kDriverMalformed},
      {99, {}, NorvUI::kDriverMalformed},
      {2, "not json", NorvUI::kDriverMalformed},
      {2, "[1]", NorvUI::kDriverMalformed},
      {2, "{}", NorvUI::kDriverMalformed},
      {2, "{\"id\":\"1\"}", NorvUI::kDriverMalformed},
      {3, "{\"id\":1010}", NorvUI::kDriverMalformed},
      {4, "{\"key\":\"NoSuchKey\"}", NorvUI::kDriverMalformed},
      {2, "{\"id\":4242}", NorvUI::kDriverFailed},
      {5, "{\"id\":4242}", NorvUI::kDriverFailed},
      {2, QByteArray(20000, '{'), NorvUI::kDriverMalformed},
  };
  for (const auto& c : cases) {
    const auto answer = dialog.Send(static_cast<DriverCommand>(c.type), c.payload);
    // Delivery succeeds even for a refused request: the refusal is in the channel's return code
    // and in the error text of the response.
    EXPECT_EQ(answer.sent, 0) << c.type << " " << c.payload.left(40).toStdString();
    EXPECT_EQ(answer.code, c.code) << c.type << " " << c.payload.left(40).toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(answer.response).object().contains("error"));
  }
  // The dialog goes on: nothing was clicked, and it still answers and ends as asked.
  EXPECT_EQ(dialog.List().value("controls").toArray().size(), 13);
  // Checked before the click below, which logs a command of its own.
  EXPECT_EQ(dialog.Log().find("command"), std::string::npos) << dialog.Log();
  ASSERT_EQ(dialog.Click(2), 0);
  EXPECT_EQ(dialog.Wait(), 2);
}

TEST_F(NorvUIProcessTest, WithoutUiControlTheDialogServesNoEndpoint) {
  // SetUp has switched it on, so it has to be switched off before the program starts.
  SetUiControl(false);
  DialogDriver dialog("sample-off", NORVUI_SAMPLE_PATH, {}, User());
  std::string why;
  // Waits for the log line alone; waiting for the channel could not succeed here.
  ASSERT_TRUE(dialog.Start(&why, "running", false)) << why;
  EXPECT_EQ(BexloIsServerRunning(dialog.Channel().c_str(), BEXLO_SCOPE_USER_SESSION), 0);
  EXPECT_EQ(dialog.Send(DriverCommand::kList, {}).sent, 3);  // no such server
  // No request can reach this dialog, so a signal ends it.
  dialog.Stop();
}

}  // namespace
