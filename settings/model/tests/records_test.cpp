// Array item records and property sets against the real store: reading elements (first key
// wins, bad members give defaults), sorted write-back with only the record's keys, notifications,
// Clear and Insert and the read-only constraint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_test_support.h"
#include "zendra_settings/groups.h"

namespace {

using model_test::ModelStoreTest;
using Settings::BlockedApp;
using Settings::DailyCounter;
using Settings::ExcludedApp;
using Settings::ExcludedObject;
using Settings::ExcludedObjectArrayItem;
using Settings::FirewallProfileArrayItem;
using ZendraSettings::PropertySet;
using ZendraSettings::PropertyState;

// Runs record sets through the real store in both directions: JSON goes in through the raw handle,
// the set loads or is notified, and the raw handle reads back what a save wrote. Two facts decide
// each outcome, the records held and the change state. A load or a notification replaces records
// without touching the state, while Insert and Clear mark the set modified when they change it,
// and only a modified set is written. The store already runs when a test body begins, so tests
// that stop it must start it again before saving.
class RecordsTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    ModelStoreTest::SetUp();
    Start();
  }

 public:
  // Loads the set, marks it changed without changing its records, saves it: the stored array as
  // the set writes it back.
  template <typename R>
  std::string RoundTrip(PropertySet<R>& set) {
    set.Load(raw_);
    // The copy comes first because Clear empties the set. Clearing a non-empty set is what marks
    // it modified, so a stored array that yields no records would leave the state at Default and
    // Save would write nothing.
    std::set<R> records = set.Get();
    set.Clear();
    for (const R& record : records) set.Insert(record);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(set.Save(raw_));
    return GetJson(set.path);
  }
};

TEST_F(RecordsTest, EveryRecordReadsAndWritesItsKeysAndDropsTheRest) {
  struct Case {
    const char* name;
    // The lambdas receive the fixture as a RecordsTest reference, which is why RoundTrip is
    // public: the test's derived class could not reach a protected member through a reference to
    // its base.
    std::function<std::string(RecordsTest&)> roundTrip;
    const char* stored;
    const char* written;
  };
  const std::u16string path = u"model.records.list";
  const Case cases[] = {
      {"blocked app with only a path",
       [&](RecordsTest& t) {
         PropertySet<BlockedApp> set(std::u16string(path), {});
         return t.RoundTrip(set);
       },
       R"([{"path":"C:\\a.exe","extra":1}])", R"([{"details":"","path":"C:\\a.exe","time":""}])"},
      {"excluded apps, the first of one name wins",
       [&](RecordsTest& t) {
         // The name is the key, so the later "b" finds one present and is dropped with its type
         // "second". The output is in key order, not in stored order.
         PropertySet<ExcludedApp> set(std::u16string(path), {});
         return t.RoundTrip(set);
       },
       R"([{"name":"b","type":"first"},{"name":"a","type":"x"},{"name":"b","type":"second"}])",
       R"([{"name":"a","type":"x"},{"name":"b","type":"first"}])"},
      {"excluded objects, a number as path is an empty path",
       [&](RecordsTest& t) {
         // Paths 5 and 7 both read as "", so the second is a duplicate key and the first record's
         // type "file" stays. The bare string is no object and gives no record.
         PropertySet<ExcludedObject> set(std::u16string(path), {});
         return t.RoundTrip(set);
       },
       R"([{"path":5,"type":"file"},{"path":7},"bare",{"path":"C:\\x","type":"file"}])",
       R"([{"path":"","type":"file"},{"path":"C:\\x","type":"file"}])"},
      {"scanning exclusions by object",
       [&](RecordsTest& t) {
         PropertySet<ExcludedObjectArrayItem> set(std::u16string(path), {});
         return t.RoundTrip(set);
       },
       R"([{"object":"C:\\b"},{"object":"C:\\a"}])", R"([{"object":"C:\\a"},{"object":"C:\\b"}])"},
      {"daily counters by date: fractions truncate, strings read as 0, negatives first",
       [&](RecordsTest& t) {
         // 12.9 truncates to 12 and so collides with the later 12: the first record's
         // oasFilesBlocked 2 is written, not 9. Members absent from the stored object are written
         // as 0.
         PropertySet<DailyCounter> set(std::u16string(path), {});
         return t.RoundTrip(set);
       },
       R"([{"julianDate":12.9,"oasFilesScanned":"many","oasFilesBlocked":2},{"julianDate":-3},{"julianDate":12,"oasFilesBlocked":9}])",
       R"([{"julianDate":-3,"oasFilesBlocked":0,"oasFilesScanned":0,"sentRelAppsBlocked":0,"sentRelAppsVerified":0},{"julianDate":12,"oasFilesBlocked":2,"oasFilesScanned":0,"sentRelAppsBlocked":0,"sentRelAppsVerified":0}])"},
      {"firewall profiles by name",
       [&](RecordsTest& t) {
         PropertySet<FirewallProfileArrayItem> set(std::u16string(path), {});
         return t.RoundTrip(set);
       },
       R"([{"profile_name":"work","profile_visible_name":"Work"},{"profile_name":"home"}])",
       R"([{"profile_name":"home","profile_visible_name":""},{"profile_name":"work","profile_visible_name":"Work"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path. The result is not checked because nothing is stored there on the
    // first pass.
    TolmZendra_DeleteValue(raw_, path.c_str());
    ASSERT_EQ(SetJson(path, c.stored), 0);
    EXPECT_EQ(c.roundTrip(*this), c.written);
  }
  // Reading the string counter logged its one debug line.
  EXPECT_EQ(CountInModelLog("ZendraSettings::ZendraObject::Get: Failed to get int64 for key "
                            "oasFilesScanned, error: 11u"),
            1u)
      << ModelLog();
}

TEST_F(RecordsTest, TextKeysCompareByCodeUnitWithoutFolding) {
  // C:\dir and C:\DIR differ only in case and must both survive as separate keys; 'D' (0x44) puts
  // the upper-case one first.
  ASSERT_EQ(SetJson(u"model.records.paths",
                    R"([{"path":"C:\\dir\\a"},{"path":"C:\\dirZ"},{"path":"C:\\dira"},)"
                    R"({"path":"C:\\dir"},{"path":"C:\\DIR"}])"),
            0);
  PropertySet<BlockedApp> set(u"model.records.paths", {});
  set.Load(raw_);
  std::vector<std::u16string> order;
  for (const BlockedApp& app : set.Get()) order.push_back(app.path);
  // 'Z' (0x5A) sorts before '\\' (0x5C) and 'a' (0x61); a folder before what extends it.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"C:\\DIR", u"C:\\dir", u"C:\\dirZ", u"C:\\dir\\a",
                                                u"C:\\dira"}));
}

TEST_F(RecordsTest, ASetLoadsOnlyArraysAndNeverChangesItsState) {
  PropertySet<ExcludedApp> set(u"model.records.kind", {});
  // Nothing stored: an empty set, no message about the value, constraints still asked.
  set.Load(raw_);
  EXPECT_TRUE(set.Get().empty());
  EXPECT_EQ(set.GetState(), PropertyState::Default);
  EXPECT_EQ(CountInModelLog("not found"), 0u);
  EXPECT_EQ(CountInModelLog("Getting constraints for 'model.records.kind' failed, error 10"), 1u)
      << ModelLog();
  // The state is still Default, so this succeeds without creating the path.
  EXPECT_TRUE(set.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.kind"), "");
  for (const char* stored : {R"({"name":"a"})", R"("text")", "12"}) {
    // Each pass first loads one good record. Without it, the empty set after the wrong kind of
    // value could simply be left over from the pass before.
    ASSERT_EQ(SetJson(u"model.records.kind", R"([{"name":"x"}])"), 0);
    set.Load(raw_);
    ASSERT_EQ(set.Get().size(), 1u);
    ASSERT_EQ(SetJson(u"model.records.kind", stored), 0);
    set.Load(raw_);
    EXPECT_TRUE(set.Get().empty()) << stored;
  }
  EXPECT_EQ(set.GetState(), PropertyState::Default);
  // A stored value of the wrong kind counts as an empty set, not as a failed read.
  EXPECT_EQ(CountInModelLog("reading failed"), 0u);
}

TEST_F(RecordsTest, ASetReadThatFailsKeepsItsRecords) {
  ASSERT_EQ(SetJson(u"model.records.keep", R"([{"name":"a"},{"name":"b"}])"), 0);
  PropertySet<ExcludedApp> set(u"model.records.keep", {});
  set.Load(raw_);
  ASSERT_EQ(set.Get().size(), 2u);
  Stop();
  set.Load(raw_);
  // Had the failed load emptied the set, the save below would store only "c" and wipe "a" and "b".
  EXPECT_EQ(set.Get().size(), 2u);
  EXPECT_EQ(CountInModelLog("ZendraSettings::Property<class std::set<class Settings::ExcludedApp,"
                            "struct std::less<class Settings::ExcludedApp>,class "
                            "std::allocator<class Settings::ExcludedApp> > >::Load: "
                            "'model.records.keep' reading failed, error 3"),
            1u)
      << ModelLog();
  Start();
  set.Insert(ExcludedApp(u"c", u"t"));
  ASSERT_TRUE(set.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.keep"),
            R"([{"name":"a","type":""},{"name":"b","type":""},{"name":"c","type":"t"}])");
}

TEST_F(RecordsTest, ClearAndInsertMarkChangesOnlyWhenTheSetChanges) {
  PropertySet<ExcludedObject> set(u"model.records.edit", {});
  // Clear of an empty set changes nothing, and a save writes nothing.
  set.Clear();
  EXPECT_EQ(set.GetState(), PropertyState::Default);
  EXPECT_TRUE(set.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.edit"), "");
  set.Insert(ExcludedObject(u"C:\\a", u"file"));
  EXPECT_EQ(set.GetState(), PropertyState::Modified);
  ASSERT_TRUE(set.Save(raw_));
  EXPECT_EQ(set.GetState(), PropertyState::Synced);
  // A present key keeps the present record and does not mark the set.
  set.Insert(ExcludedObject(u"C:\\a", u"folder"));
  EXPECT_EQ(set.GetState(), PropertyState::Synced);
  EXPECT_EQ(set.Get().begin()->type, u"file");
  // Clearing a non-empty set writes an empty array; the path stays.
  set.Clear();
  ASSERT_TRUE(set.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.edit"), "[]");
}

TEST_F(RecordsTest, ReadOnlyBlocksClearInsertAndSaveUntilTheBitIsCleared) {
  PropertySet<ExcludedApp> set(u"model.records.locked", {});
  // Inserted before the constraint arrives, so the set is already modified when the bit is set.
  set.Insert(ExcludedApp(u"a", u""));
  const uint32_t readOnly = 1, none = 0;
  set.SetConstraints(&readOnly);
  set.Insert(ExcludedApp(u"b", u""));
  set.Clear();
  EXPECT_EQ(set.Get().size(), 1u);
  // A save held back by the constraint reports success, so callers can't take true to mean that
  // the value was stored.
  EXPECT_TRUE(set.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.locked"), "");
  set.SetConstraints(&none);
  // The blocked save left the set modified, so the pending "a" goes out now without another edit.
  ASSERT_TRUE(set.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.locked"), R"([{"name":"a","type":""}])");
}

TEST_F(RecordsTest, NotificationsReplaceTheRecordsButKeepTheState) {
  PropertySet<DailyCounter> set(u"model.records.notified", {});
  set.OnValueChanged(u"[{\"julianDate\":2},{\"julianDate\":1},{\"julianDate\":2}]");
  // The second julianDate 2 is a duplicate key, which leaves two records from three elements.
  EXPECT_EQ(set.Get().size(), 2u);
  EXPECT_EQ(set.GetState(), PropertyState::Default);
  for (const char16_t* text : {u"[]", u"not json", u"{\"julianDate\":1}"}) {
    // Refilled on each pass so that the empty set below is the work of the text under test.
    set.OnValueChanged(u"[{\"julianDate\":5}]");
    set.OnValueChanged(text);
    EXPECT_TRUE(set.Get().empty());
  }
  // A local change survives a notification: the next save still writes the set.
  PropertySet<ExcludedApp> apps(u"model.records.apps", {});
  apps.Insert(ExcludedApp(u"mine", u""));
  apps.OnValueChanged(u"[{\"name\":\"theirs\"}]");
  EXPECT_EQ(apps.GetState(), PropertyState::Modified);
  // Only the modified mark outlives the notification. The records were replaced, so the save
  // writes "theirs" and "mine" is gone.
  ASSERT_TRUE(apps.Save(raw_));
  EXPECT_EQ(GetJson(u"model.records.apps"), R"([{"name":"theirs","type":""}])");
}

TEST_F(RecordsTest, AFailedSaveLogsWithTheSetsFunctionNameAndStaysModified) {
  // A path the store cannot parse: any code but 5 is logged at fatal level.
  PropertySet<ExcludedApp> set(u"model..records", {});
  // Without a change Save would return true and never reach the store, so the refusal needs this
  // insert.
  set.Insert(ExcludedApp(u"a", u""));
  EXPECT_FALSE(set.Save(raw_));
  // Staying modified is what lets a later save try the same records again.
  EXPECT_EQ(set.GetState(), PropertyState::Modified);
  EXPECT_EQ(CountInModelLog("ZendraSettings::Property<class std::set<class Settings::ExcludedApp,"
                            "struct std::less<class Settings::ExcludedApp>,class "
                            "std::allocator<class Settings::ExcludedApp> > >::Save: "
                            "'model..records' saving failed, result 2"),
            1u)
      << ModelLog();
}

TEST_F(RecordsTest, TheTwoScanningExclusionSetsAreIndependent) {
  Settings::AppAndFileControl group;
  group.manual_excluded_objects.OnValueChanged(u"[{\"object\":\"C:\\\\m\"}]");
  // The notification above leaves the state at Default; this insert marks the manual set, so the
  // group's save writes both of its records. The realtime set is never changed, and its path stays
  // without a value.
  group.manual_excluded_objects.Insert(ExcludedObjectArrayItem(ZendraSettings::ZendraObject(
      TolmZendra_CreateObjectFromStringUtf8(R"({"object":"C:\\n"})", nullptr))));
  EXPECT_TRUE(group.realtime_excluded_objects.Get().empty());
  ASSERT_TRUE(group.Save(raw_));
  EXPECT_EQ(GetJson(group.manual_excluded_objects.path),
            R"([{"object":"C:\\m"},{"object":"C:\\n"}])");
  EXPECT_EQ(GetJson(group.realtime_excluded_objects.path), "");
}

}  // namespace
