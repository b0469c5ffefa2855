// What the services acknowledge survives a kill -9 of their host and is refused, not lost, when
// the disk is full. A real Garrow hosts the settings store and the events store on a fresh
// machine; writers drive them through the client libraries as fast as they go and the host is
// SIGKILLed at seeded random moments, then started again: every write that was acknowledged is
// there, once, and every file opens. On a full disk (a small tmpfs mounted over a store's data
// folder) a writer gets a failure, and nothing stored before is lost.
//
// Each kind of write is a `Kind`: it registers its plug-in, runs one writer, and checks after a
// restart what its writers were told. A further service joins by adding a Kind to Kinds().
//
// TOLM_SOAK=1 kills 20 times per kind instead of 3; TOLM_DURABILITY_SEED picks the seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hollin_api.h"
#include "journal.h"
#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kEventsChannel[] = "EVENTSHISTORY_SERVER";
constexpr char16_t kEventsDataPath[] = u"C:\\ProgramData\\Norvane\\Events";
constexpr int kWritersPerKind = 4;

int KillsPerKind() {
  const char* soak = std::getenv("TOLM_SOAK");
  return soak != nullptr && std::string(soak) == "1" ? 20 : 3;
}

uint32_t Seed() {
  const char* seed = std::getenv("TOLM_DURABILITY_SEED");
  return seed != nullptr && *seed != 0 ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10))
                                       : 71u;
}

// ASCII text as UTF-16.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class DurabilityTest;

// One kind of acknowledged write. Write runs on one writer thread until `stop` and keeps what
// was acknowledged (thread-safe); Verify and the full-disk steps run on the test's thread with
// the host running.
class Kind {
 public:
  virtual ~Kind() = default;
  virtual std::string Name() const = 0;
  // Registers the kind's plug-in beside the store (the store is always there).
  virtual void Register(DurabilityTest& test) = 0;
  // Waits for the kind's service after a host start.
  virtual bool WaitReady() = 0;
  // The data folder that holds what the kind stores (where a full-disk test mounts its tmpfs).
  virtual std::u16string DataFolder() const = 0;
  // One writer (0 .. kWritersPerKind-1), as fast as it goes until `stop`.
  virtual void Write(int writer, const std::atomic<bool>& stop) = 0;
  // One write, for the full-disk steps: whether it was acknowledged.
  virtual bool WriteOne(int writer) = 0;
  // Every acknowledged write is there exactly once (gtest failures otherwise).
  virtual void Verify() = 0;
  // The kind's files open, as the restarted service left them after loading what a kill left:
  // gtest failures otherwise.
  virtual void CheckFiles() = 0;
  // Acknowledged writes so far.
  virtual size_t Acknowledged() = 0;
};

class DurabilityTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override {
    for (const fs::path& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    StoreTest::TearDown();
  }

 public:
  using StoreTest::Register;
  using StoreTest::WaitForChannel;
  using StoreTest::WindowsPath;
  pid_t StartHost() {
    pid_t pid = StartStore();
    for (auto& kind : kinds_) EXPECT_TRUE(kind->WaitReady()) << kind->Name() << ReadLog(u"Hoster");
    return pid;
  }
  void KillHost(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(WaitGarrow(pid, 30000), 128 + SIGKILL);
  }
  // Mounts a tmpfs of `bytes` over the folder (created first, then closed to other accounts);
  // false when this process may not mount.
  bool MountSmallDisk(const std::u16string& folder, size_t bytes) {
    fs::path posix = *win32::ToPosixPath(folder);
    fs::create_directories(posix);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", posix.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return false;
    mounts_.push_back(posix);
    return true;
  }
  // Fills the file system of the folder to its last byte; the filler's path.
  static fs::path FillDisk(const std::u16string& folder) {
    fs::path filler = *win32::ToPosixPath(folder) / "filler";
    std::ofstream out(filler, std::ios::binary);
    for (size_t block = 65536; block > 0; block /= 2) {
      const std::string bytes(block, 'f');
      while (out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && out.flush()) {
      }
      out.clear();
    }
    return filler;
  }

  std::vector<std::unique_ptr<Kind>> kinds_;
  std::vector<fs::path> mounts_;
};

// ---- Settings values ---------------------------------------------------------------------

// Each write is a new value at a path of its own in the machine document of "vessa":
// windows.durability.w<writer>.n<sequence> = sequence.
class SettingsKind : public Kind {
 public:
  std::string Name() const override { return "settings"; }
  void Register(DurabilityTest&) override {}  // the store is registered by the fixture
  bool WaitReady() override { return true; }  // StartStore waited for its channel
  std::u16string DataFolder() const override { return store_test::kDataPath; }

  void Write(int writer, const std::atomic<bool>& stop) override {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"durability", &error);
    if (handle == nullptr) return;
    while (!stop.load()) WriteWith(handle, writer);
    TolmZendra_CloseHandle(handle);
  }
  bool WriteOne(int writer) override {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"durability", &error);
    if (handle == nullptr) return false;
    bool acknowledged = WriteWith(handle, writer);
    TolmZendra_CloseHandle(handle);
    return acknowledged;
  }
  void Verify() override {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"durability", &error);
    ASSERT_NE(handle, nullptr) << error;
    std::lock_guard<std::mutex> guard(lock_);
    size_t missing = 0;
    for (const auto& [path, value] : acknowledged_) {
      int64_t stored = TolmZendra_GetInt64(handle, path.c_str(), -1, &error);
      if (stored != value || error != 0) ++missing;
    }
    TolmZendra_CloseHandle(handle);
    EXPECT_EQ(missing, 0u) << "of " << acknowledged_.size() << " acknowledged settings values";
  }
  void CheckFiles() override {
    const fs::path folder = *win32::ToPosixPath(store_test::kDataPath);
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (name.size() > 7 && name.substr(name.size() - 7) == ".zendra") {
        EXPECT_FALSE(json::parse(bytes, nullptr, false).is_discarded()) << name;
      } else if (name.size() > 4 && name.substr(name.size() - 4) == ".jnl") {
        zendra::JournalContents contents = zendra::ReadJournalBytes(bytes);
        EXPECT_FALSE(contents.badHeader) << name;
        EXPECT_FALSE(contents.torn) << name << ": the store cut its torn tail at load";
      }
    }
  }
  size_t Acknowledged() override {
    std::lock_guard<std::mutex> guard(lock_);
    return acknowledged_.size();
  }

 private:
  bool WriteWith(TolmZendraHandle handle, int writer) {
    const int64_t sequence = ++next_[writer];
    const std::u16string path =
        Wide("windows.durability.w" + std::to_string(writer) + ".n" + std::to_string(sequence));
    if (TolmZendra_SetInt64(handle, path.c_str(), sequence) != 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    acknowledged_[path] = sequence;
    return true;
  }

  std::atomic<int64_t> next_[kWritersPerKind] = {};
  std::mutex lock_;  // guards acknowledged_
  std::map<std::u16string, int64_t> acknowledged_;
};

// ---- Product events ----------------------------------------------------------------------

// Each write is an event for all users whose type names its writer and sequence.
class EventsKind : public Kind {
 public:
  std::string Name() const override { return "events"; }
  void Register(DurabilityTest& test) override {
    host_test::Registration events;
    events.key = u"Vendrel";
    events.name = u"Vendrel";
    events.dllName = test.WindowsPath(VENDREL_PATH);
    events.strings[u"DataPath"] = kEventsDataPath;
    events.dependOnModules = {u"100\\Zendra"};
    test.Register(100, events);
  }
  bool WaitReady() override { return DurabilityTest::WaitForChannel(kEventsChannel); }
  std::u16string DataFolder() const override { return kEventsDataPath; }

  void Write(int writer, const std::atomic<bool>& stop) override {
    while (!stop.load()) WriteOne(writer);
  }
  bool WriteOne(int writer) override {
    const std::string type =
        "durability-w" + std::to_string(writer) + "-" + std::to_string(++next_[writer]);
    NorvEventHandle event = api_.Create(Wide(type).c_str(), 1, 1, nullptr);
    if (event == nullptr) return false;
    int64_t id = 0;
    const bool acknowledged = api_.AddEventAll(event, &id) == 0;
    api_.Free(event);
    if (!acknowledged) return false;
    std::lock_guard<std::mutex> guard(lock_);
    acknowledged_.push_back(type);
    return true;
  }
  void Verify() override {
    std::map<std::string, int> stored;
    NorvEventListHandle list = api_.OpenList(nullptr, nullptr, nullptr, nullptr);
    char* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(api_.GetEvents(list, 0, 0, &text, &length), 0);
    json page = json::parse(text, nullptr, false);
    api_.FreeString(text);
    api_.CloseList(list);
    ASSERT_TRUE(page.contains("list")) << page.dump();
    for (const json& event : page["list"]) ++stored[event.value("type", std::string())];
    std::lock_guard<std::mutex> guard(lock_);
    size_t missing = 0, repeated = 0;
    for (const std::string& type : acknowledged_) {
      auto found = stored.find(type);
      if (found == stored.end()) ++missing;
      if (found != stored.end() && found->second != 1) ++repeated;
    }
    // A write the kill cut off may be there, once, or not at all; none is there twice.
    for (const auto& [type, count] : stored) EXPECT_LE(count, 1) << type;
    EXPECT_EQ(missing, 0u) << "of " << acknowledged_.size() << " acknowledged events";
    EXPECT_EQ(repeated, 0u);
  }
  void CheckFiles() override {
    const fs::path file = *win32::ToPosixPath(kEventsDataPath) / "event";
    // Opened as the store opens it: a transaction the kill cut off is rolled back first.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  size_t Acknowledged() override {
    std::lock_guard<std::mutex> guard(lock_);
    return acknowledged_.size();
  }

 private:
  events_test::HollinApi api_{HOLLIN_32_PATH};
  std::atomic<int64_t> next_[kWritersPerKind] = {};
  std::mutex lock_;  // guards acknowledged_
  std::vector<std::string> acknowledged_;
};

void DurabilityTest::SetUp() {
  StoreTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  RegisterStore();
  kinds_.push_back(std::make_unique<SettingsKind>());
  kinds_.push_back(std::make_unique<EventsKind>());
  for (auto& kind : kinds_) kind->Register(*this);
}

TEST_F(DurabilityTest, AcknowledgedWritesSurviveSigkillsAtRandomMoments) {
  const uint32_t seed = Seed();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 150);
  const int kills = KillsPerKind();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(kills) + " kills");
  pid_t pid = StartHost();
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    std::atomic<bool> stop{false};
    std::vector<size_t> before;
    for (auto& kind : kinds_) before.push_back(kind->Acknowledged());
    std::vector<std::thread> writers;
    for (auto& kind : kinds_)
      for (int w = 0; w < kWritersPerKind; ++w)
        writers.emplace_back([&kind, w, &stop] { kind->Write(w, stop); });
    // Every kind is writing before the kill; the moment within the writing is the seed's.
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          for (size_t k = 0; k < kinds_.size(); ++k)
            if (kinds_[k]->Acknowledged() <= before[k]) return false;
          return true;
        },
        30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    KillHost(pid);
    stop = true;
    for (std::thread& writer : writers) writer.join();

    pid = StartHost();
    for (auto& kind : kinds_) {
      SCOPED_TRACE(kind->Name());
      kind->Verify();
      kind->CheckFiles();
    }
    if (HasFailure()) break;
  }
  for (auto& kind : kinds_)
    std::printf("%s: %zu acknowledged writes over %d kills\n", kind->Name().c_str(),
                kind->Acknowledged(), kills);
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DurabilityTest, AFullDiskFailsTheWriterAndLosesNothingStored) {
  for (auto& kind : kinds_) {
    if (!MountSmallDisk(kind->DataFolder(), 1 << 20))
      GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN)";
  }
  pid_t pid = StartHost();
  for (auto& kind : kinds_) {
    SCOPED_TRACE(kind->Name());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(kind->WriteOne(0));
    const fs::path filler = FillDisk(kind->DataFolder());
    // What the disk still had room for may be acknowledged; soon every write is refused.
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) refused = !kind->WriteOne(1);
    EXPECT_TRUE(refused) << "the writer was never told that the disk is full";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(kind->WriteOne(2));
    kind->Verify();
    fs::remove(filler);
  }
  // The disks full again, the host killed and started: nothing acknowledged is gone.
  for (auto& kind : kinds_) FillDisk(kind->DataFolder());
  KillHost(pid);
  pid = StartHost();
  for (auto& kind : kinds_) {
    SCOPED_TRACE(kind->Name());
    kind->Verify();
    kind->CheckFiles();
    fs::remove(*win32::ToPosixPath(kind->DataFolder()) / "filler");
    EXPECT_TRUE(kind->WriteOne(3)) << "writes go on once there is room again";
    kind->Verify();
  }
  EXPECT_EQ(StopStore(pid), 0);
}

}  // namespace
