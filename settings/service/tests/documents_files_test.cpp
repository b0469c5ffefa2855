// Settings documents against a failing and a crashing disk: a data folder on a full file system
// (a small tmpfs) fails the save without harming the document on disk, and a later flush
// succeeds once space is back; a store killed with SIGKILL while it writes and flushes in a loop
// always leaves a document that loads, from the file or its backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "change_notifier.h"
#include "journal.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::Settings;
using zendra::ZendraPath;

const zendra::DocumentAccess kWrite{true, true, false};

int64_t Counter(const json& local) {
  const json* value = ZendraPath::FromText("local.windows.counter").Get(local);
  return value != nullptr && value->is_number_integer() ? value->get<int64_t>() : 0;
}

// A document of its own on the data folder "C:\data".
struct Document {
  Document()
      : storage(u"C:\\data"),
        notifier(nullptr),
        wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        settings(u"vessa", u"S-1-5-18", &storage, &notifier, wake, &statistics) {}
  ~Document() { CloseHandle(wake); }
  zendra::Storage storage;
  zendra::ChangeNotifier notifier;
  zendra::Statistics statistics;
  HANDLE wake;
  Settings settings;
};

// Writes and flushes the counter (and some bulk) 1000 times, continuing from what is on disk.
TOLM_TEST_CHILD(WriteAndFlushLoop) {
  Document document;
  json local = document.storage.LoadLocal(u"vessa", u"S-1-5-18");
  int64_t counter = Counter(local);
  const std::string bulk(4096, 'x');
  for (int i = 0; i < 1000; ++i) {
    ++counter;
    if (document.settings.SetValue(ZendraPath::FromText("windows.counter"), counter, kWrite, "") !=
        0)
      return 2;
    if (document.settings.SetValue(ZendraPath::FromText("windows.bulk"), bulk + std::to_string(i),
                                   kWrite, "") != 0)
      return 3;
    if (document.settings.Flush() != 0) return 4;
    if (i == 0) std::ofstream(args.at(0)) << "saving";  // the test kills from here on
  }
  return 0;
}

class DocumentFilesTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "data";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    MachineTest::TearDown();
  }
  std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(DocumentFilesTest, AFullFileSystemFailsTheSaveAndALaterFlushSucceeds) {
  // The data folder is a 256 KiB tmpfs. Where a tmpfs cannot be mounted (no CAP_SYS_ADMIN), a
  // file-size limit on this process makes the same write fail (EFBIG instead of ENOSPC).
  mounted_ =
      mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0;
  rlimit previousLimit{};
  getrlimit(RLIMIT_FSIZE, &previousLimit);
  Document document;
  ASSERT_EQ(document.settings.SetValue(ZendraPath::FromText("windows.counter"), 1, kWrite, "c"), 0);
  ASSERT_EQ(document.settings.Flush(), 0);
  const std::string saved = ReadText(folder_ / "vessa.S-1-5-18.local.zendra");
  ASSERT_EQ(Counter(json::parse(saved)), 1);

  if (mounted_) {
    // Fill the file system to the last block.
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  } else {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previousLimit;
    limit.rlim_cur = 32 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // A small change still fits the journal's last block; a large one does not, and is refused
  // instead of being acknowledged and lost.
  ASSERT_EQ(document.settings.SetValue(ZendraPath::FromText("windows.counter"), 2, kWrite, "c"), 0);
  EXPECT_EQ(document.settings.SetValue(ZendraPath::FromText("windows.bulk"),
                                       std::string(64 * 1024, 'b'), kWrite, "c"),
            1);
  json bulk;
  EXPECT_EQ(document.settings.GetValue(ZendraPath::FromText("windows.bulk"), bulk, kWrite), 10);
  EXPECT_EQ(document.settings.Flush(), 1);
  EXPECT_EQ(document.settings.Flush(), 1);
  EXPECT_TRUE(document.settings.dirty());
  // The document on disk is the one saved before, whole; no temporary file is left.
  EXPECT_EQ(ReadText(folder_ / "vessa.S-1-5-18.local.zendra"), saved);
  EXPECT_FALSE(fs::exists(folder_ / "vessa.S-1-5-18.local.zendra.tmp"));
  EXPECT_EQ(Counter(document.storage.LoadLocal(u"vessa", u"S-1-5-18")), 1);
  {
    // A store started now loads what was acknowledged: the file and its journal.
    Document restarted;
    json value;
    ASSERT_EQ(restarted.settings.GetValue(ZendraPath::FromText("windows.counter"), value, kWrite),
              0);
    EXPECT_EQ(value, 2);
  }

  if (mounted_)
    fs::remove(folder_ / "filler");
  else
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  EXPECT_EQ(document.settings.Flush(), 0);
  EXPECT_FALSE(document.settings.dirty());
  json reloaded = document.storage.LoadLocal(u"vessa", u"S-1-5-18");
  EXPECT_EQ(Counter(reloaded), 2);
  EXPECT_FALSE(reloaded["local"]["windows"].contains("bulk"));
  EXPECT_EQ(Counter(json::parse(ReadText(folder_ / "vessa.S-1-5-18.local.zendra.bck"))), 1);
  // The saved file holds the journal's changes: the journal is empty again.
  EXPECT_EQ(fs::file_size(folder_ / "vessa.S-1-5-18.local.zendra.jnl"), zendra::kJournalHeaderSize);
}

TEST_F(DocumentFilesTest, KillingTheStoreDuringSavesAlwaysLeavesADocumentThatLoads) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  const fs::path marker = root() / "saving";
  int kills = 0, attempts = 0;
  int64_t last = 0;
  while (kills < 100 && attempts < 400) {
    ++attempts;
    fs::remove(marker);
    pid_t child = win32::testing::SpawnChild("WriteAndFlushLoop", {marker.string()});
    ASSERT_TRUE(win32::testing::WaitFor([&] { return fs::exists(marker); }));
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    kill(child, SIGKILL);
    int code = win32::testing::WaitChild(child);
    ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << code;

    // What the store would load: the file, else its backup.
    zendra::Storage storage(u"C:\\data");
    json local = storage.LoadLocal(u"vessa", u"S-1-5-18");
    if (last != 0 || fs::exists(folder_ / "vessa.S-1-5-18.local.zendra") ||
        fs::exists(folder_ / "vessa.S-1-5-18.local.zendra.bck")) {
      ASSERT_TRUE(local.is_object()) << "after " << kills << " kills";
    }
    const int64_t counter = Counter(local);
    ASSERT_GE(counter, last) << "a saved document went back";
    // A kill counts once the child had been saving (it always continues from the disk).
    if (code == 128 + SIGKILL && counter > last) ++kills;
    last = counter;
    if (counter == 0) continue;
    // The document opens as the store would open it: the file and the journal, which may hold
    // the one change acknowledged after the last save.
    Document document;
    json value;
    ASSERT_EQ(document.settings.GetValue(ZendraPath::FromText("windows.counter"), value,
                                         {true, false, false}),
              0);
    EXPECT_GE(value.get<int64_t>(), counter);
    EXPECT_LE(value.get<int64_t>(), counter + 1);
  }
  EXPECT_GE(kills, 100);
}

}  // namespace
