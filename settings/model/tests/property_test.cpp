// Typed properties against the real store: the change-state machine, the read, write and
// notification conversions of every value type, and the read-only constraint.
#include "zendra_settings/property.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model_test_support.h"
#include "norv/string.h"
#include "win32_testing.h"
#include "zendra_settings/controller.h"

namespace {

using model_test::ModelStoreTest;
using ZendraSettings::ParseStringArray;
using ZendraSettings::Property;
using ZendraSettings::PropertyState;
using ZendraSettings::StringList;
using ZendraSettings::TimePoint;

class PropertyTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    ModelStoreTest::SetUp();
    Start();
  }
};

// ---- The state machine ----------------------------------------------------------------------

enum class Step { Load, SetSame, SetOther, Save, Notify };

struct StateCase {
  const char* name;
  std::vector<Step> steps;
  PropertyState expected;
  // The stored value afterwards ("" when nothing is stored); the store starts with 5.
  std::string stored;
};

// The property starts at its default 5, the store holds 5 too; SetOther sets 9, Notify delivers 7.
const StateCase kStateCases[] = {
    {"constructed", {}, PropertyState::Default, "5"},
    {"load keeps default", {Step::Load}, PropertyState::Default, "5"},
    {"save of default writes nothing", {Step::Save}, PropertyState::Default, "5"},
    {"set of the loaded value marks modified",
     {Step::Load, Step::SetSame},
     PropertyState::Modified,
     "5"},
    {"set of another value marks modified", {Step::SetOther}, PropertyState::Modified, "5"},
    {"save of modified writes and syncs", {Step::SetOther, Step::Save}, PropertyState::Synced, "9"},
    {"set same on synced keeps synced",
     {Step::SetOther, Step::Save, Step::SetOther},
     PropertyState::Synced,
     "9"},
    {"set same on modified keeps modified",
     {Step::SetOther, Step::SetOther},
     PropertyState::Modified,
     "5"},
    {"load keeps modified", {Step::SetOther, Step::Load}, PropertyState::Modified, "5"},
    {"notification syncs default", {Step::Notify}, PropertyState::Synced, "5"},
    {"notification overrides a local change",
     {Step::SetOther, Step::Notify, Step::Save},
     PropertyState::Synced,
     "5"},
    {"save of synced writes nothing", {Step::Notify, Step::Save}, PropertyState::Synced, "5"},
};

TEST_F(PropertyTest, ChangeStatesFollowTheTable) {
  int index = 0;
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(c.name);
    std::u16string path = u"model.state.p" + std::u16string(1, u'a' + index++);
    ASSERT_EQ(TolmZendra_SetInt64(raw_, path.c_str(), 5), 0);
    Property<int64_t> property(std::u16string(path), 5);
    const int64_t notified = 7;
    for (Step step : c.steps) {
      switch (step) {
        case Step::Load:
          property.Load(raw_);
          break;
        case Step::SetSame:
          property.Set(property.Get());
          break;
        case Step::SetOther:
          property.Set(9);
          break;
        case Step::Save:
          EXPECT_TRUE(property.Save(raw_));
          break;
        case Step::Notify:
          property.OnValueChanged(&notified);
          break;
      }
    }
    EXPECT_EQ(property.GetState(), c.expected);
    EXPECT_EQ(GetJson(path), c.stored);
  }
}

TEST_F(PropertyTest, AFailedSaveStaysModifiedAndIsTriedAgain) {
  // The store refuses a path it cannot parse; any code but 5 is logged at fatal level.
  Property<bool> bad(u"model..bad", false);
  bad.Set(true);
  EXPECT_FALSE(bad.Save(raw_));
  EXPECT_EQ(bad.GetState(), PropertyState::Modified);
  EXPECT_FALSE(bad.Save(raw_));
  EXPECT_EQ(
      CountInModelLog("ZendraSettings::Property<bool>::Save: 'model..bad' saving failed, result 2"),
      2u)
      << ModelLog();
  // A null handle does nothing, logs nothing and is no failure.
  EXPECT_TRUE(bad.Save(nullptr));
  bad.Load(nullptr);
  EXPECT_EQ(bad.GetState(), PropertyState::Modified);
}

TEST_F(PropertyTest, NothingStoredKeepsTheDefaultWithADebugLine) {
  Property<std::u16string> text(u"model.missing.text", u"fallback");
  text.Load(raw_);
  EXPECT_EQ(text.Get(), u"fallback");
  EXPECT_EQ(text.GetState(), PropertyState::Default);
  EXPECT_EQ(CountInModelLog("'model.missing.text' not found, ok if not yet created."), 1u);
}

// ---- Conversions ------------------------------------------------------------------------------

TEST_F(PropertyTest, BoolReadsWritesAndNotifies) {
  ASSERT_EQ(SetJson(u"model.b", "true"), 0);
  Property<bool> b(u"model.b", false);
  b.Load(raw_);
  EXPECT_TRUE(b.Get());
  b.Set(false);
  ASSERT_TRUE(b.Save(raw_));
  EXPECT_EQ(GetJson(u"model.b"), "false");
  const uint8_t byte = 2;
  b.OnValueChanged(&byte);
  EXPECT_TRUE(b.Get());
  // A string where a bool belongs: read refused with 11, value kept, constraints not asked.
  ASSERT_EQ(SetJson(u"model.b", "\"yes\""), 0);
  b.Set(false);
  b.Load(raw_);
  EXPECT_FALSE(b.Get());
  EXPECT_EQ(
      CountInModelLog("ZendraSettings::Property<bool>::Load: 'model.b' reading failed, error 11"),
      1u);
}

TEST_F(PropertyTest, IntRefusesValuesOutsideItsRangeOnReadAndNotification) {
  ASSERT_EQ(SetJson(u"model.i", "-2147483648"), 0);
  Property<int> i(u"model.i", 3);
  i.Load(raw_);
  EXPECT_EQ(i.Get(), -2147483648);
  ASSERT_EQ(SetJson(u"model.i", "4294967296"), 0);
  i.Load(raw_);
  EXPECT_EQ(i.Get(), -2147483648);
  EXPECT_EQ(
      CountInModelLog("ZendraSettings::Property<int>::Load: 'model.i' reading failed, error 11"),
      1u);
  i.Set(77);
  ASSERT_TRUE(i.Save(raw_));
  EXPECT_EQ(GetJson(u"model.i"), "77");
  const int64_t large = 4294967296LL;
  i.OnValueChanged(&large);
  EXPECT_EQ(i.Get(), 77);
  EXPECT_EQ(i.GetState(), PropertyState::Synced);  // from the save; the refusal changes nothing
  EXPECT_EQ(CountInModelLog("ZendraSettings::Property<int>::OnValueChanged: 'model.i' notified "
                            "value 4294967296 out of range, kept"),
            1u)
      << ModelLog();
  const int64_t small = -12;
  i.OnValueChanged(&small);
  EXPECT_EQ(i.Get(), -12);
}

TEST_F(PropertyTest, Int64AndTimeConvertSecondsAndTicks) {
  ASSERT_EQ(SetJson(u"model.big", "9007199254740993"), 0);
  Property<int64_t> big(u"model.big", 0);
  big.Load(raw_);
  EXPECT_EQ(big.Get(), 9007199254740993LL);

  ASSERT_EQ(SetJson(u"model.t", "1"), 0);
  Property<TimePoint> t(u"model.t", TimePoint());
  t.Load(raw_);
  EXPECT_EQ(t.Get().time_since_epoch().count(), 10000000);
  struct {
    int64_t ticks;
    const char* stored;
  } saves[] = {{19000000, "1"}, {-19000000, "-1"}, {0, "0"}, {9999999, "0"}};
  for (const auto& save : saves) {
    t.Set(TimePoint(TimePoint::duration(save.ticks)));
    ASSERT_TRUE(t.Save(raw_));
    EXPECT_EQ(GetJson(u"model.t"), save.stored) << save.ticks;
  }
  const int64_t seconds = 1700000000;
  t.OnValueChanged(&seconds);
  EXPECT_EQ(t.Get().time_since_epoch().count(), 1700000000LL * 10000000);
  // Seconds beyond 64-bit ticks are refused, on read and on notification.
  ASSERT_EQ(SetJson(u"model.t", "922337203686"), 0);
  t.Load(raw_);
  EXPECT_EQ(t.Get().time_since_epoch().count(), 1700000000LL * 10000000);
  const int64_t tooFar = -922337203686;
  t.OnValueChanged(&tooFar);
  EXPECT_EQ(t.Get().time_since_epoch().count(), 1700000000LL * 10000000);
}

TEST_F(PropertyTest, StringsKeepTheirTextInBothWidths) {
  ASSERT_EQ(SetJson(u"model.s", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""), 0);
  Property<std::string> narrow(u"model.s", "");
  Property<std::u16string> wide(u"model.s", u"");
  narrow.Load(raw_);
  wide.Load(raw_);
  EXPECT_EQ(narrow.Get(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(wide.Get(), u"caf\u00e9 \U0001F600");
  // A notified character outside the Basic Multilingual Plane is one four-byte sequence.
  const char16_t notified[] = u"\U0001F601!";
  narrow.OnValueChanged(notified);
  EXPECT_EQ(narrow.Get(), "\xf0\x9f\x98\x81!");
  wide.OnValueChanged(notified);
  EXPECT_EQ(wide.Get(), u"\U0001F601!");
  narrow.Set("n\xc3\xa4");
  ASSERT_TRUE(narrow.Save(raw_));
  EXPECT_EQ(GetJson(u"model.s"), "\"n\xc3\xa4\"");
  wide.Set(u"w\u00e4\U0001F602");
  ASSERT_TRUE(wide.Save(raw_));
  EXPECT_EQ(GetJson(u"model.s"), "\"w\xc3\xa4\xf0\x9f\x98\x82\"");
}

TEST_F(PropertyTest, ListsReadWriteAndNotify) {
  ASSERT_EQ(SetJson(u"model.l", R"(["a", 1, "b", {"c":1}, "\u00e9"])"), 0);
  Property<StringList> list(u"model.l", {u"default"});
  list.Load(raw_);
  EXPECT_EQ(list.Get(), (StringList{u"a", u"b", u"\u00e9"}));
  list.Set({});
  ASSERT_TRUE(list.Save(raw_));
  EXPECT_EQ(GetJson(u"model.l"), "[]");
  list.Set({u"x", u"y"});
  ASSERT_TRUE(list.Save(raw_));
  EXPECT_EQ(GetJson(u"model.l"), R"(["x","y"])");
  // Notifications: an array, then texts that give an empty list.
  list.OnValueChanged(u"[\"n\",true,\"m\"]");
  EXPECT_EQ(list.Get(), (StringList{u"n", u"m"}));
  for (const char16_t* text : {u"not json", u"{\"a\":[\"x\"]}"}) {
    list.Set({u"local"});
    list.OnValueChanged(text);
    EXPECT_TRUE(list.Get().empty());
    EXPECT_EQ(list.GetState(), PropertyState::Synced);
  }
  // A stored object is no list; a missing path empties the list without a message.
  ASSERT_EQ(SetJson(u"model.l", R"({"a":"b"})"), 0);
  list.Set({u"kept"});
  list.Load(raw_);
  EXPECT_TRUE(list.Get().empty());
  list.Set({u"kept"});
  Property<StringList> missing(u"model.missing.list", {u"default"});
  missing.Load(raw_);
  EXPECT_TRUE(missing.Get().empty());
  // Nothing about the value; the constraints query that follows finds nothing either.
  EXPECT_EQ(CountInModelLog("model.missing.list"), 1u) << ModelLog();
  EXPECT_EQ(CountInModelLog("Getting constraints for 'model.missing.list' failed, error 10"), 1u);
}

TEST_F(PropertyTest, AListReadThatFailsKeepsTheListSoASaveCannotWipeIt) {
  ASSERT_EQ(SetJson(u"model.keep", R"(["one","two"])"), 0);
  Property<StringList> list(u"model.keep", {});
  list.Load(raw_);
  ASSERT_EQ(list.Get(), (StringList{u"one", u"two"}));
  Stop();
  list.Load(raw_);
  EXPECT_EQ(list.Get(), (StringList{u"one", u"two"}));
  EXPECT_EQ(CountInModelLog("'model.keep' reading failed, error 3"), 1u) << ModelLog();
  Start();
  list.Set({u"one", u"two", u"three"});
  ASSERT_TRUE(list.Save(raw_));
  EXPECT_EQ(GetJson(u"model.keep"), R"(["one","two","three"])");
}

// A read-modify-write of a list while notifications of its older values keep arriving (the
// store tells the model of each write a while after the write): every item added is kept.
TEST_F(PropertyTest, AListGrownItemByItemKeepsEveryItemWhileOlderValuesAreNotified) {
  Property<StringList> list(u"model.grown", {});
  list.handle = raw_;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done.load()) list.OnValueChanged(u"[\"i0\"]");
  });
  constexpr int kItems = 50;
  for (int i = 0; i < kItems; ++i) {
    StringList items = list.LoadAndGet();
    items.push_back(u"i" + NorvString::Utf8ToWide(std::to_string(i)));
    ASSERT_TRUE(list.SetAndSave(std::move(items)));
  }
  done = true;
  notifier.join();
  std::string expected = "[";
  for (int i = 0; i < kItems; ++i) expected += (i == 0 ? "\"i" : ",\"i") + std::to_string(i) + "\"";
  EXPECT_EQ(GetJson(u"model.grown"), expected + "]");
}

// The direct reading of a plain array of strings gives what the settings client's parser gives,
// and leaves every other text (untouched) to it.
TEST_F(PropertyTest, PlainStringArraysReadDirectlyAsTheClientParsesThem) {
  struct Case {
    const char16_t* text;
    bool direct;
  };
  const Case cases[] = {
      {u"[]", true},
      {u" [ ]\r\n", true},
      {u"[\"a\"]", true},
      {u"[ \"a\" ,\t\"\" , \"b\" ]\n", true},
      {u"[\"C:\\\\Users\\\\A\\\\Documents\"]", true},
      {u"[\"q\\\"\\/\\b\\f\\n\\r\\t\"]", true},
      {u"[\"\\u00e9\\u20AC\\u0041\"]", true},
      {u"[\"\u00e9\u20ac\"]", true},
      {u"[\"\\ud83d\\ude00\"]", false},
      {u"[\"\U0001F600\"]", false},
      {u"[\"a\\u0000b\"]", false},
      {u"[\"\\u12\"]", false},
      {u"[\"a\\x\"]", false},
      {u"[\"tab\there\"]", false},
      {u"[\"a\",1]", false},
      {u"[\"a\",]", false},
      {u"[,\"a\"]", false},
      {u"[\"a\"", false},
      {u"[\"a\" \"b\"]", false},
      {u"[\"a\"] x", false},
      {u"[[\"a\"]]", false},
      {u"{\"a\":\"b\"}", false},
      {u"\"a\"", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    const std::string shown = NorvString::WideToUtf8(c.text);
    StringList direct{u"untouched"};
    EXPECT_EQ(ParseStringArray(c.text, &direct), c.direct) << shown;
    if (!c.direct) {
      EXPECT_EQ(direct, StringList{u"untouched"}) << shown;
      continue;
    }
    int error = -1;
    ZendraSettings::ZendraObject parsed(TolmZendra_CreateObjectFromString(c.text, &error));
    ASSERT_NE(parsed.object, nullptr) << shown;
    EXPECT_EQ(direct, ZendraSettings::ReadStringList(parsed.object)) << shown;
  }
  // Through the store: a stored list with escapes reads as written, and one the direct reading
  // declines still reads through the client's parser.
  ASSERT_EQ(SetJson(u"model.l", "[\"C:\\\\A\\u00e9\", \"\\ud83d\\ude00\", 2]"), 0);
  Property<StringList> list(u"model.l", {});
  list.Load(raw_);
  EXPECT_EQ(list.Get(), (StringList{u"C:\\A\u00e9", u"\U0001F600"}));
  ASSERT_EQ(SetJson(u"model.l", "[\"C:\\\\A\\u00e9\", \"\\\"\"]"), 0);
  list.Load(raw_);
  EXPECT_EQ(list.Get(), (StringList{u"C:\\A\u00e9", u"\""}));
}

// ---- Constraints ------------------------------------------------------------------------------

class ReadOnlyPropertyTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    ModelStoreTest::SetUp();
    // The store's schema makes model.locked read-only; model.open is free.
    WriteFile(DataFile("vessa.S-1-5-18.base.zendra"), R"({"data":{"eff_schema":{
        "model":{"type":"object","properties":{
          "locked":{"type":"integer","default":4,"readonly":true}}}},
        "values":{}}})");
    Start();
  }
};

TEST_F(ReadOnlyPropertyTest, ConstraintBitZeroBlocksSetAndSave) {
  Property<int64_t> locked(u"model.locked", 0);
  locked.Load(raw_);
  EXPECT_EQ(locked.Get(), 4);
  EXPECT_EQ(locked.GetConstraints() & 1u, 1u);
  locked.Set(8);
  EXPECT_EQ(locked.Get(), 4);
  EXPECT_EQ(locked.GetState(), PropertyState::Default);
  // A change made before the constraint arrived is not written either, and nothing is logged.
  Property<int64_t> open(u"model.open", 0);
  open.Set(3);
  const uint32_t readOnly = 1;
  open.SetConstraints(&readOnly);
  EXPECT_TRUE(open.Save(raw_));
  EXPECT_EQ(GetJson(u"model.open"), "");
  EXPECT_EQ(open.GetState(), PropertyState::Modified);
  EXPECT_EQ(CountInModelLog("saving failed"), 0u);
  // Clearing the bit lets the same change through.
  const uint32_t none = 0;
  open.SetConstraints(&none);
  open.SetConstraints(nullptr);
  EXPECT_TRUE(open.Save(raw_));
  EXPECT_EQ(GetJson(u"model.open"), "3");
}

// A read-modify-write asks the store whether the key is locked: a late notification of the
// constraints from before the lock does not let it through.
TEST_F(ReadOnlyPropertyTest, SetAndSaveAsksTheStoreForTheLockNotAnOlderNotification) {
  Property<int64_t> locked(u"model.locked", 0);
  locked.handle = raw_;
  EXPECT_EQ(locked.LoadAndGet(), 4);
  const uint32_t none = 0;
  locked.SetConstraints(&none);
  EXPECT_TRUE(locked.SetAndSave(8));
  EXPECT_EQ(GetJson(u"model.locked"), "4");
  EXPECT_EQ(locked.Get(), 4);
  EXPECT_EQ(locked.GetConstraints() & 1u, 1u);
  EXPECT_EQ(CountInModelLog("saving failed"), 0u);
  // A key that is free is written, whatever an older notification said.
  Property<int64_t> open(u"model.open", 0);
  open.handle = raw_;
  const uint32_t readOnly = 1;
  open.SetConstraints(&readOnly);
  EXPECT_TRUE(open.SetAndSave(3));
  EXPECT_EQ(GetJson(u"model.open"), "3");
}

// A value-only reload reads the value and leaves the constraint flags as they were; a failed one
// keeps the value and says why.
TEST_F(ReadOnlyPropertyTest, AValueOnlyReloadLeavesTheConstraintsAlone) {
  Property<int64_t> locked(u"model.locked", 0);
  EXPECT_EQ(locked.ReloadValue(nullptr), TolmZendraError_InvalidParameters);
  EXPECT_EQ(locked.ReloadValue(raw_), 0);
  EXPECT_EQ(locked.Get(), 4);
  EXPECT_EQ(locked.GetConstraints(), 0u);
  locked.Load(raw_);
  EXPECT_EQ(locked.GetConstraints() & 1u, 1u);
  Stop();
  EXPECT_EQ(locked.ReloadValue(raw_), TolmZendraError_ServerUnreachable);
  EXPECT_EQ(locked.Get(), 4);
  EXPECT_EQ(locked.GetConstraints() & 1u, 1u);
}

}  // namespace
