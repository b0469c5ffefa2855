// A client's change recomputes only the part of the effective document it can reach. These tests
// make the same changes to two documents on the same base, one of them recomputing the whole
// document on every change, and require the same results, the same effective documents and the
// same change reports (paths, values, originators, in the same order) after every step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "change_notifier.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace subtree_reports {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::ZendraPath;

// All three rights are set, so whatever a step here gets refused for lies in the schema or the
// path and not in the caller's rights.
const zendra::DocumentAccess kAdmin{true, true, true};

// What a document hands to the notifier, as text, in order.
class ReportLog : public zendra::ChangeNotifier {
 public:
  // The base gets a null pointer because both overrides keep their reports in lines and do not
  // call on to it.
  ReportLog() : ChangeNotifier(nullptr) {}
  // Product and hive are left out of the line on purpose: the two documents compared are different
  // products, so their reports could not match otherwise. A null pointer means that the value was
  // removed, while a JSON null is dumped as "null"; the two stay distinct. Setting the level to 7
  // gives "windows.firewall.level = 7 by client".
  void NotifyChanged(const std::u16string&, const std::u16string&, const ZendraPath& path,
                     const json* value, const std::string& originator) override {
    lines.push_back(path.ToString() + " = " + (value ? value->dump() : "<removed>") + " by " +
                    originator);
  }
  // Constraint reports go into the same list as the value reports, so their order relative to each
  // other is compared too.
  void NotifyConstraints(const std::u16string&, const std::u16string&, const ZendraPath& path,
                         uint32_t constraints, const std::string&) override {
    lines.push_back(path.ToString() + " constraints " + std::to_string(constraints));
  }
  // The tests clear this before each step; what it holds afterwards is the report of that one
  // step.
  std::vector<std::string> lines;
};

// Builds the base both documents start from: the schema with its defaults, and the values laid
// over them. Several values differ from their defaults (level 3 over 5, enabled false over true),
// so that a fall back to the default shows as a change. The firewall rules have no values, so
// their defaults apply.
json ReportsBase() {
  json schema = json::parse(R"({
    "windows": {"type": "object", "properties": {
      "firewall": {"type": "object", "properties": {
        "enabled": {"type": "boolean", "default": true},
        "level": {"type": "integer", "default": 5, "maximum": 10},
        "rules": {"type": "object", "properties": {
          "inbound": {"type": "string", "default": "block"},
          "outbound": {"type": "string", "default": "allow"}}}}},
      "locked": {"type": "integer", "default": 1, "readonly": true},
      "list": {"type": "array", "default": [], "items": {"type": "object", "properties": {
        "name": {"type": "string", "default": ""},
        "on": {"type": "boolean", "default": false}}}},
      "tags": {"type": "object", "dynamic": true, "default": {"x": 1}},
      "empty": {"type": "object"},
      "zendra": {"type": "object", "properties": {
        "statistics_on": {"type": "boolean", "default": false}}}}},
    "other": {"type": "object", "properties": {
      "count": {"type": "integer", "default": 0}}}})");
  // Keep these apart from the defaults above: if level were 5 here, deleting it would change
  // nothing and the first case would lose a report.
  json values = json::parse(R"({"windows": {"firewall": {"enabled": false, "level": 3},
    "list": [{"name": "a", "on": true}, {"name": "b", "on": false}],
    "tags": {"y": 2}}, "other": {"count": 4}})");
  // Each inner pair that starts with a text becomes an object member, which gives {"data":
  // {"eff_schema": ..., "values": ...}}, the form a base file has.
  return {{"data", {{"eff_schema", schema}, {"values", values}}}};
}

// One change to apply to both documents. The struct holds bare pointers, so the texts must outlive
// it; an empty path addresses the whole document.
struct Step {
  const char* path;
  const char* value;  // JSON text; null: delete the path
};

// Steps run in order on the document the earlier ones left, so a later step may rely on what an
// earlier one wrote.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// The order of the cases matters: the test replays the steps of the earlier cases before those of
// a later one, so an inserted case changes the starting document of the cases behind it. The
// position also names the test's files, as one letter counted from 'a'.
const std::vector<Case>& Cases() {
  // Steps that get refused belong here as well, such as level 11 against the maximum of 10: both
  // documents must then return the same code and report the same.
  static const std::vector<Case> cases = {
      {"a leaf of the schema, then its default, then deleted",
       {{"windows.firewall.level", "7"},
        {"windows.firewall.level", "5"},
        {"windows.firewall.level", nullptr},
        {"windows.firewall.level", "11"}}},
      {"nested objects of the schema written whole and in part",
       {{"windows.firewall", R"({"enabled": true, "rules": {"inbound": "allow"}})"},
        {"windows.firewall.rules", R"({"outbound": "block", "inbound": "block"})"},
        {"windows.firewall.rules.inbound", nullptr},
        {"windows.firewall", nullptr}}},
      {"free values beside the schema's and below it",
       {{"windows.firewall.custom", R"({"a": 1, "b": {"c": [1, 2]}})"},
        {"windows.firewall.custom.b.c", "[3]"},
        {"windows.firewall.custom.b", nullptr},
        {"windows.extra.deep.er", "\"x\""},
        {"top.level", "true"},
        {"top", nullptr}}},
      {"type changes of a free value",
       {{"windows.extra", R"({"a": 1, "b": {"c": 2}})"},
        {"windows.extra", "5"},
        {"windows.extra.inner", "[1, {\"z\": null}]"},
        {"windows.extra", "[1, 2]"},
        {"windows.extra", R"({"b": {"c": 3}})"},
        {"windows.extra", "\"text\""},
        {"windows.extra", nullptr}}},
      {"arrays written whole and by element",
       {{"windows.list.1.on", "true"},
        {"windows.list", R"([{"name": "z", "on": true}])"},
        {"windows.list.0.name", "\"y\""},
        {"windows.list.0", nullptr},
        {"windows.list", nullptr}}},
      {"a dynamic object and an object the schema gives nothing",
       {{"windows.tags.z", "3"},
        {"windows.tags", R"({"q": {"r": 1}})"},
        {"windows.tags.q.r", nullptr},
        {"windows.tags", nullptr},
        {"windows.empty.v", "1"},
        {"windows.empty", nullptr}}},
      {"the schema's value wins over a free one of another type",
       {{"other.count", "9"},
        {"other.more", "1"},
        {"other", R"({"count": 2, "more": {"m": 1}})"},
        {"other", nullptr}}},
      {"the statistics switch",
       {{"windows.zendra.statistics_on", "true"},
        {"windows.zendra", R"({"statistics_on": false})"},
        {"windows.zendra.statistics_on", nullptr}}},
      {"refused writes change nothing",
       {{"windows.locked", "3"},
        {"windows.firewall.level", "\"high\""},
        {"windows.list.7.on", "true"},
        {"windows.nothing", nullptr}}},
      {"the whole document",
       {{"windows.firewall.level", "8"}, {"", R"({"top": {"t": 1}})"}, {"", nullptr}}},
  };
  return cases;
}

// Supplies what the documents share: a data folder on the test machine root, the storage on it,
// the statistics and the wake event. The documents themselves are locals of the tests.
class SubtreeReportsTest : public win32::testing::MachineTest {
 protected:
  // The base class goes first, as root() is used right after it, and the folder exists before the
  // storage is opened on it.
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "data";
    fs::create_directories(folder_);
    storage_ = std::make_unique<zendra::Storage>(u"C:\\data");
    // Manual-reset and not signalled at the start. The documents need the handle, but these tests
    // do not wait on it.
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // The tests' documents are destroyed when the test body ends, thus before the event they were
  // given is closed here.
  void TearDown() override {
    CloseHandle(wake_);
    MachineTest::TearDown();
  }
  // Writes a base file for the product and opens a document on it. The file is the machine's
  // whatever the hive, so an account's document finds no base of its own and runs on the
  // machine's. The log has to outlive the document, which is why the tests declare the logs first.
  std::unique_ptr<zendra::Settings> Open(const std::u16string& product, ReportLog& log,
                                         const std::u16string& hive) {
    // Copies character by character, which holds for plain ASCII product names such as those used
    // here.
    const std::string name(product.begin(), product.end());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // base is complete on disk before the document below loads it.
    std::ofstream(folder_ / (name + ".S-1-5-18.base.zendra"), std::ios::binary)
        << ReportsBase().dump();
    return std::make_unique<zendra::Settings>(product, hive, storage_.get(), &log, wake_,
                                              &statistics_);
  }
  // Turns a step into a call and returns its result code, 0 for success. A null pointer deletes,
  // whereas the text "null" would write a JSON null. Malformed JSON text throws and fails the
  // test.
  int Apply(zendra::Settings& document, const Step& step) {
    ZendraPath path = *step.path == 0 ? ZendraPath() : ZendraPath::FromText(step.path);
    if (step.value == nullptr) return document.DeleteValue(path, kAdmin, "client");
    return document.SetValue(path, json::parse(step.value), kAdmin, "client");
  }

  fs::path folder_;
  std::unique_ptr<zendra::Storage> storage_;
  zendra::Statistics statistics_;
  HANDLE wake_ = nullptr;
};

TEST_F(SubtreeReportsTest, AChangeReportsWhatAWholeRecomputeReports) {
  // The machine's own document, and an account's that runs on the machine's base.
  for (const std::u16string hive : {u"S-1-5-18", u"S-1-5-21-1-2-3-1001"}) {
    // Counted per hive over all cases, so that each of the two hives has to show enough reports by
    // itself.
    size_t reported = 0;
    for (size_t c = 0; c < Cases().size(); ++c) {
      // Both documents are opened anew for each case, so cases influence one another through the
      // replayed steps and not through leftover files.
      const Case& testCase = Cases()[c];
      SCOPED_TRACE(testCase.name);
      // "S-1-5-18" has 8 characters, so the longer account hive gets 'u' and the machine 'm'. The
      // first case thus uses the products "partma" and "wholema", and no document meets files of
      // another case or hive in the shared folder.
      const std::u16string suffix =
          std::u16string(hive.size() > 8 ? u"u" : u"m") + static_cast<char16_t>(u'a' + c);
      ReportLog partLog, wholeLog;
      auto part = Open(u"part" + suffix, partLog, hive);
      auto whole = Open(u"whole" + suffix, wholeLog, hive);
      // Makes this document the yardstick: it recomputes everything on each change, and the other
      // one must match it.
      whole->SetWholeRecomputeForTesting(true);
      ASSERT_EQ(part->EffectiveForTesting(), whole->EffectiveForTesting());
      part->LocalBytes();   // from here kept up to date by each change
      part->MemoryBytes();  // likewise
      // Every case runs after the others' steps too, so that each meets a layered document.
      std::vector<Step> steps;
      // Steps on the whole document are left out of the replay, since they would wipe the layers
      // the earlier cases built up.
      for (size_t before = 0; before < c; ++before)
        for (const Step& step : Cases()[before].steps)
          if (*step.path != 0) steps.push_back(step);
      // Marks where the case's own steps begin. For the third case, the first two contribute 4
      // steps each, so own is 8 and its six steps run from 8 to 13.
      const size_t own = steps.size();
      steps.insert(steps.end(), testCase.steps.begin(), testCase.steps.end());
      for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE(std::string(steps[s].path) + " <- " +
                     (steps[s].value ? steps[s].value : "delete"));
        partLog.lines.clear();
        wholeLog.lines.clear();
        // Applies the step to both documents and compares the result codes, so a refusal has to be
        // the same refusal on both sides.
        EXPECT_EQ(Apply(*part, steps[s]), Apply(*whole, steps[s]));
        EXPECT_EQ(partLog.lines, wholeLog.lines);
        EXPECT_EQ(part->EffectiveForTesting(), whole->EffectiveForTesting());
        // A missing section reads as null here, so a section that one document lacks and the other
        // holds as an empty object counts as a difference.
        EXPECT_EQ(part->LocalDocumentForTesting().value("local", json()),
                  whole->LocalDocumentForTesting().value("local", json()));
        EXPECT_EQ(part->LocalDocumentForTesting().value("patch", json()),
                  whole->LocalDocumentForTesting().value("patch", json()));
        // The size kept up to date by the changes must equal the length of the compact dump made
        // afresh. The replace handler keeps invalid UTF-8 from throwing in that dump.
        EXPECT_EQ(part->LocalBytes(), part->LocalDocumentForTesting()
                                          .dump(-1, ' ', false, json::error_handler_t::replace)
                                          .size());
        EXPECT_EQ(part->MemoryBytes(),
                  2 * zendra::EstimatedHeapBytes(part->LocalDocumentForTesting()));
        // Replayed steps are compared like the others but not counted, as they already counted in
        // their own case.
        if (s >= own) reported += partLog.lines.size();
      }
    }
    // Guards against a comparison that passes because both logs are empty.
    EXPECT_GT(reported, 40u);  // the cases change things, and are told
  }
}

// A random value: numbers, texts, booleans, arrays and objects (whose member names recur, so
// that writes meet objects they merge into or replace), nested up to `depth`.
json RandomValue(std::mt19937& random, int depth) {
  static const char* const kNames[] = {"a", "b", "k", "m0", "level", "inbound", "on"};
  // At depth 0 the draw covers the four plain kinds alone, which ends the recursion. Above that, 4
  // is an array and both 5 and 6 fall to default, so objects come up twice as often as arrays.
  switch (random() % (depth > 0 ? 7 : 4)) {
    case 0:
      // Gives 0 to 11; 11 lies above the maximum of windows.firewall.level, so some writes there
      // are refused.
      return static_cast<int>(random() % 12);
    case 1:
      return std::string(1 + random() % 3, static_cast<char>('p' + random() % 3));
    case 2:
      return random() % 2 == 0;
    case 3:
      return random() % 4 == 0 ? json() : json(static_cast<int>(random() % 3));
    case 4: {
      json array = json::array();
      for (size_t i = random() % 3; i > 0; --i) array.push_back(RandomValue(random, depth - 1));
      return array;
    }
    default: {
      json object = json::object();
      // Draws up to three members. A name drawn twice overwrites the first one, so the object can
      // end up smaller.
      for (size_t i = random() % 4; i > 0; --i)
        object[kNames[random() % std::size(kNames)]] = RandomValue(random, depth - 1);
      return object;
    }
  }
}

TEST_F(SubtreeReportsTest, RandomChangesReportWhatAWholeRecomputeReports) {
  // Places of the schema, free places beside and below its objects and at the top, members of a
  // large free object, arrays by element, and names that the values' objects also use.
  static const char* const kPaths[] = {"windows.firewall.level",
                                       "windows.firewall.rules.inbound",
                                       "windows.firewall",
                                       "windows.firewall.custom",
                                       "windows.firewall.custom.a",
                                       "windows.firewall.custom.a.b",
                                       "windows.list",
                                       "windows.list.0.on",
                                       "windows.tags.z",
                                       "windows.tags",
                                       "windows.empty.v",
                                       "windows.extra",
                                       "windows.extra.a",
                                       "windows.extra.a.k",
                                       "windows.zendra.statistics_on",
                                       "other.count",
                                       "other.more",
                                       "other.more.m0",
                                       "big",
                                       "big.m0",
                                       "big.m1",
                                       "big.a.b",
                                       "big.a",
                                       "big.k.0",
                                       "big.k.1.a",
                                       "top",
                                       "top.level.on",
                                       "top.level",
                                       "windows",
                                       "other"};
  for (const std::u16string hive : {u"S-1-5-18", u"S-1-5-21-1-2-3-1001"}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      // A fixed seed repeats the same run, so the seed and step shown in a failure are enough to
      // reproduce it.
      std::mt19937 random(seed);
      const std::u16string suffix =
          std::u16string(hive.size() > 8 ? u"u" : u"m") + static_cast<char16_t>(u'a' + seed);
      ReportLog partLog, wholeLog;
      auto part = Open(u"randompart" + suffix, partLog, hive);
      auto whole = Open(u"randomwhole" + suffix, wholeLog, hive);
      whole->SetWholeRecomputeForTesting(true);
      part->LocalBytes();
      part->MemoryBytes();
      // Fifty members, m0 to m49, so that changes to big.m0 or big.m1 touch a small part of a
      // large free object.
      json big = json::object();
      for (int i = 0; i < 50; ++i) big["m" + std::to_string(i)] = i;
      const json first = {{"big", big}};
      ASSERT_EQ(part->SetValue(ZendraPath(), first, kAdmin, "client"),
                whole->SetValue(ZendraPath(), first, kAdmin, "client"));
      size_t reported = 0;
      for (int step = 0; step < 200; ++step) {
        const std::string path = kPaths[random() % std::size(kPaths)];
        const bool remove = random() % 4 == 0;
        // Drawn for deletions too, where it goes unused.
        const json value = RandomValue(random, 3);
        const std::string text = value.dump();
        SCOPED_TRACE(path + " <- " + (remove ? "delete" : text));
        partLog.lines.clear();
        wholeLog.lines.clear();
        // The step points into path and text, which live until the end of this round.
        const Step change{path.c_str(), remove ? nullptr : text.c_str()};
        // Stops at the first difference, since all later steps would build on documents that have
        // already drifted apart.
        ASSERT_EQ(Apply(*part, change), Apply(*whole, change));
        ASSERT_EQ(partLog.lines, wholeLog.lines);
        ASSERT_EQ(part->EffectiveForTesting(), whole->EffectiveForTesting());
        for (const char* section : {"local", "patch"})
          ASSERT_EQ(part->LocalDocumentForTesting().value(section, json()),
                    whole->LocalDocumentForTesting().value(section, json()));
        ASSERT_EQ(part->LocalBytes(), part->LocalDocumentForTesting()
                                          .dump(-1, ' ', false, json::error_handler_t::replace)
                                          .size());
        ASSERT_EQ(part->MemoryBytes(),
                  2 * zendra::EstimatedHeapBytes(part->LocalDocumentForTesting()));
        reported += partLog.lines.size();
      }
      // Required of each seed separately, as the count starts anew with it.
      EXPECT_GT(reported, 100u);
    }
  }
}

TEST_F(SubtreeReportsTest, ANewBaseIsReportedWholeAndTheNextChangeBuildsOnIt) {
  ReportLog log;
  auto document = Open(u"rebased", log, u"S-1-5-18");
  // Puts 7 into the local changes, so that the deletion below has something to take away.
  ASSERT_EQ(document->SetValue(ZendraPath::FromText("windows.firewall.level"), 7, kAdmin, "c"), 0);
  // The new base differs in two places: other.count goes from 4 to 6, and the default of level
  // from 5 to 2. The base's own level value stays 3, so the result tells the default from the
  // value.
  json base = ReportsBase();
  base["data"]["values"]["other"]["count"] = 6;
  base["data"]["eff_schema"]["windows"]["properties"]["firewall"]["properties"]["level"]
      ["default"] = 2;
  {
    // Held across both calls, so that the deletion meets a base that has been applied but not yet
    // recomputed.
    auto lock = document->Lock();
    ASSERT_TRUE(document->ApplyBaseSettings(base));
    // A change before the recompute that brings the base into force sees it too.
    log.lines.clear();
    ASSERT_EQ(document->DeleteValue(ZendraPath::FromText("windows.firewall.level"), kAdmin, "c"),
              0);
  }
  // The deletion yields the new default 2, not the base value 3 or the old default 5. The base's
  // change of other.count is reported along with it, under the originator of the deletion.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"other.count = 6 by c", "windows.firewall.level = 2 by c"}));
  log.lines.clear();
  // Reports one line again: the differences of the new base were told once and do not come back
  // with the next change.
  ASSERT_EQ(document->SetValue(ZendraPath::FromText("other.count"), 1, kAdmin, "d"), 0);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"other.count = 1 by d"}));
}

}  // namespace subtree_reports
