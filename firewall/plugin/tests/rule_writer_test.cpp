// The applier's rule writer against the real Windows Firewall stand-in and the real store: the
// profile's rules read through the provider, written through the policy's COM objects, and seen
// again in `winfw show --json` and the policy's change counter; outside rules made with the winfw
// tool; faults scripted with `winfw fault`. The helpers' comparisons over tables of cases.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "fw_constants.h"
#include "fw_settings.h"
#include "install.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/string.h"
#include "win32/com.h"
#include "win32/service.h"
#include "win_fw.h"
#include "win_fw_helpers.h"
#include "winfw/netfw.h"
#include "winfw_fixture.h"

namespace rule_writer_test {
namespace {

using brastow_test::FirewallTest;
using nlohmann::json;
using winfw_test::WinfwTest;

// Drives the applier one rule pass at a time. A test writes a profile to the store as JSON, a pass
// takes a fresh snapshot from the provider and applies it through the policy's COM objects, and
// the result is judged by what the winfw tool shows, by the log and by the rule-name lists. Log
// marks and change counters must be taken after the preparation and just before the pass, or they
// cover the wrong work. The helper tests at the end need none of this and call the comparison
// functions directly. Store, tool and log texts are UTF-8 while the applier takes UTF-16, hence
// the two converters.
std::string U8(const std::u16string& text) { return NorvString::WideToUtf8(text); }
std::u16string U16(const std::string& text) { return NorvString::Utf8ToWide(text); }

// The provider with a record of every change of the in-memory rule-name lists, in order.
class RecordingSettings : public FWSettings {
 public:
  // Notes the call before passing it on, so an entry shows that the applier asked for the change,
  // whether or not the list itself changed. The lock is already released when the base class runs.
  void cachedRuleNamesAdd(const std::u16string& key, const std::u16string& name) override {
    record("add " + U8(key) + " " + U8(name));
    FWSettings::cachedRuleNamesAdd(key, name);
  }
  void cachedRuleNamesRemove(const std::u16string& key, const std::u16string& name) override {
    record("remove " + U8(key) + " " + U8(name));
    FWSettings::cachedRuleNamesRemove(key, name);
  }
  // Returns a copy made under the lock, so the caller can compare it while more changes are being
  // recorded.
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> guard(lock_);
    return changes_;
  }
  void clearChanges() {
    std::lock_guard<std::mutex> guard(lock_);
    changes_.clear();
  }

 private:
  void record(const std::string& change) {
    std::lock_guard<std::mutex> guard(lock_);
    changes_.push_back(change);
  }
  std::mutex lock_;
  std::vector<std::string> changes_;
};

// The applier with the policy object and the applied snapshot handed in by the test, in place of
// its settings-change thread.
class TestWinFW : public WinFW {
 public:
  explicit TestWinFW(std::shared_ptr<IFWSettingsProvider> settings) {
    mSettings = std::move(settings);
  }
  // Takes over the caller's reference: the policy held before is released, and the caller must not
  // release the new one.
  void usePolicy(INetFwPolicy2* policy) {
    if (mFWPolicy != nullptr) mFWPolicy->Release();
    mFWPolicy = policy;
  }
  // One rule pass with a fresh snapshot, as the settings-change thread makes it.
  void pass() {
    // The rules are applied from this member, so it has to be renewed first; otherwise the pass
    // would work from the profile of the pass before.
    mCurrentSettings = mSettings->getCurrentSettings();
    applyCurrentRules();
  }
  // The rule pass inside a pass of the caller's, as the settings-change thread makes it.
  void passInsideAnother() {
    // Lives until the function returns, so the pass made below opens and closes inside it.
    const FirewallPass outer(*this);
    pass();
  }
  void requestStop(bool requested) { mStopRequested = requested; }
  bool stopStillRequested() const { return stopRequested(); }

  // Called after each rule is written or deleted.
  std::function<void()> onRuleWritten;
  // The hook runs after the base class has returned but still within the rule pass, which lets a
  // test look at the service while the pass is under way.
  void applyFWRule(const FWRule& rule, bool recordAsInstalled) override {
    WinFW::applyFWRule(rule, recordAsInstalled);
    if (onRuleWritten) onRuleWritten();
  }
  // The hook is called whether or not the deletion succeeded; the result is handed on unchanged.
  bool deleteFWRule(const std::u16string& name) override {
    const bool deleted = WinFW::deleteFWRule(name);
    if (onRuleWritten) onRuleWritten();
    return deleted;
  }
};

class RuleWriterTest : public FirewallTest {
 protected:
  // The order matters: the store must be up before the provider starts, and the service must be
  // running and answering before the policy is created and used. COM is initialised before the
  // first CoCreateInstance.
  void SetUp() override {
    FirewallTest::SetUp();
    StartStore();
    ASSERT_EQ(winfw::install::Install(winfw_test::ProgramFolder()), 0u);
    manager_ = win32::testing::SpawnChild("WinfwServiceManager");
    // The service's state can be waited for only once its manager runs, so the manager comes
    // first, then the running state, then a real answer.
    ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(WinfwTest::WaitForServiceState(SERVICE_RUNNING));
    ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    NorvTolmLog_OpenW(u"Firewall", u"RuleWriterTest", NORV_TOLM_LOG_DEBUG, 0);
    settings_ = std::make_shared<RecordingSettings>();
    ASSERT_TRUE(settings_->start({})) << Log();
    writer_ = std::make_unique<TestWinFW>(settings_);
    INetFwPolicy2* policy = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_INetFwPolicy2, reinterpret_cast<void**>(&policy)));
    // Ownership of the reference passes to the applier here, so there is no Release in this
    // method.
    writer_->usePolicy(policy);
  }
  // Undoes the set-up from the end: the applier goes while the provider and COM are still there,
  // as it uses both, and the service manager is shut down last before the base fixture.
  void TearDown() override {
    writer_.reset();
    if (settings_) settings_->stop();
    settings_.reset();
    NorvTolmLog_Close();
    CoUninitialize();
    // Still -1 when the set-up stopped before starting the manager; then there is no child to shut
    // down or wait for.
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    FirewallTest::TearDown();
  }

  static std::string Log() { return FirewallLog(u"RuleWriterTest"); }
  // The log written since the mark (a length of it taken before).
  static std::string LogSince(size_t mark) {
    std::string log = Log();
    // A log now shorter than the mark is returned whole, since substr would throw for a start
    // beyond the end.
    return mark <= log.size() ? log.substr(mark) : log;
  }
  // Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
  // "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }

  static win32::testing::ProgramRun Tool(const std::vector<std::string>& args) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args);
  }
  // For steps that prepare a test. A failure is reported with the tool's error output, but the
  // ASSERT returns only from this helper.
  static void ToolOk(const std::vector<std::string>& args) {
    win32::testing::ProgramRun run = Tool(args);
    ASSERT_EQ(0, run.exitCode) << run.err;
  }
  static json Shown() {
    win32::testing::ProgramRun run = Tool({"show", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Parsing without exceptions: output that is not JSON gives a discarded value instead of
    // ending the test with a throw.
    return json::parse(run.out, nullptr, false);
  }
  // The shown rule of that name; null when there is none.
  static json ShownRule(const std::string& name) {
    // Held in a local because the loop below walks references into it.
    json shown = Shown();
    for (const json& rule : shown["rules"])
      if (rule["Name"] == name) return rule;
    return json();
  }

  // windows.firewall with the current profile "office" holding the rules (a JSON array).
  void SetProfile(const std::string& rules, bool allowOtherRules = true) {
    // Puts the rules array into the profile as it stands, so the caller must pass valid JSON; "[]"
    // gives a profile without rules.
    SetJson(
        u"windows.firewall",
        std::string(R"({"current_profile_name":"office","profiles":[{"profile_name":"office",)") +
            R"("allow_other_rules":)" + (allowOtherRules ? "true" : "false") + R"(,"rules":)" +
            rules + "}]}");
  }

  // Reads the list from the store itself and not from the provider's memory. A missing key, a read
  // error and a value that is not an array all give an empty list, so an empty result does not
  // tell these cases apart.
  std::vector<std::string> StoredList(const std::u16string& key) {
    int error = 0;
    char* text = TolmZendra_GetObjectAsStringUtf8(Handle(), key.c_str(), &error);
    // Copied before the store's string is freed on the next line; a null result becomes an empty
    // text, which then fails to parse.
    std::string stored = text != nullptr ? text : "";
    TolmZendra_FreeString(text);
    std::vector<std::string> names;
    json value = json::parse(stored, nullptr, false);
    if (error == 0 && value.is_array())
      for (const auto& item : value) names.push_back(item.get<std::string>());
    return names;
  }

  pid_t manager_ = -1;
  std::shared_ptr<RecordingSettings> settings_;
  std::unique_ptr<TestWinFW> writer_;
};

TEST_F(RuleWriterTest, ARuleAlreadyAsWantedIsOnlyRead) {
  std::u16string svchost = u"%SystemRoot%\\system32\\svchost.exe";
  std::u16string expanded = svchost;
  NorvPath::ExpandEnvironment(expanded);
  // The second half of the test needs a path that really expands. With the variable unset both
  // texts would be the same and the comparison of the two forms would prove nothing.
  ASSERT_NE(expanded, svchost) << "SystemRoot is not set";
  SetProfile(
      R"([{"name":"Web server in","direction":"in","action":"allow","protocol":"6",)"
      R"("local_ports":"80,443","remote_addresses":"10.0.0.5/24","interface_types":"Lan,Wireless"},)"
      R"({"name":"Service host out","direction":"out","action":"block","protocol":"17",)"
      R"("application_path":"%SystemRoot%\\system32\\svchost.exe","remote_ports":"5000"},)"
      R"({"name":"Ping answers","protocol":"1","network_type":"private","action":"allow",)"
      R"("allow_edge_traversal":true}])");
  writer_->pass();
  const json web = ShownRule("Web server in");
  ASSERT_TRUE(web.is_object()) << Shown().dump();
  EXPECT_EQ(web["Grouping"], "Norvane Firewall");
  EXPECT_EQ(web["RemoteAddresses"], "10.0.0.0/255.255.255.0");
  EXPECT_EQ(web["Enabled"], true);
  const json ping = ShownRule("Ping answers");
  // No types were given in the profile: an ICMP rule without them gets "*".
  EXPECT_EQ(ping["IcmpTypesAndCodes"], "*");
  EXPECT_EQ(ping["Profiles"], 2);
  EXPECT_EQ(ping["EdgeTraversal"], true);
  EXPECT_EQ(StoredList(fw_constants::kInstalledRules),
            (std::vector<std::string>{"Web server in", "Service host out", "Ping answers"}));

  // Windows' own forms of the same values: the program expanded in other case, the interface
  // types in another order and case.
  ToolOk(
      {"rule", "set", "Service host out", "ApplicationName=" + U8(NorvString::ToUpper(expanded))});
  ToolOk({"rule", "set", "Web server in", "InterfaceTypes=wireless,lan"});
  // Taken after the tool's own two changes have settled, so that they are not counted against the
  // pass.
  const unsigned long before = WinfwTest::SettledCounter();
  const size_t mark = Log().size();
  writer_->pass();
  const std::string written = LogSince(mark);
  EXPECT_EQ(before, WinfwTest::SettledCounter());
  // "executing" is in the log line of a property write. Log and counter are checked together: the
  // log shows that no write was tried, the counter that the firewall saw none.
  EXPECT_EQ(0u, Count(written, "executing")) << written;
  EXPECT_EQ(std::string::npos, written.find("put_")) << written;
  EXPECT_EQ(std::string::npos, written.find("protocol: ")) << written;
  EXPECT_EQ(std::string::npos, written.find("Changing Direction")) << written;
  // Proves that the pass did go through all three rules, so the missing writes are not those of a
  // pass that was skipped.
  EXPECT_EQ(1u, Count(written, "Applying rules: 3")) << written;
}

// A rule found by its name is not asked for its name again: with every read of a name failing,
// the rule found is left alone, while a rule made anew still gets its name.
TEST_F(RuleWriterTest, ARuleFoundByItsNameIsNotAskedForIt) {
  SetProfile(R"([{"name":"Found rule","description":"Kept"}])");
  writer_->pass();
  ASSERT_TRUE(ShownRule("Found rule").is_object()) << Shown().dump();
  // Without a --times limit the fault holds for each get_Name call until it is cleared below.
  ToolOk({"fault", "--call", "get_Name"});
  SetProfile(R"([{"name":"Found rule","description":"Kept"},{"name":"New rule"}])");
  const size_t mark = Log().size();
  writer_->pass();
  const std::string written = LogSince(mark);
  ToolOk({"fault", "clear"});
  EXPECT_EQ(std::string::npos, written.find("Found rule: put_Name")) << written;
  // The new rule came from CoCreateInstance and not from a lookup, so its name is not known to be
  // right and has to be written.
  EXPECT_EQ(1u, Count(written, "New rule: put_Name('New rule') executing")) << written;
  EXPECT_EQ(ShownRule("Found rule")["Description"], "Kept");
  EXPECT_TRUE(ShownRule("New rule").is_object()) << Shown().dump();
  EXPECT_EQ(StoredList(fw_constants::kInstalledRules),
            (std::vector<std::string>{"Found rule", "New rule"}));
}

// Neither keywords nor IPv6 addresses have an IPv4 network address: networkAddressOf gives "" for
// them. Compared by that alone, fe80::1 and fe80::2 would look equal, as would DHCP and
// LocalSubnet, and the second pass would write nothing.
TEST_F(RuleWriterTest, OtherKeywordsAndIPv6AddressesAreWritten) {
  SetProfile(R"([{"name":"Changing addresses","remote_addresses":"fe80::1",)"
             R"("local_addresses":"DHCP"}])");
  writer_->pass();
  SetProfile(R"([{"name":"Changing addresses","remote_addresses":"fe80::2",)"
             R"("local_addresses":"LocalSubnet"}])");
  const unsigned long before = WinfwTest::SettledCounter();
  writer_->pass();
  EXPECT_LT(before, WinfwTest::SettledCounter());
  const json rule = ShownRule("Changing addresses");
  EXPECT_EQ(rule["RemoteAddresses"], "fe80::2");
  EXPECT_EQ(rule["LocalAddresses"], "LocalSubnet");
}

// Each change of a mask reaches the firewall: a narrower and a wider subnet of the same network
// address, a single address of it and its subnet again.
TEST_F(RuleWriterTest, AChangedAddressMaskIsWritten) {
  struct Step {
    const char* wanted;
    const char* shown;
  };
  const Step steps[] = {
      {"198.18.0.0/25", "198.18.0.0/255.255.255.128"},
      {"198.18.0.0/16", "198.18.0.0/255.255.0.0"},
      {"198.18.0.0", "198.18.0.0"},
      {"198.18.0.0/24", "198.18.0.0/255.255.255.0"},
      {"198.18.0.0/255.255.255.128", "198.18.0.0/255.255.255.128"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.wanted);
    // The same value goes into both address fields, so the remote and the local writer are each
    // put to the test.
    SetProfile(std::string(R"([{"name":"Masked addresses","remote_addresses":")") + step.wanted +
               R"(","local_addresses":")" + step.wanted + R"("}])");
    writer_->pass();
    const json rule = ShownRule("Masked addresses");
    EXPECT_EQ(rule["RemoteAddresses"], std::string(step.shown)) << Log();
    EXPECT_EQ(rule["LocalAddresses"], std::string(step.shown));
  }
  // The same values once more, in Windows' own forms: nothing is written.
  const unsigned long before = WinfwTest::SettledCounter();
  const size_t mark = Log().size();
  writer_->pass();
  EXPECT_EQ(before, WinfwTest::SettledCounter());
  EXPECT_EQ(0u, Count(LogSince(mark), "executing")) << LogSince(mark);
}

// Ports do not go with ICMP, so they must be emptied while the rule still has its old protocol,
// and the ICMP types can be set only once the new one is in place. The order of the log lines is
// what is tested.
TEST_F(RuleWriterTest, AProtocolTurnedIcmpClearsThePortsFirst) {
  SetProfile(R"([{"name":"Turning rule","protocol":"6","local_ports":"80",)"
             R"("remote_ports":"443"}])");
  writer_->pass();
  EXPECT_EQ(ShownRule("Turning rule")["LocalPorts"], "80");
  // The profile still names both ports; that they are cleared follows from the protocol alone.
  SetProfile(R"([{"name":"Turning rule","protocol":"1","local_ports":"80",)"
             R"("remote_ports":"443"}])");
  size_t mark = Log().size();
  writer_->pass();
  std::string written = LogSince(mark);
  const size_t local = written.find("put_LocalPorts('') executing. Old: 80");
  const size_t remote = written.find("put_RemotePorts('') executing. Old: 443");
  const size_t protocol = written.find("protocol: 6 -> 1");
  const size_t icmp = written.find("put_IcmpTypesAndCodes('*') executing");
  // Only the last position needs a check of its own. A text that is not found gives npos, the
  // largest size_t, so a missing earlier line fails its "less than" comparison below.
  ASSERT_NE(std::string::npos, icmp) << written;
  EXPECT_LT(local, protocol) << written;
  EXPECT_LT(remote, protocol) << written;
  EXPECT_LT(protocol, icmp) << written;
  EXPECT_EQ(std::string::npos, written.find("failed")) << written;
  json rule = ShownRule("Turning rule");
  EXPECT_EQ(rule["Protocol"], 1);
  EXPECT_EQ(rule["IcmpTypesAndCodes"], "*");

  // From one ICMP protocol to the other, this time with types given: they must be taken over and
  // not replaced by "*".
  SetProfile(R"([{"name":"Turning rule","protocol":"58","icmp_types_and_codes":"128:*"}])");
  writer_->pass();
  rule = ShownRule("Turning rule");
  EXPECT_EQ(rule["Protocol"], 58);
  EXPECT_EQ(rule["IcmpTypesAndCodes"], "128:*");
}

// Edge traversal belongs to inbound rules, so the service refuses to turn such a rule outbound.
// The applier then deletes it and builds a new one under the same name.
TEST_F(RuleWriterTest, ADirectionTheServiceRefusesMakesTheRuleAnew) {
  SetProfile(R"([{"name":"Edge traversing","direction":"in","allow_edge_traversal":true}])");
  writer_->pass();
  EXPECT_EQ(ShownRule("Edge traversing")["EdgeTraversal"], true);
  SetProfile(R"([{"name":"Edge traversing","direction":"out","allow_edge_traversal":true}])");
  // Drops the entry of the first pass, so that the comparison below sees only the second one.
  settings_->clearChanges();
  size_t mark = Log().size();
  writer_->pass();
  const std::string written = LogSince(mark);
  EXPECT_EQ(1u, Count(written, "put_Direction failed: ")) << written;
  EXPECT_EQ(1u, Count(written, "Deleted old rule and creating new one: Edge traversing"))
      << written;
  EXPECT_EQ(1u, Count(written, "Firewall Rule Added: Edge traversing")) << written;
  const std::string key = U8(fw_constants::kInstalledRules);
  // The order counts: the name leaves the list with the old rule and returns with the new one. The
  // other way round the new rule would end up installed but not listed.
  EXPECT_EQ(settings_->changes(), (std::vector<std::string>{"remove " + key + " Edge traversing",
                                                            "add " + key + " Edge traversing"}));
  const json rule = ShownRule("Edge traversing");
  EXPECT_EQ(rule["Direction"], 2);
  // The profile still asks for edge traversal, yet the rule made anew is outbound (direction 2)
  // and has it off.
  EXPECT_EQ(rule["EdgeTraversal"], false);
  EXPECT_EQ(rule["Grouping"], "Norvane Firewall");
  EXPECT_EQ(StoredList(fw_constants::kInstalledRules),
            (std::vector<std::string>{"Edge traversing"}));
}

TEST_F(RuleWriterTest, ARuleThatLeftTheProfileIsRemoved) {
  SetProfile(R"([{"name":"Staying rule"},{"name":"Leaving rule"}])");
  writer_->pass();
  ASSERT_TRUE(ShownRule("Leaving rule").is_object());
  SetProfile(R"([{"name":"Staying rule"}])");
  size_t mark = Log().size();
  writer_->pass();
  EXPECT_EQ(1u, Count(LogSince(mark), "Rule removed: Leaving rule"));
  EXPECT_TRUE(ShownRule("Leaving rule").is_null());
  EXPECT_TRUE(ShownRule("Staying rule").is_object());
  // The name must leave the stored list together with the rule, or later passes would take the
  // rule for one still installed.
  EXPECT_EQ(StoredList(fw_constants::kInstalledRules), (std::vector<std::string>{"Staying rule"}));

  // A disabled firewall removes every installed rule.
  SetJson(u"windows.firewall.enabled", "false");
  // The profile still lists "Staying rule"; the switch alone makes the pass remove it.
  writer_->pass();
  EXPECT_TRUE(ShownRule("Staying rule").is_null());
  EXPECT_TRUE(StoredList(fw_constants::kInstalledRules).empty());
}

// A rule pass is one pass of the firewall's writer, which the service holds its next load for
// from its first change until the pass ends; one pass also when it is made inside a larger one,
// and none at all for a pass that changes nothing.
TEST_F(RuleWriterTest, ARulePassIsOneWritersPassOfTheFirewall) {
  // Asks the service how many passes it holds open. A missing field gives -1, which cannot be
  // mistaken for "none open".
  const auto passesOpen = [] {
    return WinfwTest::Ask({{"op", "state"}})["value"].value("filterPasses", -1);
  };
  std::vector<int> open;
  writer_->onRuleWritten = [&] { open.push_back(passesOpen()); };
  SetProfile(R"([{"name":"Passing rule one"},{"name":"Passing rule two"}])");
  writer_->pass();
  EXPECT_EQ(passesOpen(), 0);
  // Both rules are already as wanted. The hook still runs for each of them, but no pass has been
  // opened.
  writer_->pass();
  const unsigned long before = WinfwTest::SettledCounter();
  SetJson(u"windows.firewall.enabled", "false");
  writer_->passInsideAnother();
  // Two entries for each pass: 1, 1 while the rules are added, 0, 0 while they are only read, 1, 1
  // while they are removed. The nested pass counts as 1 and not as 2.
  EXPECT_EQ(open, (std::vector<int>{1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(passesOpen(), 0);
  // Two rules were deleted but the counter moved by one, as the service takes up the changes once,
  // when the outer pass ends.
  EXPECT_EQ(WinfwTest::SettledCounter(), before + 1);
  EXPECT_TRUE(ShownRule("Passing rule one").is_null());
  EXPECT_TRUE(StoredList(fw_constants::kInstalledRules).empty());
}

TEST_F(RuleWriterTest, OutsideRulesAreSwitchedOffAndExactlyThoseOnAgain) {
  // Four outside rules: two that the pass must switch off, one that is off already, and one that
  // it must leave on although it is not in the profile.
  ToolOk({"rule", "add", "Outside one", "Protocol=tcp", "LocalPorts=22"});
  ToolOk({"rule", "add", "Outside two", "Direction=out"});
  ToolOk({"rule", "add", "Outside already off", "Enabled=off"});
  ToolOk({"rule", "add", "Norvane: Allow DNS queries", "Direction=out"});
  SetProfile(R"([{"name":"Own profile rule"}])", false);
  size_t mark = Log().size();
  writer_->pass();
  std::string written = LogSince(mark);
  EXPECT_EQ(1u, Count(written, "Disable rule: '[Outside one],")) << written;
  EXPECT_EQ(1u, Count(written, "Disable rule: '[Outside two],")) << written;
  // The total rules out further hits: the rule already off, the one left on and the profile's own
  // rule are not touched.
  EXPECT_EQ(2u, Count(written, "Disable rule: ")) << written;
  for (const char* name : {"Outside one", "Outside two", "Outside already off"})
    EXPECT_EQ(ShownRule(name)["Enabled"], false) << name;
  EXPECT_EQ(ShownRule("Own profile rule")["Enabled"], true);
  EXPECT_EQ(ShownRule("Norvane: Allow DNS queries")["Enabled"], true);
  std::vector<std::string> stored = StoredList(fw_constants::kDisabledOtherRules);
  // Only what the pass itself switched off is stored. "Outside already off" is missing, and so
  // stays off when the others return.
  ASSERT_EQ(2u, stored.size());
  // rfind with position 0 tests for a prefix. The third field reads [off], so the text stored is
  // that of the rule after it was switched off, which is the form a later pass will meet.
  EXPECT_EQ(0u, stored[0].rfind("[Outside one],[error],[off],", 0)) << stored[0];
  EXPECT_EQ(0u, stored[1].rfind("[Outside two],[error],[off],", 0)) << stored[1];

  // Another pass that still forbids them: nothing more is switched off or stored.
  writer_->pass();
  EXPECT_EQ(stored, StoredList(fw_constants::kDisabledOtherRules));

  // A rule changed while it was off is no longer the one that was switched off.
  ToolOk({"rule", "set", "Outside two", "Description=Changed meanwhile"});
  SetProfile(R"([{"name":"Own profile rule"}])", true);
  mark = Log().size();
  writer_->pass();
  written = LogSince(mark);
  // This number is the length of the stored list and not the number of rules that are then
  // switched on.
  EXPECT_EQ(1u, Count(written, "Restoring rules: 2")) << written;
  EXPECT_EQ(1u, Count(written, "Enable rule: '[Outside one],")) << written;
  EXPECT_EQ(1u, Count(written, "Enable rule: ")) << written;
  EXPECT_EQ(ShownRule("Outside one")["Enabled"], true);
  // Its description now reads [Changed meanwhile] where the stored text has [error], so the two no
  // longer match and the rule stays off.
  EXPECT_EQ(ShownRule("Outside two")["Enabled"], false);
  EXPECT_EQ(ShownRule("Outside already off")["Enabled"], false);
  // The entry that matched no rule is dropped as well; after a complete walk nothing is left to
  // restore.
  EXPECT_TRUE(StoredList(fw_constants::kDisabledOtherRules).empty());
}

// The stored list is the only record of which rules to switch on again. If a broken walk cleared
// it, those rules would stay off for good.
TEST_F(RuleWriterTest, AWalkTheFirewallBreaksOffKeepsTheSwitchedOffList) {
  ToolOk({"rule", "add", "Outside rule", "Direction=out"});
  SetProfile("[]", false);
  writer_->pass();
  ASSERT_EQ(ShownRule("Outside rule")["Enabled"], false);
  const std::vector<std::string> stored = StoredList(fw_constants::kDisabledOtherRules);
  ASSERT_EQ(1u, stored.size());
  SetProfile("[]", true);
  // One fault hits the start of the walk, the other a step of it. Each is good for one call, so it
  // is used up by the pass that follows.
  for (const char* call : {"get__NewEnum", "Next"}) {
    SCOPED_TRACE(call);
    ToolOk({"fault", "--call", call, "--times", "1"});
    const size_t mark = Log().size();
    writer_->pass();
    EXPECT_EQ(1u, Count(LogSince(mark), std::string(call) + " failed: ")) << LogSince(mark);
    EXPECT_EQ(ShownRule("Outside rule")["Enabled"], false);
    EXPECT_EQ(stored, StoredList(fw_constants::kDisabledOtherRules));
  }
  // No fault is left: the same list that survived both broken walks now brings the rule back.
  writer_->pass();
  EXPECT_EQ(ShownRule("Outside rule")["Enabled"], true);
  EXPECT_TRUE(StoredList(fw_constants::kDisabledOtherRules).empty());
}

TEST_F(RuleWriterTest, AStopEndsAWalkOverManyRulesEarlyAndKeepsTheList) {
  // Ten times as many as the walk takes before its stop (each rule added is a request to the
  // firewall service).
  constexpr int kOutsideRules = 1000;
  INetFwPolicy2* policy = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_INetFwPolicy2, reinterpret_cast<void**>(&policy)));
  INetFwRules* rules = nullptr;
  ASSERT_EQ(S_OK, policy->get_Rules(&rules));
  for (int i = 0; i < kOutsideRules; ++i) {
    INetFwRule* rule = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                     reinterpret_cast<void**>(&rule)));
    BSTR name = SysAllocString(U16("Outside rule " + std::to_string(i)).c_str());
    EXPECT_EQ(S_OK, rule->put_Name(name));
    // Added switched off, to agree with the [off] in the list entry made further down.
    EXPECT_EQ(S_OK, rule->put_Enabled(VARIANT_FALSE));
    // The collection is given the rule here; the test's own reference is still released below.
    EXPECT_EQ(S_OK, rules->Add(rule));
    SysFreeString(name);
    rule->Release();
  }
  rules->Release();
  policy->Release();

  int walked = 0;
  // The stop is requested from inside the callback, at rule 100. The walk must notice it before
  // the next rule, so the count ends at exactly 100, and must return false to show that it is
  // incomplete.
  EXPECT_FALSE(writer_->enumerateAllFWRules([&](INetFwRule*) {
    if (++walked == 100) writer_->requestStop(true);
  }));
  EXPECT_EQ(100, walked);
  EXPECT_TRUE(writer_->stopStillRequested());

  // Switching back on, cut short: the list stays for the next time.
  SetProfile("[]", true);
  // Names the last rule made: numbering starts at 0, so with 1000 rules it is "Outside rule 999".
  const std::u16string identity =
      U16("[Outside rule " + std::to_string(kOutsideRules - 1) + "],[error],[off]");
  // Put into the provider's list directly, since no pass has switched anything off in this test.
  settings_->cachedRuleNamesAdd(fw_constants::kDisabledOtherRules, identity);
  writer_->pass();
  EXPECT_EQ(settings_->cachedRuleNamesGet(fw_constants::kDisabledOtherRules),
            std::vector<std::u16string>{identity});
  // The pass must leave the request standing; whoever asked for the stop relies on it still being
  // seen afterwards.
  EXPECT_TRUE(writer_->stopStillRequested());

  writer_->requestStop(false);
  walked = 0;
  // With the request withdrawn the same walk returns true and reaches all 1000 rules, so the early
  // end above came from the stop.
  EXPECT_TRUE(writer_->enumerateAllFWRules([&](INetFwRule*) { ++walked; }));
  EXPECT_EQ(kOutsideRules, walked);
  writer_->pass();
  EXPECT_TRUE(settings_->cachedRuleNamesGet(fw_constants::kDisabledOtherRules).empty());
}

TEST_F(RuleWriterTest, FaultsAndRefusedValuesAreLoggedAndThePassGoesOn) {
  const std::string key = U8(fw_constants::kInstalledRules);
  // "created" tells whether the faulted rule exists after the pass, "recorded" whether its name
  // went into the installed list. The two differ for "Add": the name is recorded though the rule
  // was not added.
  struct Case {
    const char* call;
    const char* code;
    const char* logged;
    bool created;
    bool recorded;
  };
  const Case cases[] = {
      {"Add", "0x80004005", "Firewall Rule Add failed: ", false, true},
      {"Item", "0x80004005", "Getting Item failed: ", false, false},
      {"CoCreateInstance.NetFwRule", "0x80004005",
       "CoCreateInstance for Firewall Rule failed: ", false, false},
      {"put_Profiles", "0x80070005", "put_Profiles failed: ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // One failure only. It hits "Faulted rule" because that comes first in the profile; the two
    // rules after it must go through normally.
    ToolOk({"fault", "--call", c.call, "--code", c.code, "--times", "1"});
    SetProfile(R"([{"name":"Faulted rule","description":"Described","network_type":"private"},)"
               R"({"name":"Refused ports","remote_ports":"abc"},{"name":"Following rule"}])");
    settings_->clearChanges();
    const size_t mark = Log().size();
    writer_->pass();
    const std::string written = LogSince(mark);
    EXPECT_EQ(1u, Count(written, c.logged)) << written;
    EXPECT_EQ(c.created, ShownRule("Faulted rule").is_object());
    const std::vector<std::string> changes = settings_->changes();
    // The faulted rule is the first one handled, so if its name was recorded it is the first
    // entry. Otherwise the list begins with a later rule.
    EXPECT_EQ(c.recorded, !changes.empty() && changes[0] == "add " + key + " Faulted rule");
    // The service refuses the ports: logged, the rule is made without them, the pass goes on.
    EXPECT_EQ(1u, Count(written, "put_RemotePorts(abc) failed with: ")) << written;
    EXPECT_TRUE(ShownRule("Refused ports").is_object());
    EXPECT_TRUE(ShownRule("Following rule").is_object());
    if (std::string(c.code) == "0x80070005") {
      // The message of Win32 error 5, ending the line with the number.
      const size_t at = written.find("(5)");
      ASSERT_NE(std::string::npos, at) << written;
      EXPECT_TRUE(written[at + 3] == '\n' || written[at + 3] == '\r') << written;
    }

    // The rule leaving the profile: a name whose Add failed is dropped as well.
    SetProfile("[]");
    // Also leaves the firewall and the list empty, so that the next case starts from nothing.
    writer_->pass();
    EXPECT_TRUE(Shown()["rules"].empty());
    EXPECT_TRUE(StoredList(fw_constants::kInstalledRules).empty()) << Log();
    ToolOk({"fault", "clear"});
  }
}

TEST_F(RuleWriterTest, AnUnknownNetworkTypeAppliesToAllProfiles) {
  FWRule rule;
  // The last argument is the network type. 3 is no single profile but the bits of domain and
  // private together, and the applier falls back to all profiles instead of refusing the rule.
  rule.set(u"Odd network type", u"", 0, 0, 3);
  const size_t mark = Log().size();
  writer_->applyFWRule(rule, false);
  EXPECT_EQ(1u, Count(LogSince(mark), "Unknown: 3"));
  EXPECT_EQ(ShownRule("Odd network type")["Profiles"], NET_FW_PROFILE2_ALL);
  // With false as the second argument the rule is written but its name is not recorded as
  // installed.
  EXPECT_TRUE(settings_->changes().empty());
}

TEST(RuleWriterHelpersTest, AddressListsCompareByNetworkAndMaskOrText) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"10.0.0.5/24", "10.0.0.0/255.255.255.0", true},
      {"10.0.0.0/255.255.255.0", "10.0.0.5/24", true},
      {"10.0.1.5/24", "10.0.0.0/255.255.255.0", false},
      {"10.0.0.0/24", "10.0.0.0/16", false},
      {"10.0.0.0/255.255.0.0", "10.0.0.0/16", true},
      {"10.0.0.0/24", "10.0.0.0/25", false},
      {"198.18.0.0/255.255.255.128", "198.18.0.0/16", false},
      {"198.18.0.0", "198.18.0.0/16", false},
      {"198.18.0.0/16", "198.18.0.0", false},
      {"198.18.0.1", "198.18.0.1/32", true},
      {"198.18.0.1", "198.18.0.1/255.255.255.255", true},
      {"10.0.0.0/0.255.0.0", "10.0.0.0/0.255.0.0", true},
      {"10.0.0.1-10.0.0.9", "10.0.0.1/32-10.0.0.9/32", true},
      {"", "*", true},
      {"*", "", true},
      {"", "10.0.0.1", false},
      {"*", "10.0.0.1", false},
      {"10.0.0.1,10.0.0.2", "10.0.0.2,10.0.0.1", true},
      {"10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9", true},
      {"10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.8", false},
      {"fe80::1", "fe80::2", false},
      {"fe80::1", "FE80::1", true},
      {"DHCP", "LocalSubnet", false},
      {"DHCP", "dhcp", true},
      {"LocalSubnet,10.0.0.1", "10.0.0.1,localsubnet", true},
      {"1-2-3", "4-5-6", true},  // both unreadable: both empty lists
      {"10.0.0.1", "10.0.0.1,10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(c.equal, win_fw::addressListsEqual(U16(c.a), U16(c.b)));
  }
}

TEST(RuleWriterHelpersTest, NetworkAddressesAndTheirLists) {
  struct Case {
    const char* text;
    const char* network;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5/24", "10.0.0.0"},
      {"10.0.0.5/255.255.0.0", "10.0.0.0"},
      {"010.000.0.5/8", "10.0.0.0"},
      {"10.0.0.5/33", "10.0.0.5"},
      {"10.0.0.5/", "10.0.0.5"},
      {"24", ""},
      {"fe80::1", ""},
      {"LocalSubnet", ""},
      {"256.0.0.1", ""},
      {"", ""},
      {"/24", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.network, U8(win_fw::networkAddressOf(U16(c.text))));
  }
  EXPECT_EQ((std::vector<std::u16string>{u"10.0.0.0/255.255.255.0-10.0.1.0/255.255.255.0",
                                         u"10.0.0.5/33", u"dhcp", u"fe80::1"}),
            win_fw::splitIPAddresses(u"fe80::1,DHCP,10.0.0.1/24-10.0.1.7/24,10.0.0.5/33"));
  // One unreadable entry empties the whole list, the good address before it included.
  EXPECT_TRUE(win_fw::splitIPAddresses(u"10.0.0.1,1-2-3").empty());
  // A range without an end is read as the single address before the dash, with the full mask.
  EXPECT_EQ(std::vector<std::u16string>{u"10.0.0.1/255.255.255.255"},
            win_fw::splitIPAddresses(u"10.0.0.1-"));
}

TEST(RuleWriterHelpersTest, ValuesProtocolsProfilesAndMessages) {
  // The property name selects the comparison: interface types as a set without regard to order or
  // case, program paths without regard to case, a description exactly.
  EXPECT_TRUE(win_fw::ruleValuesEqual(u"put_InterfaceTypes", u"Lan,Wireless", u"wireless,LAN"));
  EXPECT_FALSE(win_fw::ruleValuesEqual(u"put_InterfaceTypes", u"Lan", u"Lan,Wireless"));
  EXPECT_FALSE(win_fw::ruleValuesEqual(u"put_Description", u"a", u"A"));
  EXPECT_TRUE(win_fw::ruleValuesEqual(u"put_ApplicationName", u"C:\\A.exe", u"c:\\a.EXE"));
  // The two ICMP protocols and 256, any protocol, have no ports. All other numbers tried here
  // count as having them, even 0 and 47.
  for (int32_t protocol : {1, 58, 256}) EXPECT_FALSE(win_fw::hasPorts(protocol)) << protocol;
  for (int32_t protocol : {6, 17, 0, 47}) EXPECT_TRUE(win_fw::hasPorts(protocol)) << protocol;
  // 0 stands for all profiles and a single profile such as 4 passes unchanged; a combination such
  // as 3 becomes all profiles.
  EXPECT_EQ(NET_FW_PROFILE2_ALL, win_fw::ConvertNetworkType(0));
  EXPECT_EQ(4, win_fw::ConvertNetworkType(4));
  EXPECT_EQ(NET_FW_PROFILE2_ALL, win_fw::ConvertNetworkType(3));
  const std::string denied = U8(win_fw::formatHResult(static_cast<HRESULT>(0x80070005)));
  EXPECT_GT(denied.size(), 3u);
  // 0x80070005 wraps a Win32 error in its low 16 bits, so the message ends with that number, 5,
  // and not with the whole code.
  EXPECT_EQ("(5)", denied.substr(denied.size() - 3)) << denied;
  // System messages usually end with a line break; left in, it would tear the number off into a
  // log line of its own.
  EXPECT_EQ(std::string::npos, denied.find('\n'));
  const std::string failed = U8(win_fw::formatHResult(static_cast<HRESULT>(0x80004005)));
  // This code wraps no Win32 error, so it is printed whole and unsigned: 0x80004005 is 2147500037.
  EXPECT_NE(std::string::npos, failed.find("(2147500037)")) << failed;
}

}  // namespace
}  // namespace rule_writer_test
