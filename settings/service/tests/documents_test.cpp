// Settings documents on a real machine root with real document files: writes split by the schema
// into the patch and the local section, admin-only entries, constraints, status values, the
// schedule of back-end checks, user hives on the machine's base, and saving. Time is a manual
// clock; notifications are recorded where the notifier would queue them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "change_notifier.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/sync.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::ChangeNotifier;
using zendra::DocumentAccess;
using zendra::Settings;
using zendra::Statistics;
using zendra::Storage;
using zendra::ZendraPath;

// An account's hive, as opposed to the machine's "S-1-5-18". No base file is written for it unless
// a test does so, and its documents then run on the machine's base.
constexpr char16_t kUser[] = u"S-1-5-21-1-2-3-1001";
constexpr int64_t kStart = 1700000000;  // seconds since 1970

// Shortens the calls; the text names members and array indexes separated by dots, as in
// "windows.list.1.on".
ZendraPath P(const std::string& text) { return ZendraPath::FromText(text); }

// The flags are, in order, the right to read, to write and to act as administrator. Ordinary
// clients read and write but are stopped by admin-only entries.
const DocumentAccess kUserRights{true, true, false};
const DocumentAccess kAdminRights{true, true, true};
const DocumentAccess kReadOnly{true, false, false};
const DocumentAccess kNoRights{false, false, false};

// What the documents hand to the notifier, in order.
class RecordingNotifier : public ChangeNotifier {
 public:
  // One notification of either sort, so that a test can check the order across both.
  struct Event {
    // 0 for a changed value, 1 for changed constraints; this tells which of the fields below were
    // filled in.
    uint32_t kind;
    std::u16string hive;
    std::string path;
    json value;  // kind 0: the value, or "<removed>"
    // 0 for none, 1 for read-only, 2 for admin-only; stays 0 in a value event.
    uint32_t constraints;
    std::string originator;
  };
  RecordingNotifier() : ChangeNotifier(nullptr) {}
  // Copies the value into the event, so it stays as it was reported when the document changes
  // later. A removal is stored as the text "<removed>", which test values must therefore not use.
  void NotifyChanged(const std::u16string& product, const std::u16string& hive,
                     const ZendraPath& path, const json* value,
                     const std::string& originator) override {
    events.push_back({0, hive, path.ToString(), value ? *value : json("<removed>"), 0, originator});
  }
  void NotifyConstraints(const std::u16string& product, const std::u16string& hive,
                         const ZendraPath& path, uint32_t constraints,
                         const std::string& originator) override {
    events.push_back({1, hive, path.ToString(), nullptr, constraints, originator});
  }
  // Lists the paths of value and constraint events alike, in the order they arrived.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const Event& e : events) paths.push_back(e.path);
    return paths;
  }
  std::vector<Event> events;
};

// The schema of the test product. Tests rely on its numbers: level defaults to 5 and ends at 10,
// and locked is read-only with the default 1.
json Schema() {
  return json::parse(R"({
    "windows": {"type": "object", "properties": {
      "firewall": {"type": "object", "properties": {
        "enabled": {"type": "boolean", "default": true},
        "level": {"type": "integer", "default": 5, "maximum": 10}}},
      "locked": {"type": "integer", "default": 1, "readonly": true},
      "list": {"type": "array", "default": [], "items": {"type": "object", "properties": {
        "name": {"type": "string", "default": ""},
        "on": {"type": "boolean", "default": false}}}},
      "zendra": {"type": "object", "properties": {
        "statistics_on": {"type": "boolean", "default": false}}}}}})");
}

// The level value 3 differs from its default 5, so a test can tell whether an answer came from the
// base or from the schema. The enabled value equals its default.
json BaseDocument() {
  json values = json::parse(R"({"windows": {"firewall": {"enabled": true, "level": 3},
    "list": [{"name": "a", "on": true}, {"name": "b", "on": false}]}})");
  return {{"data", {{"eff_schema", Schema()}, {"values", values}}}};
}

// Gives each test a data folder, a storage, a clock moved by hand and a notifier that records. A
// test first writes the files it needs and then opens the document, which loads them as it is
// constructed.
class DocumentsTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "data";
    fs::create_directories(folder_);
    storage_ = std::make_unique<Storage>(u"C:\\data");
    // The clock counts 10,000,000 units to the second, so seconds are multiplied on the way in and
    // divided on the way out.
    clock_ = std::make_shared<Norv::ManualClock>(kStart * 10000000);
    // Manual-reset, so it stays signalled until a test resets it; the scheduling test depends on
    // that.
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    statistics_ = std::make_unique<Statistics>(clock_);
  }
  void TearDown() override {
    CloseHandle(wake_);
    MachineTest::TearDown();
  }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // document is opened on it.
  void WriteFile(const std::string& name, const json& value) {
    std::ofstream(folder_ / name, std::ios::binary) << value.dump();
  }
  // Parses with exceptions off: a missing or damaged file gives a discarded value, which fails the
  // test's comparison.
  json ReadFile(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
  void WriteMachineBase(const std::string& product = "vessa") {
    WriteFile(product + ".S-1-5-18.base.zendra", BaseDocument());
  }
  // Each call loads the files anew, so opening the same hive a second time shows what a restarted
  // store would see.
  std::unique_ptr<Settings> Open(const std::u16string& hive = u"S-1-5-18",
                                 const std::u16string& product = u"vessa") {
    return std::make_unique<Settings>(product, hive, storage_.get(), &notifier_, wake_,
                                      statistics_.get(), clock_);
  }
  // A freshly opened document whose load-time changes are saved, so that it starts clean.
  std::unique_ptr<Settings> OpenClean(const std::u16string& hive = u"S-1-5-18") {
    // Loading alone may leave changes to save and events behind. Both are cleared away here, so
    // that a later check of dirty() or of the events sees the test's own writes.
    auto document = Open(hive);
    EXPECT_EQ(document->Flush(), 0);
    EXPECT_FALSE(document->dirty());
    notifier_.events.clear();
    return document;
  }
  // Any failure reads as "<missing>", a refusal as much as an absent value; tests that care about
  // the code call GetValue directly.
  json Get(Settings& document, const std::string& path) {
    json value;
    return document.GetValue(P(path), value, kReadOnly) == 0 ? value : json("<missing>");
  }
  // Reads one section of the local document, such as "patch" (changes to values of the schema) or
  // "local" (free values); null when there is no such section.
  json Local(Settings& document, const std::string& section) {
    return document.LocalDocumentForTesting().value(section, json());
  }
  // Negative seconds turn the clock back.
  void AdvanceSeconds(int64_t seconds) { clock_->Advance(seconds * 10000000); }

  fs::path folder_;
  std::unique_ptr<Storage> storage_;
  std::shared_ptr<Norv::ManualClock> clock_;
  HANDLE wake_ = nullptr;
  std::unique_ptr<Statistics> statistics_;
  RecordingNotifier notifier_;
};

// Up to 9 characters stay as they are; longer hives become "S.." and their last 7 characters.
// "S-1-5-189" has 9 and is kept, "S-1-5-1890" has 10 and becomes "S..-5-1890".
TEST_F(DocumentsTest, LogHiveShortensLongHives) {
  EXPECT_EQ(Settings::MakeLogHive(u"S-1-5-21-1-2-3-1001"), u"S..-3-1001");
  EXPECT_EQ(Settings::MakeLogHive(u"S-1-5-18"), u"S-1-5-18");
  EXPECT_EQ(Settings::MakeLogHive(u"S-1-5-189"), u"S-1-5-189");
  EXPECT_EQ(Settings::MakeLogHive(u"S-1-5-1890"), u"S..-5-1890");
}

// The base's value 3 wins over the default 5, while locked and statistics_on have no value in the
// base and show their defaults. The empty path reads the whole document.
TEST_F(DocumentsTest, EffectiveValuesComeFromTheBaseAndTheSchemaDefaults) {
  WriteMachineBase();
  auto document = Open();
  EXPECT_EQ(Get(*document, "windows.firewall.level"), 3);
  EXPECT_EQ(Get(*document, "windows.locked"), 1);
  EXPECT_EQ(Get(*document, "windows.zendra.statistics_on"), false);
  json whole;
  EXPECT_EQ(document->GetValue(ZendraPath(), whole, kReadOnly), 0);
  EXPECT_TRUE(whole.contains("windows"));
  json value;
  EXPECT_EQ(document->GetValue(P("windows.nothing"), value, kReadOnly), zendra::TolmZendraNotFound);
  EXPECT_EQ(document->GetValue(P("windows"), value, kNoRights), zendra::TolmZendraAccessDenied);
}

TEST_F(DocumentsTest, WritingAnObjectPutsOnlyTheDifferingMembersIntoThePatch) {
  WriteMachineBase();
  auto document = OpenClean();
  ASSERT_EQ(document->SetValue(P("windows.firewall"), {{"enabled", true}, {"level", 7}},
                               kUserRights, "client-x"),
            0);
  // The member enabled was written with the value in force and is dropped; level differs (7
  // against 3) and is the one member stored. The event accordingly names the leaf and not the
  // object that was written.
  EXPECT_EQ(Local(*document, "patch"), (json{{"windows", {{"firewall", {{"level", 7}}}}}}));
  ASSERT_EQ(notifier_.events.size(), 1u);
  EXPECT_EQ(notifier_.events[0].path, "windows.firewall.level");
  EXPECT_EQ(notifier_.events[0].value, 7);
  EXPECT_EQ(notifier_.events[0].originator, "client-x");
  EXPECT_TRUE(document->dirty());
  EXPECT_EQ(Get(*document, "windows.firewall.level"), 7);
}

TEST_F(DocumentsTest, WritingEqualValuesSetsNothingDirtyAndNotifiesNobody) {
  WriteMachineBase();
  auto document = OpenClean();
  // Gives the cases a free value to repeat, saved beforehand so that the document is clean again.
  ASSERT_EQ(document->SetValue(P("windows.extra"), {{"x", 1}}, kUserRights, "c"), 0);
  ASSERT_EQ(document->Flush(), 0);
  notifier_.events.clear();
  // The first two rows repeat values of the schema, as a leaf and as an object; the last two do
  // the same for a free value.
  struct Case {
    const char* path;
    json value;
  } cases[] = {
      {"windows.firewall.level", 3},
      {"windows.firewall", {{"enabled", true}, {"level", 3}}},
      {"windows.extra", {{"x", 1}}},
      {"windows.extra.x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(document->SetValue(P(c.path), c.value, kUserRights, "c"), 0);
    EXPECT_FALSE(document->dirty());
    EXPECT_TRUE(notifier_.events.empty());
  }
  // Still an empty object: the equal writes left no empty shells such as {"windows": {}} behind.
  EXPECT_EQ(Local(*document, "patch"), json::object());
}

TEST_F(DocumentsTest, FreeValuesLieUnderTheEffectiveValues) {
  WriteMachineBase();
  // A local value where the schema produces one stays invisible.
  WriteFile("vessa.S-1-5-18.local.zendra",
            {{"local", {{"windows", {{"firewall", {{"level", 99}}}, {"count", 4}}}}}});
  // The 99 from the file stays hidden under the effective 3, while count has no counterpart in the
  // schema and shows.
  auto document = OpenClean();
  EXPECT_EQ(Get(*document, "windows.firewall.level"), 3);
  EXPECT_EQ(Get(*document, "windows.count"), 4);
  // Free writes go to the local section, with its kind rules.
  EXPECT_EQ(document->SetValue(P("windows.other.name"), "n", kUserRights, "c"), 0);
  EXPECT_EQ(Local(*document, "local")["windows"]["other"], (json{{"name", "n"}}));
  EXPECT_EQ(Get(*document, "windows.other.name"), "n");
  const json before = document->LocalDocumentForTesting();
  // A number may not become a text in a free value, and the refused write leaves the document as
  // it was. Going from 4 to 4.5 further down is allowed, as both are numbers.
  EXPECT_EQ(document->SetValue(P("windows.count"), "text", kUserRights, "c"),
            zendra::TolmZendraInvalidType);
  EXPECT_EQ(document->LocalDocumentForTesting(), before);
  EXPECT_EQ(document->SetValue(P("windows.count"), 4.5, kUserRights, "c"), 0);
  EXPECT_EQ(Get(*document, "windows.count"), 4.5);
}

// Reads each changed value back from its document the moment it is told of the change, as a
// subscriber does that gets what it was notified of.
class ReadingBackNotifier : public RecordingNotifier {
 public:
  // Records the event first and then reads the value from within the callback. The document must
  // therefore have the new value in place before it notifies, and must answer a read from the
  // notifying thread without blocking.
  void NotifyChanged(const std::u16string& product, const std::u16string& hive,
                     const ZendraPath& path, const json* value,
                     const std::string& originator) override {
    RecordingNotifier::NotifyChanged(product, hive, path, value, originator);
    json current;
    // A failed read is stored as the same text the event uses for a removal, so the two lists can
    // be compared entry by entry.
    readBack.push_back(document->GetValue(path, current, kReadOnly) == 0 ? current
                                                                         : json("<removed>"));
  }
  // Null until the test sets it after construction; the callback uses it unchecked.
  Settings* document = nullptr;
  std::vector<json> readBack;
};

TEST_F(DocumentsTest, ANotifiedValueIsWhatTheDocumentAnswersFromThenOn) {
  WriteMachineBase();
  ReadingBackNotifier reading;
  Settings document(u"vessa", u"S-1-5-18", storage_.get(), &reading, wake_, statistics_.get(),
                    clock_);
  reading.document = &document;
  reading.events.clear();
  reading.readBack.clear();
  ASSERT_EQ(document.SetValue(P("windows.firewall.level"), 7, kUserRights, "c"), 0);
  ASSERT_EQ(document.SetValue(P("windows.other.name"), "n", kUserRights, "c"), 0);
  ASSERT_EQ(document.DeleteValue(P("windows.other.name"), kUserRights, "c"), 0);
  // Equal sizes mean that entry i of one list belongs to entry i of the other. A constraint event
  // would break this, as it is recorded without a read.
  ASSERT_EQ(reading.readBack.size(), reading.events.size());
  ASSERT_GE(reading.events.size(), 3u);
  for (size_t i = 0; i < reading.events.size(); ++i)
    EXPECT_EQ(reading.readBack[i], reading.events[i].value) << reading.events[i].path;
}

// Gets run alongside a writer: each sees one whole value, and the writer sees its own write.
TEST_F(DocumentsTest, GetsWhileAnotherThreadWritesSeeEachValueWhole) {
  WriteMachineBase();
  auto document = OpenClean();
  // The texts differ in length and letter, so a read that mixed the two would match neither.
  const std::string shortText(8, 'a'), longText(4000, 'b');
  // Written before the readers start, so that none of them can find the value missing.
  ASSERT_EQ(document->SetValue(P("windows.other.name"), shortText, kUserRights, "c"), 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, gets{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        json value;
        if (document->GetValue(P("windows.other.name"), value, kReadOnly) != 0 ||
            (value != shortText && value != longText))
          ++wrong;
        ++gets;
      }
    });
  int ownWritesMissed = 0;
  // Goes on past 1000 writes until the readers have made 1000 gets in total, so the two sides
  // overlap even when the threads start slowly.
  for (int i = 0; i < 1000 || gets < 1000; ++i) {
    const std::string& text = i % 2 == 0 ? longText : shortText;
    // Reads back in the writing thread: a write that was acknowledged must be visible to its
    // writer at once.
    if (document->SetValue(P("windows.other.name"), text, kUserRights, "c") != 0 ||
        Get(*document, "windows.other.name") != text)
      ++ownWritesMissed;
  }
  done = true;
  // Joined before the counters are checked, so no reader is still counting.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ownWritesMissed, 0);
}

TEST_F(DocumentsTest, WritesAreCheckedAgainstTheSchema) {
  WriteMachineBase();
  auto document = OpenClean();
  // The rows cover a number above the maximum, a wrong type, a read-only setting, a missing write
  // right, and an index into an array that does not exist. The read-only one is refused even for
  // an administrator and even with the value it already has.
  struct Case {
    const char* path;
    json value;
    DocumentAccess rights;
    int result;
  } cases[] = {
      {"windows.firewall.level", 11, kUserRights, zendra::TolmZendraSchemaViolation},
      {"windows.firewall.level", "high", kUserRights, zendra::TolmZendraSchemaViolation},
      {"windows.locked", 1, kAdminRights, zendra::TolmZendraNotAllowed},
      {"windows.firewall.level", 4, kReadOnly, zendra::TolmZendraAccessDenied},
      {"windows.nolist.0.x", 1, kUserRights, zendra::TolmZendraNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(document->SetValue(P(c.path), c.value, c.rights, "c"), c.result);
  }
  EXPECT_FALSE(document->dirty());
  EXPECT_TRUE(notifier_.events.empty());
}

TEST_F(DocumentsTest, WritingAMemberOfAnArrayElementCopiesTheWholeArray) {
  WriteMachineBase();
  auto document = OpenClean();
  ASSERT_EQ(document->SetValue(P("windows.list.1.on"), true, kUserRights, "c"), 0);
  // The patch holds arrays whole: the elements of the base are copied and the one member changed
  // in the copy. The event therefore names windows.list and not the element.
  EXPECT_EQ(Local(*document, "patch")["windows"]["list"],
            json::parse(R"([{"name":"a","on":true},{"name":"b","on":true}])"));
  EXPECT_EQ(notifier_.Paths(), std::vector<std::string>{"windows.list"});
  // The list has two elements, and a write does not extend it to reach index 5.
  EXPECT_EQ(document->SetValue(P("windows.list.5.on"), true, kUserRights, "c"),
            zendra::TolmZendraNotAllowed);
}

TEST_F(DocumentsTest, DeletingResetsToTheDefaultAndRemovesLocalValues) {
  WriteMachineBase();
  auto document = OpenClean();
  ASSERT_EQ(document->SetValue(P("windows.extra"), 1, kUserRights, "c"), 0);
  notifier_.events.clear();
  // Deleting a value of the schema resets it to the default 5 and not to the base's 3; the patch
  // marks this with a null.
  EXPECT_EQ(document->DeleteValue(P("windows.firewall.level"), kUserRights, "c"), 0);
  EXPECT_EQ(Local(*document, "patch")["windows"]["firewall"]["level"], nullptr);
  EXPECT_EQ(Get(*document, "windows.firewall.level"), 5);
  // A free value has no default to fall back on, so it disappears and is reported as removed.
  EXPECT_EQ(document->DeleteValue(P("windows.extra"), kUserRights, "c"), 0);
  EXPECT_EQ(Get(*document, "windows.extra"), "<missing>");
  ASSERT_EQ(notifier_.events.size(), 2u);
  EXPECT_EQ(notifier_.events[1].value, "<removed>");
  EXPECT_EQ(document->DeleteValue(P("windows.nothing"), kUserRights, "c"),
            zendra::TolmZendraNotFound);
  // Deleting a read-only setting fails with another code than writing it, which gives
  // TolmZendraNotAllowed.
  EXPECT_EQ(document->DeleteValue(P("windows.locked"), kAdminRights, "c"),
            zendra::TolmZendraSchemaViolation);
  EXPECT_EQ(document->DeleteValue(P("windows.firewall"), kReadOnly, "c"),
            zendra::TolmZendraAccessDenied);
}

// A member deleted in the patch and then written into, or written whole, holds what was written
// and nothing of what the base has there: the patch names the base's other members as deleted.
// And an object written over members the patch holds already keeps them.
TEST_F(DocumentsTest, WritesIntoADeletedMemberBringNothingOfTheBaseBack) {
  // Adds a dynamic object with a record whose members are not named in the schema; the base's old
  // values in it are what must not come back.
  json base = BaseDocument();
  base["data"]["eff_schema"]["windows"]["properties"]["records"] = {{"type", "object"},
                                                                    {"dynamic", true}};
  base["data"]["values"]["windows"]["records"] = {{"r",
                                                   {{"result", {{"a", "old-a"}, {"b", "old-b"}}},
                                                    {"params", {{"url", "old"}, {"extra", 1}}},
                                                    {"state", 2}}}};
  WriteFile("vessa.S-1-5-18.base.zendra", base);
  auto document = OpenClean();
  ASSERT_EQ(Get(*document, "windows.records.r.result.b"), "old-b");
  // Leaves result and params deleted in the patch, while the base still holds their old members
  // underneath.
  ASSERT_EQ(document->DeleteValue(P("windows.records.r.result"), kUserRights, "c"), 0);
  ASSERT_EQ(document->DeleteValue(P("windows.records.r.params"), kUserRights, "c"), 0);
  EXPECT_EQ(Get(*document, "windows.records.r.result"), "<missing>");

  // Writing a brings the object back into being. Without the null for b in the patch, the base's
  // "old-b" would show through again beside "new-a".
  ASSERT_EQ(document->SetValue(P("windows.records.r.result.a"), "new-a", kUserRights, "c"), 0);
  EXPECT_EQ(Get(*document, "windows.records.r.result"), (json{{"a", "new-a"}}));
  EXPECT_EQ(Local(*document, "patch")["windows"]["records"]["r"]["result"],
            (json{{"a", "new-a"}, {"b", nullptr}}));
  // So it is after a kill: the journal holds the deletions with the write.
  document.reset();
  document = Open();
  EXPECT_EQ(Get(*document, "windows.records.r.result"), (json{{"a", "new-a"}}));
  // A value equal to the base's is a change now, as the member was deleted.
  ASSERT_EQ(document->SetValue(P("windows.records.r.result.b"), "old-b", kUserRights, "c"), 0);
  EXPECT_EQ(Get(*document, "windows.records.r.result"), (json{{"a", "new-a"}, {"b", "old-b"}}));
  // The same for an object written whole: the base's member extra must stay away, though the write
  // does not mention it.
  ASSERT_EQ(document->SetValue(P("windows.records.r.params"), {{"url", "new"}}, kUserRights, "c"),
            0);
  EXPECT_EQ(Get(*document, "windows.records.r.params"), (json{{"url", "new"}}));

  // The object written next repeats the 7 that the patch already holds. It equals the value in
  // force, yet it must not drop out of the patch when enabled is added, or level would go back to
  // 3.
  ASSERT_EQ(document->SetValue(P("windows.firewall.level"), 7, kUserRights, "c"), 0);
  ASSERT_EQ(document->SetValue(P("windows.firewall"), {{"enabled", false}, {"level", 7}},
                               kUserRights, "c"),
            0);
  EXPECT_EQ(Get(*document, "windows.firewall"), (json{{"enabled", false}, {"level", 7}}));
}

TEST_F(DocumentsTest, AdminOnlyEntriesGuardWritesAndDeletionsOfOrdinaryClients) {
  WriteMachineBase();
  auto document = OpenClean();
  // Constraint 2 marks the path admin-only, with effect on everything below it.
  ASSERT_EQ(document->SetConstraints(P("windows.firewall"), kAdminRights, 2, "admin"), 0);
  ASSERT_EQ(notifier_.events.size(), 1u);
  EXPECT_EQ(notifier_.events[0].kind, 1u);
  EXPECT_EQ(notifier_.events[0].constraints, 2u);
  notifier_.events.clear();
  // An ordinary client is refused at the entry, below it, and above it when the written object
  // reaches into it. Writing extra under windows does not touch the firewall and passes, as does
  // the administrator's write.
  struct Case {
    const char* path;
    json value;
    DocumentAccess rights;
    int result;
  } cases[] = {
      {"windows.firewall.level", 4, kUserRights, zendra::TolmZendraNotAllowed},
      {"windows.firewall", {{"level", 4}}, kUserRights, zendra::TolmZendraNotAllowed},
      {"windows", {{"firewall", {{"level", 4}}}}, kUserRights, zendra::TolmZendraNotAllowed},
      {"windows", {{"extra", 2}}, kUserRights, 0},
      {"windows.firewall.level", 6, kAdminRights, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(document->SetValue(P(c.path), c.value, c.rights, "c"), c.result);
  }
  // The entry is inherited downwards, so level answers 2, but not upwards, so windows answers 0.
  // The 1 for locked comes from the schema's read-only mark.
  EXPECT_EQ(document->GetConstraints(P("windows.firewall.level")), 2u);
  EXPECT_EQ(document->GetConstraints(P("windows")), 0u);
  EXPECT_EQ(document->GetConstraints(P("windows.locked")), 1u);
  // Deleting windows would take the guarded firewall along, so it is refused like deleting the
  // firewall itself.
  EXPECT_EQ(document->DeleteValue(P("windows"), kUserRights, "c"), zendra::TolmZendraNotAllowed);
  EXPECT_EQ(document->DeleteValue(P("windows.firewall"), kUserRights, "c"),
            zendra::TolmZendraNotAllowed);
  EXPECT_EQ(document->DeleteValue(P("windows.firewall.level"), kAdminRights, "c"), 0);
}

TEST_F(DocumentsTest, ConstraintRequestsAddAndRemoveEntriesOnce) {
  WriteMachineBase();
  auto document = OpenClean();
  const ZendraPath path = P("windows.firewall.enabled");
  EXPECT_EQ(document->SetConstraints(path, kAdminRights, 2, "a"), 0);
  // Repeating a request succeeds without a second entry and without an event; the two events
  // counted below are the first request and the removal.
  EXPECT_EQ(document->SetConstraints(path, kAdminRights, 2, "a"), 0);
  EXPECT_EQ(Local(*document, "local_admin_only"), json::array({"windows.firewall.enabled"}));
  EXPECT_EQ(document->SetConstraints(path, kAdminRights, 0, "a"), 0);
  EXPECT_EQ(Local(*document, "local_admin_only"), json::array());
  ASSERT_EQ(notifier_.events.size(), 2u);
  EXPECT_EQ(notifier_.events[0].constraints, 2u);
  EXPECT_EQ(notifier_.events[1].constraints, 0u);
  // Clients may ask for 0 or 2. Read-only comes from the schema, so 1 and the combination 3 are
  // refused, as is admin-only on a setting that is read-only already.
  EXPECT_EQ(document->SetConstraints(path, kAdminRights, 1, "a"), zendra::TolmZendraNotAllowed);
  EXPECT_EQ(document->SetConstraints(P("windows.locked"), kAdminRights, 2, "a"),
            zendra::TolmZendraNotAllowed);
  EXPECT_EQ(document->SetConstraints(path, kUserRights, 2, "a"), zendra::TolmZendraAccessDenied);
  EXPECT_EQ(document->SetConstraints(path, kAdminRights, 3, "a"), zendra::TolmZendraNotAllowed);
  EXPECT_EQ(notifier_.events.size(), 2u);
}

TEST_F(DocumentsTest, AMalformedAdminOnlyEntryIsSkippedByTheRightsCheckButMakesPathsAdminOnly) {
  WriteMachineBase();
  // The first entry is no text and the second has an empty path part; the third is valid and must
  // keep working beside them.
  WriteFile("vessa.S-1-5-18.local.zendra",
            {{"local_admin_only", json::array({5, "windows..x", "windows.firewall"})}});
  auto document = OpenClean();
  EXPECT_EQ(document->SetValue(P("windows.firewall.level"), 4, kUserRights, "c"),
            zendra::TolmZendraNotAllowed);
  EXPECT_EQ(document->GetConstraints(P("windows.firewall.level")), 2u);
  // The constraints cannot tell what a damaged entry covers: they answer admin-only.
  EXPECT_EQ(document->GetConstraints(P("windows.list")), 2u);
  // Passes although the constraints of the same array just answered admin-only: the check on
  // writes goes by the entries it can read, and those do not cover the list.
  EXPECT_EQ(document->SetValue(P("windows.list.0.on"), false, kUserRights, "c"), 0);
}

TEST_F(DocumentsTest, EnumerateListsChildrenWithTheirTypes) {
  WriteMachineBase();
  auto document = OpenClean();
  std::vector<std::pair<std::string, uint8_t>> entries;
  ASSERT_EQ(document->Enumerate("windows.firewall", kReadOnly, entries), 0);
  // The type numbers seen here are 5 for a boolean, 4 for an integer and 1 for an object. Array
  // elements are listed by their index as text, and the call replaces what the vector held before.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint8_t>>{{"enabled", 5}, {"level", 4}}));
  ASSERT_EQ(document->Enumerate("windows.list", kReadOnly, entries), 0);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint8_t>>{{"0", 1}, {"1", 1}}));
  // A plain value has no children to list, which is an error and not an empty result. Enumerate
  // takes the path as text and so reports a malformed one itself.
  EXPECT_EQ(document->Enumerate("windows.locked", kReadOnly, entries),
            zendra::TolmZendraInvalidType);
  EXPECT_EQ(document->Enumerate("windows..x", kReadOnly, entries),
            zendra::TolmZendraInvalidParameters);
  EXPECT_EQ(document->Enumerate("windows", kNoRights, entries), zendra::TolmZendraAccessDenied);
}

TEST_F(DocumentsTest, StatusValuesAreWrittenUnderStatusWindowsZendra) {
  WriteMachineBase();
  auto document = OpenClean();
  // The local file has no etag, so the document counts as not connected, although the update
  // reports a successful contact. All three status values are new, which makes three events.
  document->UpdateStatus(true, true, false);
  json status = Get(*document, "status.windows.zendra");
  EXPECT_EQ(status, (json{{"connected", false},
                          {"last_connection_timestamp", kStart},
                          {"last_successful_connection_timestamp", kStart}}));
  EXPECT_EQ(notifier_.events.size(), 3u);
  AdvanceSeconds(100);
  notifier_.events.clear();
  // A contact that failed moves the time of the last connection but not that of the last
  // successful one. The two unchanged values are not reported again.
  document->UpdateStatus(true, false, false);
  status = Get(*document, "status.windows.zendra");
  EXPECT_EQ(status["last_connection_timestamp"], kStart + 100);
  EXPECT_EQ(status["last_successful_connection_timestamp"], kStart);
  EXPECT_EQ(notifier_.Paths(),
            std::vector<std::string>{"status.windows.zendra.last_connection_timestamp"});
  EXPECT_TRUE(document->dirty());
  EXPECT_EQ(Local(*document, "local")["status"]["windows"]["zendra"], status);
}

TEST_F(DocumentsTest, SchedulingReasonsGiveDelaysAndBackOff) {
  WriteMachineBase();
  auto document = OpenClean();
  document->SetPollInterval(3600);
  // Delays and back-offs are in seconds. Reasons 1 and 2 take the poll interval of 3600 set above;
  // 2592000 is 30 days.
  struct Case {
    int reason;
    int64_t delay;
    int64_t backoff;
  } cases[] = {
      {0, 0, 0},        {1, 3600, 30}, {2, 3600, 0}, {3, 10, 5},   {4, 60, 5},
      {5, 2592000, 30}, {6, 10, 5},    {7, 900, 30}, {8, 900, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    AdvanceSeconds(10000);  // every earlier back-off has passed
    const int64_t now = clock_->Now() / 10000000;
    // The event stays signalled once set, so it is reset here; the wait at the end of the round
    // then proves that this call set it.
    ResetEvent(wake_);
    document->SetNextUpdateCheck(c.reason);
    EXPECT_EQ(document->nextCheck(), now + c.delay);
    EXPECT_EQ(document->lastReason(), c.reason);
    // Rows with 0 set no back-off of their own, so there is nothing to compare.
    if (c.backoff != 0) {
      EXPECT_EQ(document->backoffUntil(), now + c.backoff);
    }
    EXPECT_EQ(Local(*document, "metadata")["next_check"], now + c.delay);
    EXPECT_EQ(WaitForSingleObject(wake_, 0), WAIT_OBJECT_0);
  }
  // A check due at once still waits for an earlier back-off; a short poll interval caps 7.
  AdvanceSeconds(10000);
  const int64_t now = clock_->Now() / 10000000;
  // Reason 1 leaves a back-off of 30 seconds, so the immediate check asked for next lands on now +
  // 30.
  document->SetNextUpdateCheck(1);
  document->SetNextUpdateCheck(0);
  EXPECT_EQ(document->nextCheck(), now + 30);
  document->SetPollInterval(120);
  // Reason 7 normally waits 900 seconds; the poll interval of 120 is shorter and wins.
  document->SetNextUpdateCheck(7);
  EXPECT_EQ(document->nextCheck(), now + 120);
}

TEST_F(DocumentsTest, AStoredNextCheckMoreThanSevenDaysAheadIsReplacedAtLoad) {
  WriteMachineBase();
  // Seven days are 604800 seconds: exactly that far ahead is kept, one second more is replaced by
  // the present time. A time in the past stays, as it is simply due. Text and a missing entry
  // count as due now.
  struct Case {
    json stored;
    int64_t expected;
  } cases[] = {
      {kStart + 604800, kStart + 604800},
      {kStart + 604801, kStart},
      {kStart - 50, kStart - 50},
      {"soon", kStart},
      {nullptr, kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    json local = json::object();
    if (!c.stored.is_null()) local["metadata"]["next_check"] = c.stored;
    WriteFile("vessa.S-1-5-18.local.zendra", local);
    auto document = Open();
    EXPECT_EQ(document->nextCheck(), c.expected);
  }
}

TEST_F(DocumentsTest, AUserHiveWithoutItsOwnBaseRunsOnTheMachineBaseNotConnected) {
  WriteMachineBase();
  WriteFile("vessa.S-1-5-18.local.zendra", {{"metadata", {{"etag", "\"m1\""}}}});
  // The user's local file claims a connection that its missing base cannot back.
  WriteFile(std::string("vessa.") + "S-1-5-21-1-2-3-1001" + ".local.zendra",
            {{"metadata", {{"etag", "\"u1\""}, {"pns_id", "p"}}}});
  // The stored etag is what makes the machine's document connected.
  auto machine = Open();
  EXPECT_TRUE(machine->connected());
  auto user = Open(kUser);
  EXPECT_FALSE(user->connected());
  EXPECT_EQ(Get(*user, "windows.firewall.level"), 3);
  // The claim is withdrawn at load by clearing both entries. That is a change to the local
  // document, hence the dirty flag, while the file did exist and does not count as created.
  EXPECT_EQ(Local(*user, "metadata")["etag"], "");
  EXPECT_EQ(Local(*user, "metadata")["pns_id"], "");
  EXPECT_TRUE(user->dirty());
  EXPECT_FALSE(user->TakeLocalCreated());
  // With a base of its own it keeps its connection.
  WriteFile(std::string("vessa.") + "S-1-5-21-1-2-3-1001" + ".base.zendra", BaseDocument());
  // Writes the claim once more, this time beside a base of the account's own, so that the next
  // load accepts it.
  WriteFile(std::string("vessa.") + "S-1-5-21-1-2-3-1001" + ".local.zendra",
            {{"metadata", {{"etag", "\"u1\""}}}});
  EXPECT_TRUE(Open(kUser)->connected());
}

TEST_F(DocumentsTest, AMissingLocalFileIsCreatedAndMissingBasesGiveDefaults) {
  auto document = Open(u"S-1-5-18", u"other");
  // Tells once that the load found no local file; asking takes the answer away, so the second call
  // gives false.
  EXPECT_TRUE(document->TakeLocalCreated());
  EXPECT_FALSE(document->TakeLocalCreated());
  json whole;
  EXPECT_EQ(document->GetValue(ZendraPath(), whole, kReadOnly), 0);
  EXPECT_EQ(whole, json::object());
  // Without a schema the write is a free value, and the file shows it in the local section after
  // the flush.
  EXPECT_EQ(document->SetValue(P("a.b"), 1, kUserRights, "c"), 0);
  EXPECT_EQ(document->Flush(), 0);
  EXPECT_EQ(ReadFile("other.S-1-5-18.local.zendra")["local"], (json{{"a", {{"b", 1}}}}));
}

TEST_F(DocumentsTest, ALocalChangeOfAConnectedDocumentSchedulesACheckAtOnce) {
  WriteMachineBase();
  WriteFile("vessa.S-1-5-18.local.zendra",
            {{"metadata", {{"etag", "\"e\""}, {"next_check", kStart + 5000}}}});
  auto document = OpenClean();
  EXPECT_EQ(document->nextCheck(), kStart + 5000);
  ASSERT_EQ(document->SetValue(P("windows.extra"), 1, kUserRights, "c"), 0);
  EXPECT_EQ(document->nextCheck(), kStart + 5000);  // a free value is not sent
  // This value belongs to the schema and goes into the patch, so the check moves from kStart +
  // 5000 to the present, which is still kStart as the clock has not moved.
  ASSERT_EQ(document->SetValue(P("windows.firewall.level"), 8, kUserRights, "c"), 0);
  EXPECT_EQ(document->nextCheck(), kStart);
  EXPECT_EQ(document->lastReason(), zendra::kReasonCheckNow);
  // With patching switched off the change stays local.
  document->SetNextUpdateCheck(2);
  document->SetPatchEnabled(false);
  ASSERT_EQ(document->SetValue(P("windows.firewall.level"), 9, kUserRights, "c"), 0);
  EXPECT_EQ(document->lastReason(), 2);
}

TEST_F(DocumentsTest, FinishingAnUpdateRewritesTheStatusAndKeepsThePendingPatch) {
  WriteMachineBase();
  WriteFile("vessa.S-1-5-18.local.zendra", {{"metadata", {{"etag", "\"e\""}}}});
  auto document = OpenClean();
  ASSERT_EQ(document->SetValue(P("windows.firewall.level"), 8, kUserRights, "c"), 0);
  {
    auto lock = document->Lock();
    // Called with the document's lock held. With no patch on its way, the local changes must stay
    // in place for the next one.
    document->FinishUpdate(false, true, false);  // no patch running: nothing swapped
  }
  EXPECT_EQ(Local(*document, "patch")["windows"]["firewall"]["level"], 8);
  EXPECT_EQ(Get(*document, "status.windows.zendra.connected"), true);
}

TEST_F(DocumentsTest, IdleDocumentsWithoutSubscriptionsBecomeInactive) {
  WriteMachineBase();
  auto document = OpenClean();
  // The limit is inclusive: after 1200 idle seconds the document is still active, one second later
  // it is not.
  AdvanceSeconds(1200);
  EXPECT_FALSE(document->IsInactive());
  AdvanceSeconds(1);
  EXPECT_TRUE(document->IsInactive());
  // A subscription keeps the document active however long it has been idle.
  ASSERT_EQ(notifier_.Subscribe(u"vessa", u"S-1-5-18", P("windows"), u"S-1-5-18", "ch"),
            ChangeNotifier::SubscribeResult::kAdded);
  EXPECT_FALSE(document->IsInactive());
  ASSERT_TRUE(notifier_.Unsubscribe(u"vessa", u"S-1-5-18", P("windows"), u"S-1-5-18", "ch"));
  json value;
  // Reading counts as use and starts the 1200 seconds anew, so 1000 seconds later the document is
  // still active.
  document->GetValue(P("windows"), value, kReadOnly);
  AdvanceSeconds(1000);
  EXPECT_FALSE(document->IsInactive());
  // A last use in the future counts as active.
  AdvanceSeconds(-5000);
  document->Touch();
  // Puts the clock 6300 seconds past the last use. Turning it back by 10000 below places that use
  // 3700 seconds in the future.
  AdvanceSeconds(5000 + 1300);
  EXPECT_TRUE(document->IsInactive());
  AdvanceSeconds(-10000);
  EXPECT_FALSE(document->IsInactive());
}

TEST_F(DocumentsTest, ANewBaseThatMakesASettingReadOnlyNotifiesItsConstraints) {
  WriteMachineBase();
  auto document = OpenClean();
  json next = BaseDocument();
  // The mark is set on the object, and its members are expected to inherit it.
  next["data"]["eff_schema"]["windows"]["properties"]["firewall"]["readonly"] = true;
  {
    auto lock = document->Lock();
    // A base whose schema is not an object is refused before anything of it takes effect.
    EXPECT_FALSE(document->ApplyBaseSettings(json{{"data", {{"eff_schema", json::array()}}}}));
    ASSERT_TRUE(document->ApplyBaseSettings(next));
    // Applying the base has stored it; this recompute brings it into force and sends the reports.
    EXPECT_TRUE(document->Recompute(std::string(), true));
  }
  std::vector<std::string> constrained;
  for (const auto& e : notifier_.events)
    if (e.kind == 1 && e.constraints == 1) constrained.push_back(e.path);
  // The object comes first and its members after it, each with a report of its own.
  EXPECT_EQ(constrained, (std::vector<std::string>{"windows.firewall", "windows.firewall.enabled",
                                                   "windows.firewall.level"}));
  EXPECT_EQ(document->SetValue(P("windows.firewall.level"), 4, kAdminRights, "c"),
            zendra::TolmZendraNotAllowed);
  // The base file already holds the new base, without a flush.
  EXPECT_EQ(ReadFile("vessa.S-1-5-18.base.zendra"), next);
}

TEST_F(DocumentsTest, UpdatingFromDiskNotifiesTheDifferences) {
  WriteMachineBase();
  auto user = OpenClean(kUser);
  json next = BaseDocument();
  next["data"]["values"]["windows"]["firewall"]["level"] = 9;
  // Changes the machine's base, on which the account's document runs for want of its own.
  WriteFile("vessa.S-1-5-18.base.zendra", next);
  user->UpdateSettingsFromDisk(true);
  EXPECT_EQ(notifier_.Paths(), std::vector<std::string>{"windows.firewall.level"});
  // The report carries the hive of the document that changed for its clients, not that of the
  // file. No client caused it, so the originator is empty.
  EXPECT_EQ(notifier_.events[0].hive, kUser);
  EXPECT_EQ(notifier_.events[0].originator, "");
}

// Saving that fails keeps the changes for the next flush.
class FailingStorage : public Storage {
 public:
  using Storage::Storage;
  // Counts the attempt before deciding, so failed saves are counted too.
  int SaveLocal(const std::u16string& product, const std::u16string& hive,
                const json& value) override {
    ++attempts;
    return fail ? 1 : Storage::SaveLocal(product, hive, value);
  }
  bool fail = false;
  int attempts = 0;
};

TEST_F(DocumentsTest, AFailedSaveKeepsTheDocumentDirtyUntilAFlushSucceeds) {
  WriteMachineBase();
  FailingStorage storage(u"C:\\data");
  Settings document(u"vessa", u"S-1-5-18", &storage, &notifier_, wake_, statistics_.get(), clock_);
  ASSERT_EQ(document.SetValue(P("windows.firewall.level"), 6, kUserRights, "c"), 0);
  storage.fail = true;
  // The second flush tries again, as a failed one leaves the changes marked unsaved.
  EXPECT_EQ(document.Flush(), 1);
  EXPECT_EQ(document.Flush(), 1);
  EXPECT_TRUE(document.dirty());
  EXPECT_EQ(storage.attempts, 2);
  storage.fail = false;
  EXPECT_EQ(document.Flush(), 0);
  EXPECT_FALSE(document.dirty());
  EXPECT_EQ(ReadFile("vessa.S-1-5-18.local.zendra")["patch"]["windows"]["firewall"]["level"], 6);
  // A clean document does not reach the storage: two failed saves and one good one make the three
  // attempts.
  EXPECT_EQ(document.Flush(), 0);
  EXPECT_EQ(storage.attempts, 3);  // nothing to save any more
}

TEST_F(DocumentsTest, AStatisticsSwitchThatIsNoBooleanRefusesTheWrite) {
  // Product "loose" has no schema, so the switch is a free value of any kind.
  auto document = Open(u"S-1-5-18", u"loose");
  // Setting the switch starts the recording as part of the write.
  ASSERT_EQ(document->SetValue(P("windows.zendra.statistics_on"), true, kAdminRights, "c"), 0);
  EXPECT_TRUE(statistics_->Recording());
  const json before = document->LocalDocumentForTesting();
  // The write is refused as a whole when the switch cannot follow it, so the document and the
  // running session stay as they were.
  EXPECT_EQ(document->SetValue(P("windows.zendra"), {{"statistics_on", "yes"}}, kAdminRights, "c"),
            zendra::TolmZendraGenericFailure);
  EXPECT_EQ(document->LocalDocumentForTesting(), before);
  EXPECT_EQ(Get(*document, "windows.zendra.statistics_on"), true);
  // Removing the switch ends the session.
  EXPECT_EQ(document->DeleteValue(P("windows.zendra.statistics_on"), kAdminRights, "c"), 0);
  EXPECT_FALSE(statistics_->Recording());
}

}  // namespace

namespace {

TEST_F(DocumentsTest, TheStatusUpdateBringsANewBaseIntoForceAndSchedulesAPendingPatch) {
  WriteMachineBase();
  WriteFile("vessa.S-1-5-18.local.zendra", {{"metadata", {{"etag", "\"e\""}}}});
  auto document = OpenClean();
  // Leaves a change waiting in the patch of a connected document.
  ASSERT_EQ(document->SetValue(P("windows.firewall.enabled"), false, kUserRights, "c"), 0);
  document->UpdateStatus(true, true, false);
  // That write and its check would leave the reason that is expected at the end, so another one is
  // set first.
  document->SetNextUpdateCheck(zendra::kReasonUpToDate);
  AdvanceSeconds(100);
  json next = BaseDocument();
  next["data"]["values"]["windows"]["firewall"]["level"] = 9;
  {
    // Keeps the new base and both status updates together under one hold of the lock.
    auto lock = document->Lock();
    ASSERT_TRUE(document->ApplyBaseSettings(next));
    // Twice within one second: the second finds every status value as it is.
    document->UpdateStatus(true, true, true);
    // Clears the reason once more, so that the one found at the end can come from the second
    // update alone, which has no status value to change.
    document->SetNextUpdateCheck(zendra::kReasonUpToDate);
    document->UpdateStatus(true, true, true);
  }
  // Shows that the status update recomputed the document: 9 comes from the base that was applied
  // but not yet in force.
  EXPECT_EQ(Get(*document, "windows.firewall.level"), 9);
  EXPECT_EQ(document->lastReason(), zendra::kReasonCheckNow);
}

}  // namespace
