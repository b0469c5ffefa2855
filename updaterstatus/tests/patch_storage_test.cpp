// The patch storage on a machine's registry: its values, what it makes of stored texts of any
// shape, its lines, and appends from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "norv/legacy/logging.h"
#include "norv/legacy/registry.h"
#include "norv/logging/log.h"
#include "storage_testing.h"
#include "trabo/json_text.h"
#include "trabo/patch_registry_storage.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

using nlohmann::json;
using norv::trabo::common::PatchEntry;
using norv::trabo::common::PatchList;
using norv::trabo::common::PatchRegistryStorage;
using norv::trabo::common::StateList;
using norv::trabo::common::StatusRecord;
using norv::trabo::common::Type;

// Log lines are matched by how they start, so these texts have to agree with the storage's own
// wording character for character.
constexpr char kWrongValue[] =
    "Wrong value is in patch registry storage in statuses node. Will be used default empty value.";
constexpr char kMissingValues[] =
    "Failed to load patches. Either \"patches\" or \"statuses\" doesn't exist";

// Gives each test a storage and direct access to the registry beneath it. Tests can thereby plant
// values the storage would not write itself, and inspect what it left behind without going through
// its own reading code.
class PatchStorageTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The sink is a single shared instance, so scope depths left over from an earlier test would
    // otherwise carry into this one.
    norv::logging::LogSink::instance().resetDepthsForTesting();
    // Debug lines too: the scope pairs are written at that level.
    NorvTolmLog_OpenW(u"trabo", u"StorageTest", NORV_TOLM_LOG_DEBUG, 0);
    // The registry is shared, not owned by the storage alone, because the helpers below and the
    // threads of the concurrency test work on the same one.
    registry = std::make_shared<norv::registry::Registry>();
    storage = std::make_unique<PatchRegistryStorage>(registry);
  }
  void TearDown() override {
    storage.reset();
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }

  // Closes the log before reading its file and opens it again with the same settings, so a test
  // can call this in a loop and keep using the storage afterwards.
  std::vector<std::string> Lines() {
    NorvTolmLog_Close();
    auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\trabo\\StorageTest.log");
    auto lines = updaterstatus_testing::LogMessages(path.value_or(""));
    NorvTolmLog_OpenW(u"trabo", u"StorageTest", NORV_TOLM_LOG_DEBUG, 0);
    return lines;
  }

  // Creates the key when it is absent. A test that wants to see the key missing must therefore ask
  // the registry directly before it calls this or any helper built on it.
  norv::registry::RegistryKey Key() {
    return registry->createKey(norv::trabo::common::kPatchStorageKey);
  }
  bool HasValue(const std::u16string& name) { return Key().doesValueExist(name); }
  std::string Text(const std::u16string& name) {
    return norv::trabo::common::utf16ToUtf8(Key().getStringValue(name));
  }
  // Writes the text as it is, with no check that it is JSON, which is how the tests plant broken
  // values.
  void SetText(const std::u16string& name, const std::string& text) {
    Key().setStringValue(name, norv::trabo::common::utf8ToUtf16(text));
  }
  json Statuses() { return json::parse(Text(u"statuses")); }

  // The two numbers are enough to tell records apart: the tests use the timestamp as a sequence
  // number and, with several threads, the machine id as the thread's number.
  static StatusRecord MachineRecord(int64_t machine, int64_t timestamp) {
    StatusRecord record;
    record.type = Type::OfflineMachineStatus;
    record.machine.machineId = machine;
    record.machine.timestamp = timestamp;
    return record;
  }

  // The fixed texts are not empty, so an update id can be derived for any product and saving such
  // an entry succeeds.
  static PatchEntry Entry(std::u16string product) {
    return PatchEntry(u"MS-1", std::move(product), u"SP1", u"Update", u"");
  }

  std::shared_ptr<norv::registry::Registry> registry;
  std::unique_ptr<PatchRegistryStorage> storage;
};

TEST_F(PatchStorageTest, NothingIsMadeBeforeTheFirstOperation) {
  // Constructing the storage in SetUp must not have touched the registry. The first operation then
  // creates the key, even though it only records a false, stored as 0.
  EXPECT_FALSE(registry->doesKeyExist(norv::trabo::common::kPatchStorageKey, 1));
  EXPECT_TRUE(storage->reportInstallationFinished(false));
  EXPECT_TRUE(registry->doesKeyExist(norv::trabo::common::kPatchStorageKey, 1));
  EXPECT_EQ(Key().getInt32Value(u"finished"), 0u);
}

TEST_F(PatchStorageTest, AppendsKeepTheirOrder) {
  EXPECT_FALSE(storage->hasPatchStates());
  EXPECT_TRUE(storage->addPatchState(MachineRecord(1, 1)));
  EXPECT_EQ(Statuses().size(), 1u);
  EXPECT_TRUE(storage->addPatchState(MachineRecord(1, 2)));
  EXPECT_TRUE(storage->hasPatchStates());
  const json stored = Statuses();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].get<StatusRecord>(), MachineRecord(1, 1));
  EXPECT_EQ(stored[1].get<StatusRecord>(), MachineRecord(1, 2));
  EXPECT_EQ(Text(u"statuses"), stored.dump());  // compact
}

TEST_F(PatchStorageTest, AStoredValueThatIsNoArrayIsReplacedWithAWarning) {
  // Covers text that does not parse and text that parses to something other than an array. In each
  // case the append still succeeds and the new record becomes the only element.
  for (const char* stored : {R"({"a":1})", "not JSON", "[1,", "", "\"text\"", "12"}) {
    SetText(u"statuses", stored);
    EXPECT_TRUE(storage->addPatchState(MachineRecord(2, 3))) << stored;
    const json states = Statuses();
    ASSERT_EQ(states.size(), 1u) << stored;
    EXPECT_EQ(states[0].get<StatusRecord>(), MachineRecord(2, 3));
  }
  Key().setInt32Value(u"statuses", 7);  // not even text
  EXPECT_TRUE(storage->addPatchState(MachineRecord(2, 4)));
  EXPECT_EQ(Statuses().size(), 1u);
  // Six texts and one integer value make seven warnings, one for each replaced value.
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(Lines(), kWrongValue), 7u);
}

// The seeded timestamps run from 0 to 9999, so the list is exactly full. Appending 10000 makes
// 10001 records, and the oldest is dropped: the front is then 1, the back is 10000, and the log
// reports one dropped event.
TEST_F(PatchStorageTest, TheNewestTenThousandAreKept) {
  json seeded = json::array();
  for (int64_t i = 0; i < 10000; ++i) seeded.push_back(json(MachineRecord(0, i)));
  SetText(u"statuses", seeded.dump());
  EXPECT_TRUE(storage->addPatchState(MachineRecord(0, 10000)));
  const json stored = Statuses();
  ASSERT_EQ(stored.size(), 10000u);
  EXPECT_EQ(stored.front().get<StatusRecord>(), MachineRecord(0, 1));
  EXPECT_EQ(stored.back().get<StatusRecord>(), MachineRecord(0, 10000));
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(Lines(), "unsent status events; dropped the 1 "),
            1u);
}

// Only "statuses" is stored here. The load must fail without emptying the caller's lists, which
// both start with one element to make a change visible.
TEST_F(PatchStorageTest, LoadingNeedsBothValues) {
  PatchList patches{{5, Entry(u"P")}};
  StateList states{MachineRecord(9, 9)};
  SetText(u"statuses", "[]");
  EXPECT_FALSE(storage->loadPatches(patches, states));
  EXPECT_EQ(patches.size(), 1u);
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(Lines(), kMissingValues), 1u);
}

// "12abc" reads as 12 and " -3" as -3, since leading space and a sign are accepted and reading
// stops at the first other character. Loaded patches are merged into the list, replacing 12 and
// keeping 7, whereas the two old states are replaced as a whole by the stored one.
TEST_F(PatchStorageTest, MemberNamesReadAsTheDigitsTheyStartWith) {
  PatchEntry entry = Entry(u"P");
  json patches = json::object();
  patches["12abc"] = entry;
  patches[" -3"] = entry;
  SetText(u"patches", patches.dump());
  SetText(u"statuses", json::array({json(MachineRecord(1, 1))}).dump());
  PatchList list{{7, Entry(u"Kept")}, {12, Entry(u"Replaced")}};
  StateList states{MachineRecord(5, 5), MachineRecord(6, 6)};
  ASSERT_TRUE(storage->loadPatches(list, states));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.at(12), entry);
  EXPECT_EQ(list.at(-3), entry);
  EXPECT_EQ(list.at(7), Entry(u"Kept"));
  EXPECT_EQ(states, (StateList{MachineRecord(1, 1)}));
}

TEST_F(PatchStorageTest, ALoadThatFailsAnywhereChangesNothing) {
  const std::string entry = json(Entry(u"P")).dump();
  const std::string goodStates = json::array({json(MachineRecord(1, 1))}).dump();
  struct Case {
    std::string patches;
    std::string statuses;
    const char* line;
  };
  // The twenty nines exceed any 64-bit number. In the third case "1" sorts before "x", so a good
  // entry has already been read when the bad name fails, and it must not reach the caller's list.
  // The last three have good patches and bad statuses, so patches may only be handed over once the
  // statuses have been read as well.
  const Case cases[] = {
      {"{\"abc\":" + entry + "}", goodStates, "Failed to read patches"},
      {"{\"99999999999999999999\":" + entry + "}", goodStates, "Failed to read patches"},
      {"{\"1\":" + entry + ",\"x\":" + entry + "}", goodStates, "Failed to read patches"},
      {"{\"1\":{\"product_name\":5}}", goodStates, "Failed to parse json"},
      {"[]", goodStates, "Failed to parse json. Caught exception: "},
      {"not JSON", goodStates, "Failed to parse json"},
      {"{\"1\":" + entry + "}", "{}", "type must be array, but is object"},
      {"{\"1\":" + entry + "}", R"([{"type":"Type::Nothing"}])", "Failed to read patches"},
      {"{\"1\":" + entry + "}",
       R"([{"type":"Type::OfflineMachineStatus","status":{"deploymentId":"zz","machineId":1,)"
       R"("status":"MachineStateTarget::Failed","failure":false,"terminal":false,"timestamp":1}}])",
       "Bad GUID format"},
  };
  for (const Case& c : cases) {
    SetText(u"patches", c.patches);
    SetText(u"statuses", c.statuses);
    PatchList list{{7, Entry(u"Kept")}};
    StateList states{MachineRecord(5, 5)};
    EXPECT_FALSE(storage->loadPatches(list, states)) << c.patches << " " << c.statuses;
    EXPECT_EQ(list, (PatchList{{7, Entry(u"Kept")}})) << c.patches;
    EXPECT_EQ(states, (StateList{MachineRecord(5, 5)})) << c.patches;
    const auto lines = Lines();
    // At least one and not exactly one, because several cases expect the same line and the loop
    // does not clear the log between them.
    EXPECT_GE(updaterstatus_testing::CountPrefixed(lines, c.line), 1u) << c.patches;
  }
}

// Saving starts a new round: the old statuses and the finished mark go away with the old patches.
// The load that follows fails because "statuses" is gone, not because the patch list is empty.
TEST_F(PatchStorageTest, SavingAnEmptyListLeavesOnlyAnEmptyObject) {
  ASSERT_TRUE(storage->addPatchState(MachineRecord(1, 1)));
  ASSERT_TRUE(storage->reportInstallationFinished(true));
  ASSERT_TRUE(storage->savePatches({}));
  EXPECT_EQ(Text(u"patches"), "{}");
  EXPECT_FALSE(HasValue(u"statuses"));
  EXPECT_FALSE(HasValue(u"finished"));
  PatchList list;
  StateList states;
  EXPECT_FALSE(storage->loadPatches(list, states));
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(Lines(), kMissingValues), 1u);
}

// The second entry has no text to derive an id from, so writing it throws although the first entry
// is fine. All three old values must survive, which requires the new text to be complete before
// anything stored is cleared.
TEST_F(PatchStorageTest, AnEntryWithoutAnUpdateIdKeepsTheStoredValues) {
  ASSERT_TRUE(storage->savePatches({{1, Entry(u"P")}}));
  ASSERT_TRUE(storage->addPatchState(MachineRecord(1, 1)));
  ASSERT_TRUE(storage->reportInstallationFinished(true));
  const std::string patches = Text(u"patches");
  const std::string statuses = Text(u"statuses");
  EXPECT_FALSE(storage->savePatches({{1, Entry(u"P")}, {2, PatchEntry(u"", u"", u"", u"", u"")}}));
  EXPECT_EQ(Text(u"patches"), patches);
  EXPECT_EQ(Text(u"statuses"), statuses);
  EXPECT_TRUE(storage->isInstallationFinished());
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(
                Lines(), "Failed to save patches to a patch registry storage. Caught exception: "),
            1u);
}

// A missing value, other numbers and the text "1" all read as not finished. Testing for nonzero
// would wrongly accept 2 and 0xFFFFFFFF.
TEST_F(PatchStorageTest, OnlyAOneMeansFinished) {
  EXPECT_FALSE(storage->isInstallationFinished());  // missing
  for (uint32_t value : {0u, 2u, 0xFFFFFFFFu}) {
    Key().setInt32Value(u"finished", value);
    EXPECT_FALSE(storage->isInstallationFinished()) << value;
  }
  Key().setStringValue(u"finished", u"1");
  EXPECT_FALSE(storage->isInstallationFinished());
  Key().setInt32Value(u"finished", 1);
  EXPECT_TRUE(storage->isInstallationFinished());
}

TEST_F(PatchStorageTest, PatchesRoundTripWithTheirTexts) {
  PatchEntry entry = Entry(u"Caf\u00e9 \u65e5\u672c \U0001F600");
  entry.cveIds = {u"CVE-1", u"CVE-2"};
  entry.vendor = u"V\u00e9ndor";
  const PatchList saved{{-1, entry}, {9, Entry(u"Nine")}, {10, Entry(u"Ten")}};
  ASSERT_TRUE(storage->savePatches(saved));
  // Member names are sorted as text and not as numbers: "-1" comes first because the minus sign
  // precedes the digits, and "10" comes before "9" because 1 precedes 9.
  EXPECT_EQ(Text(u"patches").rfind("{\"-1\":", 0), 0u);
  EXPECT_LT(Text(u"patches").find("\"10\":"), Text(u"patches").find("\"9\":"));
  // The append has to come after the save, which removes "statuses", and before the load, which
  // fails without it.
  ASSERT_TRUE(storage->addPatchState(MachineRecord(1, 1)));
  PatchList loaded;
  StateList states;
  ASSERT_TRUE(storage->loadPatches(loaded, states));
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(states, (StateList{MachineRecord(1, 1)}));
}

TEST_F(PatchStorageTest, EveryChangingOperationWritesItsScope) {
  PatchList list;
  StateList states;
  storage->reportInstallationFinished(true);
  storage->addPatchState(MachineRecord(1, 1));
  storage->savePatches({});
  storage->loadPatches(list, states);
  storage->clear();
  storage->isInstallationFinished();
  // This call and the one before it only query, and the expected list below holds no scope for
  // them.
  storage->hasPatchStates();
  std::vector<std::string> scopes;
  for (const std::string& line : Lines()) {
    const size_t start = line.find_first_not_of(' ');
    // Leading spaces are skipped, so the comparison does not depend on how nested lines are
    // indented. The nesting still shows in the order: the clear pair lies between the opening and
    // closing lines of savePatches.
    if (start != std::string::npos && (line[start] == '{' || line[start] == '}'))
      scopes.push_back(line.substr(start));
  }
  const std::string p = "norv::trabo::common::PatchRegistryStorage::";
  EXPECT_EQ(scopes, (std::vector<std::string>{
                        "{ " + p + "reportInstallationFinished: 1",
                        "} " + p + "reportInstallationFinished",
                        "{ " + p + "addPatchState",
                        "} " + p + "addPatchState",
                        "{ " + p + "savePatches",
                        "{ " + p + "clear",
                        "} " + p + "clear",
                        "} " + p + "savePatches",
                        "{ " + p + "loadPatches",
                        "} " + p + "loadPatches",
                        "{ " + p + "clear",
                        "} " + p + "clear",
                    }));
}

// An append adds to a list kept in one registry value, so two that overlapped could overwrite each
// other's record. Eight threads with 60 calls each make 480 records, far below the limit of 10000,
// so none may be missing.
TEST_F(PatchStorageTest, ConcurrentAppendsLoseNoRecord) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 60;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      // Storage objects of their own, as handlers of one updater would have.
      PatchRegistryStorage own(registry);
      for (int call = 0; call < kCalls; ++call) own.addPatchState(MachineRecord(thread, call));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Records of different threads may interleave in any way, so they are grouped by machine id, and
  // only the order within one thread is checked.
  std::map<int64_t, std::vector<int64_t>> seen;
  for (const json& element : Statuses()) {
    const StatusRecord record = element.get<StatusRecord>();
    seen[record.machine.machineId].push_back(record.machine.timestamp);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  // Each thread must have left exactly 0 to 59 in rising order. Comparing whole lists catches a
  // lost, doubled or swapped record alike.
  std::vector<int64_t> expected(kCalls);
  for (int call = 0; call < kCalls; ++call) expected[call] = call;
  for (const auto& [thread, order] : seen) {
    EXPECT_EQ(order, expected) << thread;
  }
}

}  // namespace
