// The change journal of a settings document: its record format and the recovery rules (a torn or
// damaged tail is dropped, whole records before it are kept), the operations a change becomes,
// and documents on a real machine root whose acknowledged changes survive a restart without a
// flush, whose refused changes (a failing write or sync) are not applied, and whose journal is
// refused when another account owns it or a link stands in its place.
#include "journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "change_notifier.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/file_for_testing.h"
#include "win32/sync.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using win32::testing_hooks::FileOperation;
using zendra::ZendraPath;

const zendra::DocumentAccess kJournalUser{true, true, false};
const zendra::DocumentAccess kAdmin{true, true, true};
constexpr char16_t kJournal[] = u"C:\\data\\vessa.S-1-5-18.local.zendra.jnl";

ZendraPath JournalPathOf(const std::string& text) { return ZendraPath::FromText(text); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A journal file's bytes without the zeros of its room after the records (a record never ends in
// a zero: its payload is a JSON array).
std::string Records(std::string bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

std::string Journal(const std::vector<std::string>& payloads) {
  std::string bytes = {'Z', 'J', 'N', 'L', 1, 0, 0, 0};
  for (const std::string& payload : payloads) bytes += zendra::EncodeJournalRecord(payload);
  return bytes;
}

TEST(JournalFormat, WholeRecordsBeforeATornOrDamagedTailAreKept) {
  const std::vector<std::string> payloads = {R"([{"p":["local","a"],"v":1}])",
                                             R"([{"p":["local","b"],"v":"two"}])",
                                             R"([{"p":["local","a"]}])"};
  const std::string whole = Journal(payloads);
  const size_t firstEnd = 8 + 8 + payloads[0].size();
  const size_t secondEnd = firstEnd + 8 + payloads[1].size();
  struct Case {
    const char* what;
    std::string bytes;
    size_t records;
    uint64_t validEnd;
    bool torn;
  };
  std::string flipped = whole;
  flipped[secondEnd + 8 + 3] ^= 0x20;  // a byte of the last payload
  std::string oversized = whole.substr(0, secondEnd) + std::string("\xff\xff\xff\x7f\0\0\0\0", 8);
  const Case cases[] = {
      {"whole", whole, 3, whole.size(), false},
      {"empty file", "", 0, 0, false},
      {"header cut short", whole.substr(0, 5), 0, 0, true},
      {"header only", whole.substr(0, 8), 0, 8, false},
      {"record header cut short", whole.substr(0, firstEnd + 3), 1, firstEnd, true},
      {"payload cut short", whole.substr(0, secondEnd - 1), 1, firstEnd, true},
      {"last payload cut by one byte", whole.substr(0, whole.size() - 1), 2, secondEnd, true},
      {"checksum fails", flipped, 2, secondEnd, true},
      {"length over the limit", oversized, 2, secondEnd, true},
      // The file's room ahead of its records.
      {"zeros after the last record", whole + std::string(100, '\0'), 3, whole.size(), false},
      {"zeros, then a byte", whole + std::string(100, '\0') + "x", 3, whole.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zendra::JournalContents contents = zendra::ReadJournalBytes(c.bytes);
    EXPECT_FALSE(contents.badHeader);
    ASSERT_EQ(contents.payloads.size(), c.records);
    for (size_t i = 0; i < c.records; ++i) EXPECT_EQ(contents.payloads[i], payloads[i]);
    EXPECT_EQ(contents.validEnd, c.validEnd);
    EXPECT_EQ(contents.torn, c.torn);
  }
  EXPECT_TRUE(zendra::ReadJournalBytes(std::string_view("ZJNL\x02\0\0\0", 8)).badHeader);
  EXPECT_TRUE(zendra::ReadJournalBytes("{\"local\":{}}").badHeader);
}

TEST(JournalFormat, OperationsOfAChangeTurnTheOldValueIntoTheNewOne) {
  const json cases[][2] = {
      {json(), json{{"a", 1}}},
      {json{{"a", 1}, {"b", {{"c", 2}}}}, json{{"a", 1}, {"b", {{"c", 3}, {"d", nullptr}}}}},
      {json{{"a", 1}, {"b", 2}}, json{{"a", 1}}},
      {json{{"list", json::array({1, 2})}}, json{{"list", json::array({1, 3})}}},
      {json{{"a", {{"b", 1}}}}, json{{"a", "text"}}},
      {json{{"a", "text"}}, json{{"a", {{"b", 1}}}}},
      {json{{"a", 1}}, json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0].dump() + " -> " + c[1].dump());
    json document = {{"local", {{"keep", true}}}};
    if (!c[0].is_null()) document["patch"] = c[0];
    std::vector<std::string> location = {"patch"};
    json operations = json::array();
    zendra::DiffForJournal(c[0].is_null() ? nullptr : &c[0], c[1].is_null() ? nullptr : &c[1],
                           location, operations);
    ASSERT_TRUE(zendra::ApplyJournalRecord(document, operations.dump()));
    json expected = {{"local", {{"keep", true}}}};
    if (!c[1].is_null()) expected["patch"] = c[1];
    EXPECT_EQ(document, expected);
  }
  // Nothing changed: no operation.
  json same = {{"a", 1}};
  std::vector<std::string> location = {"local"};
  json operations = json::array();
  zendra::DiffForJournal(&same, &same, location, operations);
  EXPECT_TRUE(operations.empty());
}

TEST(JournalFormat, RecordsThatAreNoOperationListsAreRefusedWhole) {
  for (const char* payload : {"", "{}", "[1]", R"([{"p":"local"}])", R"([{"p":[1],"v":1}])",
                              R"([{"p":["a"],"v":1,"x":2}])", R"([{"p":["a"],"v":1},{"q":[]}])"}) {
    SCOPED_TRACE(payload);
    json document = {{"local", {{"a", 1}}}};
    EXPECT_FALSE(zendra::ApplyJournalRecord(document, payload));
    EXPECT_EQ(document, (json{{"local", {{"a", 1}}}}));
  }
}

// A change's result given after the change returned, as the store answers its clients' writes:
// what it was told, how often, and whether the change's record was in the journal file then.
class LateRecorder final : public zendra::LateResult {
 public:
  LateRecorder(bool defers, std::function<bool()> recordWritten)
      : defers_(defers), recordWritten_(std::move(recordWritten)) {}
  bool Defer() override { return defers_; }
  void Give(int result) override {
    const bool written = recordWritten_();
    std::lock_guard<std::mutex> guard(mutex_);
    results_.push_back(result);
    writtenWhenTold_ = written;
    told_.notify_all();
  }
  // The result the change was told (-100: none within the limit; -200: told more than once).
  int Wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!told_.wait_for(guard, std::chrono::seconds(30), [&] { return !results_.empty(); }))
      return -100;
    return results_.size() == 1 ? results_[0] : -200;
  }
  bool told() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !results_.empty();
  }
  bool writtenWhenTold() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writtenWhenTold_;
  }

 private:
  const bool defers_;
  const std::function<bool()> recordWritten_;
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<int> results_;
  bool writtenWhenTold_ = false;
};

// How a test's writers learn their results: each waits for its own change, or the change's
// result is given later by the thread whose sync decides it.
enum class Answered { kByWaiting, kLater };

class JournalDocumentTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "data";
    fs::create_directories(folder_);
    storage_ = std::make_unique<zendra::Storage>(u"C:\\data");
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    win32::testing_hooks::ClearFileFailuresForTesting();
    CloseHandle(wake_);
    MachineTest::TearDown();
  }
  std::unique_ptr<zendra::Settings> Open() {
    return std::make_unique<zendra::Settings>(u"vessa", zendra::kMachineHive, storage_.get(),
                                              &notifier_, wake_, &statistics_);
  }
  static json Get(zendra::Settings& document, const std::string& path) {
    json value;
    return document.GetValue(JournalPathOf(path), value, kJournalUser) == 0 ? value
                                                                            : json("<missing>");
  }
  fs::path JournalFile() const { return folder_ / "vessa.S-1-5-18.local.zendra.jnl"; }
  // Whether the journal file's records set the member of windows to the value (or a later one).
  bool JournalHolds(const std::string& member, int value) const {
    std::ifstream in(JournalFile(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    json local = json::object();
    for (const std::string& payload : zendra::ReadJournalBytes(bytes).payloads)
      zendra::ApplyJournalRecord(local, payload);
    const json* found = &local;
    for (const char* name : {"local", "windows", member.c_str()}) {
      if (!found->is_object() || !found->contains(name)) return false;
      found = &(*found)[name];
    }
    return found->is_number_integer() && found->get<int>() >= value;
  }
  // SetValue of windows.<member>, answered as `answered` says: its result (and, answered later,
  // that the record was in the file when the result was told).
  int Set(zendra::Settings& document, const std::string& member, int value, Answered answered) {
    if (answered == Answered::kByWaiting)
      return document.SetValue(JournalPathOf("windows." + member), value, kJournalUser, "c");
    auto later = std::make_shared<LateRecorder>(
        true, [this, member, value] { return JournalHolds(member, value); });
    const int returned =
        document.SetValue(JournalPathOf("windows." + member), value, kJournalUser, "c", later);
    if (returned != zendra::kResultGivenLater) return later->told() ? -300 : returned;
    const int result = later->Wait();
    if (result == 0 && !later->writtenWhenTold()) return -400;  // told before its record was in
    return result;
  }

  fs::path folder_;
  std::unique_ptr<zendra::Storage> storage_;
  zendra::ChangeNotifier notifier_{nullptr};
  zendra::Statistics statistics_;
  HANDLE wake_ = nullptr;
};

TEST_F(JournalDocumentTest, AcknowledgedChangesSurviveARestartWithoutAFlush) {
  {
    auto document = Open();
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.a"), 1, kJournalUser, "c"), 0);
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.b"), json{{"c", "text"}, {"d", 2}},
                                 kJournalUser, "c"),
              0);
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.b.d"), 3, kJournalUser, "c"), 0);
    ASSERT_EQ(document->DeleteValue(JournalPathOf("windows.a"), kJournalUser, "c"), 0);
    ASSERT_EQ(document->SetConstraints(JournalPathOf("windows.b"), kAdmin, 2, "c"), 0);
    // Ended without a flush, as a killed store ends.
  }
  EXPECT_FALSE(fs::exists(folder_ / "vessa.S-1-5-18.local.zendra"));
  auto document = Open();
  EXPECT_EQ(Get(*document, "windows.a"), "<missing>");
  EXPECT_EQ(Get(*document, "windows.b"), (json{{"c", "text"}, {"d", 3}}));
  EXPECT_EQ(document->GetConstraints(JournalPathOf("windows.b.c")), zendra::kConstraintAdminOnly);
  // The replayed changes are saved with the next flush, which empties the journal.
  EXPECT_TRUE(document->dirty());
  ASSERT_EQ(document->Flush(), 0);
  EXPECT_EQ(fs::file_size(JournalFile()), zendra::kJournalHeaderSize);
  document.reset();
  document = Open();
  EXPECT_EQ(Get(*document, "windows.b.d"), 3);
}

TEST_F(JournalDocumentTest, ATornLastRecordIsDroppedAndTheChangesBeforeItKept) {
  {
    auto document = Open();
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.a"), 1, kJournalUser, "c"), 0);
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.b"), 2, kJournalUser, "c"), 0);
  }
  // A record the kill cut short, where the next one would have gone (in the file's room).
  const std::string torn = zendra::EncodeJournalRecord(R"([{"p":["local","windows","c"],"v":3}])");
  const uint64_t whole = zendra::ReadJournalBytes(ReadText(JournalFile())).validEnd;
  {
    std::fstream out(JournalFile(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(whole));
    out.write(torn.data(), static_cast<std::streamsize>(torn.size() - 2));
  }
  auto document = Open();
  EXPECT_EQ(Get(*document, "windows.a"), 1);
  EXPECT_EQ(Get(*document, "windows.b"), 2);
  EXPECT_EQ(Get(*document, "windows.c"), "<missing>");
  // Cut off, so that the next change follows the last whole record.
  EXPECT_EQ(fs::file_size(JournalFile()), whole);
  ASSERT_EQ(document->SetValue(JournalPathOf("windows.d"), 4, kJournalUser, "c"), 0);
  document.reset();
  document = Open();
  EXPECT_EQ(Get(*document, "windows.d"), 4);
  EXPECT_EQ(Get(*document, "windows.b"), 2);
}

TEST_F(JournalDocumentTest, AChangeThatCannotBeWrittenOrSyncedIsRefusedAndNotApplied) {
  for (FileOperation operation : {FileOperation::kWrite, FileOperation::kFlush}) {
    SCOPED_TRACE(static_cast<int>(operation));
    auto document = Open();
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.kept"), 1, kJournalUser, "c"), 0);
    win32::testing_hooks::InjectFileFailureForTesting(kJournal, operation, ERROR_WRITE_FAULT);
    EXPECT_EQ(document->SetValue(JournalPathOf("windows.kept"), 2, kJournalUser, "c"), 1);
    EXPECT_EQ(document->SetValue(JournalPathOf("windows.lost"), 3, kJournalUser, "c"), 1);
    EXPECT_EQ(Get(*document, "windows.kept"), 1);
    EXPECT_EQ(Get(*document, "windows.lost"), "<missing>");
    // A flush meanwhile does not save what was refused either.
    EXPECT_EQ(document->Flush(), 0);
    win32::testing_hooks::ClearFileFailuresForTesting();
    document.reset();
    document = Open();
    EXPECT_EQ(Get(*document, "windows.kept"), 1);
    EXPECT_EQ(Get(*document, "windows.lost"), "<missing>");
    // The journal works again once the disk does.
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.kept"), 5, kJournalUser, "c"), 0);
    document.reset();
    document = Open();
    EXPECT_EQ(Get(*document, "windows.kept"), 5);
    ASSERT_EQ(document->DeleteValue(JournalPathOf("windows.kept"), kJournalUser, "c"), 0);
    ASSERT_EQ(document->Flush(), 0);
  }
}

TEST_F(JournalDocumentTest, ASyncFailureWhileOthersWaitFailsThemAllAndRestoresTheDisk) {
  for (Answered answered : {Answered::kByWaiting, Answered::kLater}) {
    SCOPED_TRACE(static_cast<int>(answered));
    auto document = Open();
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.base"), 0, kJournalUser, "c"), 0);
    win32::testing_hooks::InjectFileFailureForTesting(kJournal, FileOperation::kFlush,
                                                      ERROR_WRITE_FAULT);
    constexpr int kWriters = 8;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        if (Set(*document, "w" + std::to_string(i), i, answered) == 1) ++failed;
      });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), kWriters);
    for (int i = 0; i < kWriters; ++i)
      EXPECT_EQ(Get(*document, "windows.w" + std::to_string(i)), "<missing>");
    EXPECT_EQ(Get(*document, "windows.base"), 0);
    win32::testing_hooks::ClearFileFailuresForTesting();
    // Nothing refused comes back after a restart, and the writes work again.
    document.reset();
    document = Open();
    for (int i = 0; i < kWriters; ++i)
      EXPECT_EQ(Get(*document, "windows.w" + std::to_string(i)), "<missing>");
    EXPECT_EQ(Set(*document, "after", 1, answered), 0);
    document.reset();
    document = Open();
    EXPECT_EQ(Get(*document, "windows.after"), 1);
    ASSERT_EQ(document->DeleteValue(JournalPathOf("windows.after"), kJournalUser, "c"), 0);
  }
}

TEST_F(JournalDocumentTest, AResultGivenLaterComesOnceAndOnlyAfterTheRecordIsWritten) {
  auto document = Open();
  // Alone: the writer's own thread syncs and tells the result before the change returns.
  auto alone = std::make_shared<LateRecorder>(true, [&] { return JournalHolds("alone", 1); });
  EXPECT_EQ(document->SetValue(JournalPathOf("windows.alone"), 1, kJournalUser, "c", alone),
            zendra::kResultGivenLater);
  EXPECT_TRUE(alone->told());
  EXPECT_EQ(alone->Wait(), 0);
  EXPECT_TRUE(alone->writtenWhenTold());
  // A result that cannot wait: the change waits and returns it, and nothing is told.
  auto waits = std::make_shared<LateRecorder>(false, [] { return true; });
  EXPECT_EQ(document->SetValue(JournalPathOf("windows.waits"), 2, kJournalUser, "c", waits), 0);
  EXPECT_FALSE(waits->told());
  EXPECT_TRUE(JournalHolds("waits", 2));
  // A change refused before it reaches the journal returns its refusal at once.
  auto refused = std::make_shared<LateRecorder>(true, [] { return true; });
  const zendra::DocumentAccess readOnly{true, false, false};
  EXPECT_EQ(document->SetValue(JournalPathOf("windows.refused"), 3, readOnly, "c", refused),
            zendra::TolmZendraAccessDenied);
  EXPECT_FALSE(refused->told());
  // A deletion the same way.
  auto deleted = std::make_shared<LateRecorder>(true, [] { return true; });
  EXPECT_EQ(document->DeleteValue(JournalPathOf("windows.alone"), kJournalUser, "c", deleted),
            zendra::kResultGivenLater);
  EXPECT_EQ(deleted->Wait(), 0);
  document.reset();
  document = Open();
  EXPECT_EQ(Get(*document, "windows.alone"), "<missing>");
  EXPECT_EQ(Get(*document, "windows.waits"), 2);
}

// A notifier's sends, kept as the paths they carried, in order.
struct NotifiedPaths {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> sent;

  zendra::ChangeNotifier::Options Options() {
    zendra::ChangeNotifier::Options options;
    options.send = [this](const std::string&, const uint8_t* data, size_t length) {
      zendra::IpcMessage record;
      std::lock_guard<std::mutex> guard(mutex);
      sent.push_back(record.Deserialize(data, length) ? record.path : "invalid");
      arrived.notify_all();
      return 0;
    };
    return options;
  }
};

TEST_F(JournalDocumentTest, SubscribersAreToldOfAChangeOnlyOnceItsRecordIsOnDisk) {
  for (Answered answered : {Answered::kByWaiting, Answered::kLater}) {
    SCOPED_TRACE(static_cast<int>(answered));
    NotifiedPaths notified;
    std::mutex& mutex = notified.mutex;
    std::condition_variable& arrived = notified.arrived;
    std::vector<std::string>& sent = notified.sent;
    zendra::ChangeNotifier::Options options = notified.Options();
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    zendra::ChangeNotifier notifier(stop, options);
    ASSERT_TRUE(notifier.Start());
    notifier.Subscribe(u"vessa", u"S-1-5-18", ZendraPath(), u"S-1-5-18", "subscriber", true);
    auto document = std::make_unique<zendra::Settings>(
        u"vessa", zendra::kMachineHive, storage_.get(), &notifier, wake_, &statistics_);
    // While the change's sync runs, the subscriber is given every chance to hear of it.
    std::vector<size_t> heardDuringSync;
    zendra::SetBeforeSyncForTesting([&] {
      std::unique_lock<std::mutex> guard(mutex);
      const size_t before = heardDuringSync.size();  // the changes told before this one
      arrived.wait_for(guard, std::chrono::milliseconds(300), [&] { return sent.size() > before; });
      heardDuringSync.push_back(sent.size());
    });
    ASSERT_EQ(Set(*document, "first", 1, answered), 0);
    {
      std::unique_lock<std::mutex> guard(mutex);
      ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(30), [&] { return !sent.empty(); }));
    }
    if (answered == Answered::kByWaiting) {
      ASSERT_EQ(document->DeleteValue(JournalPathOf("windows.first"), kJournalUser, "c"), 0);
    } else {
      auto later = std::make_shared<LateRecorder>(true, [] { return true; });
      ASSERT_EQ(document->DeleteValue(JournalPathOf("windows.first"), kJournalUser, "c", later),
                zendra::kResultGivenLater);
      EXPECT_EQ(later->Wait(), 0);
    }
    zendra::SetBeforeSyncForTesting(nullptr);
    {
      std::unique_lock<std::mutex> guard(mutex);
      ASSERT_TRUE(
          arrived.wait_for(guard, std::chrono::seconds(30), [&] { return sent.size() == 2; }));
      EXPECT_EQ(sent, (std::vector<std::string>{"windows.first", "windows.first"}));
    }
    EXPECT_EQ(heardDuringSync, (std::vector<size_t>{0, 1}));
    SetEvent(stop);
    notifier.Join();
    document.reset();
    CloseHandle(stop);
  }
}

TEST(NotificationHold, HeldNotificationsLeaveInTheirOrderOnceEveryHoldBeforeThemIsReleased) {
  NotifiedPaths notified;
  std::mutex& mutex = notified.mutex;
  std::condition_variable& arrived = notified.arrived;
  std::vector<std::string>& sent = notified.sent;
  zendra::ChangeNotifier::Options options = notified.Options();
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  zendra::ChangeNotifier notifier(stop, options);
  ASSERT_TRUE(notifier.Start());
  EXPECT_EQ(notifier.Hold(), 0u);  // nobody to hold anything back for
  notifier.Subscribe(u"vessa", u"S-1-5-18", ZendraPath(), u"S-1-5-18", "subscriber", true);
  const json value = 1;
  const uint64_t first = notifier.Hold();
  notifier.NotifyChanged(u"vessa", u"S-1-5-18", JournalPathOf("a"), &value, "");
  const uint64_t second = notifier.Hold();
  notifier.NotifyChanged(u"vessa", u"S-1-5-18", JournalPathOf("b"), &value, "");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  notifier.Release(second);
  {
    std::unique_lock<std::mutex> guard(mutex);
    EXPECT_FALSE(
        arrived.wait_for(guard, std::chrono::milliseconds(200), [&] { return !sent.empty(); }));
  }
  notifier.Release(first);
  {
    std::unique_lock<std::mutex> guard(mutex);
    ASSERT_TRUE(
        arrived.wait_for(guard, std::chrono::seconds(30), [&] { return sent.size() == 2; }));
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
  }
  SetEvent(stop);
  notifier.Join();
  CloseHandle(stop);
}

TEST_F(JournalDocumentTest, ConcurrentWritersAreAllDurable) {
  constexpr int kWriters = 16, kEach = 25;
  for (Answered answered : {Answered::kByWaiting, Answered::kLater}) {
    SCOPED_TRACE(static_cast<int>(answered));
    const int base = answered == Answered::kByWaiting ? 0 : 1000;
    {
      auto document = Open();
      std::vector<std::thread> writers;
      std::atomic<int> failures{0};
      for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
          for (int i = 1; i <= kEach; ++i)
            if (Set(*document, "w" + std::to_string(w), base + i, answered) != 0) ++failures;
        });
      for (std::thread& writer : writers) writer.join();
      EXPECT_EQ(failures.load(), 0);
    }
    auto document = Open();
    for (int w = 0; w < kWriters; ++w)
      EXPECT_EQ(Get(*document, "windows.w" + std::to_string(w)), base + kEach);
  }
}

TEST_F(JournalDocumentTest, RecordsReachTheFileOnlyWithTheWaitAndATakenBackOneNever) {
  // The records, without the zeros of the file's room after them.
  auto bytes = [&] { return Records(ReadText(JournalFile())); };
  zendra::SettingsJournal journal(kJournal);
  uint64_t first = 0, second = 0, taken = 0, third = 0;
  ASSERT_EQ(journal.Append(R"([{"p":["a"],"v":1}])", &first), 0u);
  ASSERT_TRUE(journal.WaitDurable(first));
  // Appended by two writers before either waits: one write and one sync carry both.
  ASSERT_EQ(journal.Append(R"([{"p":["b"],"v":2}])", &second), 0u);
  ASSERT_EQ(journal.Append(R"([{"p":["c"],"v":3}])", &taken), 0u);
  EXPECT_EQ(bytes(), Journal({R"([{"p":["a"],"v":1}])"}));
  EXPECT_EQ(journal.size(),
            Journal({R"([{"p":["a"],"v":1}])", R"([{"p":["b"],"v":2}])", R"([{"p":["c"],"v":3}])"})
                .size());
  // Taken back before any wait wrote it: it never reaches the file.
  ASSERT_TRUE(journal.Retract(taken));
  ASSERT_EQ(journal.Append(R"([{"p":["d"],"v":4}])", &third), 0u);
  const uint64_t syncs = journal.SyncsForTesting();
  ASSERT_TRUE(journal.WaitDurable(third));
  ASSERT_TRUE(journal.WaitDurable(second));
  EXPECT_EQ(journal.SyncsForTesting(), syncs + 1);
  const std::string expected =
      Journal({R"([{"p":["a"],"v":1}])", R"([{"p":["b"],"v":2}])", R"([{"p":["d"],"v":4}])"});
  EXPECT_EQ(bytes(), expected);
  EXPECT_EQ(journal.size(), expected.size());
  // One already written is cut off the file.
  uint64_t last = 0;
  ASSERT_EQ(journal.Append(R"([{"p":["e"],"v":5}])", &last), 0u);
  ASSERT_TRUE(journal.WaitDurable(last));
  ASSERT_TRUE(journal.Retract(last));
  EXPECT_EQ(bytes(), expected);
  json document = json::object();
  zendra::SettingsJournal reread(kJournal);
  EXPECT_EQ(reread.Replay(document), 3u);
  EXPECT_EQ(document, (json{{"a", 1}, {"b", 2}, {"d", 4}}));
}

TEST_F(JournalDocumentTest, TheFileGrowsAheadOfItsRecordsAndKeepsThatRoomUntilItIsEmptied) {
  const std::string a = R"([{"p":["a"],"v":1}])", b = R"([{"p":["b"],"v":2}])";
  {
    zendra::SettingsJournal journal(kJournal);
    uint64_t ticket = 0;
    ASSERT_EQ(journal.Append(a, &ticket), 0u);
    ASSERT_TRUE(journal.WaitDurable(ticket));
  }
  // The sync grew the file past its record; what follows the record reads as zeros.
  const std::string grown = ReadText(JournalFile());
  EXPECT_GE(grown.size(), zendra::kMinJournalReserve);
  EXPECT_EQ(Records(grown), Journal({a}));
  // A load keeps the room and puts the next record right after the last one, not after the
  // room (where a later load would never find it).
  zendra::SettingsJournal journal(kJournal);
  json document = json::object();
  EXPECT_EQ(journal.Replay(document), 1u);
  EXPECT_EQ(fs::file_size(JournalFile()), grown.size());
  EXPECT_EQ(journal.size(), Journal({a}).size());
  uint64_t ticket = 0;
  ASSERT_EQ(journal.Append(b, &ticket), 0u);
  ASSERT_TRUE(journal.WaitDurable(ticket));
  EXPECT_EQ(fs::file_size(JournalFile()), grown.size());
  EXPECT_EQ(Records(ReadText(JournalFile())), Journal({a, b}));
  {
    zendra::SettingsJournal reread(kJournal);
    json replayed = json::object();
    EXPECT_EQ(reread.Replay(replayed), 2u);
    EXPECT_EQ(replayed, (json{{"a", 1}, {"b", 2}}));
  }
  // Emptied: the room goes with the records.
  journal.Reset();
  EXPECT_EQ(fs::file_size(JournalFile()), zendra::kJournalHeaderSize);
}

TEST_F(JournalDocumentTest, AnAnswerThatThrowsLeavesTheOtherWritersOfItsSyncTold) {
  // Writers whose answers a sync carries are told by the syncing thread, one after another: an
  // answer's way out that throws (memory running out) must neither end that thread's turn with
  // the others untold nor leave the journal.
  zendra::SettingsJournal journal(kJournal);
  constexpr int kWriters = 8, kEach = 20;
  std::mutex documentLock;  // Append is ordered by the document's lock
  std::atomic<int> told{0}, thrown{0}, escaped{0}, failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t ticket = 0;
        {
          std::lock_guard<std::mutex> guard(documentLock);
          const json operation = {{"p", json::array({"w" + std::to_string(w)})}, {"v", i}};
          const std::string payload = json::array({operation}).dump();
          if (journal.Append(payload, &ticket) != 0) {
            ++failed;
            continue;
          }
        }
        const bool throws = (w + i) % 2 == 0;
        try {
          journal.WhenDurable(ticket, [&, throws](bool durable) {
            if (!durable) ++failed;
            if (throws) {
              ++thrown;
              throw std::runtime_error("the answer could not be sent");
            }
            ++told;
          });
        } catch (...) {
          ++escaped;
        }
      }
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(escaped.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(thrown.load(), kWriters * kEach / 2);
  EXPECT_EQ(told.load(), kWriters * kEach / 2);
  json document = json::object();
  zendra::SettingsJournal reread(kJournal);
  EXPECT_EQ(reread.Replay(document), static_cast<size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(document["w" + std::to_string(w)], kEach - 1);
}

TEST_F(JournalDocumentTest, AJournalOfAnotherAccountOrBehindALinkIsRefused) {
  {
    auto document = Open();
    ASSERT_EQ(document->SetValue(JournalPathOf("windows.a"), 1, kJournalUser, "c"), 0);
  }
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const fs::path elsewhere = root() / "elsewhere";
  const Case cases[] = {
      {"another account's file",
       [&] { ASSERT_EQ(::chown(JournalFile().c_str(), 65534, 65534), 0); }},
      {"writable by others", [&] { fs::permissions(JournalFile(), fs::perms(0666)); }},
      {"a link",
       [&] {
         fs::rename(JournalFile(), elsewhere);
         fs::create_symlink(elsewhere, JournalFile());
       }},
  };
  const std::string original = [&] {
    std::ifstream in(JournalFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(JournalFile());
    fs::remove(elsewhere);
    std::ofstream(JournalFile(), std::ios::binary) << original;
    fs::permissions(JournalFile(), fs::perms(0644));
    c.plant();
    auto document = Open();
    // Not read: what it says may come from another account.
    EXPECT_EQ(Get(*document, "windows.a"), "<missing>");
    EXPECT_EQ(document->SetValue(JournalPathOf("windows.b"), 2, kJournalUser, "c"), 1);
    EXPECT_EQ(Get(*document, "windows.b"), "<missing>");
  }
  // The link's target was never written.
  std::ifstream in(elsewhere, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);
}

}  // namespace
