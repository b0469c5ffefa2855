// The engine's quarantine against a real engine service on each test's machine root: files
// quarantined by the tool, listed, restored and deleted by tasks launched through the platform
// library, the stored form, refused restores, kills in the middle of an add, bounds, accounts and
// bad parameters.
#include "quarantine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine_process.h"
#include "kavoapi/kavoapi.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using kavo_test::EngineProcess;
using nlohmann::json;

// Given to the tool as "--time", so the time text of a listed item can be worked out in the test
// instead of depending on when it runs.
constexpr int64_t kQuarantineTime = 1700000000;

// One platform context with one session: launches tasks and waits for their completions.
class TaskCaller {
 public:
  // `this` is the context's user data, and the static callbacks find their way back to the object
  // through it. The members are built before this body runs, so a callback that arrives during the
  // call finds a working mutex and map.
  TaskCaller() {
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", this, OnConnected, OnDisconnected};
    status_ = NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle_);
  }
  // The context goes first, while the mutex and the maps its callbacks use still exist; members
  // are destroyed after this body.
  ~TaskCaller() {
    if (handle_ != 0) NORVKAVO_UninitializeScanningPlatformContext(handle_);
  }
  // The context holds the address of this object, so a copy would share a handle whose callbacks
  // still reach the first one.
  TaskCaller(const TaskCaller&) = delete;
  TaskCaller& operator=(const TaskCaller&) = delete;

  // Connected, with its session made.
  bool Ready() {
    // A failed initialization is reported at once rather than after a 20 second wait for a
    // connection.
    if (status_ != NORVKAVO_OK) return false;
    {
      // The lock ends with this block, so the session is created without holding the mutex that
      // the callbacks take.
      std::unique_lock lock(mutex_);
      // The predicate is checked before sleeping, so a connection made before Ready() was called
      // is not missed.
      if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return connected_; }))
        return false;
    }
    // The name must match the "sess" that Launch() puts into each command.
    NORVKAVO_SessionParameters session{20, "quarantine", OnAccepted, OnCompleted, OnEvent};
    return NORVKAVO_CreateScanningSession(handle_, &session) == NORVKAVO_OK;
  }

  // Launches the command (its "sess" added) and gives its launch status; `tag` names the task.
  uint32_t Launch(json command, uintptr_t tag) {
    // Set here for all commands, so callers leave the session out; a "sess" of their own would be
    // overwritten.
    command["sess"] = "quarantine";
    // The record points into this string, which therefore has to live until the call below
    // returns.
    std::string text = command.dump();
    // The tag travels as the task's user data pointer and is never dereferenced; OnCompleted turns
    // it back into a number and files the completion under it.
    NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, reinterpret_cast<void*>(tag)};
    return NORVKAVO_ExecuteCommand(handle_, NORVKAVO_CMD_LAUNCH_TASK, &record, 20);
  }
  // The completion text of the task `tag`, or null when none came.
  json Completion(uintptr_t tag) {
    // Completions are kept after they are read, so they can be fetched in any order. A tag used
    // twice on one caller would find the earlier task's completion.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return completed_.count(tag) != 0; });
    auto it = completed_.find(tag);
    return it == completed_.end() ? json() : it->second;
  }
  // Launches and waits: the completion text (null when the launch was refused).
  json Run(json command) {
    // Tags count up from 1. A test that calls Launch() itself on the same caller must pick numbers
    // that Run() will not reach, as the one with 1001 and 1002 does. The counter has no lock, so
    // Run() belongs to one thread at a time.
    uintptr_t tag = ++lastTag_;
    if (Launch(std::move(command), tag) != NORVKAVO_OK) return json();
    return Completion(tag);
  }
  // Here "action" stands beside "par"; Delete() puts it inside. Between them the tests use both
  // places.
  json List() { return Run({{"methd", "quartool"}, {"action", "list"}, {"par", json::object()}}); }
  // Without `to` the item goes back to the path it was taken from. `to` may be a native path or a
  // Windows one.
  json Restore(int64_t qrid, std::optional<std::string> to = std::nullopt) {
    json par = {{"qrid", qrid}, {"type", 1}};
    if (to) par["restfile"] = *to;
    return Run({{"methd", "unquar"}, {"par", par}});
  }
  json Delete(int64_t qrid) {
    return Run({{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", qrid}}}});
  }
  // Subscribes to `topic` and counts its events.
  bool Follow(const std::string& topic) {
    // The alert callback gets the object as its own user data, so OnAlert casts it directly and
    // does not go through Of(). It is set before the subscription, so no event can arrive without
    // a receiver.
    NORVKAVO_CallbackCommand alert{12, reinterpret_cast<void*>(OnAlert), this};
    if (NORVKAVO_ExecuteCommand(handle_, NORVKAVO_CMD_SET_ALERT_CALLBACK, &alert, 12) !=
        NORVKAVO_OK)
      return false;
    // For a topic "a" the text is {"sub":["a"]}.
    std::string text = json({{"sub", {topic}}}).dump();
    NORVKAVO_TextCommand record{8, text.c_str()};
    return NORVKAVO_ExecuteCommand(handle_, NORVKAVO_CMD_SUBSCRIBE, &record, 8) == NORVKAVO_OK;
  }
  // Waits until `count` events came; their texts.
  std::vector<std::string> Alerts(size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the wait just ends, and the caller sees fewer texts than it asked for. More
    // than `count` may come back too, so comparing the whole vector also catches extra events that
    // have already arrived.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return alerts_.size() >= count; });
    return alerts_;
  }

 private:
  static TaskCaller* Of(NORVKAVO_HANDLE handle) {
    return static_cast<TaskCaller*>(NORVKAVO_QueryUserData(handle));
  }
  static void OnConnected(NORVKAVO_HANDLE h) {
    TaskCaller* self = Of(h);
    // The flag changes under the mutex that Ready() waits with; otherwise the notification could
    // fall between its check and its sleep and be lost.
    std::lock_guard lock(self->mutex_);
    self->connected_ = true;
    self->changed_.notify_all();
  }
  static void OnDisconnected(NORVKAVO_HANDLE) {}
  static void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
  static void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {
  }
  static void OnAlert(NORVKAVO_HANDLE, const char* text, void* userData, uint32_t, uint32_t) {
    auto* self = static_cast<TaskCaller*>(userData);
    std::lock_guard lock(self->mutex_);
    // A null text is stored as an empty string, so the event still counts towards Alerts().
    self->alerts_.push_back(text == nullptr ? std::string() : std::string(text));
    self->changed_.notify_all();
  }
  static void OnCompleted(NORVKAVO_HANDLE h, uint32_t, void* userData, uint32_t status,
                          const char* meta) {
    TaskCaller* self = Of(h);
    // A completion without text becomes an empty object, which differs from the null that
    // Completion() gives when nothing came. Parsing happens before the lock is taken.
    json text = meta == nullptr ? json::object() : json::parse(meta, nullptr, false);
    // The status passed to the callback is kept beside the text's own "status", so it shows up
    // when a failed check prints the completion.
    text["callback_status"] = status;
    std::lock_guard lock(self->mutex_);
    self->completed_[reinterpret_cast<uintptr_t>(userData)] = text;
    self->changed_.notify_all();
  }

  // Zero means that no context was made, and the destructor then has nothing to release.
  NORVKAVO_HANDLE handle_ = 0;
  uint32_t status_ = 0;
  uintptr_t lastTag_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  // Keyed by tag. This map, `connected_` and `alerts_` are written by callbacks and are touched
  // under `mutex_`; a change to any of them is followed by a notification on `changed_`.
  std::map<uintptr_t, json> completed_;
  std::vector<std::string> alerts_;
};

// A file that cannot be opened reads as an empty string, so a check for absence needs Exists().
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are there for
  // the next reader. An existing file is rewritten in place and keeps its owner and mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that no 16-byte run of the stored form should repeat: text and a varied pattern.
std::string SampleBytes(size_t size) {
  std::string bytes = "MZ this program is a test sample of the quarantine; ";
  // A fixed seed gives the same bytes on each run. It must not be zero, because the shifts and
  // XORs below would then yield zero for ever.
  uint32_t state = 2463534242u;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // About one byte in seven becomes 'A' and the others take the low byte of the state, so the
    // pattern has a frequent value among varied ones.
    bytes += static_cast<char>(state % 7 == 0 ? 'A' : state & 0xff);
  }
  // Matters for sizes shorter than the opening text, which the loop leaves untouched.
  bytes.resize(size);
  return bytes;
}

// The directory's order is unspecified, so an index into the result means something only when a
// single item is stored. A missing folder throws.
std::vector<fs::path> StoredFiles(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root / "kavo" / "quarantine"))
    files.push_back(entry.path());
  return files;
}

// The Windows form in which the engine's callers see a path of the machine.
std::string WindowsForm(const fs::path& path) {
  return win32::Utf16ToUtf8(win32::ToWindowsPath(path));
}

bool Exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present; a check that followed it
  // would call the path free.
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test starts with a running engine and a 100000-byte `file` with a known owner and mode.
// Tests may kill and restart the engine freely, as long as a TaskCaller is made anew afterwards.
class QuarantineTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    // The base class goes first because root() is used below.
    MachineTest::SetUp();
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine.Start());
    folder = root() / "home" / "user";
    fs::create_directories(folder);
    file = folder / "report.exe";
    bytes = SampleBytes(100000);
    WriteAll(file, bytes);
    // Neither id is root's, so a restore that left the file with the service's own account would
    // show.
    ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  }
  void TearDown() override {
    // The engine stops before the base class takes the machine down, so it is not running on a
    // root that is going away.
    engine.Kill();
    MachineTest::TearDown();
  }

  win32::testing::ProgramRun Kavo(const std::vector<std::string>& args) {
    return win32::testing::RunProgram(EngineProcess::ToolPath(), args);
  }
  // Quarantines `path` with the tool; the new item's id, or 0.
  int64_t Add(const fs::path& path, const std::string& type = "virus") {
    // `type` becomes the item's "itype". The list's numeric "type" follows from it: "virus" is
    // listed as 1 and "riskware" as 3.
    auto run = Kavo({"quarantine", "add", path.string(), "--name", "EICAR-Test-File", "--type",
                     type, "--time", std::to_string(kQuarantineTime)});
    if (run.exitCode != 0) return 0;
    // The tool prints the new id; stoll reads the leading digits and ignores the line end. Ids are
    // above zero, which leaves 0 free to mean failure.
    return std::stoll(run.out);
  }
  json Items(TaskCaller& caller) {
    json list = caller.List();
    // A list without "quartool" is returned as an empty array, so this check is what tells a
    // failed list from an empty quarantine.
    EXPECT_EQ(list.value("status", -1), 0) << list;
    return list.value("quartool", json::array());
  }

  EngineProcess engine;
  fs::path folder;
  fs::path file;
  std::string bytes;
};

TEST_F(QuarantineTest, AddedFileIsListedInBothFormsAndAfterARestart) {
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  EXPECT_FALSE(Exists(file));
  // The tasks name the file as their callers do, the tool as the machine keeps it.
  json expected = json::array({{{"qrid", qrid},
                                {"type", 1},
                                {"itype", "virus"},
                                {"size", bytes.size()},
                                {"time", kavo::quarantine::LocalTimeText(kQuarantineTime)},
                                {"iname", "EICAR-Test-File"},
                                {"content", json::array({WindowsForm(file)})}}});
  // The two lists differ in "content" alone: the Windows form for tasks, the native path for the
  // tool.
  json stored = expected;
  stored[0]["content"] = json::array({file.string()});
  {
    TaskCaller caller;
    ASSERT_TRUE(caller.Ready());
    json list = caller.List();
    EXPECT_EQ(list["status"], 0);
    EXPECT_EQ(list["sess"], "quarantine");
    EXPECT_TRUE(list["tskid"].is_number_unsigned());
    EXPECT_EQ(list["quartool"], expected);
    // The action may also come in "par", as the quarantine plug-in sends it.
    json inPar = caller.Run({{"methd", "quartool"}, {"par", {{"action", "list"}}}});
    EXPECT_EQ(inPar["quartool"], expected);
  }
  auto shown = Kavo({"quarantine", "list"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(json::parse(shown.out), stored);

  // The first caller's scope has ended, so its context is gone before the service it was connected
  // to.
  ASSERT_TRUE(engine.Restart());
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  EXPECT_EQ(Items(caller), expected);
  // Spyware and riskware are items of type 3; ids keep rising.
  fs::path other = folder / "tool.bin";
  WriteAll(other, "adware");
  int64_t second = Add(other, "riskware");
  // The restart lies between the two adds, so this also shows that the numbering survives it.
  EXPECT_GT(second, qrid);
  json items = Items(caller);
  ASSERT_EQ(items.size(), 2u);
  // The list comes in the order of the ids, so index 1 is the later add.
  EXPECT_EQ(items[1]["type"], 3);
  EXPECT_EQ(items[1]["itype"], "riskware");
}

TEST_F(QuarantineTest, StoredFileIsRootsNotExecutableAndSharesNoRunWithTheOriginal) {
  ASSERT_GT(Add(file), 0);
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "kavo" / "quarantine").c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well, so an extra one would fail the check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((root() / "kavo" / "quarantine.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  std::vector<fs::path> stored = StoredFiles(root());
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(::lstat(stored[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(st.st_uid, 0u);
  std::string kept = ReadAll(stored[0]);
  // The stored form has the length of the original. This is asserted so that the comparison below
  // cannot pass on an empty or shortened file.
  ASSERT_EQ(kept.size(), bytes.size());
  // The views point into `bytes`, which must not change while the set is in use.
  std::unordered_set<std::string_view> runs;
  // Takes the run at each offset, not just at multiples of 16: 100000 bytes give 99985 runs. A
  // piece of the original that was copied to a shifted position would therefore be found too.
  for (size_t i = 0; i + 16 <= bytes.size(); ++i)
    runs.insert(std::string_view(bytes).substr(i, 16));
  size_t shared = 0;
  for (size_t i = 0; i + 16 <= kept.size(); ++i)
    shared += runs.count(std::string_view(kept).substr(i, 16));
  EXPECT_EQ(shared, 0u);
}

TEST_F(QuarantineTest, RestorePutsBackBytesOwnerAndModeAndTheItemGoes) {
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  json done = caller.Restore(qrid);
  EXPECT_EQ(done["status"], 0) << done;
  EXPECT_EQ(ReadAll(file), bytes);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The service runs as root, so these ids and the mode can be right only if they were recorded at
  // the add and applied again.
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(Items(caller), json::array());
  EXPECT_TRUE(StoredFiles(root()).empty());
  // Nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // "restfile" puts an item elsewhere.
  int64_t again = Add(file);
  ASSERT_GT(again, 0);
  // A native path outside the item's own folder, which shows that the target need not be near the
  // original.
  fs::path elsewhere = root() / "home" / "restored.exe";
  EXPECT_EQ(caller.Restore(again, elsewhere.string())["status"], 0);
  EXPECT_EQ(ReadAll(elsewhere), bytes);
  // With a "restfile" the original path stays empty; the item is not put back in both places.
  EXPECT_FALSE(Exists(file));
}

// Above the engine every path is a Windows one: the list names a file of a drive as C:\... and
// one outside the drives as \\?\unix\..., and a restore's "restfile" may be either.
TEST_F(QuarantineTest, TasksNameItemsByTheirWindowsPaths) {
  // A path under drive_c is seen by callers as one on C:, while `file` lies outside it and gets
  // the other form.
  fs::path onDrive = root() / "drive_c" / "Users" / "user" / "report.exe";
  fs::create_directories(onDrive.parent_path());
  WriteAll(onDrive, bytes);
  int64_t first = Add(onDrive);
  int64_t second = Add(file);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  json items = Items(caller);
  ASSERT_EQ(items.size(), 2u) << items;
  EXPECT_EQ(items[0]["content"], json::array({"C:\\Users\\user\\report.exe"}));
  std::string outsideForm = file.string();
  std::replace(outsideForm.begin(), outsideForm.end(), '/', '\\');
  EXPECT_EQ(items[1]["content"], json::array({"\\\\?\\unix" + outsideForm}));

  struct Case {
    int64_t qrid;
    std::string restfile;
    fs::path restored;
  };
  fs::path outside = folder / "back.exe";
  for (const Case& c :
       {Case{first, "C:\\Users\\user\\back.exe", onDrive.parent_path() / "back.exe"},
        Case{second, WindowsForm(outside), outside}}) {
    SCOPED_TRACE(c.restfile);
    EXPECT_EQ(caller.Restore(c.qrid, c.restfile)["status"], 0);
    // Compared as a bool so that a failure does not print two strings of 100000 bytes.
    EXPECT_TRUE(ReadAll(c.restored) == bytes);
  }
  EXPECT_EQ(Items(caller), json::array());
}

TEST_F(QuarantineTest, RefusedRestoresKeepTheItemAndWriteNothing) {
  struct Case {
    const char* name;
    // Runs after the item was added and before the restore, so it changes the scene between the
    // two.
    std::function<void()> arrange;
    std::string error;  // part of the completion's "error"
  };
  fs::path target = root() / "target";
  // Set by one arrangement through its reference capture and read by the loop. It is declared
  // before the table so that the lambdas can refer to it, and is reset for each case.
  std::optional<std::string> restfile;
  std::vector<Case> cases = {
      {"folder replaced by a link",
       [&] {
         fs::remove_all(folder);
         fs::create_directories(target);
         fs::create_directory_symlink(target, folder);
       },
       "is a link"},
      {"file already there", [&] { WriteAll(file, "mine"); }, "already"},
      {"dangling link already there", [&] { fs::create_symlink(target / "nothing", file); },
       "already"},
      {"folder missing", [&] { fs::remove_all(folder); }, "missing"},
      {"into the quarantine's own folder",
       [&] { restfile = (root() / "kavo" / "quarantine" / "report.exe").string(); },
       "not a folder to restore into"},
      {"stored file damaged",
       [&] {
         // The case has just added its one item, so index 0 is that item's file.
         fs::path stored = StoredFiles(root())[0];
         std::string kept = ReadAll(stored);
         // One bit changes and the length does not, so a comparison of sizes could not notice the
         // damage.
         kept[kept.size() / 2] ^= 0x20;
         WriteAll(stored, kept);
       },
       "checksum"},
  };
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restfile.reset();
    // Each case starts from a fresh folder. When the previous one left a link at `folder`,
    // remove_all takes away the link itself, and create_directories then makes a real folder
    // again.
    fs::remove_all(target);
    fs::remove_all(folder);
    fs::create_directories(folder);
    WriteAll(file, bytes);
    int64_t qrid = Add(file);
    ASSERT_GT(qrid, 0);
    c.arrange();
    json done = caller.Restore(qrid, restfile);
    EXPECT_EQ(done["status"], 1) << done;
    EXPECT_EQ(done["err1"], NORVKAVO_OPERATION_FAILED);
    // The text tells the refusals apart, as "status" and "err1" are the same in all the cases.
    EXPECT_NE(done.value("error", "").find(c.error), std::string::npos) << done;
    json items = Items(caller);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["qrid"], qrid);
    // `target` exists only in the case with the linked folder; being empty shows that the restore
    // did not write through the link.
    if (Exists(target)) {
      EXPECT_TRUE(fs::is_empty(target));
    }
    // Two cases share the "already" text. The one with a dangling link has no content to compare,
    // and symlink_status, which does not follow links, leaves it out.
    if (c.error == "already" && fs::is_regular_file(fs::symlink_status(file))) {
      EXPECT_EQ(ReadAll(file), "mine");
    }
    // The next case expects exactly one item, so this one has to go. It also shows that a damaged
    // item can still be deleted.
    ASSERT_EQ(caller.Delete(qrid)["status"], 0);
  }
}

TEST_F(QuarantineTest, DeleteRemovesTheItemAndUnknownIdsChangeNothing) {
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  fs::path other = folder / "other.exe";
  WriteAll(other, "second");
  int64_t kept = Add(other);
  ASSERT_GT(kept, 0);
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  EXPECT_EQ(caller.Delete(qrid)["status"], 0);
  json items = Items(caller);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["qrid"], kept);
  EXPECT_EQ(StoredFiles(root()).size(), 1u);
  EXPECT_FALSE(Exists(file));

  // One id that was valid until a moment ago and one that was never given out.
  for (int64_t unknown : {qrid, kept + 1000}) {
    // Both tasks have finished before the first pass of the loop, since the braced list is built
    // in full beforehand.
    for (json done : {caller.Delete(unknown), caller.Restore(unknown)}) {
      EXPECT_EQ(done["status"], 1) << done;
      EXPECT_EQ(done["err1"], NORVKAVO_NO_OBJECT) << done;
    }
  }
  EXPECT_EQ(Items(caller), items);
  EXPECT_EQ(StoredFiles(root()).size(), 1u);
  // A new item never takes the id of a deleted one.
  WriteAll(file, bytes);
  // Compared with the highest id handed out so far, which is stronger than differing from the
  // deleted one.
  EXPECT_GT(Add(file), kept);
}

TEST_F(QuarantineTest, KillDuringAnAddLeavesTheFileInPlaceOrInTheQuarantine) {
  for (const char* point : {"copied", "committed"}) {
    SCOPED_TRACE(point);
    WriteAll(file, bytes);
    // The add stops at the hold point, so its call runs on a second thread while this one watches
    // for the hold and kills the service.
    std::thread add([&] {
      engine.Tool({{"op", "quarantine-add"},
                   {"path", file.string()},
                   {"iname", "held"},
                   {"itype", "virus"},
                   {"hold", point}});
    });
    // Kept in a variable instead of asserted here: an early return would destroy a thread that is
    // still joinable, which ends the whole test program.
    bool held = win32::testing::WaitFor(
        [&] {
          return engine.Tool({{"op", "quarantine-held"}}).value("held", "") == point;
        },
        20000);
    // Killing the service comes before the join, because the held call cannot finish while the
    // service waits at the hold.
    engine.Kill();
    add.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(engine.Start());
    TaskCaller caller;
    ASSERT_TRUE(caller.Ready());
    json items = Items(caller);
    bool inPlace = Exists(file) && ReadAll(file) == bytes;
    // The rule for both points: after a kill the user's bytes are in the folder or in the
    // quarantine, never lost.
    EXPECT_TRUE(inPlace || items.size() == 1u);
    // "copied" lies before the row is written and "committed" after it, and the row decides which
    // way the start settles the add.
    if (std::string(point) == "copied") {
      // The copy had no row: it is gone, and the file never left.
      EXPECT_TRUE(inPlace);
      EXPECT_EQ(items, json::array());
      EXPECT_TRUE(StoredFiles(root()).empty());
    } else {
      // The row was committed: the start finishes the add, and the item gives the file back.
      EXPECT_FALSE(Exists(file));
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(StoredFiles(root()).size(), 1u);
      EXPECT_EQ(caller.Restore(items[0]["qrid"])["status"], 0);
      EXPECT_EQ(ReadAll(file), bytes);
      EXPECT_EQ(Items(caller), json::array());
    }
  }
}

TEST_F(QuarantineTest, KillDuringARestoreLeavesTheFileInTheQuarantineOrInPlace) {
  for (const char* point : {"written", "linked"}) {
    SCOPED_TRACE(point);
    // The previous round left a restored file here; removing it first makes the next one a new
    // file.
    fs::remove(file);
    WriteAll(file, bytes);
    int64_t qrid = Add(file);
    ASSERT_GT(qrid, 0);
    // The restore is launched as a platform task, so the hold cannot travel with the command as it
    // does for an add; it is set beforehand.
    ASSERT_EQ(engine.Tool({{"op", "quarantine-hold-restore"}, {"hold", point}})["r"], 0);
    {
      TaskCaller caller;
      ASSERT_TRUE(caller.Ready());
      // Run() would wait for a completion that the hold keeps back. Tag 1 is free because this
      // caller runs nothing else.
      ASSERT_EQ(caller.Launch({{"methd", "unquar"}, {"par", {{"qrid", qrid}}}}, 1), NORVKAVO_OK);
      ASSERT_TRUE(win32::testing::WaitFor(
          [&] {
            return engine.Tool({{"op", "quarantine-held"}}).value("held", "") == point;
          },
          20000));
      // The kill comes inside the block, so the service is already gone when the caller's context
      // is closed.
      engine.Kill();
    }
    ASSERT_TRUE(engine.Start());
    TaskCaller caller;
    ASSERT_TRUE(caller.Ready());
    json items = Items(caller);
    if (std::string(point) == "written") {
      // The item stays until the file is whole in its place; an unnamed file leaves nothing.
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["qrid"], qrid);
      EXPECT_FALSE(Exists(file));
      EXPECT_TRUE(fs::is_empty(folder));
      // The hold was lost with the killed process, so this restore runs through.
      EXPECT_EQ(caller.Restore(qrid)["status"], 0);
    } else {
      // The file was whole in its place: the start takes the restore for done.
      EXPECT_EQ(items, json::array());
      EXPECT_TRUE(StoredFiles(root()).empty());
    }
    EXPECT_EQ(ReadAll(file), bytes);
  }
}

TEST_F(QuarantineTest, EveryChangeOfTheItemsIsAnnouncedAndNothingElse) {
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  // Subscribed before the first add; an event sent earlier would be missed and the counts below
  // would be off by one.
  ASSERT_TRUE(caller.Follow("av_ui.evt.quar.cont"));
  const std::string announcement = R"({"rl":"av_ui.evt.quar.cont"})";
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  EXPECT_EQ(caller.Alerts(1), std::vector<std::string>{announcement});
  // A list, and operations that change nothing, are not announced; the restore and the
  // deletion are.
  Items(caller);
  EXPECT_EQ(caller.Delete(qrid + 100)["status"], 1);
  EXPECT_EQ(caller.Restore(qrid)["status"], 0);
  EXPECT_EQ(caller.Alerts(2).size(), 2u);
  qrid = Add(file);
  ASSERT_GT(qrid, 0);
  EXPECT_EQ(caller.Delete(qrid)["status"], 0);
  // Four changes in all: two adds, one restore and one delete.
  EXPECT_EQ(caller.Alerts(4), std::vector<std::string>(4, announcement));
}

TEST_F(QuarantineTest, ARestoreThatCouldNotRemoveItsItemIsSettledAtTheNextStart) {
  // The test opens the store itself below, so the service must not be using the same folder.
  engine.Kill();
  const fs::path engineFolder = root() / "kavo";
  {
    kavo::quarantine::Store store(engineFolder, [] { return kavo::quarantine::Bounds{}; });
    std::string error;
    ASSERT_TRUE(store.Open(&error)) << error;
    kavo::quarantine::Outcome added = store.Add(file.string(), "EICAR-Test-File", "virus");
    ASSERT_TRUE(added.ok()) << added.error;
    // A writer that holds the database stands in for a full disk: the row cannot be removed.
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open((engineFolder / "quarantine.db").c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    kavo::quarantine::Outcome restored = store.Restore(added.qrid);
    // The lock is released before any check, so the store is closed with its database free again.
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    // The outcome carries an error although the file is already back; the item is left over and is
    // settled by the start below.
    EXPECT_EQ(restored.error, "restored, but the item could not be removed");
    EXPECT_EQ(ReadAll(file), bytes);
  }
  // The store above is closed by the end of its block, so the service is the folder's one user
  // again. Its start finds the file back at the item's path and drops the item.
  ASSERT_TRUE(engine.Start());
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  EXPECT_EQ(Items(caller), json::array());
  EXPECT_TRUE(StoredFiles(root()).empty());
  EXPECT_EQ(ReadAll(file), bytes);
  // The file can be quarantined and restored again.
  int64_t again = Add(file);
  ASSERT_GT(again, 0);
  EXPECT_EQ(caller.Restore(again)["status"], 0);
  EXPECT_EQ(ReadAll(file), bytes);
}

TEST_F(QuarantineTest, AnotherFileAtAnItemsPathIsKeptBesideTheItemAtTheStart) {
  struct Case {
    const char* name;
    bool killedAdd;  // the add was killed after its row, before it removed the original
  };
  for (const Case& c : {Case{"other content put at the path", false},
                        Case{"the original changed after a killed add", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    WriteAll(file, bytes);
    // Filled only when the add runs to its end; a killed add returns no id, so the checks below
    // take the id from the list.
    int64_t qrid = 0;
    if (c.killedAdd) {
      std::thread add([&] {
        engine.Tool({{"op", "quarantine-add"},
                     {"path", file.string()},
                     {"iname", "held"},
                     {"itype", "virus"},
                     {"hold", "committed"}});
      });
      bool held = win32::testing::WaitFor(
          [&] {
            return engine.Tool({{"op", "quarantine-held"}}).value("held", "") == "committed";
          },
          20000);
      engine.Kill();
      add.join();
      // Asserted after the join for the same reason as in the other kill tests: no return may
      // leave the thread joinable.
      ASSERT_TRUE(held);
    } else {
      qrid = Add(file);
      ASSERT_GT(qrid, 0);
      engine.Kill();
    }
    // Longer than the quarantined content and beginning with it. In the killed add the original is
    // rewritten in place, so what matters is what the file holds, not that one is there.
    const std::string user = bytes + " changed by its user";
    WriteAll(file, user);
    // Both cases meet here with the service down, one item recorded and foreign content at its
    // path. Removing the file would lose the user's work, and dropping the item would lose the
    // quarantined bytes.
    ASSERT_TRUE(engine.Start());
    TaskCaller caller;
    ASSERT_TRUE(caller.Ready());
    json items = Items(caller);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(ReadAll(file), user);
    EXPECT_EQ(StoredFiles(root()).size(), 1u);
    // The quarantined bytes still come back, elsewhere.
    const fs::path elsewhere = folder / "elsewhere.exe";
    EXPECT_EQ(caller.Restore(items[0]["qrid"], elsewhere.string())["status"], 0);
    EXPECT_EQ(ReadAll(elsewhere), bytes);
    // The next case restores to the same path, which must be free.
    fs::remove(elsewhere);
    EXPECT_EQ(ReadAll(file), user);
  }
}

TEST_F(QuarantineTest, TwoRestoresOfOneItemAtOnceGiveOneSuccess) {
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  json command = {{"methd", "unquar"}, {"par", {{"qrid", qrid}}}};
  // Launched without waiting, so both tasks can be under way together. The tags are far above
  // those Run() hands out on this caller.
  ASSERT_EQ(caller.Launch(command, 1001), NORVKAVO_OK);
  ASSERT_EQ(caller.Launch(command, 1002), NORVKAVO_OK);
  json first = caller.Completion(1001);
  json second = caller.Completion(1002);
  // A missing completion is ruled out first, since a null has no "status" to add up below.
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  // Success is 0 and failure 1, so a sum of 1 means one of each, whichever task won.
  EXPECT_EQ(first["status"].get<int>() + second["status"].get<int>(), 1) << first << second;
  json failed = first["status"] == 1 ? first : second;
  // The error depends on how far the winner had got, so either code is accepted.
  EXPECT_TRUE(failed["err1"] == NORVKAVO_NO_OBJECT || failed["err1"] == NORVKAVO_OPERATION_FAILED)
      << failed;
  EXPECT_EQ(ReadAll(file), bytes);
  EXPECT_EQ(Items(caller), json::array());
}

TEST_F(QuarantineTest, BoundsRefuseAnAddAndTheFileStays) {
  ASSERT_GT(Add(file), 0);
  fs::path other = folder / "other.exe";
  WriteAll(other, "second");
  struct Case {
    const char* key;
    json value;
  };
  // One item of 100000 bytes is stored. With max_items 1 there is no second place; with max_bytes
  // 100003 the 6 bytes of "second" would make 100006.
  for (const Case& c : {Case{"kavo.standin.quarantine.max_items", 1},
                        Case{"kavo.standin.quarantine.max_bytes", bytes.size() + 3}}) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(engine.Tool({{"op", "setting"}, {"key", c.key}, {"value", c.value}})["r"], 0);
    auto run = Kavo({"quarantine", "add", other.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("full"), std::string::npos) << run.err;
    EXPECT_EQ(ReadAll(other), "second");
    EXPECT_EQ(StoredFiles(root()).size(), 1u);
    // Lifted again so that the next case is refused by its own bound.
    ASSERT_EQ(engine.Tool({{"op", "setting"}, {"key", c.key}, {"value", 1000000}})["r"], 0);
  }
  EXPECT_GT(Add(other), 0);

  // Adds at the same time cannot pass the bound together: room is taken before the copy.
  ASSERT_EQ(
      engine.Tool(
          {{"op", "setting"}, {"key", "kavo.standin.quarantine.max_items"}, {"value", 3}})["r"],
      0);
  // Two items are stored and three are allowed, so the four adds compete for one place. The byte
  // bound stays at 1000000, far above what even all of them would need (500006).
  std::vector<fs::path> racing;
  for (int i = 0; i < 4; ++i) {
    racing.push_back(folder / ("race" + std::to_string(i) + ".exe"));
    WriteAll(racing.back(), bytes);
  }
  // Sized before the threads start: each writes its own element, and the vector does not move
  // meanwhile.
  std::vector<int> codes(racing.size());
  std::vector<std::thread> adds;
  // The index is captured by value, as the loop changes it while the threads run.
  for (size_t i = 0; i < racing.size(); ++i)
    adds.emplace_back([&, i] {
      codes[i] = Kavo({"quarantine", "add", racing[i].string()}).exitCode;
    });
  for (std::thread& add : adds) add.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(StoredFiles(root()).size(), 3u);
  size_t left = 0;
  // Adds 1 for each file that is still there unchanged: the three refused adds must have left
  // theirs alone.
  for (const fs::path& path : racing) left += Exists(path) && ReadAll(path) == bytes;
  EXPECT_EQ(left, 3u);
}

TEST_F(QuarantineTest, AddRefusesLinksAndWhatIsNotARegularFile) {
  fs::path link = folder / "link.exe";
  fs::create_symlink(file, link);
  fs::path linkedFolder = root() / "linked";
  fs::create_directory_symlink(folder, linkedFolder);
  // A link to the file, the real file reached through a linked folder, a folder, and a path with
  // nothing there. The second shows that links are refused in the parent folders too, not just in
  // the last name.
  for (const fs::path& path : {link, linkedFolder / "report.exe", folder, folder / "missing.exe"}) {
    SCOPED_TRACE(path.string());
    auto run = Kavo({"quarantine", "add", path.string()});
    EXPECT_EQ(run.exitCode, 1);
  }
  EXPECT_EQ(ReadAll(file), bytes);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(StoredFiles(root()).empty());
  // The file itself is acceptable here, so the refusal comes from the type.
  EXPECT_EQ(Kavo({"quarantine", "add", file.string(), "--type", "worm"}).exitCode, 1);
  EXPECT_EQ(Kavo({"quarantine"}).exitCode, 1);
  auto help = Kavo({"--help"});
  EXPECT_NE(help.out.find("quarantine add PATH"), std::string::npos);
}

TEST_F(QuarantineTest, MalformedParametersCompleteWithStatusOne) {
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  // After the bad actions come two places for the action that disagree, then ids of the wrong
  // kind: text, negative, zero, too large for a signed 64-bit number, and 1.0, which is whole but
  // a floating-point value. The restores add an unknown type and paths that are relative, contain
  // "..", are too long, name a drive that is not there or a network share.
  std::vector<json> commands = {
      {{"methd", "quartool"}},
      {{"methd", "quartool"}, {"par", "list"}},
      {{"methd", "quartool"}, {"par", json::array({"list"})}},
      {{"methd", "quartool"}, {"par", {{"action", 0}}}},
      {{"methd", "quartool"}, {"par", {{"action", "purge"}}}},
      {{"methd", "quartool"}, {"action", "delete"}, {"par", {{"action", "list"}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", std::to_string(qrid)}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", -qrid}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", 0}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", 1e300}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", UINT64_MAX}}}},
      {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", 1.0}}}},
      {{"methd", "unquar"}},
      {{"methd", "unquar"}, {"par", {{"qrid", nullptr}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"type", 9}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", 7}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", "relative/path"}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", "/home/../etc/passwd"}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", std::string(5000, '/')}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", "Q:\\nowhere\\x.exe"}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", "\\\\server\\share\\x"}}}},
      {{"methd", "unquar"}, {"par", {{"qrid", qrid}, {"restfile", "C:" + std::string(5000, 'x')}}}},
  };
  for (const json& command : commands) {
    SCOPED_TRACE(command.dump());
    json done = caller.Run(command);
    EXPECT_EQ(done["status"], 1) << done;
    // All of these are the caller's mistake and get one code, apart from that of an unknown id or
    // of a restore that failed.
    EXPECT_EQ(done["err1"], NORVKAVO_WRONG_PARAMS) << done;
  }
  json items = Items(caller);
  // Many of the commands name the real item, so its presence shows that they were refused before
  // anything was touched.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["qrid"], qrid);
}

TEST_F(QuarantineTest, PathsThatAreNotUtf8OrNeedEscapesListAsValidJson) {
  // The name has a quote, a backslash, a line break and a control character, which JSON must
  // escape, and two bytes that are not UTF-8: 0xff, and 0xc3 without its second byte, because "("
  // cannot follow it.
  fs::path odd = folder / std::string("we\"ird\\na\nme\x01\xff\xc3(.exe");
  WriteAll(odd, "odd");
  // The tool's channel carries UTF-8 only: such a path comes from the scanner, in the service, as
  // it comes here from a store opened on the same root while the service is down.
  engine.Kill();
  int64_t qrid = 0;
  {
    kavo::quarantine::Store store(root() / "kavo", [] { return kavo::quarantine::Bounds{}; });
    std::string error;
    ASSERT_TRUE(store.Open(&error)) << error;
    kavo::quarantine::Outcome added = store.Add(odd.string(), "Odd.Name\xfe", "spyware");
    ASSERT_TRUE(added.ok()) << added.error;
    qrid = added.qrid;
  }
  ASSERT_TRUE(engine.Start());
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  json items = Items(caller);
  ASSERT_EQ(items.size(), 1u);
  // Each bad byte is replaced on its own by U+FFFD (ef bf bd), and the "(" after 0xc3 survives.
  // The name's backslash looks like a separator here, so the listed text cannot lead back to the
  // file.
  EXPECT_EQ(items[0]["content"][0],
            WindowsForm(folder) + "\\we\"ird\\na\nme\x01\xef\xbf\xbd\xef\xbf\xbd(.exe");
  EXPECT_EQ(items[0]["iname"], "Odd.Name\xef\xbf\xbd");
  // The item keeps the path's own bytes: it goes back where it came from.
  EXPECT_EQ(caller.Restore(qrid)["status"], 0);
  EXPECT_EQ(ReadAll(odd), "odd");
}

TEST_F(QuarantineTest, AnUnusableStoreFailsItsTasksAndKeepsWhatItHolds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  fs::path elsewhere = root() / "elsewhere";
  fs::path database = root() / "kavo" / "quarantine.db";
  std::vector<Case> cases = {
      {"folder is a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::remove_all(root() / "kavo" / "quarantine");
         fs::create_directory_symlink(elsewhere, root() / "kavo" / "quarantine");
       }},
      {"database is a link",
       [&] {
         fs::create_directories(elsewhere);
         WriteAll(elsewhere / "planted.db", "");
         fs::remove(database);
         fs::create_symlink(elsewhere / "planted.db", database);
       }},
      {"database is not SQLite", [&] { WriteAll(database, std::string(8192, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is down while its folder is rearranged, so the unusable state is what the next
    // start finds.
    engine.Kill();
    // If the previous case left a link here, only the link is removed; the folder behind it goes
    // with the next line.
    fs::remove_all(root() / "kavo" / "quarantine");
    fs::remove_all(elsewhere);
    // The side files go with the database, so that no journal of an earlier one is applied to what
    // the case puts in its place.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
    c.arrange();
    // Not followed through a link, so it is filled only when a regular file was put at the path;
    // the comparison at the end is skipped otherwise.
    std::string databaseBefore =
        fs::is_regular_file(fs::symlink_status(database)) ? ReadAll(database) : std::string();
    // The start itself must succeed: an unusable store fails the tasks that need it, not the whole
    // service.
    ASSERT_TRUE(engine.Start());
    TaskCaller caller;
    ASSERT_TRUE(caller.Ready());
    json list = caller.List();
    EXPECT_EQ(list["status"], 1) << list;
    EXPECT_FALSE(list.contains("quartool"));
    EXPECT_EQ(Kavo({"quarantine", "add", file.string()}).exitCode, 1);
    EXPECT_EQ(Kavo({"quarantine", "list"}).exitCode, 1);
    EXPECT_EQ(ReadAll(file), bytes);
    // Present in the two link cases. A database written through the link, or a stored copy of the
    // file, would have a size above zero.
    if (Exists(elsewhere)) {
      for (const auto& entry : fs::directory_iterator(elsewhere))
        EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
    }
    if (!databaseBefore.empty()) {
      // A file that is not a database is left as found rather than replaced by a new one.
      EXPECT_EQ(ReadAll(database), databaseBefore);
    }
  }
}

// The list's fast local times give what the library's conversion gives, across changes of the
// offset from UTC in zones with whole-hour, half-hour and unusual steps.
TEST(QuarantineTimeTest, LocalTimesMatchTheLibrarysConversion) {
  const char* previous = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Afterwards
  // `previous` serves only to tell whether the variable was set.
  std::string saved = previous != nullptr ? previous : "";
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe",
                           "Pacific/Apia", "America/New_York"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Made anew after tzset, so nothing worked out for one zone is carried into the next.
    kavo::quarantine::LocalTimes times;
    // Every 7 minutes through 2011 (Samoa skipped a day) and a stretch around 2024's changes,
    // then scattered times from before 1970 to far ahead.
    std::vector<int64_t> samples;
    // The bounds are the first seconds of 2011 and 2012 in UTC, which gives 75086 samples per zone
    // in rising order.
    for (int64_t t = 1293840000; t < 1325376000; t += 420) samples.push_back(t);
    // From 1 March to 1 November 2024, in half-hour steps.
    for (int64_t t = 1709251200; t < 1730419200; t += 1800) samples.push_back(t);
    // Far jumps backwards and forwards after the rising runs, among them 29 February 2000. The
    // last lies 800 seconds before the year 10000 in UTC, so in Berlin the year already has five
    // digits.
    for (int64_t t : {int64_t{-2208988800}, int64_t{-1}, int64_t{0}, int64_t{951782400},
                      int64_t{4102444800}, int64_t{253402300000}})
      samples.push_back(t);
    size_t wrong = 0;
    for (int64_t t : samples) {
      std::string text;
      // Append adds to the end of the text, so each sample starts with an empty string.
      times.Append(&text, t);
      // Each mismatch is counted but only the first four are printed, because a wrong offset could
      // spoil thousands of samples.
      if (text != kavo::quarantine::LocalTimeText(t) && ++wrong < 5)
        ADD_FAILURE() << t << ": " << text << " != " << kavo::quarantine::LocalTimeText(t);
    }
    EXPECT_EQ(wrong, 0u);
  }
  // The zone belongs to the whole process, so later tests would otherwise run in the last one of
  // the list.
  if (previous != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Another account lists, deletes and restores: every task is refused.
TOLM_TEST_CHILD(QuarantineNonAdministrator) {
  TaskCaller caller;
  // Connecting and making a session must work for this account as well; the refusal is expected
  // from each task.
  if (!caller.Ready()) return 10;
  int64_t qrid = std::stoll(args.at(0));
  // The exit code tells the parent what went wrong: 10 no session, 11 the list, 12 the delete, 13
  // the restore.
  int code = 11;
  for (json done : {caller.List(), caller.Delete(qrid), caller.Restore(qrid)}) {
    // The defaults match none of the expected values, so a missing field counts as a failure. A
    // refused list must not carry any items either.
    if (done.value("status", -1) != 1 || done.value("err1", 0u) != NORVKAVO_ACCESS_DENIED ||
        done.value("error", "") != "Access denied" || done.contains("quartool"))
      return code;
    ++code;
  }
  return 0;
}

TEST_F(QuarantineTest, NonAdministratorIsDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another account";
  int64_t qrid = Add(file);
  ASSERT_GT(qrid, 0);
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  win32::testing::ChildOptions options;
  // The ids are copied out at once, since getpwnam returns storage that a later call may
  // overwrite.
  options.uid = nobody->pw_uid;
  options.gid = nobody->pw_gid;
  pid_t child =
      win32::testing::SpawnChild("QuarantineNonAdministrator", {std::to_string(qrid)}, options);
  // 0 means that the child saw all three tasks refused.
  EXPECT_EQ(win32::testing::WaitChild(child, 60000), 0);
  TaskCaller caller;
  ASSERT_TRUE(caller.Ready());
  // Asked by the test's own account, which is allowed to list: the refused delete and restore left
  // the item in the quarantine.
  EXPECT_EQ(Items(caller).size(), 1u);
  EXPECT_FALSE(Exists(file));
}

}  // namespace
