// The converter against the real store in Garrow and the real engine service: the first
// synchronisation of a table of its own, both sides' notifications, the compare-then-write
// accessors, the mends of the list readers and of wide integers, and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "converter_fixture.h"
#include "imports.h"
#include "norv/win32_registry.h"
#include "win32_testing.h"

namespace settingssync_test {
namespace {

using nlohmann::json;
using Side = ChangedSettingStorage;
namespace keltra = settingssync::keltra;

// Start runs kBoth and kToEngine definitions from the store's side and kToStore ones from the
// engine's side, so for a two-way setting the store's value wins at the start.
constexpr int32_t kBoth = SettingDefinition::kBothWays;
constexpr int32_t kToEngine = SettingDefinition::kStoreToEngine;
constexpr int32_t kToStore = SettingDefinition::kEngineToStore;

// Each exclusion list has a switch of its own beside it in the store. The list reaches the engine
// only while the switch is true; while it is false the engine gets an empty list.
constexpr char16_t kOasEnabled[] =
    u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_enabled";
constexpr char16_t kOasObjects[] =
    u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects";
constexpr char16_t kOdsEnabled[] =
    u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled";
constexpr char16_t kOdsObjects[] =
    u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects";
constexpr char16_t kProcessesEnabled[] =
    u"windows.scanning_exclusions.exclude_processes_from_realtime_scanning."
    u"excluded_processes_enabled";
constexpr char16_t kProcesses[] =
    u"windows.scanning_exclusions.exclude_processes_from_realtime_scanning.excluded_processes";

// What a recording conversion saw.
struct Call {
  std::string tag;
  int side;
  int type;
};
// Stands in for a real conversion and keeps each call in order. The mutex is there because
// notifications may run conversions on another thread while the test polls the list.
class Recorder {
 public:
  // The tag tells the definitions apart afterwards, since the definition and the value handed over
  // are not kept.
  SettingConversion Conversion(const std::string& tag) {
    return [this, tag](const SettingDefinition&, Side side, TolmZendraType_enum type, const void*) {
      std::lock_guard lock(mutex_);
      calls_.push_back({tag, side, type});
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while further calls are being
  // recorded.
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Tags() {
    std::vector<std::string> tags;
    for (const Call& call : Calls()) tags.push_back(call.tag);
    return tags;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class SettingsConverterTest : public ConverterTest {
 protected:
  // The converter is stopped before the base fixture cleans up, so it is no longer at work when
  // the things it talks to go away.
  void TearDown() override {
    converter.Stop();
    ConverterTest::TearDown();
  }
  // The two overloads differ only in the shape of the operation. The type of the member pointer
  // picks one, so the tests can register either kind with the same call.
  void Add(const std::u16string& storeKey, const std::string& engineKey, int32_t direction,
           SettingsConverter::FourArgumentOperation operation) {
    converter.addSetting(storeKey, engineKey, direction, converter.bind(operation));
  }
  void Add(const std::u16string& storeKey, const std::string& engineKey, int32_t direction,
           SettingsConverter::TwoArgumentOperation operation) {
    converter.addSetting(storeKey, engineKey, direction, converter.bind(operation));
  }
  // Waits for the converter's line of a store notification of that path.
  bool WaitNotified(const std::u16string& path, size_t count = 1) {
    // The text ends with an opening bracket, so a wait for t.shared is not satisfied by a line for
    // t.shared.below. The number logged after the bracket is the type of the notified value.
    return WaitLog(
        "SettingsConverter::onZendraSettingChanged: " + NorvString::WideToUtf8(path) + " (", count);
  }

  // A static function because the store takes a plain callback; the fixture comes back through the
  // context pointer given at subscription. The lock guards against the test thread, which polls
  // the same list.
  static void OnRawChange(const char16_t* path, int, const void*, void* context) {
    auto* self = static_cast<SettingsConverterTest*>(context);
    std::lock_guard lock(self->pathsLock_);
    self->paths_.emplace_back(path);
  }
  std::vector<std::u16string> Paths() {
    std::lock_guard lock(pathsLock_);
    return paths_;
  }
  // Compares the whole sequence, so a surplus or misplaced path makes the wait fail as surely as a
  // missing one.
  bool WaitPaths(const std::vector<std::u16string>& paths) {
    return win32::testing::WaitFor([&] { return Paths() == paths; });
  }

  TestConverter converter;
  std::mutex pathsLock_;
  std::vector<std::u16string> paths_;
};

// ---- First synchronisation: every conversion at least once ------------------------------------

TEST_F(SettingsConverterTest, FirstSynchronisationRunsEveryConversionOfItsTable) {
  using C = SettingsConverter;
  // Store side first.
  SetInt(u"t.int", 42);
  // The engine gets the same 7 below, which is the case where the converter has to skip the write.
  SetInt(u"t.int_same", 7);
  SetBool(u"t.bool", true);
  SetString(u"t.string", u"hello");
  SetString(u"t.action", u"report_only");
  SetBool(kOasEnabled, true);
  SetJson(kOasObjects, R"([{"object":"C:\\a"},{"object":"C:\\b"}])");
  SetBool(kOdsEnabled, false);
  SetJson(kOdsObjects, R"([{"object":"C:\\c"}])");
  SetBool(kProcessesEnabled, true);
  SetString(kProcesses, u"a.exe\r\n\r\nb.exe");
  SetJson(u"t.apps", R"([{"application":"x.exe","enabled":true},{"application":"y.exe"}])");
  // One store list feeds two engine lists: aa is enabled and trusted and goes to the allowed
  // hashes, bb is enabled but not trusted and goes to the blocked ones, and cc is not enabled and
  // goes to neither.
  SetJson(u"t.sentrel", R"([{"sha1_hash":"aa","enabled":true,"trusted":true},)"
                        R"({"sha1_hash":"bb","enabled":true},{"sha1_hash":"cc"}])");
  SetJson(u"t.wts", R"([{"active":true,"content_type":"image","filenameorextensions":"*.png"},)"
                    R"({"active":false,"content_type":"audio","filenameorextensions":"*.mp3"},)"
                    R"({"active":true,"content_type":"","filenameorextensions":"*.doc"}])");
  SetString(u"t.mode", u"all_content_types");
  SetString(u"t.mode_unknown", u"sometimes");
  SetJson(u"windows.firewall.network_isolation.allowed_domains", R"(["a.example"])");
  SetJson(u"windows.firewall.network_isolation.additional_allowed_domains", R"(["b.example"])");
  // Both proxies reduce to the same host, proxy.example, once scheme and port are gone, so the
  // domain list below must hold it a single time.
  SetString(u"windows.ruvo.metadata_upstream.proxy", u"http://proxy.example:8080");
  SetString(u"windows.mossel2.current_proxy", u"proxy.example:3128");
  SetJson(u"t.senders", R"(["x@example.com","y@example.com"])");
  // Engine side.
  EngineSet("e.int_same", 7);
  EngineSet("e.json", json{{"a", 1}, {"b", {2, 3}}});
  EngineSet("e.list", json::array({"p", "q"}));
  EngineSet("e.int", -5);
  // Any value but zero would do to show the conversion to a boolean; 3 makes sure that it is not a
  // comparison with 1.
  EngineSet("e.bool", 3);
  // Gives the engine a list to lose. The switch for manual scanning is false, so the expected
  // empty array can only come from a write by the converter, not from a key left untouched.
  EngineSet("kavo.prop.ods.exclusions", json::array({"old"}));

  Add(u"t.int", "e.int_to", kToEngine, &C::convertInt);
  Add(u"t.int_same", "e.int_same", kToEngine, &C::convertInt);
  Add(u"t.bool", "e.bool_to", kBoth, &C::convertBoolSettingZendra2KAVOAPI);
  Add(u"t.string", "e.string_to", kBoth, &C::convertStringSettingZendra2KAVOAPI);
  Add(u"t.action", "e.action", kBoth, &C::convertRealtimeScanningActionOnInfection);
  // The engine key is empty because this operation, like the others registered so, writes to
  // engine keys of its own, such as kavo.prop.oas.exclusions.
  Add(kOasObjects, "", kToEngine, &C::convertOASExcludedObjects);
  Add(kOdsObjects, "", kToEngine, &C::convertODSExcludedObjects);
  Add(kProcesses, "", kToEngine, &C::convertOASExcludedProcesses);
  Add(u"t.apps", "e.apps", kToEngine, &C::convertExcludedApplications);
  Add(u"t.sentrel", "", kToEngine, &C::convertSentrelApplications);
  Add(u"t.wts", "e.wts", kToEngine, &C::convertContentTypeRules);
  Add(u"s.json", "e.json", kToStore, &C::convertKAVOAPIJson2Zendra);
  Add(u"s.list", "e.list", kToStore, &C::convertKAVOAPIStringArray2Zendra);
  Add(u"s.int", "e.int", kToStore, &C::convertKAVOAPIInt2Zendra);
  Add(u"s.bool", "e.bool", kToStore, &C::convertKAVOAPIInt2ZendraBool);
  // The table maps store names to engine integers, and the second argument of the binding is the
  // value for names outside it. Here all_content_types gives 3, while sometimes has no row and
  // gives 2.
  StringToIntTable modes = {{"disabled", 0}, {"all_content_types", 3}, {"", 2}};
  converter.addSetting(u"t.mode", "e.mode", kToEngine, converter.bindStringToInt(modes, 2));
  converter.addSetting(u"t.mode_unknown", "e.mode_unknown", kToEngine,
                       converter.bindStringToInt(modes, 2));
  // Registered for one key only, yet the conversion also reads the additional domains and both
  // proxy settings: the result is a.example, b.example and then proxy.example.
  converter.addSetting(u"windows.firewall.network_isolation.allowed_domains", "", kToEngine,
                       converter.bindDNSIsolationAllowedDomains());
  Add(u"t.senders", "e.senders", kToEngine, &C::convertEmailSenderList);
  // The first synchronisation is complete when Start returns, so the checks below read both sides
  // directly without waiting.
  converter.Start();

  struct EngineCase {
    std::string key;
    json value;
  } engineCases[] = {
      {"e.int_to", 42},
      {"e.int_same", 7},
      {"e.bool_to", 1},
      {"e.string_to", "hello"},
      {"e.action", "no"},
      {"kavo.prop.oas.exclusions", {"C:\\a", "C:\\b"}},
      {"kavo.prop.ods.exclusions", json::array()},  // switched off empties the engine's list
      {"kavo.prop.oas.excluded_processes", {"a.exe", "b.exe"}},
      {"e.apps", {"x.exe"}},
      {"kavo.prop.hips.admin_allowed_sha1", {"aa"}},
      {"kavo.prop.hips.admin_blocked_sha1", {"bb"}},
      {"e.wts", json::array({json::array({"image", "*.png"})})},
      {"e.mode", 3},
      {"e.mode_unknown", 2},
      {"kavo.prop.qelf.isolation.domains", {"a.example", "b.example", "proxy.example"}},
      {"e.senders", {"x@example.com", "y@example.com"}},
  };
  for (const EngineCase& c : engineCases) EXPECT_EQ(EngineValue(c.key), c.value) << c.key;
  struct StoreCase {
    std::u16string path;
    std::string json;
  } storeCases[] = {
      {u"s.json", R"({"a":1,"b":[2,3]})"},
      {u"s.list", R"(["p","q"])"},
      {u"s.int", "-5"},
      {u"s.bool", "true"},
  };
  for (const StoreCase& c : storeCases)
    EXPECT_EQ(GetJson(c.path), c.json) << NorvString::WideToUtf8(c.path);
  // An equal integer is not written again.
  EXPECT_EQ(EngineWrites("e.int_same"), 0u);
  EXPECT_EQ(CountInLog("SettingsConverter::convertIntZendra2KAVOAPI: e.int_same 7 -> 7 - skip "
                       "changing because current value is the same"),
            1u);
  // The fallback is reported once at level 3. It still writes a value, unlike an unknown action
  // name, which is refused at level 2.
  auto fallback = LinesWith("Not found conversion for: 'sometimes'. Fallback to default 2");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(LevelOf(fallback[0]), 3);
}

// ---- Notifications ---------------------------------------------------------------------------

TEST_F(SettingsConverterTest, TwoWayBoolFollowsTheStoreInOneRound) {
  // The two sides disagree on purpose: false in the store against 1 in the engine. Start has to
  // bring the engine to 0 and leave the store as it is.
  SetBool(u"t.bool", false);
  EngineSet("e.bool", 1);  // differs at start: the store's value wins
  EngineSet("e.marker", 0);
  Add(u"t.bool", "e.bool", kBoth, &SettingsConverter::convertBoolSettingZendra2KAVOAPI);
  // Runs from engine to store only and shares nothing with t.bool, so it can serve as a fence at
  // the end of the test.
  Add(u"t.marker", "e.marker", kToStore, &SettingsConverter::convertKAVOAPIInt2ZendraBool);
  converter.Start();
  EXPECT_EQ(EngineValue("e.bool"), 0);
  // EngineWrites counts the writes of the converter only. The value set by the test before Start
  // is not in it.
  ASSERT_EQ(EngineWrites("e.bool"), 1u);  // the first synchronisation
  // The engine's report of the converter's own write changes nothing in the store.
  ASSERT_TRUE(WaitLog("SettingsConverter::setZendraBool: Ignore zendra write", 1));

  SetBool(u"t.bool", true);
  ASSERT_TRUE(WaitEngine("e.bool", 1));
  // The second such line belongs to the engine's report of the 1 just written. Waiting for it
  // makes sure that this round is over before the next change is made.
  ASSERT_TRUE(WaitLog("SettingsConverter::setZendraBool: Ignore zendra write", 2));
  EXPECT_EQ(EngineWrites("e.bool"), 2u);
  // The engine's change comes back to the store the same way; the store does not report a
  // handle's own write to it, so that ends the round too.
  EngineSet("e.bool", 0);
  ASSERT_TRUE(WaitStore(u"t.bool", "false"));
  // A marker round trip on a second key: once it is through, nothing else is on the way.
  EngineSet("e.marker", 1);
  ASSERT_TRUE(WaitStore(u"t.marker", "true"));
  // Still the two writes from before: the engine's change to 0 went to the store and was not sent
  // back to the engine as a third write.
  EXPECT_EQ(EngineWrites("e.bool"), 2u);
  EXPECT_EQ(EngineValue("e.bool"), 0);
  // The single line is for the test's own change to true. The converter's write of false was not
  // notified to it.
  EXPECT_EQ(CountInLog("SettingsConverter::onZendraSettingChanged: t.bool ("), 1u);
}

TEST_F(SettingsConverterTest, EngineNotificationRunsTheDefinitionsOfEveryPrefixInOrder) {
  Recorder recorder;
  // With an empty store key a definition has no part in the first synchronisation, so what is
  // recorded comes from engine notifications alone. The definitions are added out of order to show
  // that the run follows the names, from a to a.b to a.b.c, and not the table.
  converter.addSetting(u"", "a.b.c", kToStore, recorder.Conversion("a.b.c"));
  converter.addSetting(u"", "a", kToStore, recorder.Conversion("a"));
  converter.addSetting(u"", "a.b", kBoth, recorder.Conversion("a.b"));
  // Has the same engine key as the definition before it, but the direction is store to engine, so
  // the engine's notification must pass it over.
  converter.addSetting(u"", "a.b", kToEngine, recorder.Conversion("store-only"));
  converter.Start();
  EngineSet("a.b.c", 1);
  ASSERT_TRUE(WaitLog("SettingsConverter::onKAVOAPISettingChanged: Changed setting: a.b.c"))
      << Log();
  // The log line tells that the notification has arrived; this wait is for the three conversions
  // that it has to run.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return recorder.Calls().size() >= 3; }));
  // Subscribed once per definition: the engine may deliver once per subscription; each delivery
  // runs the three in order of the keys.
  std::vector<std::string> tags = recorder.Tags();
  ASSERT_EQ(tags.size() % 3, 0u);
  for (size_t i = 0; i < tags.size(); i += 3)
    EXPECT_EQ(std::vector<std::string>(tags.begin() + i, tags.begin() + i + 3),
              (std::vector<std::string>{"a", "a.b", "a.b.c"}));
  // An engine notification brings no value of the store with it, so the conversions see the
  // engine's side and type 0 and have to fetch the value themselves.
  for (const Call& call : recorder.Calls()) {
    EXPECT_EQ(call.side, ChangedSettingStorage_KAVOAPI);
    EXPECT_EQ(call.type, 0);
  }
}

TEST_F(SettingsConverterTest, StoreNotificationsReachEveryDefinitionOfTheirKeyButRemovals) {
  Recorder recorder;
  SetBool(u"t.shared", false);
  converter.addSetting(u"t.shared", "e.one", kToEngine, recorder.Conversion("one"));
  converter.addSetting(u"t.shared", "e.two", kBoth, recorder.Conversion("two"));
  // Shares the store key but runs from engine to store, so it is called in the first
  // synchronisation and by none of the store notifications that follow.
  converter.addSetting(u"t.shared", "e.three", kToStore, recorder.Conversion("engine-only"));
  // Lies below the changed key. Store notifications are matched by the exact path, unlike engine
  // ones, so a change of t.shared must not reach it.
  converter.addSetting(u"t.shared.below", "e.four", kToEngine, recorder.Conversion("below"));
  converter.Start();
  // First synchronisation: each once, the engine-to-store one from the engine's side.
  std::vector<Call> start = recorder.Calls();
  // One call for each of the four definitions in the order of the table, which puts the
  // engine-to-store one at index 2.
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(start[2].tag, "engine-only");
  EXPECT_EQ(start[2].side, ChangedSettingStorage_KAVOAPI);

  SetBool(u"t.shared", true);
  ASSERT_TRUE(WaitNotified(u"t.shared"));
  // A change of constraints only (which only the store's owner makes) as the client hands it on.
  const uint64_t readOnly = 1;
  // Called directly, with a pointer to the constraint bits in place of a value. The type must
  // arrive at the conversions unchanged.
  converter.onZendraSettingChanged(u"t.shared", TolmZendraType_Constraints, &readOnly);
  // Deleted through the test's own handle, so the converter learns of it as of any other client's
  // change. The removal is logged with type 0 and then dropped, which keeps a deleted setting from
  // being converted as if it had a value.
  ASSERT_EQ(test_imports::TolmZendra_DeleteValue(raw_, u"t.shared"), 0);
  ASSERT_TRUE(WaitLog("SettingsConverter::onZendraSettingChanged: t.shared (0)"));
  // A later change proves the removal's notification has been handled.
  SetBool(u"t.shared", false);
  ASSERT_TRUE(WaitLog("SettingsConverter::onZendraSettingChanged: t.shared (5)", 2));

  // Every delivery (one per subscription of the key, as the client delivers them) runs both
  // definitions of the key in table order; the removal reaches none.
  std::vector<Call> calls = recorder.Calls();
  ASSERT_GT(calls.size(), start.size());
  ASSERT_EQ((calls.size() - start.size()) % 2, 0u);
  bool constraints = false;
  // Skips the calls of the first synchronisation and takes the rest in pairs, since each delivery
  // runs one and then two with the same type. A type of 0 would mean that the removal had come
  // through.
  for (size_t i = start.size(); i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].tag, "one");
    EXPECT_EQ(calls[i + 1].tag, "two");
    EXPECT_EQ(calls[i].type, calls[i + 1].type);
    EXPECT_NE(calls[i].type, 0);
    EXPECT_EQ(calls[i].side, ChangedSettingStorage_Zendra);
    constraints = constraints || calls[i].type == TolmZendraType_Constraints;
  }
  // At least one pair came from the change of constraints, so such changes are not filtered out
  // together with the removals.
  EXPECT_TRUE(constraints);
}

TEST_F(SettingsConverterTest, WriteOfTheStoredValueIsSkippedAndNotNotified) {
  SetBool(u"t.flag", true);
  SetString(u"t.text", u"same");
  SetInt(u"t.number", 12);
  SetJson(u"t.object", R"({"a":1})");
  // Subscribes to t and thereby hears of each change below it. This is done on the test's own
  // handle, because the store does not report the converter's writes back to the converter.
  ASSERT_EQ(test_imports::TolmZendra_Subscribe(raw_, u"t", &OnRawChange, this), 0);
  converter.Start();
  converter.setZendraBool(u"t.flag", true);
  converter.setZendraString(u"t.text", u"same");
  converter.setZendraInt64(u"t.number", 12);
  converter.setZendraObject(u"t.object", R"({"a":1})");
  // Each accessor compares before it writes and logs its own name once when the values are equal.
  // Level 5 keeps these frequent lines apart from the warnings at 3 and the errors at 2.
  for (const char* name :
       {"setZendraBool", "setZendraString", "setZendraInt64", "setZendraObject"}) {
    auto lines = LinesWith(std::string("SettingsConverter::") + name +
                           ": Ignore zendra write because value already correct");
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(LevelOf(lines[0]), 5) << name;
  }
  // Another client's view: the store notifies it of every change it makes, in order; once the
  // converter's marker write has arrived, none of the skipped writes is coming.
  converter.setZendraBool(u"t.marker", true);
  ASSERT_TRUE(WaitPaths({u"t.marker"}));
  EXPECT_EQ(Paths(), std::vector<std::u16string>{u"t.marker"});
  // A value that differs is written and notified, so the silence before came from the comparison
  // and not from a subscription that does not work.
  converter.setZendraString(u"t.text", u"other");
  ASSERT_TRUE(WaitPaths({u"t.marker", u"t.text"}));
  EXPECT_EQ(GetJson(u"t.text"), R"("other")");
}

// ---- Operations -----------------------------------------------------------------------------

TEST_F(SettingsConverterTest, ActionOnInfectionNamesBothWays) {
  // The engine's name for report_only is no. The engine uses the same name for ask_after_scan,
  // which matters on the way back.
  SetString(u"t.action", u"report_only");
  Add(u"t.action", "e.action", kBoth, &SettingsConverter::convertRealtimeScanningActionOnInfection);
  converter.Start();
  EXPECT_EQ(EngineValue("e.action"), "no");
  EngineSet("e.action", "no");  // unchanged: the engine does not report it
  EngineSet("e.action", "del");
  ASSERT_TRUE(WaitStore(u"t.action", R"("delete_automatically")"));
  EngineSet("e.action", "no");
  // The way back is not the inverse of the way there: no was written for report_only at the start,
  // but read from the engine it becomes ask_after_scan.
  ASSERT_TRUE(WaitStore(u"t.action", R"("ask_after_scan")"));
  // An unknown name writes nothing to the engine, with one error line.
  ASSERT_TRUE(WaitEngine("e.action", "no"));
  // Taken once the engine has settled on no, so that any later increase must come from the unknown
  // name.
  size_t writes = EngineWrites("e.action");
  SetString(u"t.action", u"pray");
  ASSERT_TRUE(WaitLog("Not found conversion for 'pray'!"));
  auto lines = LinesWith("Not found conversion for 'pray'!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LevelOf(lines[0]), 2);
  EXPECT_EQ(EngineWrites("e.action"), writes);
  EXPECT_EQ(EngineValue("e.action"), "no");
}

TEST_F(SettingsConverterTest, ExclusionListFollowsItsSwitch) {
  SetBool(kOasEnabled, true);
  SetJson(kOasObjects, R"([{"object":"C:\\a"},{"object":"C:\\b"}])");
  // The switch needs a definition of its own with the same operation, because a notification runs
  // only the definitions of the changed key. With the list alone registered, turning the switch
  // would not reach the engine.
  Add(kOasEnabled, "", kToEngine, &SettingsConverter::convertOASExcludedObjects);
  Add(kOasObjects, "", kToEngine, &SettingsConverter::convertOASExcludedObjects);
  converter.Start();
  EXPECT_EQ(EngineValue("kavo.prop.oas.exclusions"), json({"C:\\a", "C:\\b"}));
  SetBool(kOasEnabled, false);
  ASSERT_TRUE(WaitEngine("kavo.prop.oas.exclusions", json::array()));
  // The stored list has not changed meanwhile. The conversion reads it again, so turning the
  // switch back on restores both entries.
  SetBool(kOasEnabled, true);
  ASSERT_TRUE(WaitEngine("kavo.prop.oas.exclusions", json({"C:\\a", "C:\\b"})));
  SetJson(kOasObjects, R"([{"object":"C:\\c"}])");
  ASSERT_TRUE(WaitEngine("kavo.prop.oas.exclusions", json({"C:\\c"})));
}

TEST_F(SettingsConverterTest, BrokenOrUnreadableListsLeaveTheEnginesListsAlone) {
  SetBool(kOasEnabled, true);
  SetBool(kOdsEnabled, true);
  SetBool(kProcessesEnabled, true);
  // Each engine list starts with an entry of its own. If a conversion took a failed read for an
  // empty list, the entry would vanish, and with it the exclusions in force.
  EngineSet("kavo.prop.oas.exclusions", json({"keep-oas"}));
  EngineSet("kavo.prop.ods.exclusions", json({"keep-ods"}));
  EngineSet("kavo.prop.oas.excluded_processes", json({"keep.exe"}));
  EngineSet("e.apps", json({"keep-app"}));
  // The arrays are spelled out because nlohmann json turns a braced list of pairs that begin with
  // strings into an object, here {"keep":"*.k"}, instead of an array of arrays.
  EngineSet("e.wts", json::array({json::array({"keep", "*.k"})}));
  EngineSet("e.senders", json({"keep@example.com"}));
  // Lists of the wrong shape; a process list that is not a string.
  SetJson(kOasObjects, R"([{"object":"C:\\a"},5])");
  // An object where the array should be, so the read fails before the first entry. The list above
  // fails only at its second entry, after one good path.
  SetJson(kOdsObjects, R"({"object":"C:\\a"})");
  SetInt(kProcesses, 3);
  SetJson(u"t.apps", R"([{"application":"x.exe","enabled":"yes"}])");
  SetJson(u"t.wts", R"([{"active":true,"content_type":7}])");
  SetJson(u"t.sentrel", R"(["not an object"])");
  SetJson(u"t.senders", R"(["a@example.com",5])");
  // A list that reads well, for the store's outage below.
  SetJson(u"windows.firewall.network_isolation.allowed_domains",
          R"(["mgmt.example","upd.example"])");
  Add(kOasObjects, "", kToEngine, &SettingsConverter::convertOASExcludedObjects);
  Add(kOdsObjects, "", kToEngine, &SettingsConverter::convertODSExcludedObjects);
  Add(kProcesses, "", kToEngine, &SettingsConverter::convertOASExcludedProcesses);
  Add(u"t.apps", "e.apps", kToEngine, &SettingsConverter::convertExcludedApplications);
  Add(u"t.wts", "e.wts", kToEngine, &SettingsConverter::convertContentTypeRules);
  Add(u"t.sentrel", "", kToEngine, &SettingsConverter::convertSentrelApplications);
  Add(u"t.senders", "e.senders", kToEngine, &SettingsConverter::convertEmailSenderList);
  // The binding is attached to a proxy key that has no value here. It still takes the domains from
  // allowed_domains, and an absent proxy adds nothing to them.
  converter.addSetting(u"windows.ruvo.metadata_upstream.proxy", "", kToEngine,
                       converter.bindDNSIsolationAllowedDomains());
  converter.Start();
  EXPECT_EQ(EngineValue("e.senders"), json({"keep@example.com"}));
  const json domains = {"mgmt.example", "upd.example"};
  EXPECT_TRUE(WaitEngine("kavo.prop.qelf.isolation.domains", domains));
  // This list reads well and is written at the start, so its count is not zero. It is kept to
  // compare with the count after the outage.
  const size_t domainWrites = EngineWrites("kavo.prop.qelf.isolation.domains");
  // The reader had already taken C:\a from this list when it met the 5. The engine still holds its
  // old entry, so a partly read list is not written either.
  EXPECT_EQ(EngineValue("kavo.prop.oas.exclusions"), json({"keep-oas"}));
  EXPECT_EQ(EngineValue("kavo.prop.ods.exclusions"), json({"keep-ods"}));
  EXPECT_EQ(EngineValue("kavo.prop.oas.excluded_processes"), json({"keep.exe"}));
  EXPECT_EQ(EngineValue("e.apps"), json({"keep-app"}));
  EXPECT_EQ(EngineValue("e.wts"), json::array({json::array({"keep", "*.k"})}));
  // A key that was never written reads as null. The rejected list must not even create an empty
  // list of allowed hashes.
  EXPECT_EQ(EngineValue("kavo.prop.hips.admin_allowed_sha1"), nullptr);
  EXPECT_EQ(CountInLog("SettingsConverter::getZendraExclusionsArrayAsStringArray: JSON parse "
                       "error"),
            4u);
  EXPECT_EQ(CountInLog("SettingsConverter::getZendraWTSRules: JSON parse error"), 1u);
  EXPECT_EQ(CountInLog("ZendraReader::readZendraString: Failed reading zendra setting(" +
                       NorvString::WideToUtf8(kProcesses)),
            1u);

  // The store unreachable: nothing is read, nothing written.
  StopStoreNow();
  // With the store gone no notification will come, so the conversions are called directly, from
  // the store's side and without a value. Each has to read the store itself and meet the failure.
  for (const SettingDefinition& d : converter.definitions())
    d.conversion(d, ChangedSettingStorage_Zendra, TolmZendraType_None, nullptr);
  EXPECT_EQ(EngineValue("kavo.prop.oas.exclusions"), json({"keep-oas"}));
  EXPECT_EQ(EngineValue("kavo.prop.ods.exclusions"), json({"keep-ods"}));
  EXPECT_EQ(EngineValue("kavo.prop.oas.excluded_processes"), json({"keep.exe"}));
  EXPECT_EQ(EngineValue("e.apps"), json({"keep-app"}));
  EXPECT_EQ(EngineValue("e.wts"), json::array({json::array({"keep", "*.k"})}));
  EXPECT_EQ(EngineValue("e.senders"), json({"keep@example.com"}));
  EXPECT_EQ(EngineValue("kavo.prop.qelf.isolation.domains"), domains);
  // The values alone would not show a write of the same content. The counts cover the whole test
  // and prove that neither the broken lists nor the outage led to a write.
  for (const char* key : {"kavo.prop.oas.exclusions", "kavo.prop.ods.exclusions",
                          "kavo.prop.oas.excluded_processes", "e.apps", "e.wts", "e.senders"})
    EXPECT_EQ(EngineWrites(key), 0u) << key;
  EXPECT_EQ(EngineWrites("kavo.prop.qelf.isolation.domains"), domainWrites);
}

TEST_F(SettingsConverterTest, IsolationDomainsListEachProxyHostOnce) {
  // In the first case both proxies name one host, which is listed once. In the second the current
  // proxy comes before the upstream one, and in the third two empty proxies add nothing, not even
  // an empty string.
  struct Case {
    std::u16string upstream, current;
    json expected;
  } cases[] = {
      {u"http://proxy.example:8080", u"proxy.example:3128", {"d.example", "proxy.example"}},
      {u"up.example:1", u"https://cur.example:2", {"d.example", "cur.example", "up.example"}},
      {u"", u"", {"d.example"}},
  };
  SetJson(u"windows.firewall.network_isolation.allowed_domains", R"(["d.example"])");
  converter.addSetting(u"windows.ruvo.metadata_upstream.proxy", "", kToEngine,
                       converter.bindDNSIsolationAllowedDomains());
  converter.Start();
  for (const Case& c : cases) {
    // Only the upstream key has a definition, so setting the current proxy triggers nothing. It is
    // set first so that the conversion run by the next line finds both new values.
    SetString(u"windows.mossel2.current_proxy", c.current);
    SetString(u"windows.ruvo.metadata_upstream.proxy", c.upstream);
    EXPECT_TRUE(WaitEngine("kavo.prop.qelf.isolation.domains", c.expected)) << c.expected;
  }
}

TEST_F(SettingsConverterTest, IntegersOutsideThe32BitRangeAreNotWritten) {
  // This is 8589934592, whose low 32 bits are all zero. A plain cut to 32 bits would replace the
  // engine's 9 with 0.
  SetInt(u"t.wide", int64_t{1} << 33);
  SetInt(u"t.narrow", 5);
  EngineSet("e.wide", 9);
  EngineSet("e.narrow", 5);
  Add(u"t.wide", "e.wide", kToEngine, &SettingsConverter::convertInt);
  Add(u"t.narrow", "e.narrow", kToEngine, &SettingsConverter::convertInt);
  // Never set in the store. An absent setting gets a message of its own, apart from the failure
  // logged for a value that is out of range.
  Add(u"t.missing", "e.missing", kToEngine, &SettingsConverter::convertInt);
  converter.Start();
  auto failed =
      LinesWith("SettingsConverter::convertIntZendra2KAVOAPI: Failed to get t.wide value");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LevelOf(failed[0]), 2);
  EXPECT_EQ(CountInLog("SettingsConverter::convertIntZendra2KAVOAPI: t.missing not found 10"), 1u);
  // Notified: the same refusal, not the low 32 bits.
  SetInt(u"t.wide", (int64_t{1} << 32) + 4);
  ASSERT_TRUE(
      WaitLog("SettingsConverter::convertIntZendra2KAVOAPI: Failed to get t.wide value", 2));
  EXPECT_EQ(EngineValue("e.wide"), 9);
  EXPECT_EQ(EngineWrites("e.wide"), 0u);
  // A notified value equal to the engine's is skipped at level 5.
  SetInt(u"t.narrow", 6);
  ASSERT_TRUE(WaitEngine("e.narrow", 6));
  // The definition runs towards the engine only, so this 7 does not come back to the store, which
  // still holds 6. The next SetInt is therefore a real change and is notified, and the converter
  // finds the engine already at 7.
  EngineSet("e.narrow", 7);
  SetInt(u"t.narrow", 7);
  ASSERT_TRUE(WaitLog("e.narrow 7 -> 7 - skip changing because current value is the same", 1));
  auto skipped = LinesWith("e.narrow 7 -> 7 - skip changing");
  EXPECT_EQ(LevelOf(skipped.back()), 5);
  EXPECT_EQ(EngineWrites("e.narrow"), 1u);  // the change to 6
  // The engine's integer comes back through the other side of the dispatcher.
  converter.convertInt(converter.definitions()[1], ChangedSettingStorage_KAVOAPI,
                       TolmZendraType_None, nullptr);
  // The call above uses the second definition added, t.narrow, and names the engine as the changed
  // side, which makes convertInt go from engine to store although the definition is registered for
  // the other direction.
  EXPECT_EQ(GetJson(u"t.narrow"), "7");
}

TEST_F(SettingsConverterTest, RegistryMirrorWritesOnlyIntoAnExistingKey) {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  // Creates the parent of the first mirror only. The Restart key below it is left out on purpose
  // for the second mirror.
  ASSERT_TRUE(registry.CreateSubKey(std::string("SOFTWARE\\Norvane"), "Halvrin"));
  SetString(u"t.password", u"secret-hash");
  SetString(u"t.watchers", u"w1");
  // The arguments are the store key, the name of the registry value and the registry key that
  // holds it.
  converter.addRegistryMirror(
      u"t.password", u"UninstallationPassword", u"SOFTWARE\\Norvane\\Halvrin",
      converter.bind(&SettingsConverter::convertStringSettingZendra2Registry));
  // Its registry key does not exist, so the write has to fail with one line at level 3 and must
  // not keep the first mirror from working.
  converter.addRegistryMirror(
      u"t.watchers", u"WatchersList", u"SOFTWARE\\Norvane\\Halvrin\\Restart",
      converter.bind(&SettingsConverter::convertStringSettingZendra2Registry));
  converter.Start();
  std::u16string value;
  ASSERT_TRUE(registry.ReadString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                                  u"UninstallationPassword", value));
  EXPECT_EQ(value, u"secret-hash");
  auto failed = LinesWith(
      "SettingsConverter::convertStringSettingZendra2Registry: Failed to set "
      "registry value: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LevelOf(failed[0]), 3);
  std::vector<std::string> subKeys;
  // Restart would be listed here if the failed write had created the key on its way.
  registry.EnumerateSubKeys("SOFTWARE\\Norvane\\Halvrin", subKeys);
  EXPECT_EQ(subKeys, std::vector<std::string>{});
  // The mirror follows the store and never logs the value.
  SetString(u"t.password", u"other-hash");
  // The change reaches the registry through a store notification, so the value has to be polled;
  // the first one was there as soon as Start returned.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return registry.ReadString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                               u"UninstallationPassword", value) &&
           value == u"other-hash";
  }));
  // Both secret-hash and other-hash contain this word, so one search of the whole log covers the
  // first synchronisation and the later change.
  EXPECT_EQ(Log().find("hash"), std::string::npos);
}

TEST_F(SettingsConverterTest, EngineToStoreOperationsRefuseTheStoresSide) {
  EngineSet("e.int", 4);
  EngineSet("e.json", json({"x"}));
  using C = SettingsConverter;
  // Store-to-engine direction: the first synchronisation calls each from the store's side.
  Add(u"s.int", "e.int", kToEngine, &C::convertKAVOAPIInt2Zendra);
  Add(u"s.bool", "e.int", kToEngine, &C::convertKAVOAPIInt2ZendraBool);
  Add(u"s.json", "e.json", kToEngine, &C::convertKAVOAPIJson2Zendra);
  Add(u"s.list", "e.json", kToEngine, &C::convertKAVOAPIStringArray2Zendra);
  converter.Start();
  auto lines = LinesWith("Wrong setting convert function for e.");
  ASSERT_EQ(lines.size(), 4u);
  // This message names the engine key first and the store key second. The dispatcher checked at
  // the end of the test names them the other way round.
  EXPECT_NE(lines[0].find("SettingsConverter::convertKAVOAPIInt2Zendra: Wrong setting convert "
                          "function for e.int, s.int!!!"),
            std::string::npos);
  for (const std::string& line : lines) EXPECT_EQ(LevelOf(line), 2);
  // GetJson gives an empty text for a path without a value, so a refused operation has not written
  // even a default to the store.
  for (const char16_t* path : {u"s.int", u"s.bool", u"s.json", u"s.list"})
    EXPECT_EQ(GetJson(path), "") << NorvString::WideToUtf8(path);
  // A side that is neither reaching a dispatcher.
  converter.convertBoolSettingZendra2KAVOAPI(converter.definitions()[0], static_cast<Side>(2),
                                             TolmZendraType_None, nullptr);
  EXPECT_EQ(CountInLog("convertBoolSettingZendra2KAVOAPI: Wrong setting convert function for "
                       "s.int, e.int!!!"),
            1u);
}

TEST_F(SettingsConverterTest, BadEngineNotificationsConvertNothing) {
  Recorder recorder;
  converter.addSetting(u"", "a", kToStore, recorder.Conversion("a"));
  converter.Start();
  // The first two and the null pointer do not parse. The array, the empty object and the bare
  // string are valid JSON that names no setting, so they are passed over without a log line.
  const char* texts[] = {"not json", "{\"a\":", "[\"a\"]", "{}", "\"a\"", nullptr};
  for (const char* text : texts) converter.onKAVOAPISettingChanged(text);
  // Ten thousand open braces must end as an ordinary invalid text and not exhaust the stack.
  converter.onKAVOAPISettingChanged(std::string(10000, '{').c_str());
  EXPECT_TRUE(recorder.Calls().empty());
  auto invalid = LinesWith("SettingsConverter::onKAVOAPISettingChanged: Invalid json '");
  ASSERT_EQ(invalid.size(), 4u);  // not json, cut, null (empty text), too deep
  EXPECT_NE(invalid[0].find("Invalid json 'not json' - "), std::string::npos);
  EXPECT_EQ(LevelOf(invalid[0]), 3);
  // A good notification after the bad ones still works. It names a and a.b, but only a has a
  // definition, so there is one call. The conversion runs inside this call, so no wait is needed.
  converter.onKAVOAPISettingChanged(R"({"a":{"b":1}})");
  EXPECT_EQ(recorder.Tags(), std::vector<std::string>{"a"});
}

TEST_F(SettingsConverterTest, StartWithoutTheStoreStaysIdle) {
  // The store is stopped before Start, so the connection fails at the first step.
  StopStoreNow();
  Recorder recorder;
  converter.addSetting(u"t.x", "e.x", kBoth, recorder.Conversion("x"));
  converter.Start();
  EXPECT_EQ(CountInLog("SettingsConverter::initZendra: Failed to init zendra: "), 1u);
  // Not even the engine's side of the two-way definition is converted when the store cannot be
  // reached.
  EXPECT_TRUE(recorder.Calls().empty());
  // Stop must bear being called after a Start that failed and also when already stopped; TearDown
  // calls it a third time.
  converter.Stop();
  converter.Stop();
}

}  // namespace
}  // namespace settingssync_test
