// Maintenance decisions against the real store: the remote order's rules, the age rule of the
// automatic removal and the settings that switch it, over rows of a listed quarantine.
#include "norv/quarantine/maintenance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "norv/legacy/exception.h"
#include "quarantine_test_support.h"

namespace {

using norv::fennick::QuarantineMaintainer;
using norv::fennick::QuarantineTableRow;
using norv::fennick::RemoteActionHolder;
using norv::fennick::RemoveOldItemsSettingsHolder;
using quarantine_test::QuarantineStoreTest;

// A fixed "now", so that thresholds do not depend on when the test runs.
constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00:00 UTC
// Seconds, the unit of kNow and of a row's quarantiningTime, so ages in days are multiplied by
// this before they are compared.
constexpr int64_t kDay = 86400;

// Sets just the fields these tests' rules look at: the id, the two names and the time in seconds
// since 1970. The other fields keep the defaults of QuarantineTableRow.
QuarantineTableRow Row(int64_t id, std::u16string file, std::u16string name, int64_t time) {
  QuarantineTableRow row;
  row.objectId = id;
  row.fileName = std::move(file);
  row.infectionName = std::move(name);
  row.quarantiningTime = time;
  return row;
}

// Keeps the order of the rows, so an expected list must name its ids in table order, not merely
// hold the same ids.
std::vector<int64_t> Ids(const std::vector<QuarantineTableRow>& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.objectId);
  return ids;
}

// Runs the maintainer over holders that read a real store. The holders live for a whole test while
// the cases in its loops rewrite the settings beneath them, so each case relies on the holders
// giving what is stored now rather than what was stored when they were made.
class MaintenanceTest : public QuarantineStoreTest {
 protected:
  void SetUp() override {
    QuarantineStoreTest::SetUp();
    // The holders are built on the settings object inherited from the base fixture, so the base's
    // SetUp has to run first. TearDown goes the other way and releases them before the base takes
    // its part down.
    remoteAction = std::make_shared<RemoteActionHolder>(settings);
    removeOldItems = std::make_shared<RemoveOldItemsSettingsHolder>(settings);
  }
  void TearDown() override {
    remoteAction.reset();
    removeOldItems.reset();
    QuarantineStoreTest::TearDown();
  }
  // The tasks are pasted into the JSON as they stand, so the caller passes the text of a whole
  // array. The state is written last because 0 is what marks an order as waiting: written first,
  // it could announce an order whose parameters are still the previous ones.
  void Order(const std::string& tasks) {
    WriteJson(RemoteActionHolder::kParamsPath, R"({"task_list":)" + tasks + "}");
    WriteInt(RemoteActionHolder::kStatePath, 0);
  }
  // The two settings are separate writes. With no age stored yet, the store briefly holds removal
  // switched on without an age, which is one of the combinations that add no rule.
  void Removal(bool enabled, int64_t maxAgeDays) {
    WriteBool(RemoveOldItemsSettingsHolder::kEnabledPath, enabled);
    WriteInt(RemoveOldItemsSettingsHolder::kMaxAgePath, maxAgeDays);
  }
  // Gives a maintainer without rules. Each case takes a new one, after writing its settings, so
  // that rules added for an earlier case cannot pick rows in this one.
  QuarantineMaintainer Maintainer() { return QuarantineMaintainer(remoteAction, removeOldItems); }

  quarantine_test::CallCounter calls;  // outlives the holders' subscriptions
  std::shared_ptr<RemoteActionHolder> remoteAction;
  std::shared_ptr<RemoveOldItemsSettingsHolder> removeOldItems;
};

// The threshold is now minus the age, and a row must be strictly older to go. The largest age that
// still works is 24855 days: 24855 * 86400 = 2147472000 fits in a signed 32-bit count (at most
// 2147483647) and puts the threshold at -380246400, which spares row 4 (time 0) and takes row 5.
// One day more gives 2147558400, which does not fit, so even row 5 stays.
TEST_F(MaintenanceTest, TheAgeRuleDeletesWhatIsOlderThanTheThreshold) {
  struct Case {
    int64_t maxAgeDays;
    std::vector<int64_t> deleted;  // of rows 1 to 5 below
  } cases[] = {
      {30, {2, 4, 5}},
      {1, {1, 2, 4, 5}},
      {24855, {5}},
      // Beyond what 32-bit time counts held, nothing is deleted, whatever the row's time.
      {24856, {}},
      {std::numeric_limits<int64_t>::max(), {}},
  };
  // 1767225600 - 2592000 = 1764633600. Rows 1 and 2 sit on both sides of this boundary, so a
  // change from "older than" to "at least as old as" would show up as row 1 in the first case.
  const int64_t threshold30 = kNow - 30 * kDay;  // now - 2592000
  const std::vector<QuarantineTableRow> rows = {
      Row(1, u"a", u"x", threshold30),      // exactly at the threshold of 30 days
      Row(2, u"b", u"x", threshold30 - 1),  // a second older
      Row(3, u"c", u"x", kNow),             // quarantined now
      Row(4, u"d", u"x", 0),                // 1970
      Row(5, u"e", u"x", -2208988800),      // 1900
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxAgeDays);
    Removal(true, c.maxAgeDays);
    QuarantineMaintainer maintainer = Maintainer();
    maintainer.addRulesOldItems(kNow);
    EXPECT_EQ(Ids(maintainer.getOldItems(rows)), c.deleted);
    // No order rule was added, so what the age rule picks must not leak into the order's
    // deletions.
    EXPECT_TRUE(maintainer.getRemoteActionLists(rows).toDelete.empty());
  }
  // The last case left the largest 64-bit number of days in the store. Its product with 86400
  // cannot be represented, and the holder answers with the largest value instead of a wrapped one.
  EXPECT_EQ(removeOldItems->getMaxAgeInSeconds(), std::numeric_limits<int64_t>::max());
}

TEST_F(MaintenanceTest, RemovalSettingsThatDoNotHoldAddNoAgeRuleAndLeaveTheOrder) {
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::optional<int64_t> maxAge;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {"switched off", false, 30, ""},
      {"age 0", true, 0, "Too small quarantine max age policy value. Ignoring."},
      {"negative age", true, -5, "Too small quarantine max age policy value. Ignoring."},
      {"enabled missing", std::nullopt, 30,
       "Failed to read quarantine removal settings: Type: norv::BaseException, Reason: Failed "
       "reading zendra var: TolmZendraError_NotFound"},
      {"age missing", true, std::nullopt,
       "Failed to read quarantine removal settings: Type: norv::BaseException, Reason: Failed "
       "reading zendra var: TolmZendraError_NotFound"},
  };
  // Both rows are 20454 days old at kNow, so an age rule added by mistake would pick them both.
  // The order names row 5 alone, which keeps the two effects apart.
  const std::vector<QuarantineTableRow> rows = {Row(1, u"a", u"x", 0), Row(5, u"b", u"y", 0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store keeps values from the case before, so both are removed first. Otherwise the
    // "missing" cases would find an old value.
    Delete(RemoveOldItemsSettingsHolder::kEnabledPath);
    Delete(RemoveOldItemsSettingsHolder::kMaxAgePath);
    if (c.enabled) WriteBool(RemoveOldItemsSettingsHolder::kEnabledPath, *c.enabled);
    if (c.maxAge) WriteInt(RemoveOldItemsSettingsHolder::kMaxAgePath, *c.maxAge);
    Order(R"([{"action_type":"delete","object_id":5}])");
    QuarantineMaintainer maintainer = Maintainer();
    maintainer.addRuleForAction();
    maintainer.addRulesOldItems(kNow);
    EXPECT_TRUE(maintainer.getOldItems(rows).empty());
    // Bad removal settings must cost only the age rule; the order added before them still deletes
    // its row.
    auto lists = maintainer.getRemoteActionLists(rows);
    EXPECT_TRUE(lists.carriesOrder);
    EXPECT_EQ(Ids(lists.toDelete), std::vector<int64_t>{5});
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
  }
}

// A numeric id decides alone; without one, both names must match, ignoring case. In the second
// case the names are those of row 1, yet only row 5 is restored. In the fifth, "5" is text and not
// a number, so the names choose row 2 and row 5 is left alone.
TEST_F(MaintenanceTest, RemoteTasksPickRowsByIdOrByBothNames) {
  struct Case {
    const char* name;
    std::string tasks;
    std::vector<int64_t> deleted;
    std::vector<int64_t> restored;
  } cases[] = {
      {"delete then restore of one id: the first rule decides",
       R"([{"action_type":"delete","object_id":2},{"action_type":"restore","object_id":2}])",
       {2},
       {}},
      {"an id matches its row alone, whatever the names",
       R"([{"action_type":"restore","object_id":5,"infected_file_name":"C:\\a.exe",
            "infection_name":"Trojan:W32/X"}])",
       {},
       {5}},
      {"names match when they differ in the case of A to Z",
       R"([{"action_type":"delete","infected_file_name":"c:\\A.EXE",
            "infection_name":"TROJAN:w32/x"}])",
       {1, 3},
       {}},
      {"names need both to match",
       R"([{"action_type":"delete","infected_file_name":"C:\\a.exe","infection_name":"Other"}])",
       {},
       {}},
      {"an id given as text falls back to the names",
       R"([{"action_type":"restore","object_id":"5","infected_file_name":"C:\\b.exe",
            "infection_name":"Adware:W32/Demo"}])",
       {},
       {2}},
      {"tasks without action or keys are skipped",
       R"([{"action_type":"Delete","object_id":1},{"action_type":"delete"},
           {"action_type":"restore","infection_name":"Trojan:W32/X"},7])",
       {},
       {}},
      {"an empty task list", "[]", {}, {}},
  };
  // Rows 1 and 3 differ only in letter case, so one task by names takes both.
  const std::vector<QuarantineTableRow> rows = {
      Row(1, u"C:\\a.exe", u"Trojan:W32/X", 0),
      Row(2, u"C:\\b.exe", u"Adware:W32/Demo", 0),
      Row(3, u"C:\\A.exe", u"trojan:w32/X", 0),
      Row(5, u"C:\\e.exe", u"Other", 0),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Order(c.tasks);
    QuarantineMaintainer maintainer = Maintainer();
    maintainer.addRuleForAction();
    auto lists = maintainer.getRemoteActionLists(rows);
    // Holds for the empty list and for skipped tasks too: an order that picks no row is still an
    // order to be answered.
    EXPECT_TRUE(lists.carriesOrder);
    EXPECT_EQ(Ids(lists.toDelete), c.deleted);
    EXPECT_EQ(Ids(lists.toRestore), c.restored);
  }
  EXPECT_TRUE(Logged("Unexpected action type"));
  EXPECT_TRUE(Logged("Failed to read task params from remote action"));
}

TEST_F(MaintenanceTest, ARowRestoredAndTooOldIsInBothLists) {
  Removal(true, 30);
  Order(R"([{"action_type":"restore","object_id":7}])");
  // Row 7 is 31 days old against a limit of 30, so it meets the age rule as well as the order. The
  // maintainer does not settle the conflict: whoever uses the lists gets the same id from both
  // calls.
  const std::vector<QuarantineTableRow> rows = {Row(7, u"C:\\old.exe", u"X", kNow - 31 * kDay),
                                                Row(8, u"C:\\new.exe", u"X", kNow)};
  QuarantineMaintainer maintainer = Maintainer();
  maintainer.addRuleForAction();
  maintainer.addRulesOldItems(kNow);
  auto lists = maintainer.getRemoteActionLists(rows);
  EXPECT_EQ(Ids(lists.toRestore), std::vector<int64_t>{7});
  EXPECT_TRUE(lists.toDelete.empty());
  EXPECT_EQ(Ids(maintainer.getOldItems(rows)), std::vector<int64_t>{7});
}

TEST_F(MaintenanceTest, AnOrderThatCannotBeReadIsStillCarried) {
  const std::vector<QuarantineTableRow> rows = {Row(1, u"a", u"x", 0)};
  struct Case {
    const char* name;
    std::optional<std::string> params;  // none: missing
    std::string line;
  } cases[] = {
      {"params missing", std::nullopt,
       "Getting remote quarantine task list from action params failed: Type: "
       "norv::BaseException, Reason: Failed reading zendra remove action params"},
      {"no task list", R"({"tasks":[]})",
       "Getting remote quarantine task list from action params failed: "
       "[json.exception.out_of_range.403] key 'task_list' not found"},
      {"params an array", "[1]",
       "Getting remote quarantine task list from action params failed: "
       "[json.exception.type_error.304] cannot use at() with array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the parameters of the case before, so that the first case really has none.
    Delete(RemoteActionHolder::kParamsPath);
    if (c.params) WriteJson(RemoteActionHolder::kParamsPath, *c.params);
    // State 0 makes the order wait even though its parameters cannot be read. It is then carried
    // with empty lists, so it can still be answered rather than wait forever.
    WriteInt(RemoteActionHolder::kStatePath, 0);
    QuarantineMaintainer maintainer = Maintainer();
    maintainer.addRuleForAction();
    auto lists = maintainer.getRemoteActionLists(rows);
    EXPECT_TRUE(lists.carriesOrder);
    EXPECT_TRUE(lists.toDelete.empty() && lists.toRestore.empty());
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
}

TEST_F(MaintenanceTest, WithoutAWaitingOrderThePassCarriesNone) {
  // A readable order that names the row below, so only the state can keep it from being carried.
  WriteJson(RemoteActionHolder::kParamsPath,
            R"({"task_list":[{"action_type":"delete","object_id":1}]})");
  const std::vector<QuarantineTableRow> rows = {Row(1, u"a", u"x", 0)};
  // No state at all, 2 and 3: none of them means waiting, as 0 does.
  for (std::optional<int64_t> state :
       {std::optional<int64_t>(), std::optional<int64_t>(2), std::optional<int64_t>(3)}) {
    Delete(RemoteActionHolder::kStatePath);
    if (state) WriteInt(RemoteActionHolder::kStatePath, *state);
    QuarantineMaintainer maintainer = Maintainer();
    maintainer.addRuleForAction();
    auto lists = maintainer.getRemoteActionLists(rows);
    EXPECT_FALSE(lists.carriesOrder);
    EXPECT_TRUE(lists.toDelete.empty());
  }
}

TEST_F(MaintenanceTest, MissingHoldersThrowForTheOrderAndAreLoggedForTheAge) {
  QuarantineMaintainer maintainer(nullptr, nullptr);
  // Caught by hand rather than with EXPECT_THROW because the reason text is checked too.
  try {
    maintainer.addRuleForAction();
    ADD_FAILURE() << "no exception";
  } catch (const norv::BaseException& error) {
    EXPECT_EQ(quarantine_test::Narrow(error.reason()), "Remote action holder is invalid");
  }
  // Unlike the order's rule, this call must not throw; a missing holder is logged and simply
  // leaves the maintainer without an age rule.
  maintainer.addRulesOldItems(kNow);
  EXPECT_TRUE(
      Logged("Failed to read quarantine removal settings: Type: norv::BaseException, "
             "Reason: Remove old items settings holder is invalid"));
  EXPECT_TRUE(maintainer.getOldItems({Row(1, u"a", u"x", 0)}).empty());
}

TEST_F(MaintenanceTest, TheRemovalSettingsCallBackWhenTheyEnableAValidAge) {
  // The callback is set before subscribing, so no notification can arrive while there is nothing
  // to call.
  removeOldItems->setCallback([this] { calls.Add(); });
  removeOldItems->subscribe();
  Removal(true, 30);
  EXPECT_TRUE(calls.WaitFor(1));
}

}  // namespace
