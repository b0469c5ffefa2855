// The actions of the history plug-in's items and its usage reports: the plug-in in the framework
// run as a session's user (and in-process where a firing must be seen), beside the events store
// hosted by a real Garrow with the settings store. Links open through a recording program
// registered under HKEY_CLASSES_ROOT, messages reach a server run as the session's user, reports
// reach a recording server on the metrics channel; and the whole road of clearing the history
// from an administrator's session through the clearing tool.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "bexlo/bexlo.h"
#include "brevick.h"
#include "dialog_driver.h"
#include "framework.h"
#include "framework_process.h"
#include "hollin_api.h"
#include "log.h"
#include "norv/events/json_messages.h"
#include "plugin_store_fixture.h"
#include "wendlo/data_peer.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/wts.h"
#include "win32_testing.h"

// A namespace of its own: the tests of one target are compiled together.
namespace brevick_actions_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the plug-in's actions and reports by what arrives outside it: in log files, at a
// receiving process, at a recording program and on the metrics channel. ActionTest sets up an
// installation, the running store and a metrics recorder; its tests add events, show the page in a
// framework process and click by firing triggers. InProcessActionTest runs the framework inside
// the test instead, so that variables can be watched. Events are added before the page is shown,
// because showing waits for an exact number of items. Results come from other processes and
// threads, so the tests poll with a time limit.
constexpr uid_t kUser = 65534;
constexpr unsigned kSession = 1;
constexpr char kIid[] = "com.norvane.halvrin.norvevents";
constexpr char16_t kInstallation[] = u"C:\\Program Files\\Norvane\\TOLM";
constexpr char kReceiver[] = "ACTION_RECEIVER";

// An empty name sets the key's default value, which is how the shell commands below are
// registered. The view chooses the registry view, such as KEY_WOW64_32KEY. A failed ASSERT leaves
// only this helper; the calling test goes on.
void SetKeyString(HKEY root, const std::u16string& key, const char16_t* name,
                  const std::u16string& value, REGSAM view = 0) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &opened,
                            nullptr),
            ERROR_SUCCESS);
  // REG_SZ data is counted in bytes and includes the terminator: three characters make (3 + 1) * 2
  // = 8 bytes.
  ASSERT_EQ(RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

// A file that does not exist yet reads as the empty text, so tests can poll for output before its
// writer has started.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A log file of the product (UTF-16 with its byte-order mark) as UTF-8.
std::string ReadUtf16(const fs::path& path) {
  const std::string bytes = ReadWhole(path);
  std::u16string text;
  // Starts behind the two-byte mark and puts the low byte first: 41 00 becomes 'A'. The bound i +
  // 1 drops a half-written last character and also holds for an empty file.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return QString::fromStdU16String(text).toStdString();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Every message on the metrics channel.
class MetricsRecorder {
 public:
  MetricsRecorder() {
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // The server is handed this object's address, so the recorder must stay where it is while the
    // server runs.
    EXPECT_EQ(BexloRunServer(&server_, "NORV_GALW_METRICS_PLUGIN_SERVER", BEXLO_SERVER_HOST,
                             &OnMessage, this, 0),
              0);
  }
  // Stopping the server in the destructor's body comes before the members are destroyed, so the
  // callback loses neither its lock nor its list while it is being served.
  ~MetricsRecorder() {
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Returns a copy made under the lock, so that callers can look through it while further messages
  // arrive.
  std::vector<std::pair<unsigned, json>> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  // The interactions (view or click) and actions received, as "view:V", "click:V/E", "action:A".
  std::vector<std::string> Reports() {
    std::vector<std::string> reports;
    for (const auto& [type, body] : Messages()) {
      // value() throws on anything but an object, and a body that failed to parse is none either,
      // so both are skipped here.
      if (!body.is_object()) continue;
      // The default -1 keeps a message without "interaction_type" from passing for a view, which
      // is type 0.
      if (type == 3 && body.value("interaction_type", -1) == 0)
        reports.push_back("view:" + body.value("view_id", ""));
      if (type == 3 && body.value("interaction_type", -1) == 1)
        reports.push_back("click:" + body.value("view_id", "") + "/" +
                          body.value("element_id", ""));
      if (type == 2) reports.push_back("action:" + body.value("action_id", ""));
    }
    return reports;
  }

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<MetricsRecorder*>(context);
    const char* text = static_cast<const char*>(data);
    // Parsing with exceptions off gives a discarded value for bad JSON, so nothing is thrown
    // through the server's callback. The length is used because the data need not be terminated.
    json body = json::parse(text, text + length, nullptr, false);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.emplace_back(type, std::move(body));
    return 0;
  }
  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards messages_
  std::vector<std::pair<unsigned, json>> messages_;
};

// A component of the session's user: serves args[0] and appends "<type> <payload>" per message
// to the file args[1]; args[2] is made once it serves.
std::mutex g_receivedLock;
TOLM_TEST_CHILD(ActionReceiver) {
  // Static, so that the handler can reach it without a capture: only a lambda without captures
  // converts to a plain function pointer.
  static std::string out;
  out = args.at(1);
  HANDLE server = nullptr;
  const int started = BexloRunServer(
      &server, args.at(0).c_str(), 0,
      [](unsigned type, const void* data, size_t length, HANDLE, void*) {
        // Messages may be handled on several threads; the lock keeps each line whole and the lines
        // apart.
        std::lock_guard<std::mutex> guard(g_receivedLock);
        std::ofstream(out, std::ios::app)
            << type << " " << std::string(static_cast<const char*>(data), length) << "\n";
        return 0;
      },
      nullptr, 0);
  if (started != 0) return 10 + started;
  // Written only after the server has started, so whoever sees this file can send at once without
  // losing a message.
  std::ofstream(args.at(2)) << "ready\n";
  // pause() returns after a handled signal, hence the loop; the child runs until the test ends it.
  for (;;) ::pause();
}

class ActionTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Maps the library names to the files built for the test, so that a delay-loaded call finds
    // them. This has to precede the first such call.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Hollin_32.dll", HOLLIN_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    RegisterStore();
    SetKeyString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder",
                 kInstallation, KEY_WOW64_32KEY);
    // An installation: administrators' files that every account reads.
    const fs::path installation = *win32::ToPosixPath(std::u16string(kInstallation));
    fs::create_directories(installation / "events");
    // Walks up from the events folder to just below drive_c and sets the modes explicitly, since
    // the umask could keep the session's user out. The loop ends only because the installation
    // lies under drive_c.
    for (fs::path p = installation / "events"; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    // "acted" is the event type that Add and AddRaw use; without this descriptor their events
    // would have neither a title nor a link text to look up.
    std::ofstream(installation / "events" / "actions.json") << R"({
      "acted": {"title": "@T:title", "action_text": "@T:link"}})";
    fs::permissions(installation / "events" / "actions.json", fs::perms(0644));
    const fs::path custom = root() / "drive_c" / "Program Files" / "Norvane" / "Customization";
    fs::create_directories(custom);
    std::ofstream(custom / "100.txt")
        << "[Localization\\EventHistory]\nYes=Yes\nNo=No\n"
           "ConfirmDescription=Are you sure you want to clear all events?\n"
           "[Localization\\Customizable\\Strings]\nProductName=Norvane Vessa\n"
           "[@Style]\nC1=#1F5FA8\nC7=#0B3D75\n";
    fs::permissions(custom, fs::perms(0755));
    fs::permissions(custom / "100.txt", fs::perms(0644));
    std::ofstream(win32::machine::Root() / "machine" / "system", std::ios::trunc)
        << "ui_control=1\n";

    host_test::Registration events;
    events.key = u"Vendrel";
    events.name = u"Vendrel";
    events.dllName = WindowsPath(VENDREL_PATH);
    events.strings[u"DataPath"] = u"C:\\ProgramData\\Norvane\\Events";
    events.dependOnModules = {u"100\\Zendra"};
    Register(100, events);
    garrow_ = StartGarrow({"-app"});
    // The store starts in another process, so its channel must be up before the client library is
    // used.
    ASSERT_TRUE(WaitForChannel("EVENTSHISTORY_SERVER")) << ReadLog(u"Vendrel");
    api_ = std::make_unique<events_test::HollinApi>(HOLLIN_32_PATH);
    ASSERT_TRUE(api_->ok);
    // Started before any framework, so that even the first view report is recorded.
    metrics_ = std::make_unique<MetricsRecorder>();
    // The account's profile, where the plug-in of its framework keeps its log.
    const fs::path profile = *win32::ToPosixPath(u"C:\\Users\\nobody");
    fs::create_directories(profile);
    // The plug-in runs under this account and writes its log below the profile, where UserLog
    // reads it; a folder owned by root would keep it from doing so.
    ASSERT_EQ(::chown(profile.c_str(), kUser, kUser), 0);
    // A folder every account may write: what the recording program and the receiver leave.
    drop_ = root() / "drop";
    fs::create_directories(drop_);
    ::chmod(drop_.c_str(), 0777);
  }
  // GoogleTest runs this even when an ASSERT stopped SetUp, hence the tests for what was really
  // started. The list is closed through api_ and so goes before it, and the store stops after its
  // clients are gone.
  void TearDown() override {
    if (receiver_ > 0) win32::testing::EndChild(receiver_);
    if (rootList_ != nullptr) api_->CloseList(rootList_);
    metrics_.reset();
    api_.reset();
    if (garrow_ > 0) {
      EXPECT_EQ(StopStore(garrow_), 0) << ReadLog(u"Vendrel");
    }
    StoreTest::TearDown();
  }

  static std::string UserLog() {
    return ReadUtf16(
        *win32::ToPosixPath(u"C:\\Users\\nobody\\AppData\\Local\\Norvane\\Log\\TOLM\\Brevick.log"));
  }

  // Root's own callback list makes the machine's callback namespace, as the services do before
  // any user's process runs.
  void OpenRootList() {
    // The callback does nothing because only the open list matters; it stays open until TearDown.
    rootList_ = api_->OpenList(
        nullptr, [](int64_t, const char*, size_t, unsigned, void*) {}, nullptr, nullptr);
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(api_->GetEvents(rootList_, 0, 0, &text, &length), 0);
    // The text was allocated by the client library, so it is given back through the library's own
    // function.
    if (text != nullptr) api_->FreeString(text);
  }

  // An event of every user with the action, through the client library.
  int64_t Add(unsigned kind, const std::string& context, const char* parameters = nullptr) {
    int error = 0;
    NorvEventHandle event = api_->Create(u"acted", 2, 1, &error);
    EXPECT_NE(event, nullptr) << error;
    EXPECT_EQ(api_->SetAction(event, kind, 0, context.c_str(), parameters), 0) << context;
    int64_t id = -1;
    EXPECT_EQ(api_->AddEventAll(event, &id), 0);
    api_->Free(event);
    return id;
  }

  // An event whose stored action the client library would refuse to write: sent to the store as
  // any process may send it.
  int64_t AddRaw(const json& action) {
    json event = {{"category", 1},   {"type", "acted"},          {"importance", 2},
                  {"sid", nullptr},  {"begin_time", 1700000000}, {"end_time", 1700000000},
                  {"action", action}};
    const std::string text = event.dump();
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    int64_t id = -1;
    if (BexloSend("EVENTSHISTORY_SERVER", BEXLO_SCOPE_SERVICES,
                  norv::events::kMessageAddEventForAllUsers, text.data(), text.size(), reply,
                  nullptr) == 0) {
      size_t length = 0;
      const char* bytes = static_cast<const char*>(BexloMessageGetResponse(reply, &length));
      json response = json::parse(bytes, bytes + length, nullptr, false);
      // Both levels are tested because value() throws on a JSON value that is no object, including
      // the discarded one that a bad reply parses to.
      if (response.is_object() && response.contains("data") && response["data"].is_object())
        id = response["data"].value("ref_id", int64_t{-1});
    }
    BexloDeleteMessage(reply);
    EXPECT_GE(id, 0) << text;
    return id;
  }

  // Starts the framework as the session's user with the plug-in and shows the page with `count`
  // items.
  std::unique_ptr<wendlo_test::FrameworkProcess> ShowAsUser(int count, uid_t uid = kUser) {
    // Opened once per test and before the user's process starts, so that root is the one to create
    // the shared namespace.
    if (rootList_ == nullptr) OpenRootList();
    wendlo_test::FrameworkOptions options;
    options.uid = uid;
    options.session = kSession;
    options.plugins = {{BREVICK_PATH, kIid}};
    auto framework = std::make_unique<wendlo_test::FrameworkProcess>("wendlo", options);
    std::string why;
    EXPECT_TRUE(framework->Start(&why)) << why;
    EXPECT_EQ(
        Control(*framework, wendlo::ControlCommand::kTrigger, "@EventHistory\\Triggers:show_ui")
            .code,
        0);
    // Firing the trigger returns before the page is filled, so the number of items is polled; on a
    // time-out both logs go into the failure message.
    EXPECT_TRUE(win32::testing::WaitFor([&] { return Shown(*framework) == count; }, 30000))
        << framework->Log() << UserLog();
    return framework;
  }

  static wendlo_test::ControlAnswer Control(const wendlo_test::FrameworkProcess& framework,
                                            wendlo::ControlCommand command, const char* id) {
    wendlo::ControlRequest request;
    request.command = command;
    request.identifier = VariableIdentifier(id);
    return framework.Send(request);
  }
  static int Shown(const wendlo_test::FrameworkProcess& framework) {
    // An answer {"value": 3} gives 3. A missing value, another type or unreadable JSON gives -1,
    // which no awaited count equals, so polling simply goes on.
    const QJsonValue value =
        QJsonDocument::fromJson(
            Control(framework, wendlo::ControlCommand::kGet, "@EventHistory:shown").response)
            .object()
            .value("value");
    return value.isDouble() ? value.toInt() : -1;
  }
  // Clicks an item's link: fires its trigger, which the plug-in handles in order on its thread.
  static void ClickLink(const wendlo_test::FrameworkProcess& framework, int64_t id) {
    const std::string trigger = "@EventHistory:ActionTrigger_" + std::to_string(id);
    EXPECT_EQ(Control(framework, wendlo::ControlCommand::kTrigger, trigger.c_str()).code, 0);
  }

  // The session user's component on kReceiver; what it received goes to ReceivedLines.
  void StartReceiver() {
    DWORD assigned = 0;
    win32::wts::Logon(kUser, kSession, &assigned);
    const std::string ready = (drop_ / "receiver.ready").string();
    // The arguments follow the order in which ActionReceiver reads them: channel, output file,
    // ready file. The child runs as the session's user and can write both files because the drop
    // folder is open to all accounts.
    receiver_ = win32::testing::SpawnChild(
        "ActionReceiver", {kReceiver, (drop_ / "received").string(), ready},
        {.uid = kUser, .gid = kUser, .extraEnv = {"TOLM_SESSION_ID=" + std::to_string(kSession)}});
    ASSERT_TRUE(win32::testing::WaitFor([&] { return fs::exists(ready); }, 30000));
  }
  std::string Received() const { return ReadWhole(drop_ / "received"); }

  // -1 means not started; TearDown ends only processes whose id is above 0.
  pid_t garrow_ = -1;
  pid_t receiver_ = -1;
  fs::path drop_;
  // Null until OpenRootList has run, which is how ShowAsUser knows whether it still has to open
  // the list.
  NorvEventListHandle rootList_ = nullptr;
  std::unique_ptr<events_test::HollinApi> api_;
  std::unique_ptr<MetricsRecorder> metrics_;
};

TEST_F(ActionTest, LinksOpenOnlyWebAddressesAndLocalPagesThroughTheShell) {
  // The recording program of the session's browser: every address it is asked to open.
  const std::string record = *win32::ToPosixPath(u"C:\\tools\\record");
  fs::create_directories(fs::path(record).parent_path());
  ::chmod(fs::path(record).parent_path().c_str(), 0755);
  const std::string opened = (drop_ / "opened").string();
  std::ofstream(record) << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  ::chmod(record.c_str(), 0755);
  // The shell puts the address in place of %1; the quotes keep it a single argument even if it
  // contains blanks.
  const std::u16string command = u"\"" + win32::ToWindowsPath(record) + u"\" \"%1\"";
  for (const char16_t* scheme : {u"https", u"http", u"file", u"htmlfile"})
    SetKeyString(HKEY_CLASSES_ROOT, std::u16string(scheme) + u"\\shell\\open\\command", u"",
                 command);
  // Gives the .html extension the class registered above, so a local page reaches the recorder
  // whether it is looked up by its scheme or by its extension.
  SetKeyString(HKEY_CLASSES_ROOT, u".html", u"", u"htmlfile");

  struct Case {
    std::string url;
    bool opens;
  };
  // Three of the seven open. The upper-case "HTTPS" and ".HTML" show that the comparison is
  // case-sensitive, and the .txt page shows that the file scheme alone is not enough.
  const std::vector<Case> cases = {
      {"https://example.test/whats-new?from=history", true},
      {"HTTPS://example.test/upper", false},
      {"ftp://example.test/file", false},
      {"file:///C:/docs/page.html", true},
      {"file:///C:/docs/page.HTML", false},
      {"file:///C:/docs/page.txt", false},
      {"http://example.test/plain", true},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(Add(1, c.url));
  auto framework = ShowAsUser(static_cast<int>(cases.size()));
  for (int64_t id : ids) ClickLink(*framework, id);
  // Opened or refused, each click logs one line with this prefix, so seven lines mean that the
  // plug-in has dealt with all of the clicks.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return Count(UserLog(), "EventAction::OnLinkAction: ") == cases.size(); }, 30000))
      << UserLog();
  std::string log = UserLog();
  for (const Case& c : cases) {
    const std::string line = c.opens ? "EventAction::OnLinkAction: URL " + c.url
                                     : "EventAction::OnLinkAction: Invalid URL: " + c.url;
    // The line end is part of the match, so a longer address cannot pass for this one. The two
    // counts do not overlap, as either "\n" or "\r\n" follows the text, whichever the log uses.
    EXPECT_EQ(Count(log, line + "\n") + Count(log, line + "\r\n"), 1u) << line << "\n" << log;
  }
  // The log line is written before the program is started, so its output needs a wait of its own.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Count(ReadWhole(opened), "\n") == 3; }, 30000))
      << ReadWhole(opened) << log;
  // Each address runs a program of its own: they may finish in any order.
  std::vector<std::string> lines;
  std::istringstream in(ReadWhole(opened));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  // In sorted order "http:" precedes "https", because ':' has a lower code than 's'.
  EXPECT_EQ(lines,
            std::vector<std::string>({"file:///C:/docs/page.html", "http://example.test/plain",
                                      "https://example.test/whats-new?from=history"}));
  EXPECT_EQ(Count(log, "ShellExecute error"), 0u);
  EXPECT_EQ(framework->Stop(), 0) << framework->Log();
}

TEST_F(ActionTest, MessagesReachTheNamedChannelOfTheSessionOrAreRefusedWithTheirContext) {
  StartReceiver();
  const std::string receiver = kReceiver;
  const int64_t text = Add(3, receiver + ";US;12", "the payload");
  const int64_t object = Add(4, receiver + ";US;13", R"({"a": "x"})");
  const int64_t array = Add(4, receiver + ";US;14", "[1, 2]");
  // No server runs on this channel, so the context parses but the send itself has to fail.
  const int64_t notRunning = Add(3, "NOT_RUNNING;US;15", "lost");
  // Kind 5 is accepted by the client library but has no case in OnTriggerAction.
  const int64_t other = Add(5, receiver + ";US;16", "nothing");
  // Refused before anything is sent: a scope in lower case, an id that is no number, a fourth
  // field, no channel name.
  const std::vector<std::string> bad = {receiver + ";us;12", receiver + ";US;abc",
                                        receiver + ";US;12;x", ";US;12"};
  std::vector<int64_t> badIds;
  for (const std::string& context : bad)
    badIds.push_back(AddRaw({{"type", 3}, {"context", context}, {"parameters", "bad"}}));
  // Five regular events and the four malformed ones make nine items; a malformed context is judged
  // only at the click, so it does not keep its item off the page.
  auto framework = ShowAsUser(5 + static_cast<int>(bad.size()));
  // The three clicks that deliver come last. The plug-in handles triggers in order, so once their
  // messages have arrived, the earlier clicks have been handled too and the log can be checked for
  // what must not be there.
  for (int64_t id : badIds) ClickLink(*framework, id);
  ClickLink(*framework, other);
  ClickLink(*framework, notRunning);
  ClickLink(*framework, text);
  ClickLink(*framework, object);
  ClickLink(*framework, array);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Count(Received(), "\n") == 3; }, 30000))
      << Received() << UserLog();
  // Posted one after another, served on the receiver's threads: in any order.
  std::vector<std::string> lines;
  std::istringstream in(Received());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  // Kind 3 delivers its text unchanged. Kind 4 delivers a JSON object carrying the event's id:
  // {"a": "x"} gains "refId", while the array [1, 2] gives way to an object with "refId" alone.
  EXPECT_EQ(lines,
            std::vector<std::string>({"12 the payload",
                                      "13 {\"a\":\"x\",\"refId\":" + std::to_string(object) + "}",
                                      "14 {\"refId\":" + std::to_string(array) + "}"}));
  const std::string log = UserLog();
  for (const std::string& context : bad)
    EXPECT_EQ(
        Count(log, "EventAction::OnIpcAction: Failed to parse context: " + context + "\n") +
            Count(log, "EventAction::OnIpcAction: Failed to parse context: " + context + "\r\n"),
        1u)
        << context << "\n"
        << log;
  // The text stops before the error number, so the check does not depend on which code the failed
  // send returns.
  EXPECT_EQ(
      Count(log, "EventAction::OnIpcAction: Failed to send message 15 to NOT_RUNNING. Error "), 1u)
      << log;
  // Three of the refused contexts name the same channel and the id 12 as well, so a count of one
  // also shows that none of them got as far as sending.
  EXPECT_EQ(Count(log, "EventAction::OnIpcAction: Sending message 12 to " + receiver), 1u) << log;
  // Kind 5 has its link and does nothing.
  EXPECT_EQ(Count(log, "message 16"), 0u) << log;
  EXPECT_EQ(Count(log, receiver + ";US;16"), 0u) << log;
  EXPECT_EQ(framework->Stop(), 0) << framework->Log();
}

TEST_F(ActionTest, TheViewAndTheClearClickAreReportedToTheDataPipeline) {
  auto framework = ShowAsUser(0);
  // Waiting for the view report before clicking fixes the order that the comparison below expects.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !metrics_->Reports().empty(); }, 30000))
      << UserLog();
  wendlo::ControlRequest click;
  click.command = wendlo::ControlCommand::kClick;
  click.object = QStringLiteral("EventHistoryClear");
  ASSERT_EQ(framework->Send(click).code, 0) << framework->Log();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return metrics_->Reports().size() >= 2; }, 30000))
      << UserLog();
  // Comparing the entire list also shows that neither report was sent twice. The click is reported
  // although this test sets no ClearCommand.
  EXPECT_EQ(metrics_->Reports(),
            std::vector<std::string>({"view:event_history", "click:event_history/clear_all"}));
  EXPECT_EQ(framework->Stop(), 0) << framework->Log();
}

// The road: an administrator's session shows the page, Clear starts the clearing tool through
// "runas", its Yes deletes every event and the page empties through the store's notification.
TEST_F(ActionTest, AnAdministratorClearsTheHistoryFromThePageThroughTheClearingTool) {
  const fs::path tools = *win32::ToPosixPath(std::u16string(kInstallation));
  const fs::path built = fs::path(BRASK_PATH).parent_path();
  // The tool is copied into the installation with the two libraries beside it. Running from this
  // machine root gives it a path of its own, by which it is found among the processes below.
  for (const char* file : {"Brask", "Bexlo.so", "win32.so"})
    fs::copy_file(built / file, tools / file);
  const std::u16string brask = std::u16string(kInstallation) + u"\\Brask";
  SetKeyString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Events", u"ClearCommand", brask,
               KEY_WOW64_32KEY);
  Add(1, "https://example.test/one");
  Add(1, "https://example.test/two");
  // Two items for the two events just added, and uid 0 for the administrator, whom the clearing
  // needs.
  auto framework = ShowAsUser(2, 0);
  wendlo::ControlRequest click;
  click.command = wendlo::ControlCommand::kClick;
  click.object = QStringLiteral("EventHistoryClear");
  ASSERT_EQ(framework->Send(click).code, 0) << framework->Log();

  // The tool this machine root's copy runs as: the one process of that program file.
  const std::string program = (tools / "Brask").string();
  pid_t pid = 0;
  // The tool is started through the shell, so the test never receives its process id and has to
  // search for it.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return false;
        while (dirent* entry = ::readdir(proc)) {
          char link[4096];
          const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
          const ssize_t n = ::readlink(exe.c_str(), link, sizeof link - 1);
          // readlink() writes no terminator, so the text is built from its length. Entries of
          // /proc that are no processes have no "exe" and give -1.
          if (n > 0 && std::string(link, static_cast<size_t>(n)) == program)
            pid = static_cast<pid_t>(std::atol(entry->d_name));
        }
        ::closedir(proc);
        return pid > 0;
      },
      30000))
      << ReadLog(u"Brevick");
  norvui_test::DialogOptions options;
  options.session = kSession;
  options.templateId = 103;
  // The driver launches nothing itself: it attaches to the tool that the click started.
  norvui_test::DialogDriver driver("brask", std::string(), {}, options);
  std::string why;
  ASSERT_TRUE(driver.Attach(pid, &why)) << why << ReadLog(u"Brask");
  ASSERT_EQ(driver.Click(1), 0);
  // Nothing here asks the page to reload, so reaching 0 shows that the store's notification
  // arrived and was acted on.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Shown(*framework) == 0; }, 30000))
      << ReadLog(u"Brask") << ReadLog(u"Brevick");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        // Searched for instead of compared in full, because the view and click reports are in the
        // list as well.
        const auto reports = metrics_->Reports();
        return std::find(reports.begin(), reports.end(), "action:event-history-clear") !=
               reports.end();
      },
      30000))
      << ReadLog(u"Brask");
  // Signal 0 is not delivered; kill() only tells whether the process still exists, so a failure
  // means that the tool has ended.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return ::kill(pid, 0) != 0; }, 30000));
  EXPECT_EQ(framework->Stop(), 0) << framework->Log();
}

// An ordinary account cannot be elevated: its Clear starts nothing, and the session's desktop says
// so in words instead of the platform's prompt for an administrator's credentials.
TEST_F(ActionTest, AnOrdinaryAccountsClearSaysThatTheClearingToolNeedsAnAdministrator) {
  // The command is set but the program is not copied, since the refusal has to come before any
  // start.
  SetKeyString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Events", u"ClearCommand",
               std::u16string(kInstallation) + u"\\Brask", KEY_WOW64_32KEY);
  auto framework = ShowAsUser(0);
  wendlo::ControlRequest click;
  click.command = wendlo::ControlCommand::kClick;
  click.object = QStringLiteral("EventHistoryClear");
  ASSERT_EQ(framework->Send(click).code, 0) << framework->Log();
  // Asks the framework for its windows anew on every poll, because the notice appears some time
  // after the click. It counts only when it is visible and has the expected title.
  const auto refusalShown = [&] {
    wendlo::ControlRequest list;
    list.command = wendlo::ControlCommand::kWindows;
    const QJsonObject answer = QJsonDocument::fromJson(framework->Send(list).response).object();
    for (const QJsonValue& window : answer.value("windows").toArray()) {
      const QJsonObject w = window.toObject();
      if (w.value("object").toString() == "WendloElevationRefused" && w.value("visible").toBool())
        return w.value("title").toString() == "Administrator rights needed";
    }
    return false;
  };
  ASSERT_TRUE(win32::testing::WaitFor(refusalShown, 30000)) << framework->Log() << UserLog();
  // The sentence names the program by its file name alone, not by the path from ClearCommand.
  EXPECT_NE(
      framework->Log().find("elevation refused: Only an administrator of this computer can "
                            "do this. This account is not one, so \"Brask\" was not started."),
      std::string::npos)
      << framework->Log();
  std::string why;
  EXPECT_TRUE(framework->MatchesReference(QStringLiteral("WendloElevationRefused"),
                                          "events/history/tests/screenshots/clear_refused.png",
                                          &why))
      << why;
  EXPECT_EQ(framework->Stop(), 0) << framework->Log();
}

// In-process, where the firing of a variable can be seen.
template <typename Done>
bool ProcessUntil(Done done) {
  // The timer wakes the loop every 20 ms. Without it WaitForMoreEvents could block for good when
  // nothing else happens, and neither the condition nor the 60-second limit would be tested again.
  QTimer wake;
  wake.start(20);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Keeps one entry per notification, so a firing shows up even when it leaves no value in the
// store. Being a Q_OBJECT class in a source file, it needs the .moc include at the end.
class VariableRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QVariant> values;

 public slots:
  void OnValue(const VariableIdentifier&, const QVariant& value) { values.push_back(value); }
};

class InProcessActionTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    // Must be set before the application object is made, since Qt picks its platform plug-in at
    // that point; it lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = wendlo::MakeApplication(argc_, argv_);
    ASSERT_TRUE(wendlo::OpenLog(QString::fromStdString((root() / "wendlo.log").string())));
  }
  // Takes things down in reverse: the peer belongs to the framework and is released first, the
  // application outlives both, and the store stops last.
  void TearDown() override {
    if (peer_ != nullptr) framework_->ReleaseDataPeer(peer_);
    framework_.reset();
    wendlo::CloseLog();
    app_.reset();
    ActionTest::TearDown();
  }
  // Kept apart from SetUp so that a test can change the library mapping before the plug-in is
  // loaded. LoadPlugins returns how many plug-ins it loaded, here 1.
  void Start() {
    framework_ = std::make_unique<wendlo::Framework>();
    ASSERT_EQ(framework_->LoadPlugins(
                  {{QString::fromUtf8(BREVICK_PATH), QString::fromLatin1(kIid)}}, QString()),
              1)
        << ReadLog(u"Brevick");
    peer_ = framework_->AcquireDataPeer();
  }
  // Sets the visibility variable directly and processes events until the content list has the
  // expected length; the events must have been added before.
  void Show(int count) {
    framework_->store().Set(VariableIdentifier("@EventHistory:visible"), true);
    EXPECT_TRUE(ProcessUntil([&] {
      return framework_->store()
                 .Get(VariableIdentifier("@EventHistory:Content"), QVariant())
                 .toList()
                 .size() == count;
    })) << ReadLog(u"Brevick");
  }
  // Builds the same variable name as UiEvent::Create, so the firing reaches the EventAction of
  // that event.
  void Click(int64_t id) {
    framework_->store().Fire(
        VariableIdentifier(QStringLiteral("@EventHistory:ActionTrigger_%1").arg(id)));
  }

  // QApplication takes argc by reference and keeps using both arguments, so they have to outlive
  // it. Declared before app_, they are also destroyed after it.
  int argc_ = 1;
  // Thirteen letters and the terminator make 14; the array is writable because argv takes char*,
  // not const char*.
  char name_[14] = "history_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<wendlo::Framework> framework_;
  IDataPeer* peer_ = nullptr;
};

TEST_F(InProcessActionTest, InterfaceVariablesAreSetToTheTextOrFiredWithoutOne) {
  Start();
  VariableRecorder set;
  VariableRecorder fired;
  // SLOT reduces a const reference to its plain type, so this signature matches OnValue as
  // declared. Both recorders are connected before any click, so no change is missed.
  peer_->ConnectVariable(VariableIdentifier("@T:target"), &set,
                         SLOT(OnValue(VariableIdentifier, QVariant)));
  peer_->ConnectVariable(VariableIdentifier("@T:fired"), &fired,
                         SLOT(OnValue(VariableIdentifier, QVariant)));
  const int64_t withText = Add(2, "@T:target", "shown text");
  // The empty parameters make OnWendloAction fire the variable instead of setting it.
  const int64_t withoutText = Add(2, "@T:fired", "");
  Show(2);
  Click(withText);
  ASSERT_TRUE(ProcessUntil([&] { return !set.values.empty(); })) << ReadLog(u"Brevick");
  EXPECT_EQ(set.values.back().toString(), "shown text");
  EXPECT_EQ(framework_->store().Get(VariableIdentifier("@T:target"), QVariant()).toString(),
            "shown text");
  Click(withoutText);
  ASSERT_TRUE(ProcessUntil([&] { return !fired.values.empty(); })) << ReadLog(u"Brevick");
  // The recorder was notified, yet the store still returns the invalid default: firing stores
  // nothing.
  EXPECT_FALSE(framework_->store().Get(VariableIdentifier("@T:fired"), QVariant()).isValid());
  EXPECT_TRUE(LogContains(u"Brevick", "EventAction::OnWendloAction: Set @T:target: shown text"));
  EXPECT_TRUE(LogContains(u"Brevick", "EventAction::OnWendloAction: IncreaseValue @T:fired"));
}

TEST_F(InProcessActionTest, WithoutTheDataPipelinesClientEveryReportSaysSoAndTheFlowsGoOn) {
  // Replaces the mapping made in SetUp, and has to happen before Start, while the plug-in has not
  // yet loaded the client.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", "/nonexistent/Ostrel.so"));
  Start();
  framework_->store().Fire(VariableIdentifier("@EventHistory\\Triggers:show_ui"));
  framework_->store().Fire(VariableIdentifier("@EventHistory\\Triggers:show_ui"));
  framework_->store().Set(VariableIdentifier("@EventHistory:clear"), QVariant());
  // No ClearCommand is set in this test, so the clearing ends with this message; reaching it shows
  // that the failed report did not stop the flow.
  EXPECT_TRUE(ProcessUntil([&] {
    return LogContains(u"Brevick", "Brevick::OnEventHistoryClear: Failed to get tool path");
  })) << ReadLog(u"Brevick");
  // Two showings and one clear make three reports, and each logs its own failure because a failed
  // load is tried again on the next call.
  EXPECT_EQ(CountInLog(u"Brevick", "Telemetry::Initialize: Failed to load 'Ostrel_32.dll': "), 3u)
      << ReadLog(u"Brevick");
  EXPECT_TRUE(metrics_->Messages().empty());
}

}  // namespace brevick_actions_test

#include "actions_test.moc"
