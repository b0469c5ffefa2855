// The automatic profile selection in the test process: the provider over the real store, network
// facts that each case gives through the getters of NetworkSettings, and the selection record
// written into the store. The matching as one table of cases (priorities, repeated priorities, a
// broken rule, each method, patterns and own-network ranges, an unchanged and a lost match), the
// worker thread that answers a change of the record, and records of the wrong kinds and sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "automatic_profile_selection.h"
#include "brastow_fixture.h"
#include "fw_settings.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32_testing.h"

namespace brastow_test::profile_selection {
namespace {

// Checks which profile name the selection stores for given rules and given network facts. Rules
// are built as JSON text and written to the store, GivenFacts stands in for the machine's network,
// and CountingProvider passes each selected name on to the store while counting it. Most checks
// call the detection directly on the test's thread and read the outcome at once; the worker case
// has to wait for it. The range matching is tested at the end by itself, without a store.
constexpr char16_t kSelected[] = u"windows.firewall.current_autoselected_profile_name";
constexpr char16_t kSelection[] = u"windows.firewall.automatic_profile_selection";
// The profile name follows directly, so this text alone counts all detections and, with a name
// appended, those of one profile.
constexpr char kDetected[] = "Detected new profile name: ";
// The log is opened under this name and read back under it, so both sides must use the same one.
constexpr char16_t kLog[] = u"ProfileSelectionTest";

struct Facts {
  std::u16string gateway;
  std::u16string primaryWins;
  std::u16string secondaryWins;
  std::vector<std::u16string> dns;
  std::vector<std::u16string> dhcp;
  std::vector<std::u16string> networks;
};

// Network facts the test sets; a refresh reports a change once after each set.
class GivenFacts : public NetworkSettings {
 public:
  // The facts are stored before the flag is raised. They have no lock of their own, so the tests
  // call this before a worker starts or between two direct detections.
  void Set(const Facts& facts) {
    facts_ = facts;
    changed_ = true;
  }
  // Reads and clears the flag in one step, so one Set gives a single true however often the facts
  // are polled.
  bool refresh() override { return changed_.exchange(false); }
  std::u16string getDefaultGateway() override { return facts_.gateway; }
  std::u16string getPrimaryWinsServer() override { return facts_.primaryWins; }
  std::u16string getSecondaryWinsServer() override { return facts_.secondaryWins; }
  std::vector<std::u16string> getDnsServers() override { return facts_.dns; }
  std::vector<std::u16string> getDhcpServers() override { return facts_.dhcp; }
  std::vector<std::u16string> getMyNetworks() override { return facts_.networks; }

 private:
  Facts facts_;
  std::atomic<bool> changed_{false};
};

// The real provider, counting the writes of the selected name.
class CountingProvider : public FWSettings {
 public:
  // Counts only names written through the provider; the tests' own resets of the key go straight
  // to the store and leave the count alone.
  void setCurrentAutoselectedProfileName(const std::u16string& name) override {
    ++writes;
    FWSettings::setCurrentAutoselectedProfileName(name);
  }
  // Atomic because the worker's thread raises it while the test's thread reads it.
  std::atomic<int> writes{0};
};

// Builds one rule as JSON. The texts are inserted without escaping, so they must hold no quotes or
// backslashes. Both methods of a rule have to hold, so the default "always" leaves the decision to
// method1.
std::string Rule(int priority, const std::string& profile, const std::string& method1,
                 const std::string& argument1, const std::string& method2 = "always",
                 const std::string& argument2 = "") {
  return R"({"priority":)" + std::to_string(priority) + R"(,"profile_name":")" + profile +
         R"(","method1":")" + method1 + R"(","argument1":")" + argument1 + R"(","method2":")" +
         method2 + R"(","argument2":")" + argument2 + R"("})";
}

// Keeps the rules in the order given and does not sort them by priority, so a case can place
// priority 10 before 5. An empty list gives "rules":[].
std::string Record(const std::vector<std::string>& rules, bool enabled = true) {
  std::string json = std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"rules":[)";
  for (size_t i = 0; i < rules.size(); ++i) json += (i == 0 ? "" : ",") + rules[i];
  return json + "]}";
}

class ProfileSelectionTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    StartStore();
    NorvTolmLog_OpenW(u"Firewall", kLog, NORV_TOLM_LOG_DEBUG, 0);
    // The name that counts as current in each case: a rule that selects "standard" therefore has
    // nothing to write.
    ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"standard"),
              0);
    provider_ = std::make_shared<CountingProvider>();
    // Started without delegates, so a changed record triggers nothing by itself and the cases
    // decide when a detection runs.
    ASSERT_TRUE(provider_->start({})) << Log();
    facts_ = std::make_shared<GivenFacts>();
  }
  // Also runs when SetUp ended early, so the provider may not exist yet. It is stopped and dropped
  // while the log and the store are still there.
  void TearDown() override {
    if (provider_) provider_->stop();
    provider_.reset();
    NorvTolmLog_Close();
    FirewallTest::TearDown();
  }
  static std::string Log() { return FirewallLog(kLog); }
  // Reads the selected name directly from the store, past the provider, and copies it before the
  // store's string is freed.
  std::u16string Stored() {
    char16_t* text = TolmZendra_GetString(Handle(), kSelected, u"", nullptr);
    std::u16string value = text != nullptr ? text : u"";
    TolmZendra_FreeString(text);
    return value;
  }

  std::shared_ptr<CountingProvider> provider_;
  std::shared_ptr<GivenFacts> facts_;
};

struct Case {
  const char* what;
  std::vector<std::string> rules;
  Facts facts;
  std::u16string expected;  // stored after the detection ("" when nothing was)
  // Also the expected number of detection lines, since a written name and its log line go
  // together.
  int writes;
  const char* logged = nullptr;  // a text the log holds afterwards
  // When set: the facts of a second detection, after which `expected` is still stored.
  const Facts* later = nullptr;
};

// The two sets of facts share no address, so a rule that matches the gateway of the first cannot
// match the second.
const Facts kOffice{u"198.18.0.1", u"", u"", {u"198.18.0.53"}, {}, {u"198.18.0.0 198.18.0.255"}};
const Facts kElsewhere{u"10.9.9.1", u"", u"", {}, {}, {u"10.9.9.0 10.9.9.255"}};

TEST_F(ProfileSelectionTest, TheFirstMatchingRuleByPrioritySelectsItsProfile) {
  // Lower numbers are tried first, so a stored "fallback" shows that no earlier rule of the case
  // held.
  const std::string fallback = Rule(1000, "fallback", "always", "");
  const std::vector<Case> cases = {
      {"priorities 5 and 10 both match",
       {Rule(10, "ten", "always", ""), Rule(5, "five", "always", "")},
       {},
       u"five",
       1},
      {"two elements of one priority: the later one",
       {Rule(5, "earlier", "always", ""), Rule(5, "later", "always", "")},
       {},
       u"later",
       1},
      {"a rule without method2 is dropped",
       {R"({"priority":1,"profile_name":"broken","method1":"always","argument1":"",)"
        R"("argument2":""})",
        fallback},
       {},
       u"fallback",
       1,
       "method2 reading error: NotFound"},
      {"DNS pattern with a wildcard and a blank after the comma",
       {Rule(1, "dns", "dns_server_ip_address", "10.0.*.1, 192.168.1.1"), fallback},
       {u"", u"", u"", {u"172.16.0.1", u"10.0.7.1"}},
       u"dns",
       1},
      {"DNS: the item after the blank",
       {Rule(1, "dns", "dns_server_ip_address", "10.0.*.1, 192.168.1.1"), fallback},
       {u"", u"", u"", {u"192.168.1.1"}},
       u"dns",
       1},
      {"DNS: no server of the list",
       {Rule(1, "dns", "dns_server_ip_address", "10.0.*.1, 192.168.1.1"), fallback},
       {u"", u"", u"", {u"10.0.7.2", u"192.168.1.10"}},
       u"fallback",
       1},
      {"a three-part pattern never matches a four-part address",
       {Rule(1, "short", "dns_server_ip_address", "10.0.1"),
        Rule(2, "short gateway", "default_gateway_ip_address", "10.0.1"), fallback},
       {u"10.0.1.1", u"", u"", {u"10.0.1.5"}},
       u"fallback",
       1},
      {"my_network: a third part below the range's last",
       {Rule(1, "lan", "my_network", "192.168.1.*"), fallback},
       {u"", u"", u"", {}, {}, {u"192.168.0.0 192.168.3.255"}},
       u"lan",
       1},
      {"my_network: a third part above the range's last",
       {Rule(1, "lan", "my_network", "192.168.4.1"), fallback},
       {u"", u"", u"", {}, {}, {u"192.168.0.0 192.168.3.255"}},
       u"fallback",
       1},
      {"my_network: a part above the first address frees the later parts",
       {Rule(1, "wide", "my_network", "10.1.5.1"), fallback},
       {u"", u"", u"", {}, {}, {u"10.0.128.0 10.1.127.255"}},
       u"wide",
       1},
      {"my_network: any connected network",
       {Rule(1, "any", "my_network", "*.*.*.*"), fallback},
       {u"", u"", u"", {}, {}, {u"198.18.0.0 198.18.0.255"}},
       u"any",
       1},
      {"my_network: no network at all",
       {Rule(1, "any", "my_network", "*.*.*.*"), fallback},
       {},
       u"fallback",
       1},
      {"the gateway and a second condition",
       {Rule(1, "both", "default_gateway_ip_address", "198.18.0.1", "dns_server_ip_address",
             "198.18.0.53"),
        Rule(2, "one of two", "default_gateway_ip_address", "198.18.0.1", "never"), fallback},
       kOffice,
       u"both",
       1},
      {"the secondary WINS server and a DHCP server",
       {Rule(1, "wins", "wins_ip_address", "10.1.1.2", "dhcp_server_ip_address", "10.1.1.*")},
       {u"", u"10.1.1.1", u"10.1.1.2", {}, {u"10.1.1.9"}},
       u"wins",
       1},
      {"dialup and unknown methods never hold",
       {Rule(1, "dialup", "dialup", ""), Rule(2, "unknown", "sometimes", "")},
       kOffice,
       u"",
       0},
      {"selection disabled", {Rule(1, "off", "always", "")}, kOffice, u"", 0},
      {"the selected name is the current one: nothing written, no line",
       {Rule(1, "standard", "always", "")},
       kOffice,
       u"",
       0},
      {"no match after a change: the selection stays",
       {Rule(1, "office", "default_gateway_ip_address", "198.18.0.1")},
       kOffice,
       u"office",
       1,
       nullptr,
       &kElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the name left by the previous row; a row that expects no write would otherwise find
    // it and fail.
    ASSERT_EQ(TolmZendra_SetString(Handle(), kSelected, u""), 0);
    // The row's title decides whether the record is enabled, so renaming the "selection disabled"
    // row would turn its rule on.
    SetJson(kSelection, Record(c.rules, std::string(c.what) != "selection disabled"));
    provider_->writes = 0;
    // The log is shared by all rows, so each row compares the growth of the counts and not the
    // totals.
    const size_t linesBefore = CountInFirewallLog(kDetected, kLog);
    const std::string namedLine = kDetected + NorvString::WideToUtf8(c.expected);
    const size_t namedBefore = CountInFirewallLog(namedLine, kLog);
    facts_->Set(c.facts);
    // A new selection for each row, so that no remembered match carries over. Its worker is never
    // started.
    AutomaticProfileSelection selection(provider_, facts_);
    selection.detectCurrentProfileName();
    if (c.later != nullptr) {
      facts_->Set(*c.later);
      selection.detectCurrentProfileName();
    }
    EXPECT_EQ(NorvString::WideToUtf8(Stored()), NorvString::WideToUtf8(c.expected));
    EXPECT_EQ(provider_->writes, c.writes);
    EXPECT_EQ(CountInFirewallLog(kDetected, kLog), linesBefore + c.writes) << Log();
    // Without a write the expected name is empty and the named line is just the common prefix,
    // which says nothing about a profile.
    if (c.writes == 1) {
      EXPECT_EQ(CountInFirewallLog(namedLine, kLog), namedBefore + 1) << Log();
    }
    // Searches the whole log and not only this row's part, so the text must be one that no earlier
    // row produces.
    if (c.logged != nullptr) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
  }
}

// The worker detects at its start, again when the record changes (through the provider's
// subscription) and when the polled facts changed; it ends at stop.
TEST_F(ProfileSelectionTest, TheWorkerAnswersRecordChangesAndEndsAtStop) {
  // Both rules match the office facts, so "office" also shows that the worker respects the
  // priorities.
  SetJson(kSelection, Record({Rule(1, "office", "default_gateway_ip_address", "198.18.0.1"),
                              Rule(2, "home", "my_network", "*.*.*.*")}));
  facts_->Set(kOffice);
  // The fixture's provider was started without delegates, so a second one is needed that knows the
  // selection. TearDown stops the first one again, so stop has to accept a repeated call.
  provider_->stop();
  auto provider = std::make_shared<CountingProvider>();
  auto selection = std::make_shared<AutomaticProfileSelection>(provider, facts_);
  // The selection needs the provider when it is built, and the provider needs the selection when
  // it starts, hence this order. The worker follows last, once the provider is running.
  ASSERT_TRUE(provider->start({selection})) << Log();
  selection->start();
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Stored() == u"office"; })) << Log();

  // The new rule holds for any facts, so the stored name changes without a change of the network.
  // The log line awaited below shows that the notification reached the selection.
  SetJson(kSelection, Record({Rule(1, "changed", "always", "")}));
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Stored() == u"changed"; })) << Log();
  EXPECT_TRUE(WaitForFirewallLog(
      "AutomaticProfileSelection::onFWSettingChanged: Settings change detected in "
      "windows.firewall.automatic_profile_selection",
      1, kLog))
      << Log();

  selection->stop();
  EXPECT_TRUE(WaitForFirewallLog("AutomaticProfileSelection::doWork: Stop requested", 1, kLog));
  // A stopped selection writes nothing more.
  const int writes = provider->writes;
  // This rule would match at once if a detection still ran, so the unchanged count and name show
  // that none did.
  SetJson(kSelection, Record({Rule(1, "after stop", "always", "")}));
  // This provider belongs to the test alone; TearDown stops only the fixture's own.
  provider->stop();
  EXPECT_EQ(provider->writes, writes);
  EXPECT_EQ(NorvString::WideToUtf8(Stored()), "changed");
}

// Records of the wrong kinds, very many rules and very long patterns are read or dropped.
TEST_F(ProfileSelectionTest, RecordsOfWrongKindsAndSizesAreDroppedOrMatched) {
  // Each case as the store takes it; what the store itself refuses never reaches the selection.
  const std::string rest = R"("argument1":"","method2":"always","argument2":""})";
  // The rules named "x", "a" and "b" would match if their wrong member were overlooked, so a
  // stored name would tell which one slipped through.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"enabled as text", R"({"enabled":"yes","rules":[)" + Rule(1, "x", "always", "") + "]}"},
      {"rules as an object", R"({"enabled":true,"rules":{"priority":1}})"},
      {"rules as a number", R"({"enabled":true,"rules":7})"},
      {"priority as text",
       R"({"enabled":true,"rules":[{"priority":"1","profile_name":"a","method1":"always",)" + rest +
           "]}"},
      {"profile name as a number",
       R"({"enabled":true,"rules":[{"priority":2,"profile_name":3,"method1":"always",)" + rest +
           "]}"},
      {"method as a list",
       R"({"enabled":true,"rules":[{"priority":3,"profile_name":"b","method1":["always"],)" + rest +
           "]}"},
      {"elements that are no rules", R"({"enabled":true,"rules":[null,[],"rule",4.5,true]})"},
  };
  facts_->Set(kOffice);
  for (const auto& [what, json] : bad) {
    SCOPED_TRACE(what);
    ASSERT_EQ(TolmZendra_SetString(Handle(), kSelected, u""), 0);
    // Removes the previous record, so that a detection cannot work on what an earlier case left.
    // The result is not checked, as there may be nothing to delete.
    TolmZendra_DeleteValue(Handle(), kSelection);
    // A refusal by the store is an accepted outcome: the case is printed and skipped, since the
    // selection has no record to read.
    if (TolmZendra_SetObjectFromStringUtf8(Handle(), kSelection, json.c_str()) != 0) {
      std::printf("the store refuses %s\n", what);
      continue;
    }
    provider_->writes = 0;
    AutomaticProfileSelection(provider_, facts_).detectCurrentProfileName();
    // Two separate checks: the count would also reveal a write of an empty name, which the stored
    // text could not show.
    EXPECT_EQ(provider_->writes, 0);
    EXPECT_EQ(NorvString::WideToUtf8(Stored()), "");
  }

  // 10,000 rules of which only the last matches, then patterns and lists of 1,000 parts.
  std::vector<std::string> many;
  // Priorities 0 to 9999 come before the matching rule's 20000, so every "never" rule has to be
  // passed over first. The facts are still those of the office.
  for (int i = 0; i < 10000; ++i) many.push_back(Rule(i, "rule", "never", ""));
  many.push_back(Rule(20000, "last", "default_gateway_ip_address", "198.18.0.1"));
  SetJson(kSelection, Record(many));
  AutomaticProfileSelection(provider_, facts_).detectCurrentProfileName();
  EXPECT_EQ(NorvString::WideToUtf8(Stored()), "last");

  std::string longPattern = "198";
  for (int i = 1; i < 1000; ++i) longPattern += ".*";
  std::string longList;
  for (int i = 0; i < 1000; ++i)
    longList += (i == 0 ? "" : ",") + std::string("10.0.0.") + std::to_string(i);
  Facts longFacts = kOffice;
  std::u16string longAddress = u"1";
  for (int i = 1; i < 1000; ++i) longAddress += u".1";
  // A range whose first and last address are the same 1,000 parts of "1", added beside the
  // office's normal network.
  longFacts.networks.push_back(longAddress + u" " + longAddress);
  facts_->Set(longFacts);
  // The first two rules fail on the gateway and the DNS server. The third begins with 198 while
  // the long network begins with 1, and it has too many parts for the office network. The fourth
  // is the long address with its first part replaced by "*", so it alone holds.
  SetJson(kSelection, Record({Rule(1, "long pattern", "default_gateway_ip_address", longPattern),
                              Rule(2, "long list", "dns_server_ip_address", longList),
                              Rule(3, "long network", "my_network", longPattern),
                              Rule(4, "long both", "my_network",
                                   NorvString::WideToUtf8(longAddress).replace(0, 1, "*"))}));
  AutomaticProfileSelection(provider_, facts_).detectCurrentProfileName();
  EXPECT_EQ(NorvString::WideToUtf8(Stored()), "long both");
}

// An own network holds exactly the addresses from its first to its last, both included; a "*"
// part holds when some value of it does. IPv4 and IPv6 entries, each only against patterns of
// its own family.
TEST(MatchNetworkRangeTest, ARangeHoldsTheAddressesFromItsFirstToItsLast) {
  // The entry is a network as NetworkSettings lists it, the pattern a rule's argument, which may
  // be a comma-separated list.
  struct Case {
    const char16_t* entry;
    const char16_t* pattern;
    bool holds;
  };
  const Case cases[] = {
      {u"10.0.128.0 10.1.127.255", u"10.0.128.0", true},
      {u"10.0.128.0 10.1.127.255", u"10.1.127.255", true},
      {u"10.0.128.0 10.1.127.255", u"10.0.127.255", false},
      {u"10.0.128.0 10.1.127.255", u"10.1.128.0", false},
      {u"10.0.128.0 10.1.127.255", u"10.0.5.1", false},
      {u"10.0.128.0 10.1.127.255", u"10.1.5.1", true},
      {u"10.0.128.0 10.1.127.255", u"10.0.200.7", true},
      {u"10.0.128.0 10.1.127.255", u"9.255.255.255", false},
      {u"10.0.128.0 10.1.127.255", u"11.0.0.0", false},
      {u"10.0.128.0 10.1.127.255", u"10.0.127.*", false},
      {u"10.0.128.0 10.1.127.255", u"10.0.128.*", true},
      {u"10.0.128.0 10.1.127.255", u"10.1.128.*", false},
      {u"10.0.128.0 10.1.127.255", u"10.*.5.1", true},
      {u"10.0.128.0 10.1.127.255", u"10.2.*.*", false},
      {u"10.0.128.0 10.1.127.255", u"*.*.*.*", true},
      {u"10.0.128.0 10.1.127.255", u"10.0.300.1", false},
      {u"10.0.0.6 10.0.1.4", u"10.0.*.5", false},
      {u"10.0.0.6 10.0.1.4", u"10.0.*.6", true},
      {u"10.0.0.6 10.0.1.4", u"10.0.*.4", true},
      {u"10.0.0.6 10.0.1.4", u"10.0.0.5, 10.0.1.5, 10.0.1.0", true},
      {u"10.0.0.6 10.0.1.4", u"10.0.0.5, 10.0.1.5", false},
      {u"192.168.1.20 192.168.1.20", u"192.168.1.20", true},
      {u"192.168.1.20 192.168.1.20", u"192.168.1.19", false},
      {u"192.168.1.20 192.168.1.20", u"192.168.1.21", false},
      {u"192.168.1.20", u"192.168.1.*", true},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80::", true},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80::ffff:ffff:ffff:ffff", true},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"FE80::1", true},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80:0:0:1::", false},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80::*", true},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80:0:0:1::*", false},
      {u"2001:db8::8000 2001:db8::1:7fff", u"2001:db8::5", false},
      {u"2001:db8::8000 2001:db8::1:7fff", u"2001:db8::1:5", true},
      {u"::ffff:10.0.0.0 ::ffff:10.0.0.255", u"::ffff:10.0.0.7", true},
      {u"::ffff:10.0.0.0 ::ffff:10.0.0.255", u"::ffff:10.0.1.0", false},
      {u"::ffff:10.0.0.0 ::ffff:10.0.0.255", u"10.0.0.7", false},
      {u"10.0.0.0 10.0.0.255", u"::ffff:10.0.0.7", false},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80::1::2", false},
      {u"fe80:: fe80::ffff:ffff:ffff:ffff", u"fe80:::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NorvString::WideToUtf8(c.entry) + " / " + NorvString::WideToUtf8(c.pattern));
    // The leading "::" is needed: inside brastow_test::profile_selection the plain name would find
    // this test's own namespace and not the one under test.
    EXPECT_EQ(c.holds, ::profile_selection::matchNetworkRange(c.entry, c.pattern));
  }
}

}  // namespace
}  // namespace brastow_test::profile_selection
