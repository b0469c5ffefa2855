// The clearing tool Brask started through the shell as the history plug-in starts it ("runas"),
// beside the events store hosted by a real Garrow with the settings store, with the customization
// reader and a recording server on the metrics channel; its window driven over the dialog driver:
// the answers, the deletion as an administrator and as an ordinary account, the single instance,
// missing libraries, the customization's texts and icons, and the window's pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "dialog_driver.h"
#include "hollin_api.h"
#include "plugin_store_fixture.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvui_test::DialogDriver;
using norvui_test::DialogOptions;

// The one number of the ordinary account: user and group of the spawned child and owner of its
// profile folder, so that its programs can write there.
constexpr uid_t kUser = 65534;
// The tool's environment, the dialog driver and the ordinary account's logon share this number, so
// that they all speak of the same session.
constexpr unsigned kSession = 1;
constexpr char kMetricsChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
// The tool as an installation holds it: beside the libraries it links, not beside the ones it
// binds through the delay-load map, so that the map alone decides whether those are found.
constexpr char16_t kInstalledBrask[] = u"C:\\Program Files\\Norvane\\TOLM\\Brask";

// What the data pipeline's client sends: every message on the metrics channel.
class MetricsRecorder {
 public:
  MetricsRecorder() {
    // The recorder passes itself as the callback's context, so it must stay at its address while
    // the server runs; the fixture holds it behind a unique_ptr.
    EXPECT_EQ(BexloRunServer(&server_, kMetricsChannel, BEXLO_SERVER_HOST, &OnMessage, this, 0), 0);
  }
  ~MetricsRecorder() {
    // Stopped in the destructor's body, before lock_ and messages_ are destroyed, because
    // OnMessage uses both. The handle is null when the server did not start.
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // The action ids of the application actions received so far.
  std::vector<std::string> Actions() {
    // Returns a copy made under the lock, since messages may arrive while a test reads. A caller
    // that waits for an action therefore calls this again and again.
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> actions;
    // A body that is not a JSON object is skipped here. An object without action_id adds an empty
    // string, so it would still upset a comparison with the expected list.
    for (const auto& [type, body] : messages_)
      if (type == 2 && body.is_object()) actions.push_back(body.value("action_id", ""));
    return actions;
  }

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<MetricsRecorder*>(context);
    const char* text = static_cast<const char*>(data);
    // With exceptions switched off, text that is not JSON gives a discarded value instead of
    // throwing into the messaging library. The value is stored too and fails is_object() in
    // Actions(). Parsing comes before the lock, which is held for the append alone.
    json body = json::parse(text, text + length, nullptr, false);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.emplace_back(type, std::move(body));
    return 0;
  }
  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards messages_
  std::vector<std::pair<unsigned, json>> messages_;
};

// A log file of the product (UTF-16 with its byte-order mark) as UTF-8.
std::string ReadUtf16(const std::u16string& windowsPath) {
  // A path that cannot be mapped and a file that cannot be opened both give an empty string, so a
  // search in the result fails like one in an empty log.
  const auto path = win32::ToPosixPath(windowsPath);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Starts behind the two bytes of the mark and joins the low byte with the high one: FF FE 41 00
  // has size 4, so i = 2 gives 0x41 | 0 << 8, the letter A. The test i + 1 < size drops a lone
  // last byte, such as that of a log read while it is being written.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return QString::fromStdU16String(text).toStdString();
}

// Draws a blue picture with a red upper left quarter and a black frame; the unequal quarters make
// a mirrored or turned picture differ from the right one. For 48 by 48 the red part is 24 by 24.
// The frame is drawn as 47 by 47, because the pen's outline reaches one pixel further, to the last
// row and column.
void WritePicture(const fs::path& path, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(40, 120, 200));
  QPainter painter(&image);
  painter.fillRect(0, 0, w / 2, h / 2, QColor(230, 60, 40));
  painter.setPen(QColor(0, 0, 0));
  painter.drawRect(0, 0, w - 1, h - 1);
  // Painting is ended before the save, so that the file gets the finished image.
  painter.end();
  image.save(QString::fromStdString(path.string()), "PNG");
}

// The customization's texts and style constants the tool reads; each can be left out or changed.
struct Customization {
  // When false, the ConfirmDescription line is left out of the file, instead of being written with
  // an empty value.
  bool description = true;
  // Written as it stands: an empty string leaves the key in the file without a value, and a path
  // may name a missing file.
  std::string titleBarIcon = "C:\\Images\\icon.png";
};

// Started by the ordinary account's process: the tool through the shell, elevated as the
// machine's configuration grants it; its pid goes to args[0], its exit code is the child's.
// args[1] is the program.
TOLM_TEST_CHILD(LaunchBraskAsUser) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks the shell for the process handle, which the pid, the wait and the exit code below depend
  // on; without a handle the child gives up with 90.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  // Widened unit by unit, which suits ASCII paths such as kInstalledBrask. The string is a named
  // local because lpFile only points to it.
  const std::u16string file(args.at(1).begin(), args.at(1).end());
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  // 90 for a failed start and 91 for a tool that did not end within a minute stay apart from the
  // tool's own 0 and 1, so the parent can tell them from an answer.
  if (!ShellExecuteExW(&info) || info.hProcess == nullptr) return 90;
  // The pid is written before the wait, as the parent needs it to attach to the window and answer;
  // the tool ends after that answer, so the other order would block until the timeout.
  std::ofstream(args.at(0)) << GetProcessId(info.hProcess) << "\n";
  if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) return 91;
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

class BraskTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The map decides which file a library name of family 100 leads to. Tests of missing libraries
    // later point a single name elsewhere, so all the names are set anew for each test.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Hollin_32.dll", HOLLIN_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    RegisterStore();
    host_test::Registration events;
    events.key = u"Vendrel";
    events.name = u"Vendrel";
    events.dllName = WindowsPath(VENDREL_PATH);
    events.strings[u"DataPath"] = u"C:\\ProgramData\\Norvane\\Events";
    events.dependOnModules = {u"100\\Zendra"};
    Register(100, events);
    std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc)
        << "ui_control=1\n";
    // The folder behind C:\Images, the path by which the customization file names both pictures;
    // they must exist before the tool starts.
    const fs::path images = root() / "drive_c" / "Images";
    fs::create_directories(images);
    WritePicture(images / "info.png", 48, 48);
    WritePicture(images / "icon.png", 32, 32);
    WriteCustomization({});
    const fs::path installed = *win32::ToPosixPath(std::u16string(kInstalledBrask));
    fs::create_directories(installed.parent_path());
    // Opens the folders up to drive_c for reading and passing through, whatever the umask left,
    // since the ordinary account starts the tool from here too. The walk upwards stops at drive_c,
    // so the installed path must lie below it.
    for (fs::path p = installed.parent_path(); p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    // The copies fail with an exception when a target already exists, so the drive folder must
    // hold no earlier installation.
    const fs::path built = fs::path(BRASK_PATH).parent_path();
    for (const char* file : {"Brask", "Bexlo.so", "win32.so"})
      fs::copy_file(built / file, installed.parent_path() / file);

    garrow_ = StartGarrow({"-app"});
    // Starting Garrow does not mean that the events store answers yet. Without this wait the first
    // AddEvent of a test could find no server.
    ASSERT_TRUE(WaitForChannel("EVENTSHISTORY_SERVER")) << ReadLog(u"Vendrel");
    // The test's own client gets its library by path, not by a name in the map, so counting events
    // does not depend on the name a test has redirected.
    api_ = std::make_unique<events_test::HollinApi>(HOLLIN_32_PATH);
    ASSERT_TRUE(api_->ok);
    // The recorder runs before a test can launch the tool, so a report cannot be sent ahead of its
    // receiver.
    metrics_ = std::make_unique<MetricsRecorder>();
    // What the shell's program inherits: the session, and the fixed rendering of the dialogs.
    ::setenv("TOLM_SESSION_ID", std::to_string(kSession).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_FONT_DPI", "96", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::setenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0", 1);
    ::setenv("QT_ACCESSIBILITY", "0", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "none", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  void TearDown() override {
    // Handles returned by Launch are closed here, so tests must not close them. A wait of 0 merely
    // asks whether the process has ended; one left behind by a failed assertion is terminated.
    for (HANDLE process : launched_) {
      if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) TerminateProcess(process, 9);
      CloseHandle(process);
    }
    // The recorder and the test's client go before Garrow is stopped, and the base fixture is
    // taken down last.
    metrics_.reset();
    api_.reset();
    // A test that stops the store itself sets garrow_ to -1, which keeps it from being stopped a
    // second time here.
    if (garrow_ > 0) {
      EXPECT_EQ(StopStore(garrow_), 0) << ReadLog(u"Vendrel");
    }
    StoreTest::TearDown();
  }

  // Replaces the whole file, so nothing remains of an earlier call; members not given take their
  // defaults. It has to run before the launch that should see the change.
  void WriteCustomization(const Customization& c) {
    const fs::path folder = root() / "drive_c" / "Program Files" / "Norvane" / "Customization";
    fs::create_directories(folder);
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    std::ofstream out(folder / "100.txt", std::ios::trunc);
    out << "[Localization\\EventHistory]\nYes=Yes\nNo=No\n";
    if (c.description) out << "ConfirmDescription=Are you sure you want to clear all events?\n";
    out << "[Localization\\Customizable\\Strings]\nProductName=Norvane Vessa\n"
        << "[@Style]\nC1=#1F5FA8\nC7=#0B3D75\nIMAGE_STATUS_INFO=C:\\Images\\info.png\n"
        << "TITLE_BAR_ICON=" << c.titleBarIcon << "\n";
    out.close();
    // Readable for other accounts, as the tool also runs for the ordinary one; writing stays with
    // the owner.
    fs::permissions(folder / "100.txt", fs::perms(0644));
  }

  // Starts the tool as the plug-in does, from this process (root, an administrator).
  HANDLE Launch() {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"runas";
    info.lpFile = kInstalledBrask;
    info.nShow = SW_SHOWNORMAL;
    // An expectation and not an assertion, since the method returns a value. After a failed start
    // the caller gets null, for which ExitCode gives -1.
    EXPECT_TRUE(ShellExecuteExW(&info)) << GetLastError();
    if (info.hProcess != nullptr) launched_.push_back(info.hProcess);
    return info.hProcess;
  }

  // Waits up to a minute. -1 stands for a null handle or a tool that did not end, and no test
  // expects it, so a window left open shows up as a failed comparison.
  static int ExitCode(HANDLE process) {
    if (process == nullptr || WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
  }

  std::unique_ptr<DialogDriver> Attach(pid_t pid) {
    DialogOptions options;
    options.session = kSession;
    options.templateId = 103;
    // The driver is given no program or arguments, because the tool already runs through the
    // shell; it joins that process by its pid.
    auto driver =
        std::make_unique<DialogDriver>("brask", std::string(), std::vector<std::string>(), options);
    std::string why;
    // A failed attach is recorded with the tool's log, yet the driver is still returned; the
    // caller's next step on the window then fails as well.
    EXPECT_TRUE(driver->Attach(pid, &why)) << why << ReadLog(u"Brask");
    return driver;
  }

  // Adds an event for all users and returns its id, or -1 when no id was given. The event is freed
  // here because adding it does not take it over.
  int64_t AddEvent() {
    int error = 0;
    NorvEventHandle event = api_->Create(u"product_updated", 2, 1, &error);
    EXPECT_NE(event, nullptr) << error;
    int64_t id = -1;
    EXPECT_EQ(api_->AddEventAll(event, &id), 0);
    api_->Free(event);
    return id;
  }

  // How many events the store lists to this process (root).
  int64_t EventCount() {
    // The callback does nothing, as the count comes from the page. A list opened with a callback
    // makes GetEvents start a server of its own, which CloseList stops again.
    NorvEventListHandle list = api_->OpenList(
        nullptr, [](int64_t, const char*, size_t, unsigned, void*) {}, nullptr, nullptr);
    char* text = nullptr;
    size_t length = 0;
    // -1 means that no page could be read, so a store that fails to answer is not mistaken for an
    // empty one, which gives 0.
    int64_t total = -1;
    if (list != nullptr && api_->GetEvents(list, 0, 0, &text, &length) == 0 && text != nullptr) {
      json page = json::parse(text, nullptr, false);
      if (page.is_object()) total = static_cast<int64_t>(page.value("list", json::array()).size());
    }
    // Freed whatever GetEvents returned, since a page can come together with a failure code.
    if (text != nullptr) api_->FreeString(text);
    if (list != nullptr) api_->CloseList(list);
    return total;
  }

  pid_t garrow_ = -1;
  std::unique_ptr<events_test::HollinApi> api_;
  std::unique_ptr<MetricsRecorder> metrics_;
  std::vector<HANDLE> launched_;
};

TEST_F(BraskTest, YesDeletesEveryEventReportsTheClearingAndEnds) {
  AddEvent();
  AddEvent();
  ASSERT_EQ(EventCount(), 2);
  HANDLE process = Launch();
  ASSERT_NE(process, nullptr);
  auto driver = Attach(static_cast<pid_t>(GetProcessId(process)));
  const QJsonObject window = driver->List();
  EXPECT_EQ(window.value("title").toString(), "Norvane Vessa");
  // The focus starts on No (id 2), so that a key pressed without thought does not clear the
  // events.
  EXPECT_EQ(window.value("focus").toInt(), 2);
  EXPECT_EQ(driver->Control(1).value("text").toString(), "Yes");
  EXPECT_EQ(driver->Control(2).value("text").toString(), "No");
  EXPECT_EQ(driver->Control(1002).value("text").toString(),
            "Are you sure you want to clear all events?");
  ASSERT_EQ(driver->Click(1), 0);
  EXPECT_EQ(ExitCode(process), 0) << ReadLog(u"Brask");
  EXPECT_EQ(EventCount(), 0);
  // The tool's end does not prove that the recorder has already handled the report, hence the
  // wait. The comparison after it also demands that there is one action and no second.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return !metrics_->Actions().empty(); }))
      << ReadLog(u"Brask");
  EXPECT_EQ(metrics_->Actions(), std::vector<std::string>({"event-history-clear"}));
  EXPECT_FALSE(LogContains(u"Brask", "Failed"));
}

TEST_F(BraskTest, NoTheCloseBoxEscapeAndReturnOrSpaceOnNoDeleteNothingAndReportNothing) {
  AddEvent();
  // Each name goes into the failure messages, as the loop below runs the same checks for all the
  // answers.
  const std::vector<std::pair<const char*, std::function<int(const DialogDriver&)>>> answers = {
      {"No", [](const DialogDriver& d) { return d.Click(2); }},
      {"the close box", [](const DialogDriver& d) { return d.Close(); }},
      {"Escape", [](const DialogDriver& d) { return d.Key("Escape"); }},
      // The focus starts on No, so Return and Space press No.
      {"Return", [](const DialogDriver& d) { return d.Key("Return"); }},
      {"Space", [](const DialogDriver& d) { return d.Key("Space"); }},
  };
  // Every answer ends the tool, so each needs a process of its own. The one event added above must
  // survive them all, and the count is checked after each run.
  for (const auto& [name, answer] : answers) {
    HANDLE process = Launch();
    ASSERT_NE(process, nullptr) << name;
    auto driver = Attach(static_cast<pid_t>(GetProcessId(process)));
    ASSERT_EQ(answer(*driver), 0) << name;
    EXPECT_EQ(ExitCode(process), 0) << name << ReadLog(u"Brask");
    EXPECT_EQ(EventCount(), 1) << name;
  }
  EXPECT_TRUE(metrics_->Actions().empty());
  EXPECT_FALSE(LogContains(u"Brask", "Failed")) << ReadLog(u"Brask");
}

TEST_F(BraskTest, ASecondInstanceInTheSessionSaysSoAndEnds) {
  HANDLE first = Launch();
  ASSERT_NE(first, nullptr);
  // Attaching first makes sure that the first instance has its window; started side by side,
  // either of the two could be the one that stays.
  auto driver = Attach(static_cast<pid_t>(GetProcessId(first)));
  HANDLE second = Launch();
  EXPECT_EQ(ExitCode(second), 0);
  EXPECT_EQ(CountInLog(u"Brask", "WinMain: Another instance is already running."), 1u)
      << ReadLog(u"Brask");
  // The first one goes on.
  ASSERT_EQ(driver->Click(2), 0);
  EXPECT_EQ(ExitCode(first), 0);
}

TEST_F(BraskTest, AFailedDeletionIsLoggedWithItsReasonNotReportedAndEndsWithOne) {
  AddEvent();
  // Refused: the store does not run.
  ASSERT_EQ(StopStore(garrow_), 0) << ReadLog(u"Vendrel");
  // The store is already stopped; -1 tells TearDown so.
  garrow_ = -1;
  HANDLE process = Launch();
  ASSERT_NE(process, nullptr);
  auto driver = Attach(static_cast<pid_t>(GetProcessId(process)));
  ASSERT_EQ(driver->Click(1), 0);
  // The tool's exit code tells a failed deletion (1) from a completed one or a No (both 0).
  EXPECT_EQ(ExitCode(process), 1) << ReadLog(u"Brask");
  EXPECT_TRUE(LogContains(
      u"Brask", "ConfirmationDialog::ClearEvents: Failed to delete events : ServiceUnavailable"))
      << ReadLog(u"Brask");
  EXPECT_TRUE(metrics_->Actions().empty());
}

TEST_F(BraskTest, AnOrdinaryAccountsYesIsRefusedByTheStore) {
  AddEvent();
  {
    // Appended, so that the accounts configured before stay in the file.
    std::ofstream accounts(root() / "machine" / "accounts", std::ios::app);
    accounts << "elevation_grant=1\n";
  }
  DWORD assigned = 0;
  win32::wts::Logon(kUser, kSession, &assigned);
  // The child writes its pid file here as the ordinary account, while the folder is made by root;
  // the mode is set separately because the umask would cut it.
  const fs::path drop = root() / "drop";
  fs::create_directories(drop);
  ::chmod(drop.c_str(), 0777);
  const std::string pidFile = (drop / "brask.pid").string();
  // The account's profile, where its programs keep their logs.
  const fs::path profile = *win32::ToPosixPath(u"C:\\Users\\nobody");
  fs::create_directories(profile);
  ASSERT_EQ(::chown(profile.c_str(), kUser, kUser), 0);
  const std::u16string userLog =
      u"C:\\Users\\nobody\\AppData\\Local\\Norvane\\Log\\TOLM\\Brask.log";
  const std::u16string program(kInstalledBrask);
  // The child's args[0] is the pid file and args[1] the program. The session number goes in as
  // extra environment for the tool started below it.
  pid_t child = win32::testing::SpawnChild(
      "LaunchBraskAsUser", {pidFile, std::string(program.begin(), program.end())},
      {.uid = kUser, .gid = kUser, .extraEnv = {"TOLM_SESSION_ID=" + std::to_string(kSession)}});
  pid_t brask = 0;
  // The file may be missing or still empty when first looked at; reading the number then fails and
  // the wait goes on, for up to 30 seconds.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(in >> brask) && brask > 0;
      },
      30000));
  auto driver = Attach(brask);
  ASSERT_EQ(driver->Click(1), 0);
  // The child passes on the tool's exit code: 1 is the refused deletion, while 90 or 91 would mean
  // that the tool did not start or did not end.
  EXPECT_EQ(win32::testing::WaitChild(child, 60000), 1) << ReadUtf16(userLog);
  EXPECT_NE(ReadUtf16(userLog).find(
                "ConfirmationDialog::ClearEvents: Failed to delete events : AccessDenied"),
            std::string::npos)
      << ReadUtf16(userLog);
  EXPECT_EQ(EventCount(), 1);
  EXPECT_TRUE(metrics_->Actions().empty());
}

TEST_F(BraskTest, WithoutTheEventsClientOrTheCustomizationReaderItEndsWithOneAndNoWindow) {
  for (const char16_t* library : {u"Hollin_32.dll", u"Brenlow.dll"}) {
    const std::string name =
        std::string(library, library + std::char_traits<char16_t>::length(library));
    // One library is missing per round. The events client is bound before the customization
    // reader, so it must be back in place for the second round to reach and log Brenlow.dll.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, library, "/nonexistent/library.so"));
    HANDLE process = Launch();
    EXPECT_EQ(ExitCode(process), 1) << name << ReadLog(u"Brask");
    EXPECT_TRUE(
        LogContains(u"Brask", "ConfirmationDialog::DelayLoad: Failed to load " + name + " : "))
        << ReadLog(u"Brask");
    // The dialog's channel is named after the pid and the template: process 4711 would have
    // NORVUI_DIALOG_4711_103.
    const std::string channel = "NORVUI_DIALOG_" + std::to_string(GetProcessId(process)) + "_103";
    EXPECT_EQ(BexloIsServerRunning(channel.c_str(), BEXLO_SCOPE_USER_SESSION), 0);
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(
        100, library, name == "Brenlow.dll" ? BRENLOW_PATH : HOLLIN_32_PATH));
  }
}

TEST_F(BraskTest, WithoutTheDataPipelinesClientTheClearingStillHappens) {
  // Unlike the two libraries above, this one is optional: its absence is logged, but the answer
  // Yes still deletes and the tool ends with 0.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", "/nonexistent/Ostrel.so"));
  AddEvent();
  HANDLE process = Launch();
  auto driver = Attach(static_cast<pid_t>(GetProcessId(process)));
  ASSERT_EQ(driver->Click(1), 0);
  EXPECT_EQ(ExitCode(process), 0) << ReadLog(u"Brask");
  EXPECT_EQ(EventCount(), 0);
  EXPECT_TRUE(LogContains(u"Brask", "Telemetry::Initialize: Failed to load 'Ostrel_32.dll': "))
      << ReadLog(u"Brask");
}

TEST_F(BraskTest, TheCustomizationsMissingTextAndIconsShowAsDocumented) {
  // One customization with the text the window should then show; iconError says whether the run
  // should add a line about the icon to the log.
  struct Case {
    const char* name;
    Customization customization;
    std::string description;
    bool iconError;
  };
  // A missing text shows as its key behind a marker. An empty icon path is no error, whereas a
  // path to a missing file is logged and the window still opens.
  const std::vector<Case> cases = {
      {"no description",
       {false, "C:\\Images\\icon.png"},
       "\u25BA"
       "ConfirmDescription",
       false},
      {"no icon", {true, ""}, "Are you sure you want to clear all events?", false},
      {"icon file missing",
       {true, "C:\\Images\\missing.png"},
       "Are you sure you want to clear all events?",
       true},
  };
  for (const Case& c : cases) {
    WriteCustomization(c.customization);
    // The log is shared by the three runs, so the count before the launch is the base: for the
    // missing file it is 0 before and must be 1 after.
    const size_t iconErrors =
        CountInLog(u"Brask", "ConfirmationDialog::OnInitDialog: Failed to load icon: 2");
    HANDLE process = Launch();
    auto driver = Attach(static_cast<pid_t>(GetProcessId(process)));
    EXPECT_EQ(driver->Control(1002).value("text").toString().toStdString(), c.description)
        << c.name;
    EXPECT_EQ(CountInLog(u"Brask", "ConfirmationDialog::OnInitDialog: Failed to load icon: 2"),
              iconErrors + (c.iconError ? 1 : 0))
        << c.name << ReadLog(u"Brask");
    ASSERT_EQ(driver->Click(2), 0);
    EXPECT_EQ(ExitCode(process), 0) << c.name;
  }
  EXPECT_EQ(CountInLog(u"Brask", "Failed to load icon"), 1u) << ReadLog(u"Brask");
}

class BraskPictureTest : public BraskTest {
 protected:
  void ExpectMatches(bool onDisplay) {
    // The tool inherits this process's environment, so the platform must be switched before
    // Launch. SetUp sets it back to offscreen for the next test.
    if (onDisplay) {
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    HANDLE process = Launch();
    auto driver = Attach(static_cast<pid_t>(GetProcessId(process)));
    std::string why;
    // An expectation, so that a mismatch at rest still lets the hovered picture be compared and
    // the window be closed with No.
    EXPECT_TRUE(driver->MatchesReference("events/clear/tests/screenshots/confirmation.png", &why))
        << why;
    ASSERT_EQ(driver->Hover(1), 0);
    EXPECT_TRUE(driver->MatchesReference(
        "events/clear/tests/screenshots/confirmation_yes_hovered.png", &why))
        << why;
    ASSERT_EQ(driver->Click(2), 0);
    EXPECT_EQ(ExitCode(process), 0);
  }
};

TEST_F(BraskPictureTest, TheDialogOffscreenMatchesItsReference) { ExpectMatches(false); }

TEST_F(BraskPictureTest, TheDialogOnADisplayMatchesItsReference) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the X11 platform's ICU buffer shows as a leak under the address sanitizer";
#endif
  // Without a display the xcb platform cannot open a window, so the test is skipped, not failed.
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display (run under xvfb-run for the grab on a real window)";
  }
  ExpectMatches(true);
}

}  // namespace
