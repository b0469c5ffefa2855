// The helper's settings-backed lists (blocked applications, excluded objects, excluded
// applications) against the real store (Zorvel in a real Garrow) that synchronises with the
// back-end simulator, whose document locks keys for the administrator. Each list is driven
// through the helper's own settings controller; what reaches the store is read back through a
// handle of the test's, through the settings tool's dump and after a restart of the store, and a
// watcher's change notifications show whether anything was written at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend_process.h"
#include "blocked_apps.h"
#include "excluded_items.h"
#include "gorvath_fixture.h"
#include "imports.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using gorvath::BlockedAppsIO;
using gorvath::BlockedItem;
using gorvath::ExcludedAppItem;
using gorvath::ExcludedAppsIO;
using gorvath::ExcludedItem;
using gorvath::ExcludedObjectsIO;
using gorvath::SettingsController;
using nlohmann::json;
using win32::testing::WaitFor;

// The first three keys are the helper's own and the only ones of these that it writes. The
// scanning_exclusions keys below belong to the administrator: the helper merges them into the
// excluded objects when it reads, and the tests check that the administrator's path list is not
// written back.
constexpr char16_t kBlockedApps[] = u"windows.varnek.internal.blocked_apps";
constexpr char16_t kExcludedPaths[] = u"windows.varnek.internal.excluded_paths";
constexpr char16_t kExcludedApps[] = u"windows.varnek.internal.excluded_apps";
constexpr char16_t kAdminPaths[] = u"windows.scanning_exclusions.excluded_paths_by_admin";
constexpr char16_t kManualEnabled[] =
    u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled";
constexpr char16_t kManualObjects[] =
    u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects";
constexpr char16_t kRealtimeEnabled[] =
    u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_enabled";
constexpr char16_t kRealtimeObjects[] =
    u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects";
// One subscription on this common root covers the lists' keys and the fence alike, so that their
// notifications share one channel. The fence's ordering depends on that.
constexpr char16_t kWatched[] = u"windows";
// Written by the test after an operation: once its notification arrives, every notification of
// the operation has arrived before it (the store delivers a channel's notifications in order).
constexpr char16_t kFence[] = u"windows.varnek.internal.test_fence";

// One element of the blocked list as the store holds it. The details are a string that itself
// contains JSON text, not a nested object, so a test can also pass text that does not parse.
json BlockedJson(const std::string& path, const std::string& details = "{}",
                 const std::string& time = "2026-12-19T10:00:00Z") {
  return {{"path", path}, {"time", time}, {"details", details}};
}

// The stored form of a list that no write of the helper's gives (elements out of order, each
// with a member the records do not know), so that any write of it changes the stored value
// and is notified; the store leaves an equal value as it is.
json Untidy(json list) {
  // For {A, B} the result is B and then A, each with "extra". A list of one has no order to upset,
  // so there the extra member alone makes it differ from what the helper would write. Elements
  // that are not objects are left as they are.
  std::reverse(list.begin(), list.end());
  for (json& item : list)
    if (item.is_object()) item["extra"] = true;
  return list;
}

// Keeps the order of the items, so comparing the result also checks how the set sorts its entries.
std::vector<std::u16string> Paths(const std::vector<BlockedItem>& items) {
  std::vector<std::u16string> paths;
  for (const BlockedItem& item : items) paths.push_back(item.path);
  return paths;
}

// The paths of the store's change notifications, in arrival order.
class ChangeWatcher {
 public:
  // Static because the subscription takes a plain function and a context pointer; the context is
  // the watcher passed to TolmZendra_Subscribe. The watcher must therefore outlive the
  // subscription, which is why the handle is closed before the fixture's members go.
  static void Callback(const char16_t* path, int, const void*, void* context) {
    auto* self = static_cast<ChangeWatcher*>(context);
    std::lock_guard lock(self->mutex_);
    // A notification without a path is still recorded, as an empty string, which also avoids
    // building a string from a null pointer.
    self->paths_.push_back(path != nullptr ? path : u"");
    self->changed_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }
  // Waits for a notification of the path; the paths notified before it.
  bool WaitFor(const std::u16string& path, std::vector<std::u16string>* before) {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole list rather than the newest path, so a notification that
    // arrived before the wait began is found too. After 30 seconds without it the call returns
    // false and leaves the caller's vector untouched.
    bool seen = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::u16string& p : paths_)
        if (p == path) return true;
      return false;
    });
    if (!seen) return false;
    before->clear();
    // Stops at the first occurrence of the path. Nothing is taken out of paths_ here; only Clear
    // empties it.
    for (const std::u16string& p : paths_) {
      if (p == path) break;
      before->push_back(p);
    }
    return true;
  }

 private:
  std::mutex mutex_;  // guards paths_
  std::condition_variable changed_;
  std::vector<std::u16string> paths_;
};

// Runs the store, the back-end simulator, the helper's controller and two store handles of the
// test's own. A test calls LockOnServer before Start when the lock has to be in the document from
// the beginning, and after Start when the lock has to arrive while the helper is running.
class SettingsListsTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The settings tool binds the settings client through the map; the lists parse details
    // with json-c.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
    // Loads json-c at once, so that a wrong mapping fails the set-up and not some later parse of
    // an entry's details, where it would look like an entry without an exploit name.
    ASSERT_EQ(DelayLoadLibrary(1400, gorvath_imports::JsonCProbe, nullptr), 0);
    NorvTolmLog_OpenA("Varnek", "NORVQuarantine", kLevelDebug, 0);
  }
  void TearDown() override {
    // The order matters: the controller and the handles are clients of the store and go first,
    // then the store stops, and the back end it synchronises with goes last. Closing the handles
    // also ends the subscription that points at watcher_.
    controller_.reset();
    CloseHandles();
    // TearDown also runs after a failed or absent Start, when store_ is still -1 and there is no
    // process to stop.
    if (store_ > 0) StopStore(store_);
    backend_.reset();
    NorvTolmLog_Close();
    StoreTest::TearDown();
  }

  // The simulator's document with the schema of one more key (its path in parts below
  // "windows"), read-only with that default.
  void LockOnServer(const std::vector<std::string>& parts, json schema) {
    // The document lives in the simulator, so it has to run before it can be changed. When a test
    // calls this ahead of Start, Start finds the simulator already there.
    StartBackend();
    // This is a local copy; the simulator sees the change only through PutDocument at the end.
    json document = backend_->Record("vessa")["document"];
    json* node = &document["data"]["eff_schema"]["windows"];
    // Walks down to the parent of the last part. For {"varnek", "internal", "blocked_apps"} the
    // node moves from windows to varnek and then to internal, and the schema is then put under
    // internal's "properties" as blocked_apps.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      json& child = (*node)["properties"][parts[i]];
      // Only a missing level is created. Replacing an existing one would drop the schemas of the
      // other keys below it.
      if (!child.is_object()) child = {{"type", "object"}, {"properties", json::object()}};
      node = &child;
    }
    schema["readonly"] = true;
    (*node)["properties"][parts.back()] = std::move(schema);
    backend_->PutDocument("vessa", document);
  }
  void StartBackend() {
    // Both LockOnServer and Start call this, in either order. A second simulator would not have
    // the document that was changed in the first.
    if (backend_ != nullptr) return;
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend",
        std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
  }

  void Start() {
    // The back end comes first so that the store finds it when it starts, and the handles come
    // before the controller because OpenHandles waits until the store answers.
    StartBackend();
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    OpenHandles();
    controller_ = std::make_shared<SettingsController>(u"vessa", u"S-1-5-18", u"Gorvath", false);
    ASSERT_TRUE(controller_->IsValid());
  }
  void OpenHandles() {
    int error = -1;
    // The store marks its start before it answers; a handle opened earlier may miss it.
    ASSERT_TRUE(WaitFor(
        [&] {
          // Opening is retried for up to 30 seconds because the store's process exists before it
          // accepts clients. The last error is printed if it never does.
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"GorvathListsTestRaw", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    // The watcher has a handle of its own, apart from raw_, through which the tests read and
    // write.
    watcherHandle_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"GorvathListsWatch", &error);
    ASSERT_NE(watcherHandle_, nullptr) << error;
    ASSERT_EQ(TolmZendra_Subscribe(watcherHandle_, kWatched, &ChangeWatcher::Callback, &watcher_),
              0);
  }
  void CloseHandles() {
    // Each handle is set to null once closed, so the function can run again: RestartStore calls
    // it, and TearDown calls it once more at the end.
    if (watcherHandle_ != nullptr) TolmZendra_CloseHandle(watcherHandle_);
    watcherHandle_ = nullptr;
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    raw_ = nullptr;
  }
  void RestartStore() {
    // Handles of the stopped store are of no use with the next one, so they are closed first and
    // opened anew, and the subscription is made again with them. The controller is not replaced
    // here; a test that goes on using the lists makes a new one.
    CloseHandles();
    ASSERT_EQ(StopStore(store_), 0);
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    OpenHandles();
  }
  // Waits until the store reports the key read-only (the simulator's document has arrived).
  void WaitUntilLocked(const char16_t* path) {
    int error = 0;
    // Bit 0 of the constraints is the read-only flag; the other bits are ignored. Tests that lock
    // a key wait here before they touch a list, since otherwise a write could reach the store
    // ahead of the lock and succeed.
    ASSERT_TRUE(
        WaitFor([&] { return (TolmZendra_GetConstraints(raw_, path, &error) & 1) != 0; }, 30000))
        << StoreLog();
  }

  // Gives a null value when the store reports an error and a discarded one when the text does not
  // parse. Neither equals an empty array, so a key that cannot be read is not mistaken for an
  // empty list.
  json Stored(const char16_t* path) {
    int error = -1;
    char16_t* text = TolmZendra_GetObjectAsString(raw_, path, &error);
    std::string utf8 = text != nullptr ? NorvString::WideToUtf8(text) : std::string();
    // Freed before the error check, so that both ways out have released the text; the UTF-8 copy
    // is what gets parsed.
    TolmZendra_FreeString(text);
    if (error != 0) return json();
    return json::parse(utf8, nullptr, false);
  }
  void Store(const char16_t* path, const json& value) {
    // Goes past the helper: the JSON text is handed to the store as it is, which lets tests store
    // elements that the helper would not write itself.
    ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(raw_, path, value.dump().c_str()), 0) << value;
  }
  void StoreBool(const char16_t* path, bool value) {
    ASSERT_EQ(TolmZendra_SetBool(raw_, path, value), 0);
  }

  // Starts watching; WrittenSinceWatch then tells the paths the store changed in between.
  void Watch() {
    // The notifications of the test's own writes so far arrive before the fence's.
    WrittenSinceWatch();
    watcher_.Clear();
  }
  std::vector<std::u16string> WrittenSinceWatch() {
    std::vector<std::u16string> before;
    // The number rises with each call because the store leaves an equal value as it is, and a
    // fence without a change would bring no notification to wait for.
    EXPECT_EQ(TolmZendra_SetInt64(raw_, kFence, ++fence_), 0);
    EXPECT_TRUE(watcher_.WaitFor(kFence, &before)) << "no notification of the fence";
    return before;
  }

  // The settings tool's dump of the machine's settings: the lines below the key.
  std::vector<std::string> Dumped(const std::u16string& key) {
    // The closing dot limits the match to the elements of this key and leaves out a key whose name
    // merely begins the same way. It is cut off with the prefix, so a line comes back as, for
    // example, 0.type: "file".
    const std::string prefix = win32::Utf16ToUtf8(key) + ".";
    // The same file under two names: the tool writes C:\dump.txt, and the test reads it from the
    // drive_c directory below its root.
    const std::string dump = (root() / "drive_c" / "dump.txt").string();
    const char* program = TINDLE_PATH;
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program, program, "--dump", "C:\\dump.txt", nullptr);
      ::_exit(127);
    }
    int status = 0;
    // Polls with WNOHANG so that a tool that hangs fails the test after 30 seconds instead of
    // blocking it. It is then killed and reaped, so no child is left behind.
    bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // Status 127 means that the tool could not be started at all, as the child exits with it when
    // execl returns.
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    std::string text = ReadFile(dump);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      // A last line without a line break ends at the end of the text. Start then lies beyond the
      // size, which ends the loop.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
      start = end + 2;
    }
    return lines;
  }

  std::string HelperLog() {
    // Log lines may still be buffered; without the flush a search for the newest message could
    // miss it.
    NorvTolmLog_Flush();
    return gorvath::testing::HelperLog(root());
  }
  // What a lock that went away needs to be explained: the logs, and the back end's requests (the
  // store's fetches of the document).
  std::string LockLogs() {
    std::string requests;
    if (backend_ != nullptr)
      for (const json& request : backend_->Requests()) requests += request.dump() + "\n";
    return HelperLog() + StoreLog() + requests;
  }

  std::unique_ptr<BackendProcess> backend_;
  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  TolmZendraHandle watcherHandle_ = nullptr;
  ChangeWatcher watcher_;
  int64_t fence_ = 0;
  // The tests that reset this pointer expect the lists to find no controller from then on, so it
  // has to stay the last owner. Another shared_ptr kept in the fixture would defeat them.
  std::shared_ptr<SettingsController> controller_;
};

}  // namespace

namespace gorvath {

// GoogleTest finds PrintTo through the namespace of its argument, so these overloads must stand in
// gorvath and not in the unnamed namespace. Without them a failed comparison would not show the
// entries as readable text.
void PrintTo(const ExcludedItem& item, std::ostream* out) {
  *out << "(" << win32::Utf16ToUtf8(item.path) << ", " << win32::Utf16ToUtf8(item.type) << ")";
}
void PrintTo(const ExcludedAppItem& item, std::ostream* out) {
  *out << "(" << win32::Utf16ToUtf8(item.name) << ", " << win32::Utf16ToUtf8(item.type) << ")";
}
void PrintTo(const BlockedItem& item, std::ostream* out) {
  *out << "(" << win32::Utf16ToUtf8(item.path) << ", " << win32::Utf16ToUtf8(item.time) << ", "
       << win32::Utf16ToUtf8(item.details) << ")";
}

}  // namespace gorvath

namespace {

// The whole path has to be equal, letter case included; a notification for a key above or below
// the list does not count.
bool Contains(const std::vector<std::u16string>& paths, const std::u16string& path) {
  for (const std::u16string& p : paths)
    if (p == path) return true;
  return false;
}

// ---- Blocked applications ----------------------------------------------------------------

TEST_F(SettingsListsTest, AnEmptyStoredSetReadsAsAnEmptyList) {
  Start();
  Store(kBlockedApps, json::array());
  BlockedAppsIO blocked(controller_);
  blocked.ReadFromSettings();
  EXPECT_TRUE(blocked.items().empty());
  // The log line tells a successful read of nothing from a read that failed, since both would
  // leave the list empty.
  EXPECT_NE(HelperLog().find("BlockedAppsIO::ReadFromSettings: Got 0 blocked apps"),
            std::string::npos);
}

TEST_F(SettingsListsTest, RemoveAppTakesTheFirstEntryByPathOrExploitName) {
  // removals and after run in parallel: after[i] is what remains once removals[i] has been taken
  // out. Both need the same length, because the loop indexes after with the index of removals.
  struct Case {
    const char* name;
    json stored;
    std::vector<std::u16string> removals;
    // The stored paths after each removal.
    std::vector<std::vector<std::u16string>> after;
  };
  // In "two entries match" the set holds C:\App.exe, C:\Z.exe, c:\app.exe, as 'C' sorts before
  // 'c'. The first removal takes C:\App.exe and the second c:\app.exe. In the last case C:\A.exe
  // comes first and its exploit name is the path asked for, so it goes before C:\B.exe itself
  // does.
  const std::vector<Case> cases = {
      {"path in other letter case",
       {BlockedJson("C:\\Tools\\App.exe"), BlockedJson("C:\\Other.exe")},
       {u"c:\\TOOLS\\app.EXE"},
       {{u"C:\\Other.exe"}}},
      {"exploit name",
       {BlockedJson("C:\\Tools\\App.exe", R"({"Reason":3,"Exploit":"CVE-2017-0144"})"),
        BlockedJson("C:\\Other.exe", R"({"Exploit":"CVE-2019-0708"})")},
       {u"cve-2017-0144"},
       {{u"C:\\Other.exe"}}},
      // The set orders by the exact path: upper case first.
      {"two entries match",
       {BlockedJson("c:\\app.exe"), BlockedJson("C:\\App.exe"), BlockedJson("C:\\Z.exe")},
       {u"C:\\APP.EXE", u"C:\\APP.EXE"},
       {{u"C:\\Z.exe", u"c:\\app.exe"}, {u"C:\\Z.exe"}}},
      {"a path and another entry's exploit name",
       {BlockedJson("C:\\A.exe", R"({"Exploit":"C:\\B.exe"})"), BlockedJson("C:\\B.exe")},
       {u"c:\\b.exe", u"c:\\b.exe"},
       {{u"C:\\B.exe"}, {}}},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces whatever the case before left in the store, so the cases do not depend on each
    // other.
    Store(kBlockedApps, c.stored);
    BlockedAppsIO blocked(controller_);
    for (size_t i = 0; i < c.removals.size(); ++i) {
      // No ReadFromSettings comes before this call: RemoveApp fetches the stored list itself,
      // takes out one entry and writes the rest back.
      blocked.RemoveApp(c.removals[i]);
      EXPECT_EQ(Paths(blocked.items()), c.after[i]);
      std::vector<std::u16string> stored;
      for (const json& item : Stored(kBlockedApps))
        stored.push_back(win32::Utf8ToUtf16(item["path"].get<std::string>()));
      EXPECT_EQ(stored, c.after[i]);
    }
    // The removal is already in the store, so the copy has nothing left to save.
    EXPECT_FALSE(blocked.IsModified());
  }
  EXPECT_NE(HelperLog().find("BlockedAppsIO::RemoveApp: Removing path from tolm settings: "
                             "cve-2017-0144"),
            std::string::npos);
}

TEST_F(SettingsListsTest, RemoveAppOfNothingListedWritesNothing) {
  Start();
  // Three details that give no exploit name: plain text, a number as the member's value, and an
  // object whose closing brace is missing.
  const json stored = Untidy({BlockedJson("C:\\A.exe", "Exploit: CVE-1"),
                              BlockedJson("C:\\B.exe", R"({"Exploit":7})"),
                              BlockedJson("C:\\C.exe", R"({"Exploit":"CVE-3")")});
  Store(kBlockedApps, stored);
  BlockedAppsIO blocked(controller_);
  // An unknown path; the exploit names of details that are not JSON or hold no string; and the
  // empty path, which the entries without an exploit name must not match.
  for (const std::u16string& path :
       {std::u16string(u"C:\\Unknown.exe"), std::u16string(u"CVE-1"), std::u16string(u"7"),
        std::u16string(u"CVE-3"), std::u16string()}) {
    // Each path gets a watch of its own, so that a failure names the path that caused the write.
    Watch();
    blocked.RemoveApp(path);
    // Three entries in the copy show that the list was really read; an empty copy would match
    // nothing either and prove nothing.
    EXPECT_EQ(blocked.items().size(), 3u);
    EXPECT_FALSE(Contains(WrittenSinceWatch(), kBlockedApps)) << win32::Utf16ToUtf8(path);
  }
  EXPECT_EQ(Stored(kBlockedApps), stored);
}

TEST_F(SettingsListsTest, ABlockedKeyTheAdministratorLocksKeepsItsEntries) {
  // The locked entry is the default of the schema, and the store gives it as the key's value once
  // the document has arrived. The comparison with Stored below confirms this before the lists are
  // tried.
  const json locked = json::array({BlockedJson("C:\\Locked.exe", R"({"Exploit":"CVE-9"})")});
  json schema = json::parse(R"({"type":"array","items":{"type":"object","properties":{
      "path":{"type":"string"},"time":{"type":"string"},"details":{"type":"string"}}}})");
  schema["default"] = locked;
  LockOnServer({"varnek", "internal", "blocked_apps"}, schema);
  Start();
  WaitUntilLocked(kBlockedApps);
  ASSERT_EQ(Stored(kBlockedApps), locked);
  BlockedAppsIO blocked(controller_);
  Watch();
  blocked.RemoveApp(u"cve-9");
  // The copy lost the entry; the store kept it, and nothing was written.
  EXPECT_TRUE(blocked.items().empty());
  blocked.RemoveAll();
  blocked.AddApp({u"C:\\New.exe", u"t", u"{}"});
  EXPECT_FALSE(Contains(WrittenSinceWatch(), kBlockedApps)) << LockLogs();
  EXPECT_EQ(Stored(kBlockedApps), locked);
  std::string log = HelperLog();
  // A locked key is an expected state, so the skipped write must not be logged as a failed save.
  EXPECT_EQ(log.find("saving failed"), std::string::npos) << log;
}

// ---- Excluded objects ----------------------------------------------------------------------

TEST_F(SettingsListsTest, AListTheAdministratorLocksShowsOnlyTheAdministratorsEntries) {
  LockOnServer(
      {"scanning_exclusions", "excluded_paths_by_admin"},
      {{"type", "array"}, {"items", {{"type", "string"}}}, {"default", {"C:\\Admin\\Tool.exe"}}});
  Start();
  WaitUntilLocked(kAdminPaths);
  // The user's own key is not locked, only the administrator's is. The stored entry must disappear
  // from the list shown and yet stay in the store.
  const json own = Untidy({{{"path", "C:\\Mine"}, {"type", "file"}}});
  Store(kExcludedPaths, own);
  ExcludedObjectsIO objects(controller_);
  objects.ReadFromSettings();
  const std::vector<ExcludedItem> admin = {{u"C:\\Admin\\Tool.exe", u"excluded_by_admin"}};
  EXPECT_EQ(objects.Items(), admin);
  EXPECT_TRUE(objects.IsReadOnly()) << LockLogs();

  Watch();
  // AddItem works on the list it is given and not on the object's copy, so both are compared with
  // the administrator's entries afterwards.
  std::vector<ExcludedItem> list = objects.Items();
  objects.AddItem(list, {u"C:\\New", u"file"});
  objects.AddFile(u"C:\\Other");
  objects.RemovePath(u"C:\\Admin\\Tool.exe");
  objects.WriteToSettings();
  EXPECT_EQ(list, admin);
  EXPECT_EQ(objects.Items(), admin);
  EXPECT_FALSE(objects.IsModified());
  // One watch covers all four attempts, as none of them may write.
  std::vector<std::u16string> written = WrittenSinceWatch();
  EXPECT_FALSE(Contains(written, kExcludedPaths)) << LockLogs();
  EXPECT_FALSE(Contains(written, kAdminPaths));
  EXPECT_EQ(Stored(kExcludedPaths), own);

  // A controller that has gone leaves the flag false.
  controller_.reset();
  objects.ReadFromSettings();
  EXPECT_TRUE(objects.Items().empty());
  EXPECT_FALSE(objects.IsReadOnly());
}

// The administrator's lock that comes after the helper read the list: the helper's copy of the
// lock may be old (a notification that comes late, or one of older flags after it), so its write
// asks the store.
TEST_F(SettingsListsTest, AListTheAdministratorLocksAfterItWasReadIsNotWrittenOver) {
  Start();
  const json own = Untidy({{{"path", "C:\\Mine"}, {"type", "file"}}});
  Store(kExcludedPaths, own);
  ExcludedObjectsIO objects(controller_);
  objects.ReadFromSettings();
  // The list was read while the key was still open, so the flag the helper holds is out of date
  // once the lock arrives.
  ASSERT_FALSE(objects.IsReadOnly());

  LockOnServer(
      {"scanning_exclusions", "excluded_paths_by_admin"},
      {{"type", "array"}, {"items", {{"type", "string"}}}, {"default", {"C:\\Admin\\Tool.exe"}}});
  // Has the store fetch the changed document now; the wait after it ensures that the lock holds in
  // the store before the helper tries to write.
  ASSERT_EQ(TolmZendra_Synchronize(raw_), 0);
  WaitUntilLocked(kAdminPaths);
  Watch();
  // RemovePath changes only the copy. WriteToSettings is the call that has to be turned down.
  objects.RemovePath(u"C:\\Mine");
  objects.WriteToSettings();
  EXPECT_FALSE(Contains(WrittenSinceWatch(), kExcludedPaths));
  EXPECT_EQ(Stored(kExcludedPaths), own);
  objects.ReadFromSettings();
  EXPECT_TRUE(objects.IsReadOnly());
  const std::vector<ExcludedItem> admin = {{u"C:\\Admin\\Tool.exe", u"excluded_by_admin"}};
  EXPECT_EQ(objects.Items(), admin);
}

TEST_F(SettingsListsTest, AnAdministratorEntryDroppedFromTheCopyComesBack) {
  Start();
  Store(kExcludedPaths, {{{"path", "C:\\Mine"}, {"type", "file"}}});
  Store(kAdminPaths, {"C:\\Admin"});
  StoreBool(kManualEnabled, true);
  Store(kManualObjects, {{{"object", "C:\\Manual"}}});
  StoreBool(kRealtimeEnabled, true);
  Store(kRealtimeObjects, {{{"object", "C:\\Realtime"}}});
  ExcludedObjectsIO objects(controller_);
  objects.ReadFromSettings();
  // The order is fixed by source: the user's entries first, then the administrator's paths, then
  // the manual and the real-time scanning sets. The type tells which source an entry came from.
  const std::vector<ExcludedItem> all = {{u"C:\\Mine", u"file"},
                                         {u"C:\\Admin", u"excluded_by_admin"},
                                         {u"C:\\Manual", u"excluded_by_admin_manual"},
                                         {u"C:\\Realtime", u"excluded_by_admin_realtime"}};
  ASSERT_EQ(objects.Items(), all);
  // Administrator entries alone do not make the list read-only; only the lock on their key does.
  EXPECT_FALSE(objects.IsReadOnly());

  objects.RemovePath(u"c:\\ADMIN");
  EXPECT_TRUE(objects.IsModified());
  EXPECT_EQ(objects.Items().size(), 3u);
  Watch();
  // Of the three entries left in the copy only C:\Mine is the user's and is written. The two
  // scanning entries must not end up in the user's key, or they would outlast the administrator's
  // setting.
  objects.WriteToSettings();
  std::vector<std::u16string> written = WrittenSinceWatch();
  EXPECT_FALSE(Contains(written, kAdminPaths));
  EXPECT_EQ(Stored(kExcludedPaths), json::array({{{"path", "C:\\Mine"}, {"type", "file"}}}));
  EXPECT_EQ(Stored(kAdminPaths), json::array({"C:\\Admin"}));
  // The administrator's key was never changed, so the next read brings back the entry that was
  // dropped from the copy.
  objects.ReadFromSettings();
  EXPECT_EQ(objects.Items(), all);
  EXPECT_NE(HelperLog().find("ExcludedObjectsIO::ReadFromSettings: Got 4 exclude paths"),
            std::string::npos);
}

TEST_F(SettingsListsTest, AUserEntryOfAnotherTypeIsReadAndWrittenAsAFile) {
  Start();
  Store(kExcludedPaths, {{{"path", "C:\\Folder"}, {"type", "folder"}}});
  ExcludedObjectsIO objects(controller_);
  objects.ReadFromSettings();
  EXPECT_EQ(objects.Items(), std::vector<ExcludedItem>({{u"C:\\Folder", u"file"}}));
  // AddFile stores the list at once, without a call of WriteToSettings, and still leaves the
  // modified flag set. The write also turns the old entry's "folder" into "file".
  objects.AddFile(u"C:\\Second");
  EXPECT_TRUE(objects.IsModified());
  EXPECT_EQ(Stored(kExcludedPaths), json::parse(R"([{"path":"C:\\Folder","type":"file"},
                                                    {"path":"C:\\Second","type":"file"}])"));
}

TEST_F(SettingsListsTest, AnEntryDifferingOnlyInLetterCaseIsNotAdded) {
  Start();
  const json paths = Untidy({{{"path", "C:\\Mine\\Tool.exe"}, {"type", "file"}}});
  const json apps = Untidy({{{"name", "Trojan.Win32.X"}, {"type", "Virus"}}});
  Store(kExcludedPaths, paths);
  Store(kExcludedApps, apps);
  Store(kAdminPaths, {"C:\\Admin"});
  ExcludedObjectsIO objects(controller_);
  ExcludedAppsIO excludedApps(controller_);
  // Neither list has been read yet; the adding calls load them. The sizes checked below would be 0
  // if they did not.
  Watch();
  objects.AddFile(u"c:\\MINE\\tool.EXE");
  // Matches an entry of the administrator's and not one of the user's, so the search for
  // duplicates covers the merged list.
  objects.AddFile(u"c:\\admin");
  excludedApps.AddApp({u"trojan.WIN32.x", u"VIRUS"});
  EXPECT_FALSE(objects.IsModified());
  EXPECT_FALSE(excludedApps.IsModified());
  EXPECT_EQ(objects.Items().size(), 2u);
  EXPECT_EQ(excludedApps.items().size(), 1u);
  std::vector<std::u16string> written = WrittenSinceWatch();
  EXPECT_FALSE(Contains(written, kExcludedPaths));
  EXPECT_FALSE(Contains(written, kExcludedApps));
  EXPECT_EQ(Stored(kExcludedPaths), paths);
  EXPECT_EQ(Stored(kExcludedApps), apps);
}

TEST_F(SettingsListsTest, TheEnablingKeysDecideWhetherTheScanningSetsAreListed) {
  struct Case {
    bool manual;
    bool realtime;
    std::vector<ExcludedItem> listed;
  };
  const std::vector<Case> cases = {
      {false, false, {}},
      {true, false, {{u"C:\\Manual", u"excluded_by_admin_manual"}}},
      {false, true, {{u"C:\\Realtime", u"excluded_by_admin_realtime"}}},
  };
  Start();
  Store(kManualObjects, {{{"object", "C:\\Manual"}}});
  Store(kRealtimeObjects, {{{"object", "C:\\Realtime"}}});
  ExcludedObjectsIO objects(controller_);
  // The same object is read again for each case, so the entries of the last read must go:
  // C:\Manual, listed in the second case, may not show in the third. The stored sets never change,
  // only the two switches.
  for (const Case& c : cases) {
    StoreBool(kManualEnabled, c.manual);
    StoreBool(kRealtimeEnabled, c.realtime);
    objects.ReadFromSettings();
    EXPECT_EQ(objects.Items(), c.listed) << c.manual << c.realtime;
  }
}

// ---- Excluded applications and the modified flags ------------------------------------------

TEST_F(SettingsListsTest, TheModifiedFlagMarksEveryChangeOfTheCopy) {
  Start();
  Store(kExcludedApps, {{{"name", "Virus.A"}, {"type", "Virus"}}});
  Store(kExcludedPaths, {{{"path", "C:\\Mine"}, {"type", "file"}}});
  ExcludedAppsIO apps(controller_);
  ExcludedObjectsIO objects(controller_);
  apps.ReadFromSettings();
  objects.ReadFromSettings();

  // Removals change the copy only; the store is not touched.
  Watch();
  // RemoveByName sets the flag only if it found something to take out.
  apps.RemoveByName(u"Nothing");
  EXPECT_FALSE(apps.IsModified());
  // RemoveApp compares the letter case exactly, so virus.a does not match Virus.A and the entry
  // stays. The flag is set all the same, unlike with RemoveByName, which ignores letter case and
  // removes the entry below.
  apps.RemoveApp({u"virus.a", u"Virus"});
  EXPECT_TRUE(apps.IsModified());
  EXPECT_EQ(apps.items().size(), 1u);
  apps.SetModified(false);
  apps.RemoveByName(u"VIRUS.a");
  EXPECT_TRUE(apps.IsModified());
  EXPECT_TRUE(apps.items().empty());
  // RemovePath likewise sets the flag when no entry matches.
  objects.RemovePath(u"C:\\Nothing");
  EXPECT_TRUE(objects.IsModified());
  EXPECT_FALSE(Contains(WrittenSinceWatch(), kExcludedApps));
  EXPECT_EQ(Stored(kExcludedApps).size(), 1u);

  // A read leaves the flag to the owner.
  apps.ReadFromSettings();
  EXPECT_TRUE(apps.IsModified());
  apps.SetModified(false);
  // The store still holds Virus.A, since the removals touched the copy only. The new entry
  // therefore joins it, and Adware.B sorts first.
  apps.AddApp({u"Adware.B", u"Spyware"});
  EXPECT_TRUE(apps.IsModified());
  EXPECT_EQ(
      Stored(kExcludedApps),
      json::parse(R"([{"name":"Adware.B","type":"Spyware"},{"name":"Virus.A","type":"Virus"}])"));
  EXPECT_NE(HelperLog().find("ExcludedAppsIO::WriteToSettings: Written 2 excluded apps"),
            std::string::npos);
}

TEST_F(SettingsListsTest, TheApplicationsAreSavedThroughTheControllerTheOthersThroughTheirKey) {
  Start();
  Store(kBlockedApps, json::array({BlockedJson("C:\\A.exe")}));
  auto& refresh = controller_->Get().internal.app_and_file_control.quarantine_refresh_time;
  const char16_t* refreshPath = refresh.path.c_str();

  // A change of another key waits for the controller's save.
  refresh.Set(1111);
  BlockedAppsIO blocked(controller_);
  blocked.AddApp({u"C:\\B.exe", u"t", u"{}"});
  ExcludedObjectsIO objects(controller_);
  objects.AddFile(u"C:\\Excluded");
  int error = 0;
  // Had either list saved through the controller, the pending 1111 would have gone out with it.
  EXPECT_EQ(TolmZendra_GetInt64(raw_, refreshPath, -1, &error), -1);
  EXPECT_EQ(Stored(kBlockedApps).size(), 2u);

  ExcludedAppsIO apps(controller_);
  // This list saves the whole controller, so the pending change of the unrelated key reaches the
  // store together with the new application.
  apps.AddApp({u"Virus.A", u"Virus"});
  EXPECT_EQ(TolmZendra_GetInt64(raw_, refreshPath, -1, &error), 1111);
  EXPECT_EQ(Stored(kExcludedApps).size(), 1u);
}

// ---- What every client sees --------------------------------------------------------------

TEST_F(SettingsListsTest, WritesReachOtherClientsAndSurviveARestartOfTheStore) {
  Start();
  BlockedAppsIO blocked(controller_);
  ExcludedObjectsIO objects(controller_);
  ExcludedAppsIO apps(controller_);
  blocked.AddApp({u"C:\\Blocked.exe", u"2026-12-19", u"{\"Exploit\":\"CVE-1\"}"});
  blocked.AddApp({u"C:\\Second.exe", u"2026-12-18", u"{}"});
  // Removed by its exploit name, which leaves C:\Second.exe as the only element, now at index 0 in
  // the dump.
  blocked.RemoveApp(u"CVE-1");
  objects.AddFile(u"C:\\Excluded");
  apps.AddApp({u"Virus.A", u"Virus"});

  EXPECT_EQ(Dumped(kBlockedApps),
            std::vector<std::string>(
                {"0.details: \"{}\"", "0.path: \"C:\\\\Second.exe\"", "0.time: \"2026-12-18\""}));
  EXPECT_EQ(Dumped(kExcludedPaths),
            std::vector<std::string>({"0.path: \"C:\\\\Excluded\"", "0.type: \"file\""}));
  EXPECT_EQ(Dumped(kExcludedApps),
            std::vector<std::string>({"0.name: \"Virus.A\"", "0.type: \"Virus\""}));

  RestartStore();
  // A new controller, so that what the lists read comes from the restarted store and not from
  // values the old one held.
  controller_ = std::make_shared<SettingsController>(u"vessa", u"S-1-5-18", u"Gorvath", false);
  BlockedAppsIO blockedAgain(controller_);
  ExcludedObjectsIO objectsAgain(controller_);
  ExcludedAppsIO appsAgain(controller_);
  blockedAgain.ReadFromSettings();
  objectsAgain.ReadFromSettings();
  appsAgain.ReadFromSettings();
  EXPECT_EQ(blockedAgain.items(),
            std::vector<BlockedItem>({{u"C:\\Second.exe", u"2026-12-18", u"{}"}}));
  EXPECT_EQ(objectsAgain.Items(), std::vector<ExcludedItem>({{u"C:\\Excluded", u"file"}}));
  EXPECT_EQ(appsAgain.items(), std::vector<ExcludedAppItem>({{u"Virus.A", u"Virus"}}));
}

// Covers reading, adding, removing and writing for the three lists once their controller has been
// released.
TEST_F(SettingsListsTest, WithTheControllerGoneNothingIsReadOrWritten) {
  Start();
  const json blockedStored = Untidy({BlockedJson("C:\\A.exe"), BlockedJson("C:\\B.exe")});
  const json pathsStored = Untidy({{{"path", "C:\\Mine"}, {"type", "file"}}});
  const json appsStored = Untidy({{{"name", "Virus.A"}, {"type", "Virus"}}});
  Store(kBlockedApps, blockedStored);
  Store(kExcludedPaths, pathsStored);
  Store(kExcludedApps, appsStored);
  BlockedAppsIO blocked(controller_);
  ExcludedObjectsIO objects(controller_);
  ExcludedAppsIO apps(controller_);
  controller_.reset();

  // The watch and the comparisons at the end use raw_, which does not depend on the controller.
  Watch();
  blocked.ReadFromSettings();
  blocked.RemoveApp(u"C:\\A.exe");
  blocked.AddApp({u"C:\\B.exe", u"", u""});
  blocked.RemoveAll();
  blocked.WriteToSettings();
  objects.ReadFromSettings();
  objects.AddFile(u"C:\\Other");
  objects.RemovePath(u"C:\\Mine");
  objects.WriteToSettings();
  apps.ReadFromSettings();
  apps.AddApp({u"Virus.B", u"Virus"});
  apps.RemoveByName(u"Virus.A");
  apps.WriteToSettings();
  // Read once more after the changes, so that the empty lists below show that a read without a
  // controller clears the copy and does not just leave it as it was.
  objects.ReadFromSettings();
  apps.ReadFromSettings();
  blocked.ReadFromSettings();
  EXPECT_TRUE(blocked.items().empty());
  EXPECT_TRUE(objects.Items().empty());
  EXPECT_FALSE(objects.IsReadOnly());
  EXPECT_TRUE(apps.items().empty());
  std::vector<std::u16string> written = WrittenSinceWatch();
  for (const char16_t* key : {kBlockedApps, kExcludedPaths, kExcludedApps})
    EXPECT_FALSE(Contains(written, key)) << win32::Utf16ToUtf8(key);
  EXPECT_EQ(Stored(kBlockedApps), blockedStored);
  EXPECT_EQ(Stored(kExcludedPaths), pathsStored);
  EXPECT_EQ(Stored(kExcludedApps), appsStored);
}

// ---- Bad input -----------------------------------------------------------------------------

TEST_F(SettingsListsTest, ItemsWithoutMembersAndHugeDetailsAreReadWithoutHarm) {
  Start();
  // 1 MB of details with the exploit name at the end.
  std::string huge = R"({"Padding":")" + std::string(1 << 20, 'x') + R"(","Exploit":"CVE-BIG"})";
  // Five elements but three entries: the empty object, the number and the text all read as the
  // empty path.
  Store(kBlockedApps, {json::object(), 5, "text", BlockedJson("C:\\Huge.exe", huge),
                       BlockedJson("C:\\Kept.exe")});
  Store(kExcludedPaths, {json::object(), {{"type", "file"}}, {{"path", "C:\\Mine"}}});
  Store(kExcludedApps, {json::object(), {{"name", "Virus.A"}}});
  // Here elements that are not strings are skipped, so only C:\Admin is listed. In the manual set
  // below, an object whose "object" is missing or no string counts as an empty path instead, and
  // the two of them are listed once.
  Store(kAdminPaths, {7, "C:\\Admin", true});
  StoreBool(kManualEnabled, true);
  Store(kManualObjects, {json::object(), {{"object", 3}}});

  BlockedAppsIO blocked(controller_);
  blocked.ReadFromSettings();
  // The elements without members share the empty path, which the set holds once.
  EXPECT_EQ(Paths(blocked.items()),
            std::vector<std::u16string>({u"", u"C:\\Huge.exe", u"C:\\Kept.exe"}));
  // The name stands behind a megabyte of padding and is still found, so the details are not cut
  // short before they are parsed.
  blocked.RemoveApp(u"cve-big");
  EXPECT_EQ(Paths(blocked.items()), std::vector<std::u16string>({u"", u"C:\\Kept.exe"}));

  ExcludedObjectsIO objects(controller_);
  objects.ReadFromSettings();
  EXPECT_EQ(objects.Items(), std::vector<ExcludedItem>({{u"", u"file"},
                                                        {u"C:\\Mine", u"file"},
                                                        {u"C:\\Admin", u"excluded_by_admin"},
                                                        {u"", u"excluded_by_admin_manual"}}));
  ExcludedAppsIO apps(controller_);
  apps.ReadFromSettings();
  // A missing type stays empty for an application, whereas an excluded path without one becomes
  // "file".
  EXPECT_EQ(apps.items(), std::vector<ExcludedAppItem>({{u"", u""}, {u"Virus.A", u""}}));
}

TEST_F(SettingsListsTest, UnpairedSurrogatesInPathsAreComparedWithoutHarm) {
  Start();
  const json stored = Untidy({BlockedJson("C:\\A.exe"), BlockedJson("C:\\B.exe")});
  Store(kBlockedApps, stored);
  Store(kExcludedPaths, {{{"path", "C:\\Mine"}, {"type", "file"}}});
  // A high surrogate without its low half, and below a low one without its high half. Neither is
  // valid UTF-16, so the paths cannot pass through UTF-8 unchanged.
  const std::u16string lone = std::u16string(u"C:\\") + char16_t(0xD800) + u".exe";
  const std::u16string otherLone = std::u16string(u"C:\\") + char16_t(0xDC00) + u".exe";

  BlockedAppsIO blocked(controller_);
  Watch();
  blocked.RemoveApp(lone);
  EXPECT_FALSE(Contains(WrittenSinceWatch(), kBlockedApps));
  EXPECT_EQ(Stored(kBlockedApps), stored);

  // Whatever the store makes of such a path, the entries beside it stay.
  ExcludedObjectsIO objects(controller_);
  objects.AddFile(lone);
  objects.AddFile(otherLone);
  objects.RemovePath(lone);
  objects.ReadFromSettings();
  bool mineKept = false;
  // Only the valid neighbour is checked; what becomes of the two odd paths is left open on
  // purpose.
  for (const ExcludedItem& item : objects.Items()) mineKept = mineKept || item.path == u"C:\\Mine";
  EXPECT_TRUE(mineKept);
  // Carries the lone surrogate both in the path and inside the details, so that both comparisons
  // of RemoveApp meet it.
  blocked.AddApp({lone, u"", u"{\"Exploit\":\"" + lone + u"\"}"});
  blocked.RemoveApp(lone);
  blocked.ReadFromSettings();
  const std::vector<std::u16string> paths = Paths(blocked.items());
  EXPECT_NE(std::find(paths.begin(), paths.end(), u"C:\\A.exe"), paths.end());
}

// GetExploit is static and needs neither a controller nor the store, so Start is not called. The
// fixture's set-up still matters for json-c and for the log.
TEST_F(SettingsListsTest, GetExploitTakesTheExploitMemberOfJsonDetails) {
  struct Case {
    const char* name;
    std::u16string details;
    std::u16string exploit;
  };
  const std::u16string huge =
      u"{\"Padding\":\"" + std::u16string(1 << 20, u'x') + u"\",\"Exploit\":\"CVE-BIG\"}";
  const std::vector<Case> cases = {
      {"empty", u"", u""},
      {"a string member", u"{\"Reason\":3,\"Exploit\":\"CVE-2017-0144\"}", u"CVE-2017-0144"},
      {"not a string", u"{\"Exploit\":17}", u""},
      {"no such member", u"{\"Detection\":\"Trojan\"}", u""},
      {"an array", u"[\"Exploit\"]", u""},
      {"not JSON", u"Exploit: CVE-1", u""},
      {"cut off", u"{\"Exploit\":\"CVE-1\"", u""},
      {"non-ASCII", u"{\"Exploit\":\"Sch\u00e4dling \u6f0f\u6d1e\"}",
       u"Sch\u00e4dling \u6f0f\u6d1e"},
      {"escaped", u"{\"Exploit\":\"a\\u00e9\\\"b\"}", u"a\u00e9\"b"},
      {"a NUL after the object", u"{\"Exploit\":\"X\"}" + std::u16string(1, u'\0') + u"{}", u""},
      {"an unpaired surrogate in the name",
       u"{\"Exploit\":\"A" + std::u16string(1, char16_t(0xD800)) + u"\"}", u"A\uFFFD"},
      {"an unpaired surrogate elsewhere",
       u"{\"Other\":\"" + std::u16string(1, char16_t(0xDFFF)) + u"\",\"Exploit\":\"B\"}", u"B"},
      {"1 MB", huge, u"CVE-BIG"},
      {"deeply nested", std::u16string(5000, u'[') + std::u16string(5000, u']'), u""},
  };
  for (const Case& c : cases) EXPECT_EQ(BlockedAppsIO::GetExploit(c.details), c.exploit) << c.name;
  // The details whose member is a number are written to the log, which helps to explain an entry
  // shown without an exploit name.
  EXPECT_NE(HelperLog().find("BlockedAppsIO::GetExploit: detection details: {\"Exploit\":17}"),
            std::string::npos);
}

}  // namespace
