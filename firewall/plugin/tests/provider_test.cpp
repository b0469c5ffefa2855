// The settings provider FWSettings in the test process against the real store: the snapshot of
// the effective settings over a table of stored firewall settings (wrong kinds of values included),
// the automatic selection's record and the whitelisted processes, the rule-name lists (unknown
// keys, a stored list that is no list, order kept across a restart), the status in its order, and
// notifications that race the provider's stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brastow_fixture.h"
#include "fw_constants.h"
#include "fw_settings.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace brastow_test {

// The flags print as 0 or 1, and each excluded name stands in quotes with nothing between two
// names, so an empty name stays visible: the list u"", u"eth0", u"" prints as '''eth0'''.
std::string Describe(const DefaultNetworkSettings& d) {
  std::ostringstream out;
  out << "{fw " << d.fw_enabled << " block " << d.block_all_inbound << " in "
      << d.allow_unknown_inbound << " out " << d.allow_unknown_outbound << " notify "
      << d.allow_interactive_notifications << " unicast " << d.allow_unicast_responses_to_multicast
      << " excluded [";
  for (const auto& name : d.excluded_interfaces) out << "'" << NorvString::WideToUtf8(name) << "'";
  out << "]}";
  return out.str();
}

// Serves the failure messages only. The snapshots are compared with operator==, so a field that is
// not printed here, such as applier_flag, still counts in the comparison.
std::string Describe(const FWCurrentSettings& s) {
  std::ostringstream out;
  out << "name '" << NorvString::WideToUtf8(s.profile_name) << "' visible '"
      << NorvString::WideToUtf8(s.profile_visible_name) << "' winfw " << s.winfw_enabled
      << " other " << s.allow_other_rules << " enabled " << s.enabled << " isolation "
      << s.network_isolation << " changed " << s.isolation_changed << " isolation-other "
      << s.isolation_allow_other_rules << " public " << Describe(s.public_network) << " private "
      << Describe(s.private_network) << " domain " << Describe(s.domain_network);
  return out.str();
}

namespace {

// Each test begins with a running store and an open log but no provider. A test writes its stored
// settings first where they must be there at the start, because the rule-name lists are read while
// the provider starts.
class ProviderTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    store_ = StartStore();
    NorvTolmLog_OpenW(u"Firewall", u"ProviderTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  // The order matters: the fixture lets go of its provider while the log is still open and the
  // store not yet torn down by the base class, so whatever the provider does as it ends still
  // finds both.
  void TearDown() override {
    settings_.reset();
    NorvTolmLog_Close();
    FirewallTest::TearDown();
  }

  // Uses EXPECT_TRUE because the fatal ASSERT macros cannot be used in a function that returns a
  // value. A failed start therefore marks the test as failed, prints the log and still hands back
  // the provider.
  std::shared_ptr<FWSettings> StartProvider(const FWSettings::DelegateList& delegates = {}) {
    auto settings = std::make_shared<FWSettings>();
    EXPECT_TRUE(settings->start(delegates)) << Log();
    return settings;
  }
  static std::string Log() { return FirewallLog(u"ProviderTest"); }

  // Reads the list straight from the store, past the provider's copy in memory, so a test can tell
  // a change that was only cached from one that was stored. An error, a missing text or a value
  // that is no array gives an empty list. The elements must be strings, since get<std::string>
  // throws on other kinds.
  std::vector<std::u16string> StoredList(const std::u16string& key) {
    int error = 0;
    char* text = TolmZendra_GetObjectAsStringUtf8(Handle(), key.c_str(), &error);
    std::string json = text != nullptr ? text : "";
    // The text belongs to the caller and is released here, which is only possible because json
    // already holds a copy of it.
    TolmZendra_FreeString(text);
    std::vector<std::u16string> names;
    // The last argument turns exceptions off: text that cannot be parsed, the empty text included,
    // becomes a discarded value for which is_array() is false.
    nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
    if (error == 0 && value.is_array())
      for (const auto& item : value)
        names.push_back(NorvString::Utf8ToWide(item.get<std::string>()));
    return names;
  }

  pid_t store_ = -1;
  std::shared_ptr<FWSettings> settings_;
};

// One provider serves the whole table, so each case also shows that a snapshot follows what is
// stored at that moment, without a restart. The expectations start from a default
// FWCurrentSettings, and a case sets only the fields that must differ; a field it does not name is
// checked to be at its default.
TEST_F(ProviderTest, TheSnapshotFollowsTheStoredSettings) {
  struct Case {
    const char* name;
    const char* firewall;  // windows.firewall
    bool statusIsolated;   // status.windows.firewall.network_isolation.profile_isolation
    void (*expect)(FWCurrentSettings&);
  };
  // Stands in for the word OFFICE in the table. It differs from the defaults in its visible name,
  // in allow_other_rules and in the private network's block_all_inbound, so a case can tell
  // whether the profile was read at all.
  const std::string office =
      R"({"profile_name":"office","profile_visible_name":"Office","allow_other_rules":false,)"
      R"("defaults":{"private_network":{"block_all_inbound":true}}})";
  const Case cases[] = {
      {"no profile of the current name",
       R"({"current_profile_name":"home","profiles":[{"profile_name":"office",)"
       R"("profile_visible_name":"Office","allow_other_rules":false}]})",
       false, [](FWCurrentSettings& s) { s.profile_name = u"home"; }},
      {"enabled but not activated: the defaults are not read",
       R"({"enabled":true,"activated":false,"current_profile_name":"office","profiles":[OFFICE]})",
       false,
       [](FWCurrentSettings& s) {
         // The name still comes from current_profile_name, but the visible name, allow_other_rules
         // and the private network stay at their defaults although the office profile is stored.
         // "activated":false is enough to make enabled false.
         s.profile_name = u"office";
         s.enabled = false;
       }},
      {"enabled and activated: the profile is read",
       R"({"enabled":true,"activated":true,"winfw_enabled":false,"current_profile_name":"office",)"
       R"("profiles":[OFFICE]})",
       false,
       [](FWCurrentSettings& s) {
         s.profile_name = u"office";
         s.profile_visible_name = u"Office";
         s.allow_other_rules = false;
         s.winfw_enabled = false;
         s.private_network.block_all_inbound = true;
       }},
      {"isolation with the firewall disabled",
       R"({"enabled":false,"winfw_enabled":false,"current_profile_name":"office",)"
       R"("profiles":[OFFICE],"network_isolation":{"enabled":true,"profile_name":"isolated",)"
       R"("profile_visible_name":"Isolated","allow_other_rules":false,)"
       R"("defaults":{"public_network":{"allow_unknown_inbound":true}}}})",
       false,
       [](FWCurrentSettings& s) {
         // Isolation brings its own profile, which wins over the current name "office". The stored
         // false of enabled and winfw_enabled does not reach the snapshot either: both fields are
         // expected to keep their defaults.
         s.profile_name = u"isolated";
         s.profile_visible_name = u"Isolated";
         s.network_isolation = true;
         // The flag compares the isolation that is stored with the one last published as
         // profile_isolation. Here it is on against false, so it changed; in the next case it is
         // on against true, so it did not; in the one after that it is off against true, so it
         // changed again.
         s.isolation_changed = true;
         s.allow_other_rules = false;
         s.isolation_allow_other_rules = false;
         // All three networks get the fixed isolation settings. The stored
         // network_isolation.defaults play no part: the next case stores none and expects the same
         // values.
         s.public_network = s.private_network = s.domain_network =
             DefaultNetworkSettings::ForIsolation();
       }},
      {"local isolation already published",
       R"({"current_profile_name":"office","profiles":[OFFICE],)"
       R"("network_isolation":{"local":{"enabled":true},"profile_name":"isolated"}})",
       true,
       [](FWCurrentSettings& s) {
         // local.enabled alone is enough to switch isolation on. No visible name is stored for it,
         // so that field stays at its default rather than taking "Office" from the current
         // profile.
         s.profile_name = u"isolated";
         s.network_isolation = true;
         s.public_network = s.private_network = s.domain_network =
             DefaultNetworkSettings::ForIsolation();
       }},
      {"isolation ended but still published",
       R"({"current_profile_name":"home","network_isolation":{"enabled":false}})", true,
       [](FWCurrentSettings& s) {
         s.profile_name = u"home";
         s.isolation_changed = true;
       }},
      {"automatic selection on, nothing selected yet",
       R"({"current_profile_name":"office","current_autoselected_profile_name":"",)"
       R"("automatic_profile_selection":{"enabled":true},"profiles":[OFFICE]})",
       false,
       [](FWCurrentSettings& s) {
         // An empty selected name falls back to current_profile_name, and the office profile is
         // then read in full, as if the selection were off.
         s.profile_name = u"office";
         s.profile_visible_name = u"Office";
         s.allow_other_rules = false;
         s.private_network.block_all_inbound = true;
       }},
      {"automatic selection on with a selected profile",
       R"({"current_profile_name":"office","current_autoselected_profile_name":"travel",)"
       R"("automatic_profile_selection":{"enabled":true},"profiles":[OFFICE,)"
       R"({"profile_name":"travel","profile_visible_name":"Travel"}]})",
       false,
       [](FWCurrentSettings& s) {
         // The travel profile holds nothing but its two names. The other fields are expected at
         // their defaults, so nothing may leak in from the office profile that is also in the
         // list.
         s.profile_name = u"travel";
         s.profile_visible_name = u"Travel";
       }},
      {"automatic selection off: its selection does not count",
       R"({"current_profile_name":"office","current_autoselected_profile_name":"travel",)"
       R"("automatic_profile_selection":{"enabled":false},"profiles":[OFFICE]})",
       false,
       [](FWCurrentSettings& s) {
         s.profile_name = u"office";
         s.profile_visible_name = u"Office";
         s.allow_other_rules = false;
         s.private_network.block_all_inbound = true;
       }},
      {"a private network without block_all_inbound",
       R"({"current_profile_name":"office","profiles":[{"profile_name":"office","defaults":{)"
       R"("private_network":{"fw_enabled":false,"allow_unknown_outbound":false,)"
       R"("allow_unicast_responses_to_multicast":false,"excluded_interfaces":["eth1","eth2"]}}}]})",
       false,
       [](FWCurrentSettings& s) {
         // The missing block_all_inbound must not end the reading of the network: the flags and
         // the interface list beside it are still taken over.
         s.profile_name = u"office";
         s.private_network.fw_enabled = false;
         s.private_network.allow_unknown_outbound = false;
         s.private_network.allow_unicast_responses_to_multicast = false;
         s.private_network.excluded_interfaces = {u"eth1", u"eth2"};
       }},
      {"values of the wrong kinds read as their defaults",
       R"({"enabled":"on","winfw_enabled":3,"network_isolation":"yes",)"
       R"("current_profile_name":"office","profiles":["text",5,[1],{"profile_name":"office",)"
       R"("profile_visible_name":7,"allow_other_rules":"no","defaults":{"public_network":"off",)"
       R"("private_network":{"fw_enabled":"yes","block_all_inbound":1,)"
       R"("excluded_interfaces":[1,"eth0",{"a":1}]},"domain_network":{)"
       R"("allow_interactive_notifications":false,"excluded_interfaces":"eth9"}}}]})",
       false,
       [](FWCurrentSettings& s) {
         // The search for the profile has to pass over a text, a number and an array before it
         // reaches the object with the matching name.
         s.profile_name = u"office";
         // An element that is no string becomes an empty name in its place, so [1,"eth0",{"a":1}]
         // keeps its three entries. The flags beside it hold "yes" and 1, and neither is converted
         // to a bool.
         s.private_network.excluded_interfaces = {u"", u"eth0", u""};
         // One value of the wrong kind does not spoil its neighbours: excluded_interfaces is a
         // text here, yet the valid flag next to it is read.
         s.domain_network.allow_interactive_notifications = false;
       }},
      {"a profile list that is no list",
       R"({"current_profile_name":"office","profiles":{"profile_name":"office",)"
       R"("profile_visible_name":"Office"}})",
       false, [](FWCurrentSettings& s) { s.profile_name = u"office"; }},
  };
  settings_ = StartProvider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string firewall = c.firewall;
    // The search begins again from the front after each replacement. It ends because the inserted
    // text holds "office" and "Office" but never the word in capitals, and find is case-sensitive.
    for (size_t at = firewall.find("OFFICE"); at != std::string::npos; at = firewall.find("OFFICE"))
      firewall.replace(at, 6, office);
    SetJson(u"windows.firewall", firewall);
    // Written in every pass, also when it is false, because the value of the case before would
    // otherwise remain in the store and decide isolation_changed.
    ASSERT_EQ(
        TolmZendra_SetBool(Handle(), u"status.windows.firewall.network_isolation.profile_isolation",
                           c.statusIsolated),
        0);
    FWCurrentSettings expected;
    c.expect(expected);
    FWCurrentSettings snapshot = settings_->getCurrentSettings();
    EXPECT_TRUE(snapshot == expected)
        << "got      " << Describe(snapshot) << "\nexpected " << Describe(expected);
    // The name alone is read by another method, which must follow the same precedence as the
    // snapshot: isolation first, then the automatic selection, then the current name.
    EXPECT_EQ(settings_->getCurrentProfileName(), expected.profile_name);
  }
  // The snapshot's equality sees every field.
  FWCurrentSettings a, b;
  b.domain_network.excluded_interfaces = {u"x"};
  EXPECT_FALSE(a == b);
  // Makes the two equal again, so that the next check depends on applier_flag alone.
  b = a;
  b.applier_flag = true;
  EXPECT_FALSE(a == b);
}

// Six entries are stored and two rules remain. Priority 5 is kept, the second rule of priority 10
// replaces the first, and three entries are dropped: the one without method2, the one whose
// priority is a text, and the one that is no object.
TEST_F(ProviderTest, SelectionRecordAndWhitelistedProcessesReadWhatCanBeRead) {
  SetJson(u"windows.firewall.automatic_profile_selection",
          R"({"enabled":true,"rules":[)"
          R"({"priority":10,"profile_name":"ten","method1":"always","argument1":"",)"
          R"("method2":"always","argument2":""},)"
          R"({"priority":5,"profile_name":"five","method1":"dialup","argument1":"",)"
          R"("method2":"never","argument2":""},)"
          R"({"priority":10,"profile_name":"ten again","method1":"always","argument1":"",)"
          R"("method2":"always","argument2":""},)"
          R"({"priority":7,"profile_name":"no second method","method1":"always","argument1":""},)"
          R"({"priority":"8","profile_name":"text priority","method1":"always","argument1":"",)"
          R"("method2":"always","argument2":""},)"
          R"("not a rule"]})");
  SetJson(u"status.windows.firewall.network_isolation.whitelisted_processes",
          R"(["a.exe",2,"b.exe"])");
  SetJson(u"status.windows.firewall.network_isolation.additional_whitelisted_processes",
          R"(["c.exe"])");
  settings_ = StartProvider();
  AutomaticProfileSelectionSettings selection = settings_->getAutomaticProfileSelectionSettings();
  EXPECT_TRUE(selection.isEnabled());
  ASSERT_EQ(selection.getRules().size(), 2u);
  // The rules are ordered by ascending priority, so begin() is 5 and rbegin() is 10. For equal
  // priorities the later entry in the stored list wins.
  EXPECT_EQ(selection.getRules().begin()->second.profile_name, u"five");
  EXPECT_EQ(selection.getRules().rbegin()->second.profile_name, u"ten again");
  std::string log = Log();
  EXPECT_NE(log.find("method2 reading error: NotFound"), std::string::npos) << log;
  EXPECT_NE(log.find("priority reading error: InvalidType"), std::string::npos) << log;
  // The two stored lists are joined, the additional one last. The number 2 leaves an empty name in
  // its place instead of being skipped, which makes four entries.
  EXPECT_EQ(settings_->getWhitelistedProcesses(),
            (std::vector<std::u16string>{u"a.exe", u"", u"b.exe", u"c.exe"}));

  // A record that is not there: selection off, no rules.
  SetJson(u"windows.firewall", "{}");
  selection = settings_->getAutomaticProfileSelectionSettings();
  EXPECT_FALSE(selection.isEnabled());
  EXPECT_TRUE(selection.getRules().empty());
  EXPECT_TRUE(WaitForFirewallLog(
      "FWSettings::getAutomaticProfileSelectionSettings: Settings cannot be read: NotFound", 1,
      u"ProviderTest"))
      << Log();
  // The record is now there but is a bool instead of an object; this too must read as switched
  // off.
  ASSERT_EQ(TolmZendra_SetBool(Handle(), u"windows.firewall.automatic_profile_selection", true), 0);
  EXPECT_FALSE(settings_->getAutomaticProfileSelectionSettings().isEnabled());
}

TEST_F(ProviderTest, RuleNameListsKeepTheirOrderAndRefuseWhatIsNoList) {
  using fw_constants::kDisabledOtherRules;
  using fw_constants::kInstalledFennickRules;
  using fw_constants::kInstalledRules;
  // A stored list that is no JSON list, one that holds other things than names, one that is fine.
  ASSERT_EQ(TolmZendra_SetString(Handle(), kInstalledRules, u"not json"), 0);
  // A single element that is no string makes the provider refuse the whole list, "x" included. The
  // excluded interfaces above are treated differently: there only the bad element turns into an
  // empty name.
  SetJson(kInstalledFennickRules, R"(["x",1])");
  // The first name contains brackets and a comma, so it comes back whole only if the list is read
  // as JSON and not split at its separators.
  SetJson(kDisabledOtherRules, R"(["[a],[b]","second"])");
  settings_ = StartProvider();
  std::string log = Log();
  EXPECT_NE(log.find("FWSettings::cacheRuleNamesFromZendraArray: Reading "
                     "status.windows.firewall.installed_rules error: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("FWSettings::cacheRuleNamesFromZendraArray: Reading "
                     "status.windows.firewall.installed_fennick_rules error: "),
            std::string::npos)
      << log;
  EXPECT_TRUE(settings_->cachedRuleNamesGet(kInstalledRules).empty());
  EXPECT_TRUE(settings_->cachedRuleNamesGet(kInstalledFennickRules).empty());
  EXPECT_EQ(settings_->cachedRuleNamesGet(kDisabledOtherRules),
            (std::vector<std::u16string>{u"[a],[b]", u"second"}));

  // The next store overwrites what could not be read.
  settings_->cachedRuleNamesAdd(kInstalledRules, u"Rule gamma");
  settings_->cachedRuleNamesAdd(kInstalledRules, u"Rule alpha");
  settings_->cachedRuleNamesAdd(kInstalledRules, u"Rule beta");
  settings_->cachedRuleNamesAdd(kInstalledRules, u"Rule alpha");
  settings_->cachedRuleNamesAdd(kInstalledRules, u"rule beta");
  settings_->cachedRuleNamesRemove(kInstalledRules, u"Rule alpha");
  settings_->cachedRuleNamesRemove(kInstalledRules, u"Rule missing");
  // Traced: gamma, alpha and beta are added in that order, the second "Rule alpha" is ignored as
  // already there, and "rule beta" is added because names are compared with case. Removing alpha
  // closes the gap, and removing a missing name changes nothing.
  const std::vector<std::u16string> expected = {u"Rule gamma", u"Rule beta", u"rule beta"};
  EXPECT_EQ(settings_->cachedRuleNamesGet(kInstalledRules), expected);
  EXPECT_TRUE(StoredList(kInstalledRules).empty());  // only the copy in memory changed
  settings_->cachedRuleNamesStore(kInstalledRules);
  EXPECT_EQ(StoredList(kInstalledRules), expected);
  EXPECT_NE(Log().find("FWSettings::cachedRuleNamesStore: Replacing a value of another kind at "
                       "status.windows.firewall.installed_rules"),
            std::string::npos);
  EXPECT_EQ(Log().find("Failed to write: "), std::string::npos) << Log();

  // Keys other than the three lists.
  const std::u16string other = u"status.windows.firewall.other_rules";
  settings_->cachedRuleNamesAdd(other, u"Rule alpha");
  settings_->cachedRuleNamesRemove(other, u"Rule alpha");
  settings_->cachedRuleNamesStore(other);
  EXPECT_TRUE(settings_->cachedRuleNamesGet(other).empty());
  // Each of the four operations was called once with the unknown key, so each must have logged its
  // refusal exactly once.
  for (const char* operation : {"Add", "Remove", "Store", "Get"})
    EXPECT_EQ(CountInFirewallLog(std::string("FWSettings::cachedRuleNames") + operation +
                                     ": Unknown array name: status.windows.firewall.other_rules",
                                 u"ProviderTest"),
              1u)
        << operation << "\n"
        << Log();
  int error = 0;
  TolmZendra_GetType(Handle(), other.c_str(), &error);
  EXPECT_EQ(error, 10);

  // The order survives a new provider.
  settings_->stop();
  // The first list comes back as cachedRuleNamesStore wrote it. The second was never stored by the
  // provider, so its values are still the ones this test put into the store.
  settings_ = StartProvider();
  EXPECT_EQ(settings_->cachedRuleNamesGet(kInstalledRules), expected);
  EXPECT_EQ(settings_->cachedRuleNamesGet(kDisabledOtherRules),
            (std::vector<std::u16string>{u"[a],[b]", u"second"}));

  // A stored list that holds a name twice: adding it changes nothing, each removal takes the
  // first of them, and only once both are gone is it added again.
  settings_->stop();
  // Written between stop and the new start, since a running provider works on its copy in memory
  // and the list is read as it starts.
  SetJson(kInstalledFennickRules, R"(["twice","once","twice"])");
  settings_ = StartProvider();
  settings_->cachedRuleNamesAdd(kInstalledFennickRules, u"twice");
  settings_->cachedRuleNamesRemove(kInstalledFennickRules, u"twice");
  EXPECT_EQ(settings_->cachedRuleNamesGet(kInstalledFennickRules),
            (std::vector<std::u16string>{u"once", u"twice"}));
  settings_->cachedRuleNamesRemove(kInstalledFennickRules, u"twice");
  settings_->cachedRuleNamesAdd(kInstalledFennickRules, u"once");
  settings_->cachedRuleNamesAdd(kInstalledFennickRules, u"twice");
  // Same result as above by another way: the second removal left only "once", adding "once" again
  // changed nothing, and "twice" was then appended at the end.
  EXPECT_EQ(settings_->cachedRuleNamesGet(kInstalledFennickRules),
            (std::vector<std::u16string>{u"once", u"twice"}));
}

TEST_F(ProviderTest, StatusIsWrittenInItsOrder) {
  settings_ = StartProvider();
  // Must be listening before publishStatus runs, or the first writes would be missed.
  Recorder recorder(Handle(), u"status.windows.firewall");
  FWCurrentSettings snapshot;
  snapshot.profile_name = u"office";
  snapshot.profile_visible_name = u"Office";
  snapshot.network_isolation = true;
  // The three flags are, in order, the value for network_isolation.enabled, the one for
  // enabled_by_gpo, and whether the service runs. profile_isolation comes from the snapshot's
  // network_isolation instead, which is why the dumps below show it as true while
  // network_isolation.enabled is false.
  settings_->publishStatus(snapshot, true, false, true);
  const std::vector<std::string> order = {
      "status.windows.firewall.current_security_level",
      "status.windows.firewall.current_security_level_name",
      "status.windows.firewall.combined.enabled",
      "status.windows.firewall.enabled",
      "status.windows.firewall.winfw_enabled",
      "status.windows.firewall.network_isolation.enabled",
      "status.windows.firewall.enabled_by_gpo",
      "status.windows.firewall.network_isolation.profile_isolation"};
  ASSERT_TRUE(recorder.WaitForCount(order.size()));
  EXPECT_EQ(recorder.Paths(), order);

  // What the settings tool dumps; the combined flag falls with any of its parts.
  struct Combined {
    bool serviceRunning;
    bool domainFirewall;
    bool expected;
  };
  for (const Combined& c :
       {Combined{true, true, true}, Combined{false, true, false}, Combined{true, false, false}}) {
    FWCurrentSettings settings = snapshot;
    // Only the domain network's firewall is varied. When it is off, combined.enabled becomes false
    // while status.windows.firewall.enabled still reads true.
    settings.domain_network.fw_enabled = c.domainFirewall;
    settings_->publishStatus(settings, false, true, c.serviceRunning);
    // The same file that the tool is told to write as C:\dump.txt, seen from the host's side.
    std::filesystem::path dump = root() / "drive_c" / "dump.txt";
    const char* program = TINDLE_PATH;
    pid_t pid = ::fork();
    // The test process has other threads at this point, so the child may only make
    // async-signal-safe calls until it is replaced. It leaves with _exit, which skips the parent's
    // exit handlers and buffers; 127 then fails the exit status check below.
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program, program, "--dump", "C:\\dump.txt", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = ReadFile(dump.string());
    const std::string combined = c.expected ? "true" : "false";
    // Each expected line includes its \r\n, so the value must end there and a longer one does not
    // match.
    for (const std::string& line : std::vector<std::string>{
             "status.windows.firewall.current_security_level: \"office\"\r\n",
             "status.windows.firewall.current_security_level_name: \"Office\"\r\n",
             "status.windows.firewall.combined.enabled: " + combined + "\r\n",
             std::string("status.windows.firewall.enabled: true\r\n"),
             std::string("status.windows.firewall.winfw_enabled: true\r\n"),
             std::string("status.windows.firewall.network_isolation.enabled: false\r\n"),
             std::string("status.windows.firewall.enabled_by_gpo: true\r\n"),
             std::string("status.windows.firewall.network_isolation.profile_isolation: true\r\n")})
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_TRUE(settings_->isStatusEnabled());
  EXPECT_TRUE(settings_->isStatusWinfwEnabled());
}

// A delegate that holds the notification thread until it is let go, and counts its calls.
class HoldingDelegate : public FWSettingsDelegate {
 public:
  // The wait gives up the lock while it holds the caller, so WaitEntered, Release and the counters
  // stay usable from the test's thread. Once released, later calls pass straight through, because
  // released_ is never set back.
  void onFWSettingChanged(const std::u16string&) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
    ++left_;
  }
  // Waits for at least count calls and returns false after 30 seconds, so a notification that
  // never comes fails the test instead of hanging it.
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return entered_ >= count; });
  }
  // Has to wake all waiters, since the held notification and WaitEntered wait on the same
  // condition variable.
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> guard(lock_);
    return entered_;
  }
  int Left() {
    std::lock_guard<std::mutex> guard(lock_);
    return left_;
  }

 private:
  std::mutex lock_;  // guards the counts and released_
  std::condition_variable changed_;
  int entered_ = 0;
  int left_ = 0;
  bool released_ = false;
};

TEST_F(ProviderTest, NoDelegateRunsOnceStopHasReturned) {
  auto holding = std::make_shared<HoldingDelegate>();
  settings_ = StartProvider({holding});
  ASSERT_EQ(TolmZendra_SetBool(Handle(), u"windows.firewall.enabled", false), 0);
  // Makes sure that a call is inside the delegate before the stop begins; otherwise the stop might
  // have nothing to wait for.
  ASSERT_TRUE(holding->WaitEntered(1));
  // A notification is running while the provider stops: the stop waits for it.
  std::atomic<bool> stopped{false};
  // The stop needs a thread of its own: it returns only after the held call has ended, and it is
  // this thread that lets the call go. Stopping here directly, or joining before Release, would
  // block forever.
  std::thread stopper([&] {
    settings_->stop();
    stopped = true;
  });
  EXPECT_FALSE(stopped.load());
  holding->Release();
  stopper.join();
  // Every call that was entered has also been left, so none is still running after stop has
  // returned.
  EXPECT_EQ(holding->Left(), holding->Entered());
  EXPECT_FALSE(settings_->handlesOpenForTesting());

  // Changes after the stop reach the store's other subscribers, never the delegate. (The store
  // does not tell a handle of its own changes: the recorder listens on a second one.)
  int error = 0;
  void* listener = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"brastow-listener", &error);
  ASSERT_NE(listener, nullptr) << error;
  // Held by pointer so that the recorder can be destroyed before the handle it listens on is
  // closed.
  auto recorder = std::make_unique<Recorder>(listener, u"windows.firewall");
  int entered = holding->Entered();
  ASSERT_EQ(TolmZendra_SetBool(Handle(), u"windows.firewall.enabled", true), 0);
  // Once the recorder has seen the change, the store has sent it out. Comparing the delegate's
  // count without this wait could come too early to prove anything.
  EXPECT_TRUE(recorder->WaitForCount(1));
  recorder.reset();
  TolmZendra_CloseHandle(listener);
  EXPECT_EQ(holding->Entered(), entered);
  // A stopped provider stays stopped.
  EXPECT_FALSE(settings_->start({holding}));
}

// Without a running store: the start fails with the reason, and a reapply request is logged as
// not delivered.
class ProviderWithoutStoreTest : public FirewallTest {
 protected:
  // Starts no store, unlike ProviderTest. The log is opened all the same, because the test finds
  // the reasons for the failures there.
  void SetUp() override {
    FirewallTest::SetUp();
    NorvTolmLog_OpenW(u"Firewall", u"ProviderTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    FirewallTest::TearDown();
  }
};

TEST_F(ProviderWithoutStoreTest, StartFailsAndAReapplyRequestIsLoggedAsLost) {
  auto settings = std::make_shared<FWSettings>();
  EXPECT_FALSE(settings->start({}));
  std::string log = FirewallLog(u"ProviderTest");
  EXPECT_NE(log.find("FWSettings::start: Failed to open zendra handle. Error = "),
            std::string::npos)
      << log;
  EXPECT_FALSE(settings->handlesOpenForTesting());
  // Nothing is returned to the caller, so the log line is the only sign that the request was lost.
  // The request tries to open a handle itself and fails, even though the start failed before it.
  settings->triggerSettingsReapply();
  EXPECT_TRUE(WaitForFirewallLog(
      "FWSettings::triggerIntSettingChange: Failed to open zendra handle. Error = ", 1,
      u"ProviderTest"))
      << FirewallLog(u"ProviderTest");
  // Reads of a provider that never started give the defaults.
  EXPECT_TRUE(settings->getCurrentSettings() == FWCurrentSettings());
  EXPECT_TRUE(settings->cachedRuleNamesGet(fw_constants::kInstalledRules).empty());
  // Stopping must also work for a provider whose start failed and which holds no open handles.
  settings->stop();
}

}  // namespace
}  // namespace brastow_test
