// Lanth as real processes of a user's session, started with the foundation's process functions
// (as the session's user) or by the dialog driver: the main user interface through the
// framework that the per-user host's "WENDLO" plug-in runs (started through Garvel when it does
// not run), through "MainUIExecutable", the .NET programs with their release check, parameters
// and exit codes, the .NET-required dialog (texts, link, references offscreen and on a display),
// the help link's checks and the refused command lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bexlo/bexlo.h"
#include "control_protocol.h"
#include "dialog_driver.h"
#include "host_fixture.h"
#include "norv/process.h"
#include "product_logs.h"
#include "win32/machine.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/userenv.h"
#include "win32/wts.h"

namespace {

namespace fs = std::filesystem;
using host_test::HostTest;
using norvui_test::DialogDriver;
using norvui_test::DialogOptions;
using product_test::ReadLogs;
using win32::testing::WaitFor;

// The recorder tests compare against the literal "uid:65534", so a new value here needs the same
// change there.
constexpr uid_t kUser = 65534;
// These two values lie on either side of the check. 461308 is logged as 4.7.1 and brings up the
// dialog, while 461808 is logged as 4.7.2 and lets the program run.
constexpr DWORD kRelease471 = 461308;
constexpr DWORD kRelease472 = 461808;
// StartUserHost waits on this channel after it starts the host for family 100 and hoster id 1 in
// session 1. The stop command of a later test goes to the same name.
constexpr char kUserChannel[] = "TOLMHoster_100_1_1";

// The text of the customization file. It holds a common banner and one whose key starts with the
// command name "firewall", so a test can tell which of the two the dialog chose. An empty helpLink
// leaves the DotNetHelp line out altogether instead of writing an empty value.
std::string Texts(const std::string& helpLink) {
  return "[Localization\\DotNetRequiredDialog]\n"
         "Title=Norvane Vessa\n"
         "Banner=A newer .NET Framework is needed\n"
         "firewallBanner=The firewall window needs a newer .NET Framework\n"
         "Message=Install .NET Framework 4.7.2 or later, then open the window again.\n"
         "MessageCanNotBeInstalled=This version of Windows cannot run .NET Framework 4.7.2.\n"
         "Details=How to install it\n"
         "Close=Close\n"
         "[Product\\Links]\n" +
         (helpLink.empty() ? std::string() : "DotNetHelp=" + helpLink + "\n") +
         "[@Style]\nC2=#1F5FA8\nC7=#3C8DDE\n"
         "IMAGE_STATUS_ERROR=C:\\Images\\error.png\n"
         "TITLE_BAR_ICON=C:\\Images\\error.png\n";
}

// Gives each test a machine with one user logged on in session 1, a customization file and a
// folder for records. Tests put Recorder programs into the registry, start Lanth in that session,
// and then judge it by its exit code, its log and the record that the program left. The dialog
// tests drive the window through a DialogDriver set up by DialogOf.
class LanthTest : public HostTest {
 protected:
  // The base class comes first because the paths below hang on root(). The 32-bit view is chosen
  // before any test writes to the registry, so what SetText and SetRelease write lands in that
  // view.
  void SetUp() override {
    HostTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Garvel.dll", GARVEL_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"WendloApi.dll", WENDLO_API_PATH));
    // The account has to exist before it can log on. The logon asks for session 1, the session
    // that StartLanth, StartUserHost and TOLM_SESSION_ID name as well.
    ASSERT_EQ(win32::userenv::SeedAccount(kUser), static_cast<DWORD>(ERROR_SUCCESS));
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, 1u, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
    ::setenv("TOLM_SESSION_ID", "1", 1);
    std::ofstream(root() / "machine/system", std::ios::trunc) << "ui_control=1\n";
    // The recorders run as the session's user and create their files here, so the folder is opened
    // to everyone with the sticky bit. The mode is set by a separate chmod because
    // create_directories takes none.
    records_ = root() / "drive_c/Records";
    fs::create_directories(records_);
    ::chmod(records_.c_str(), 01777);
    fs::create_directories(root() / "drive_c/Images");
    // Texts names this picture both as the status image and as the title bar icon. The folder is
    // then made readable for the session's user, who runs the dialog.
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(QColor(205, 50, 50));
    image.save(QString::fromStdString((root() / "drive_c/Images/error.png").string()), "PNG");
    fs::permissions(root() / "drive_c/Images", fs::perms(0755));
    WriteCustomization("https://help.example/dotnet");
  }
  // The processes end before HostTest::TearDown runs, and the session id is unset so that a later
  // test in this process does not inherit it.
  void TearDown() override {
    // Nothing of this machine outlives the test: the hosts, the framework a host started, the
    // launchers.
    product_test::KillMachineProcesses("");
    ::unsetenv("TOLM_SESSION_ID");
    HostTest::TearDown();
  }

  // Replaces the whole file, so a test may call it again with another link before it starts the
  // next dialog.
  void WriteCustomization(const std::string& helpLink) {
    const fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    // Walks from Customization up through Norvane to Program Files and stops before drive_c. Each
    // folder on the way needs the search permission, or the session's user could not reach the
    // file.
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    std::ofstream(folder / "100.txt", std::ios::trunc) << Texts(helpLink);
    fs::permissions(folder / "100.txt", fs::perms(0644));
  }

  // A program that writes who runs it and its arguments to records/<name>, then ends with code.
  std::u16string Recorder(const std::string& name, int code) {
    // Programs of all names share this folder, which stays open for the session's user to search
    // and run.
    const fs::path folder = root() / "drive_c/Program Files/Norvane/Tools";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path program = folder / name;
    const fs::path record = records_ / name;
    // The script writes to "<name>.new" and renames it when it is complete. Record waits just for
    // the final name to exist, so without the rename it could read half a record. The exit code
    // comes after the rename, so a caller that waited for the program finds the record in place.
    std::ofstream(program) << "#!/bin/sh\n{ printf 'uid:%s\\n' \"$(id -u)\"; for a in \"$@\"; do "
                              "printf 'arg:%s\\n' \"$a\"; done; } > '"
                           << record.string() << ".new' && mv '" << record.string() << ".new' '"
                           << record.string() << "'\nexit " << code << "\n";
    ::chmod(program.c_str(), 0755);
    // Returned as a Windows path, the form in which the registry values hold it.
    return u"C:\\Program Files\\Norvane\\Tools\\" + win32::Utf8ToUtf16(name);
  }
  // The lines of a record: first the uid, then one line for each argument, as in "uid:65534",
  // "arg:hello", "arg:world". It waits because the program may still be running when Lanth has
  // ended. If no record comes within 30 seconds the result is empty, which fails the comparison in
  // the test instead of hanging it.
  std::vector<std::string> Record(const std::string& name) {
    std::vector<std::string> lines;
    if (!WaitFor([&] { return fs::exists(records_ / name); }, 30000)) return lines;
    std::ifstream in(records_ / name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A null name writes the key's default value, which the shell's open command needs. A failed
  // ASSERT in this helper marks the test as failed but returns only from the helper, so the test
  // itself goes on.
  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& value,
                      HKEY hive = HKEY_LOCAL_MACHINE) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: a text of 3 characters is written as
    // (3 + 1) * 2 = 8 bytes.
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(handle);
  }
  // Sets the number that Lanth's version check goes by. A test that needs the version to be
  // unknown deletes the key's tree instead.
  static void SetRelease(DWORD release) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, u"Release", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&release), 4);
    RegCloseKey(handle);
  }

  // Lanth started in session 1 as its user, as the foundation's callers start it.
  static HANDLE StartLanth(const std::u16string& arguments) {
    return NorvProcess::StartInSession(WindowsPath(LANTH_PATH), arguments, 1);
  }
  // Takes over the handle and closes it, so the caller must not use it afterwards. A null handle
  // fails the test and gives -1. The cast brings back negative exit codes: -26222 arrives as the
  // DWORD 4294941074.
  static int WaitLanth(HANDLE process) {
    EXPECT_NE(process, nullptr);
    if (process == nullptr) return -1;
    EXPECT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
  }
  // A start that failed passes through as a null handle and so comes out as -1.
  static int RunLanth(const std::u16string& arguments) { return WaitLanth(StartLanth(arguments)); }
  // The log grows over all runs within a test. A search or count therefore also sees the lines of
  // earlier runs, and the tests that count lines reckon with that.
  static std::string Log() { return ReadLogs("Lanth"); }

  // The per-user host of the account in session 1, with the plug-in "WENDLO" of `dll` (empty:
  // the host tests' plug-in, which runs no framework).
  void StartUserHost(const std::u16string& dll) {
    // The plug-in is registered before the host starts. The two waits then follow the start-up:
    // first the channel must answer, then the query for "WENDLO" must give 4. The host runs as
    // kUser, hence the user session scope in both.
    Register(100, {u"WENDLO", u"WENDLO", dll, 1, {}, {}});
    StartGarrow({"-app", "-pointappfamily:100", "-hosterid:1"}, kUser, {"TOLM_SESSION_ID=1"});
    ASSERT_TRUE(WaitForChannel(kUserChannel, 30000, BEXLO_SCOPE_USER_SESSION));
    ASSERT_EQ(WaitForQuery(kUserChannel, u"WENDLO", 4, 30000, BEXLO_SCOPE_USER_SESSION), 4);
  }
  // Asks the framework's own control channel. A running host does not imply this, since a plug-in
  // may run without bringing up the framework.
  static bool FrameworkRuns() {
    return BexloIsServerRunning(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION) != 0;
  }
  // Asks the framework for its list of windows and looks for a visible WendloMainWindow. If the
  // message cannot be sent, the response stays empty, parses to no windows and gives false, so
  // this can be polled before the framework is up.
  static bool MainWindowShown() {
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    const int sent = BexloSend(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION,
                               static_cast<unsigned>(wendlo::ControlCommand::kWindows), nullptr, 0,
                               reply, nullptr);
    QByteArray response;
    if (sent == 0) {
      size_t length = 0;
      const void* bytes = BexloMessageGetResponse(reply, &length);
      // QByteArray makes its own copy here, so the response can still be parsed after the message
      // is deleted.
      response = QByteArray(static_cast<const char*>(bytes), static_cast<int>(length));
    }
    BexloDeleteMessage(reply);
    for (const auto& window :
         QJsonDocument::fromJson(response).object().value("windows").toArray()) {
      const QJsonObject w = window.toObject();
      if (w.value("object").toString() == "WendloMainWindow" && w.value("visible").toBool())
        return true;
    }
    return false;
  }

  // The driver of the .NET-required dialog of a Lanth that the test started.
  static DialogOptions DialogOf() {
    // Each call returns a fresh set of options, to which a test may add a display or environment
    // variables without touching the others.
    DialogOptions options;
    options.uid = kUser;
    options.templateId = 101;
    options.logOption = false;
    options.readLog = [] { return ReadLogs("Lanth"); };
    return options;
  }
  // Needed after Attach, because a process that was just started may not have created its dialog
  // yet. Until then the list is empty.
  static bool WaitForDialog(const DialogDriver& dialog) {
    return WaitFor([&] { return !dialog.List().isEmpty(); }, 30000);
  }

  // Where the Recorder programs leave their files, one for each program name.
  fs::path records_;
};

// The framework runs without showing its window until Lanth asks for it, so the check before the
// run proves that the window is Lanth's doing. The absent "WENDLO was started" line shows that
// Lanth used the running framework and did not start the plug-in.
TEST_F(LanthTest, WithoutOptionsTheFrameworkShowsTheMainWindow) {
  StartUserHost(WindowsPath(WENDLO_PLUGIN_PATH));
  ASSERT_TRUE(WaitFor(FrameworkRuns, 30000));
  EXPECT_FALSE(MainWindowShown());
  EXPECT_EQ(RunLanth(u""), 0) << Log();
  EXPECT_TRUE(WaitFor(MainWindowShown, 30000));
  EXPECT_NE(Log().find("LaunchUI::OpenMainUI: success"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("WENDLO was started"), std::string::npos) << Log();
}

// Command 3 stops the plug-in while its host keeps running. The test must wait for the framework
// to be gone, or Lanth would find the old one and would not need to start anything.
TEST_F(LanthTest, AFrameworkThatDoesNotRunIsStartedThroughItsPlugin) {
  StartUserHost(WindowsPath(WENDLO_PLUGIN_PATH));
  ASSERT_TRUE(WaitFor(FrameworkRuns, 30000));
  ASSERT_EQ(Send(kUserChannel, 3, NamePayload(u"WENDLO"), nullptr, BEXLO_SCOPE_USER_SESSION), 0);
  ASSERT_TRUE(WaitFor([] { return !FrameworkRuns(); }, 30000));
  EXPECT_EQ(RunLanth(u""), 0) << Log();
  EXPECT_NE(Log().find("Wendlo::Trigger: WENDLO was started"), std::string::npos) << Log();
  EXPECT_TRUE(WaitFor(MainWindowShown, 30000));
}

// The first run has no host at all, so starting the plug-in fails with error 1.
TEST_F(LanthTest, APluginThatRunsWithoutTheFrameworkOrNoHostEndsWithOne) {
  EXPECT_EQ(RunLanth(u""), 1);
  EXPECT_NE(Log().find("Wendlo::Trigger: Failed to start WENDLO, error=1"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("LaunchUI::OpenMainUI: failed"), std::string::npos) << Log();
  // A "WENDLO" that runs but brings no framework: already started (2), so the launcher goes on
  // looking for the framework without a line, and gives up.
  StartUserHost(u"");
  EXPECT_EQ(RunLanth(u""), 1);
  const std::string log = Log();
  // The counts cover both runs. The one "Failed to start" comes from the run without a host, while
  // "OpenMainUI: failed" is logged by each run and so appears twice.
  EXPECT_EQ(product_test::Count(log, "Failed to start WENDLO"), 1u) << log;
  EXPECT_EQ(product_test::Count(log, "WENDLO was started"), 0u) << log;
  EXPECT_EQ(product_test::Count(log, "LaunchUI::OpenMainUI: failed"), 2u) << log;
}

// No host is started here, so success can come only from the program in the registry. Its record
// holds just the uid, which shows that it ran as the session's user and without arguments.
TEST_F(LanthTest, AMainUserInterfaceProgramIsStartedInsteadOfTheFramework) {
  SetText(u"SOFTWARE\\Norvane\\Halvrin", u"MainUIExecutable", Recorder("mainui", 0));
  EXPECT_EQ(RunLanth(u""), 0) << Log();
  EXPECT_EQ(Record("mainui"), std::vector<std::string>{"uid:65534"});
  SetText(u"SOFTWARE\\Norvane\\Halvrin", u"MainUIExecutable",
          u"C:\\Program Files\\Norvane\\Tools\\absent");
  EXPECT_EQ(RunLanth(u""), 1);
  EXPECT_NE(Log().find("LaunchUI::OpenMainUI: failed"), std::string::npos) << Log();
}

// Covers a command that is registered, one that is not, one with an empty path and one whose file
// is absent. When the program runs, its own exit code becomes Lanth's. A missing or empty command
// gives -26222, and a program that cannot be started gives -26221.
TEST_F(LanthTest, DotNetProgramsRunWithTheirParametersAndExitCodes) {
  SetRelease(kRelease472);
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\UI", u"firewall", Recorder("firewall", 7));
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\UI", u"missing",
          u"C:\\Program Files\\Norvane\\Tools\\absent");
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\UI", u"empty", u"");
  struct Case {
    std::u16string arguments;
    int exitCode;
    std::vector<std::string> record;  // of "firewall"; empty: not run
    const char* logged;
  };
  // The first case's parameters reach the program as two arguments, split at the space. Parameters
  // that are not valid base64 are dropped and the program still runs, as the second case's record
  // with the uid alone shows.
  const std::vector<Case> cases = {
      {u"--run_dotnet_app firewall --dotnet_app_params aGVsbG8gd29ybGQ=",
       7,
       {"uid:65534", "arg:hello", "arg:world"},
       "Process::Launch: Process finished with exit code: 7"},
      {u"--run_dotnet_app firewall --dotnet_app_params not*base64",
       7,
       {"uid:65534"},
       "Launching .NET UI for command: firewall"},
      {u"--run_dotnet_app firewall", 7, {"uid:65534"}, ".NET Framework version: 4.7.2"},
      {u"--run_dotnet_app nothing",
       -26222,
       {},
       "DotNetLauncher::GetUiCommandPath: Command for UI nothing doesn't exist"},
      {u"--run_dotnet_app empty", -26222, {}, "DotNetLauncher::Run: Failed to obtain UI command."},
      {u"--run_dotnet_app missing",
       -26221,
       {},
       "Process::Launch: Failed to wait for a process: C:\\Program Files\\Norvane\\Tools\\absent. "
       "Last error code: 2, Wait result: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::Utf16ToUtf8(c.arguments));
    // A record left by the case before would satisfy Record at once, and would also break the
    // check that nothing ran.
    fs::remove(records_ / "firewall");
    EXPECT_EQ(RunLanth(c.arguments), c.exitCode) << Log();
    if (!c.record.empty()) {
      EXPECT_EQ(Record("firewall"), c.record);
    } else {
      EXPECT_FALSE(fs::exists(records_ / "firewall"));
    }
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

// Lanth is copied under the name Lanth_32.exe to the folder that InstallationFolder names, because
// StartUiAppInAllSessions is given just the command and no path to Lanth.
TEST_F(LanthTest, TheFoundationStartsItFromTheInstallationFolderAsTheSessionsUser) {
  SetRelease(kRelease472);
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\UI", u"firewall", Recorder("firewall", 0));
  const fs::path folder = root() / "drive_c/Program Files/Norvane/Installed";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  fs::copy_file(LANTH_PATH, folder / "Lanth_32.exe");
  fs::permissions(folder / "Lanth_32.exe", fs::perms(0755));
  SetText(u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder",
          u"C:\\Program Files\\Norvane\\Installed\\");
  NorvProcess::HandleList handles;
  ASSERT_TRUE(NorvProcess::StartUiAppInAllSessions(u"firewall", u"", handles));
  // One user is logged on, so one session gives one handle.
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(WaitForSingleObject(handles[0], 60000), WAIT_OBJECT_0);
  // Starts at 1 so that a failed query cannot pass for the expected exit code 0.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(handles[0], &code));
  EXPECT_EQ(code, 0u) << Log();
  EXPECT_EQ(Record("firewall"), std::vector<std::string>{"uid:65534"});
}

// The recorder is registered so that its missing record proves that the program was held back, not
// that it could not be found.
TEST_F(LanthTest, AnOlderDotNetShowsTheDialogWithTheCommandsBanner) {
  SetText(u"SOFTWARE\\Norvane\\Halvrin\\UI", u"firewall", Recorder("firewall", 0));
  for (const auto& [release, version] :
       std::vector<std::pair<DWORD, std::string>>{{kRelease471, "4.7.1"}, {0, "unknown"}}) {
    SCOPED_TRACE(version);
    if (release != 0) SetRelease(release);
    // The order of the cases matters: the first leaves 4.7.1 in the registry, and the tree has to
    // be deleted for the second to find no version at all.
    if (release == 0)
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\NET Framework Setup");
    HANDLE process = StartLanth(u"--run_dotnet_app firewall");
    ASSERT_NE(process, nullptr);
    // The program and arguments stay empty because the driver attaches to the Lanth that the test
    // started itself in the session.
    DialogDriver dialog("dotnet", "", {}, DialogOf());
    dialog.Attach(static_cast<pid_t>(GetProcessId(process)));
    ASSERT_TRUE(WaitForDialog(dialog)) << Log();
    // In this dialog 1002 is the banner, 1003 the message, 1001 the help link and 1 the close
    // button.
    EXPECT_EQ(dialog.Control(1002).value("text").toString().toStdString(),
              "The firewall window needs a newer .NET Framework");
    EXPECT_EQ(dialog.Control(1003).value("text").toString().toStdString(),
              "Install .NET Framework 4.7.2 or later, then open the window again.");
    EXPECT_TRUE(dialog.Control(1001).value("visible").toBool());
    EXPECT_EQ(dialog.Control(1).value("text").toString().toStdString(), "Close");
    EXPECT_EQ(dialog.Click(1), 0);
    // The exit code is read through the process handle, so the full -26223 is seen here.
    EXPECT_EQ(WaitLanth(process), -26223);
    EXPECT_FALSE(fs::exists(records_ / "firewall"));
    EXPECT_NE(Log().find(".NET Framework version: " + version), std::string::npos) << Log();
    EXPECT_NE(Log().find("Proper version of .NET Framework is not installed."), std::string::npos);
  }
}

// With --testui the dialog appears without a command, so no command's banner applies. Closing it
// ends with 0, unlike the dialog that a failed version check brings up.
TEST_F(LanthTest, TheTestDialogUsesTheCommonBannerAndMatchesItsReference) {
  DialogDriver dialog("testui", LANTH_PATH, {"--testui"}, DialogOf());
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "", true)) << why;
  EXPECT_EQ(dialog.Control(1002).value("text").toString().toStdString(),
            "A newer .NET Framework is needed");
  EXPECT_EQ(dialog.List().value("title").toString().toStdString(), "Norvane Vessa");
  EXPECT_TRUE(dialog.Control(1001).value("visible").toBool());
  EXPECT_TRUE(dialog.MatchesReference("apps/lanth/tests/screenshots/dotnet_installable.png", &why))
      << why;
  EXPECT_EQ(dialog.Click(1), 0);
  EXPECT_EQ(dialog.Wait(), 0);
}

// The variable makes Lanth take the Windows build for 10586, which changes the message and hides
// the help link. The command "other" has neither a banner nor a registered path. That the dialog
// still appears shows that the version is checked before the command is looked up.
TEST_F(LanthTest, OnAWindowsBuildBefore14393TheDialogSaysItCannotBeInstalled) {
  SetRelease(kRelease471);
  DialogOptions options = DialogOf();
  options.extraEnv = {"TOLM_TEST_LANTH_WINDOWS_BUILD=10586"};
  DialogDriver dialog("old", LANTH_PATH, {"--run_dotnet_app", "other"}, options);
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "", true)) << why;
  EXPECT_EQ(dialog.Control(1003).value("text").toString().toStdString(),
            "This version of Windows cannot run .NET Framework 4.7.2.");
  EXPECT_FALSE(dialog.Control(1001).value("visible").toBool());
  EXPECT_EQ(dialog.Control(1002).value("text").toString().toStdString(),
            "A newer .NET Framework is needed");
  EXPECT_TRUE(
      dialog.MatchesReference("apps/lanth/tests/screenshots/dotnet_not_installable.png", &why))
      << why;
  EXPECT_EQ(dialog.Click(1), 0);
  // The driver sees just the low 8 bits of the exit code: -26223 + 103 * 256 = 145.
  EXPECT_EQ(dialog.Wait(), static_cast<int>(static_cast<uint8_t>(-26223)));
}

// Uses the same reference images as the offscreen tests, so both ways of drawing have to match
// them.
TEST_F(LanthTest, OnADisplayTheDotNetDialogMatchesItsReferences) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (runs under xvfb-run)";
  SetRelease(kRelease471);
  std::string why;
  {
    // The block ends the first driver before the second dialog starts.
    DialogOptions options = DialogOf();
    options.onDisplay = true;
    DialogDriver dialog("display_testui", LANTH_PATH, {"--testui"}, options);
    ASSERT_TRUE(dialog.Start(&why, "", true)) << why;
    EXPECT_TRUE(
        dialog.MatchesReference("apps/lanth/tests/screenshots/dotnet_installable.png", &why))
        << why;
    dialog.Stop();
  }
  DialogOptions options = DialogOf();
  options.onDisplay = true;
  options.extraEnv = {"TOLM_TEST_LANTH_WINDOWS_BUILD=10586"};
  DialogDriver dialog("display_old", LANTH_PATH, {"--run_dotnet_app", "other"}, options);
  ASSERT_TRUE(dialog.Start(&why, "", true)) << why;
  EXPECT_TRUE(
      dialog.MatchesReference("apps/lanth/tests/screenshots/dotnet_not_installable.png", &why))
      << why;
}

// The opener stands in the registry as the handler of https, so its record shows which address was
// opened and by whom. The quotes around %1 keep the address together as one argument.
TEST_F(LanthTest, TheHelpLinkOpensOnlyWebAddressesAndPagesAsTheSessionsUser) {
  const std::u16string opener = Recorder("opener", 0);
  SetText(u"https\\shell\\open\\command", nullptr, u"\"" + opener + u"\" \"%1\"",
          HKEY_CLASSES_ROOT);
  struct Case {
    std::string link;
    bool opened;
  };
  // The uppercase HTTPS link is refused, so the scheme is compared by case. The empty link stands
  // for a customization file without the DotNetHelp line, and its failure is logged with an empty
  // address.
  for (const Case& c :
       {Case{"HTTPS://help.example/dotnet", false}, Case{"file:///C:/Help/dotnet.txt", false},
        Case{"javascript:alert(1)", false}, Case{"", false},
        Case{"https://help.example/dotnet", true}}) {
    SCOPED_TRACE(c.link);
    // Written before the dialog starts, so that the new process reads this case's link.
    WriteCustomization(c.link);
    fs::remove(records_ / "opener");
    DialogDriver dialog("link", LANTH_PATH, {"--testui"}, DialogOf());
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "", true)) << why;
    // Earlier cases have left the same line in the log, so the wait below needs a count higher
    // than this one. Only after the click has been handled does a missing record mean that nothing
    // was opened.
    const size_t before = product_test::Count(Log(), "DialogDotNetRequired::OnCommand");
    ASSERT_EQ(dialog.Click(1001), 0);
    ASSERT_TRUE(WaitFor(
        [&] { return product_test::Count(Log(), "DialogDotNetRequired::OnCommand") > before; },
        30000))
        << Log();
    if (c.opened) {
      EXPECT_EQ(Record("opener"),
                (std::vector<std::string>{"uid:65534", "arg:https://help.example/dotnet"}));
      EXPECT_NE(Log().find("Launched url: https://help.example/dotnet"), std::string::npos)
          << Log();
    } else {
      EXPECT_NE(Log().find("Failed to launch url: '" + c.link + "'"), std::string::npos) << Log();
      EXPECT_FALSE(fs::exists(records_ / "opener"));
    }
    EXPECT_EQ(dialog.Click(1), 0);
    EXPECT_EQ(dialog.Wait(), 0);
  }
}

// Refused are an unknown option, an option without its value, and the same missing value behind a
// --testui that would otherwise show the dialog. Each run logs one line, hence the 3 after the
// loop.
TEST_F(LanthTest, ACommandLineTheParserRefusesEndsWithOne) {
  for (const char16_t* arguments :
       {u"--nonsense", u"--run_dotnet_app", u"--testui=yes --run_dotnet_app"}) {
    EXPECT_EQ(RunLanth(arguments), 1) << win32::Utf16ToUtf8(arguments);
  }
  EXPECT_EQ(product_test::Count(Log(), "LaunchUI::Run: Invalid command-line: '"), 3u) << Log();
  // Run directly and not through the session, because the test needs the program's output.
  const auto help = win32::testing::RunProgram(LANTH_PATH, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: Lanth_32"), std::string::npos);
}

}  // namespace
