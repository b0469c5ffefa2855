// The framework program run as an account in a session: its control channel (variables, reload,
// windows, widget operations and their refusals) and its windows' grabs against references.
#include "framework_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "bexlo/bexlo.h"
#include "win32/machine.h"
#include "win32_testing.h"

namespace {

using wendlo::ControlCommand;
using wendlo_test::ControlAnswer;
using wendlo_test::FrameworkOptions;
using wendlo_test::FrameworkProcess;

// The framework's account. It differs from kStranger, so a request or a file of the stranger
// belongs neither to root nor to the account the framework runs as.
constexpr uid_t kUser = 65534;
constexpr uid_t kStranger = 65533;

// Rewrites the whole "system" file, so any other setting in it is dropped. The temporary stream
// closes at the end of the statement, which puts the text on disk before the caller's next
// request.
void SetUiControl(bool on) {
  std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc)
      << "ui_control=" << (on ? "1" : "0") << "\n";
}

// An answer that is empty or not a JSON object gives an empty object. Its missing members then
// read as false, 0 or "", so a check on them fails instead of crashing.
QJsonObject Object(const ControlAnswer& answer) {
  return QJsonDocument::fromJson(answer.response).object();
}

// Without `value` the request carries an invalid QVariant, which is what the get and trigger
// requests here send.
wendlo::ControlRequest Variable(ControlCommand command, const char* id,
                                const QVariant& value = QVariant()) {
  wendlo::ControlRequest request;
  request.command = command;
  request.identifier = VariableIdentifier(id);
  request.value = value;
  return request;
}

wendlo::ControlRequest Widget(ControlCommand command, const char* object, const char* text = "") {
  wendlo::ControlRequest request;
  request.command = command;
  request.object = QString::fromUtf8(object);
  request.text = QString::fromUtf8(text);
  return request;
}

// The IID must be the one in the library's metadata. The session is left at its default of 1,
// which the stranger in the refusal test has to name to reach this framework.
FrameworkOptions UserWithPlugin() {
  FrameworkOptions options;
  options.uid = kUser;
  options.plugins = {{WENDLO_TEST_MOC, "com.norvane.test.moc"}};
  return options;
}

class FrameworkProcessTest : public win32::testing::MachineTest {};

TEST_F(FrameworkProcessTest, TheChannelReadsWritesFiresListsReloadsAndListsWindows) {
  FrameworkProcess framework("wendlo", UserWithPlugin());
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;

  // Code 0 says that the channel took the request. What the plug-in makes of it is awaited below
  // through the variables it sets.
  EXPECT_EQ(framework.Send(Variable(ControlCommand::kSet, "@MocPlugin:echo", "hello")).code, 0);
  EXPECT_EQ(framework.Send(Variable(ControlCommand::kTrigger, "@MocPlugin\\Triggers:ping")).code,
            0);
  // Sends a new kGet at each call, so the waits below poll the running framework and do not look
  // at a stored answer.
  auto value = [&](const char* id) {
    return Object(framework.Send(Variable(ControlCommand::kGet, id))).value("value");
  };
  // "hello" shows that the set value reached the plug-in and came back under another name; pings
  // at 1 shows that the trigger ran its slot.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return value("@MocPlugin:echoed").toString() == "hello" &&
           value("@MocPlugin:pings").toInt() == 1;
  })) << framework.Log();
  EXPECT_TRUE(value("@MocPlugin:started").toBool());

  const QJsonArray names =
      Object(framework.Send(ControlCommand::kList, {})).value("names").toArray();
  // One name set by the plug-in and one that the framework provides itself, so the list has to
  // cover both sources.
  EXPECT_TRUE(names.contains(QStringLiteral("@MocPlugin:started")));
  EXPECT_TRUE(names.contains(QStringLiteral("@WENDLO\\MetaData:operatorId")));

  EXPECT_EQ(framework.Send(ControlCommand::kReload, {}).code, 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return value("@MocPlugin:reloads").toInt() == 1; }));

  EXPECT_EQ(
      framework.Send(Variable(ControlCommand::kTrigger, "@Triggers\\Windows:show_main_window"))
          .code,
      0);
  // The trigger's answer does not wait for the window, so the list is asked for again until the
  // window is in it and visible; being listed is not enough.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    for (const auto& window :
         Object(framework.Send(ControlCommand::kWindows, {})).value("windows").toArray()) {
      const QJsonObject w = window.toObject();
      if (w.value("object").toString() == "WendloMainWindow" && w.value("visible").toBool()) {
        return true;
      }
    }
    return false;
  })) << framework.Log();
  EXPECT_EQ(framework.Stop(), 0) << framework.Log();
}

// Runs in a child process because the request has to come from another account. The result packs
// two outcomes into one number: the channel's return code when the message was delivered, or 100
// plus the library's error when it was not, so the caller can tell which of the two refused.
TOLM_TEST_CHILD(WendloStrangerAsks) {
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  // The same request without payload that yields the names in the first test, so a refusal here
  // comes from who asks and not from what is sent.
  const int sent =
      BexloSend(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION,
                static_cast<unsigned>(ControlCommand::kList), nullptr, 0, reply, nullptr);
  const int code = sent == 0 ? BexloMessageGetReturnCode(reply) : 100 + sent;
  BexloDeleteMessage(reply);
  return code;
}

TEST_F(FrameworkProcessTest, StrangersBadRequestsAndWidgetOperationsWithoutUiControlAreRefused) {
  // Off before the start, so the requests for widget operations below meet the refusal. It is
  // switched on later while the same framework runs.
  SetUiControl(false);
  FrameworkProcess framework("wendlo", UserWithPlugin());
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;

  // TOLM_SESSION_ID=1 sends the stranger's request to session 1, where the framework runs. The
  // refusal then concerns the account and not a wrong session.
  win32::testing::ChildOptions stranger{
      .uid = kStranger, .gid = kStranger, .extraEnv = {"TOLM_SESSION_ID=1"}};
  const int strangerCode =
      win32::testing::WaitChild(win32::testing::SpawnChild("WendloStrangerAsks", {}, stranger));
  // Either layer may refuse: the channel with its own code, or the messaging library before
  // delivery, which the child reports as 100 plus the error.
  EXPECT_TRUE(strangerCode == wendlo::kControlDenied || strangerCode == 100 + BEXLO_ACCESS_DENIED)
      << strangerCode;

  // Types and payloads are raw here, because a ControlRequest could not express an unknown type or
  // broken JSON. The same identifier is accepted with type 1 and malformed with type 2, which
  // needs more than an id. The large payload is 70 * 1024 = 71680 blanks. The good request stands
  // last to show that the channel still answers after the refusals.
  const struct {
    unsigned type;
    QByteArray payload;
    int code;
  } cases[] = {
      {99, {}, wendlo::kControlMalformed},
      {0, {}, wendlo::kControlMalformed},
      {1, "not json", wendlo::kControlMalformed},
      {1, "[1,2]", wendlo::kControlMalformed},
      {1, R"({"id":"@X"})", wendlo::kControlMalformed},
      {1, R"({"id":"@A:b:c"})", wendlo::kControlMalformed},
      {2, R"({"id":"@Test:x"})", wendlo::kControlMalformed},
      {1, QByteArray(70 * 1024, ' '), wendlo::kControlMalformed},
      {7, R"({"object":"WendloMainWindow"})", wendlo::kControlNotAllowed},
      {10, R"({"object":"WendloMainWindow"})", wendlo::kControlNotAllowed},
      {1, R"({"id":"@Test:x"})", wendlo::kControlOk},
  };
  for (const auto& c : cases) {
    const ControlAnswer answer = framework.Send(static_cast<ControlCommand>(c.type), c.payload);
    // A refused request is still delivered: the refusal travels as the return code of a reply, so
    // `sent` is 0 for these rows.
    EXPECT_EQ(answer.sent, 0);
    // Cutting the payload to 40 bytes keeps the 71680 blanks out of a failure message.
    EXPECT_EQ(answer.code, c.code) << c.type << " " << c.payload.left(40).toStdString();
    if (c.code != 0) {
      EXPECT_TRUE(Object(answer).contains("error"));
    }
  }

  // With the setting on, the same operations reach the widgets.
  SetUiControl(true);
  // kControlFailed in place of kControlNotAllowed shows that the running framework saw the changed
  // setting and went on to look for the widget.
  EXPECT_EQ(framework.Send(Widget(ControlCommand::kClick, "NoSuchWidget")).code,
            wendlo::kControlFailed);
  ASSERT_EQ(
      framework.Send(Variable(ControlCommand::kTrigger, "@Triggers\\Windows:show_main_window"))
          .code,
      0);
  // The operations below address widgets of the main window, and the trigger's answer comes before
  // the window is up, so its log line is awaited first.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return framework.Log().find("main window shown") != std::string::npos; }));
  // The last two kKey rows name a window that exists and differ from the "Ctrl+A" row in their
  // text alone, so kControlMalformed is about the key.
  const struct {
    wendlo::ControlRequest request;
    int code;
  } operations[] = {
      {Widget(ControlCommand::kClick, "WendloMainTitle"), wendlo::kControlOk},
      {Widget(ControlCommand::kType, "WendloMainWindow", "abc"), wendlo::kControlOk},
      {Widget(ControlCommand::kKey, "WendloMainWindow", "Ctrl+A"), wendlo::kControlOk},
      {Widget(ControlCommand::kKey, "WendloMainWindow", "NoSuchKey+"), wendlo::kControlMalformed},
      {Widget(ControlCommand::kKey, "WendloMainWindow", "Bogus"), wendlo::kControlMalformed},
      {Widget(ControlCommand::kGrab, "WendloMainTitle"), wendlo::kControlOk},
  };
  for (const auto& o : operations) {
    const ControlAnswer answer = framework.Send(o.request);
    EXPECT_EQ(answer.code, o.code)
        << static_cast<unsigned>(o.request.command) << " " << o.request.text.toStdString();
  }
  EXPECT_EQ(framework.Stop(), 0) << framework.Log();
}

// Another account writes a file of its own: the text of args[1], or a copy of the file args[2]
// when it is given, at args[0] with the mode args[3] (octal), making the folder it is in when
// missing.
TOLM_TEST_CHILD(WendloAccountPlants) {
  // at() throws on a missing argument, so callers pass four, with "" for one they don't use. The
  // result of mkdir is ignored: the folder may exist already, and if it could not be made, opening
  // the file fails and the child returns 1.
  const std::filesystem::path target = args.at(0);
  ::mkdir(target.parent_path().c_str(), 0755);
  std::string bytes = args.at(1);
  // The copied bytes replace the text of args[1]; they are not added to it.
  if (!args.at(2).empty()) {
    std::ifstream in(args.at(2), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the check brings out an error of the last flush, which the stream would
  // otherwise report too late. The mode is set by chmod because the umask would cut one given at
  // creation; "644" read in base 8 is 420, which is 0644.
  out.close();
  if (!out || ::chmod(target.c_str(), static_cast<mode_t>(std::stoul(args.at(3), nullptr, 8))) != 0)
    return 1;
  return 0;
}

// The machine's configuration names the framework's plug-ins, which run as the account of each
// session that starts it (an administrator's too): neither is used when another account could
// have written or changed it, or a folder on its way, and each refusal is a line in the log.
TEST_F(FrameworkProcessTest, AConfigurationOrPlugInThatAnotherAccountCouldChangeIsNotLoaded) {
  namespace fs = std::filesystem;
  // The stranger's child makes "Planted" in ProgramData itself, so that folder must be writable
  // for kStranger; otherwise the case stops at the check of prepare().
  const fs::path programData = win32::machine::DriveFolder('C') / "ProgramData";
  const fs::path product = programData / "Norvane";
  const fs::path folder = product / "WENDLO";
  const fs::path configuration = folder / "wendlo.conf";
  const fs::path planted = programData / "Planted";  // the other account's own folder
  const std::string moc = WENDLO_TEST_MOC;
  // The leading blank parts the library path from the IID, and the newline ends the "plugin="
  // line.
  const std::string iid = " com.norvane.test.moc\n";
  // Returns the child's exit code, where 0 is success, while `write` returns true on success. That
  // is why the cases compare the one with 0 and use the other as it is.
  auto plant = [](const fs::path& target, const std::string& text, const std::string& copyOf,
                  const char* mode) {
    return win32::testing::WaitChild(win32::testing::SpawnChild(
        "WendloAccountPlants", {target.string(), text, copyOf, mode},
        win32::testing::ChildOptions{.uid = kStranger, .gid = kStranger}));
  };
  // The stream is a temporary and is closed before chmod runs, which sets the exact mode whatever
  // the umask is.
  auto write = [](const fs::path& target, const std::string& text, mode_t mode) {
    std::ofstream(target, std::ios::trunc) << text;
    return ::chmod(target.c_str(), mode) == 0;
  };
  // The first case is the control: the usual layout does load the plug-in. The others keep that
  // layout but for the one circumstance they name, so that circumstance is what keeps the plug-in
  // out.
  const struct {
    const char* situation;
    std::function<bool()> prepare;
    bool started;
  } cases[] = {
      {"root's configuration names root's plug-in",
       [&] { return write(configuration, "plugin=" + moc + iid, 0644); }, true},
      {"the folder was made by another account, which wrote the configuration",
       [&] {
         // The folder changes hands first, because with mode 0755 the stranger could not create
         // the configuration in a folder of root's.
         return ::chown(folder.c_str(), kStranger, kStranger) == 0 &&
                plant(configuration, "plugin=" + moc + iid, "", "644") == 0;
       },
       false},
      {"every account may change the configuration",
       [&] { return write(configuration, "plugin=" + moc + iid, 0666); }, false},
      {"the configuration is a link to another account's file",
       [&] {
         // The link is made while its target is still missing, which a symbolic link allows; the
         // stranger then writes the target. The link itself belongs to root, so judging the link
         // alone would miss whose file is read.
         std::error_code failed;
         fs::create_symlink(planted / "wendlo.conf", configuration, failed);
         return !failed && plant(planted / "wendlo.conf", "plugin=" + moc + iid, "", "644") == 0;
       },
       false},
      {"the configuration names another account's library",
       [&] {
         // The configuration is root's with 0644 and would pass by itself; the library's owner is
         // what must be noticed.
         return plant(planted / "moc.so", "", moc, "755") == 0 &&
                write(configuration, "plugin=" + (planted / "moc.so").string() + iid, 0644);
       },
       false},
      {"the configuration names a library every account may change",
       [&] {
         // The copy is root's own file in root's folder, so its mode 0666 is the one thing against
         // it.
         std::error_code failed;
         fs::copy_file(moc, product / "moc.so", failed);
         return !failed && ::chmod((product / "moc.so").c_str(), 0666) == 0 &&
                write(configuration, "plugin=" + (product / "moc.so").string() + iid, 0644);
       },
       false},
  };
  // Gives each round its own name, "wendlo-1" to "wendlo-6", and with it its own log, so a
  // "refused" found below was written by that round.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    std::error_code ignored;
    // Starts from new folders, since cases leave traces that would spoil the next one: the second
    // leaves WENDLO owned by the stranger, and the link left by the fourth would lead the fifth's
    // write into the stranger's file.
    fs::remove_all(product, ignored);
    fs::remove_all(planted, ignored);
    fs::create_directories(folder);
    // Set explicitly, because create_directories obeys the umask, which could leave the folders
    // closed to kUser or open to other writers.
    ASSERT_EQ(::chmod(product.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Without this a case whose files could not be laid out would pass, as no plug-in would start
    // then either.
    ASSERT_TRUE(c.prepare());
    FrameworkOptions options;
    options.uid = kUser;
    options.machineConfiguration = true;
    FrameworkProcess framework("wendlo-" + std::to_string(++number), options);
    std::string why;
    // The start has to succeed in the refused cases too: a refusal costs the plug-in, not the
    // framework.
    ASSERT_TRUE(framework.Start(&why)) << why;
    // A variable that was not set reads as false here, so a plug-in that failed for another reason
    // would look the same. The log check below tells a refusal apart.
    const QJsonValue started =
        Object(framework.Send(Variable(ControlCommand::kGet, "@MocPlugin:started"))).value("value");
    EXPECT_EQ(started.toBool(), c.started) << framework.Log();
    if (!c.started) {
      EXPECT_NE(framework.Log().find("refused"), std::string::npos) << framework.Log();
    }
    EXPECT_EQ(framework.Stop(), 0) << framework.Log();
  }
}

// The main window as the run's sample customization names the product.
void ExpectMainWindowMatches(bool onDisplay) {
  // Set before the start, since the comparison at the end takes its picture with a widget
  // operation.
  SetUiControl(true);
  const std::filesystem::path folder =
      win32::machine::Root() / "drive_c" / "Program Files" / "Norvane" / "Customization";
  std::filesystem::create_directories(folder);
  // Opens Customization, Norvane and "Program Files" to other accounts, stopping short of drive_c,
  // so that the framework's account can reach the file whatever the umask was.
  for (std::filesystem::path p = folder; p != win32::machine::Root() / "drive_c";
       p = p.parent_path())
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  std::filesystem::copy_file(SAMPLE_CUSTOMIZATION, folder / "100.txt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(folder / "100.txt", std::filesystem::perms(0644));
  FrameworkOptions options = UserWithPlugin();
  options.onDisplay = onDisplay;
  FrameworkProcess framework("wendlo", options);
  std::string why;
  ASSERT_TRUE(framework.Start(&why)) << why;
  ASSERT_EQ(
      framework.Send(Variable(ControlCommand::kTrigger, "@Triggers\\Windows:show_main_window"))
          .code,
      0);
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return framework.Log().find("main window shown") != std::string::npos; }));
  // The grab comes after the log line; taken earlier it could find no window to picture.
  EXPECT_TRUE(framework.MatchesReference(QStringLiteral("WendloMainWindow"),
                                         "platform/wendlo/tests/screenshots/main_window.png", &why))
      << why;
}

// This test and the next compare with the same reference file, so the offscreen and the X11
// rendering both have to stay within the tolerance of that one picture.
TEST_F(FrameworkProcessTest, TheMainWindowOffscreenMatchesItsReference) {
  ExpectMainWindowMatches(false);
}

TEST_F(FrameworkProcessTest, TheMainWindowOnADisplayMatchesItsReference) {
#if defined(__SANITIZE_ADDRESS__)
  // Qt's X11 platform leaves a buffer of the system's ICU library unreachable, which the leak
  // checker reports of the framework; the offscreen grab runs here, this one in the optimised
  // pass.
  GTEST_SKIP() << "the X11 platform's ICU buffer shows as a leak under the address sanitizer";
#endif
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display (run under xvfb-run for the grab on a real window)";
  }
  ExpectMainWindowMatches(true);
}

}  // namespace
