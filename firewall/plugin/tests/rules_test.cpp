// The firewall rules: the address normaliser over a resolver the test gives, the port and
// validation checks, the text form, and the provider's reading of rules from the real store
// (single rule objects with wrong kinds, control characters and long names; profiles with
// duplicates, isolation records, no current profile), the rejected-rule log under eight threads
// and with a logger that cannot be made, and the built-in rules.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brastow_fixture.h"
#include "fw_constants.h"
#include "fw_rules.h"
#include "fw_settings.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "rule_host_address_normalizer.h"
#include "win32/module.h"

namespace brastow_test {
namespace {

std::string U8(const std::u16string& text) { return NorvString::WideToUtf8(text); }
std::u16string U16(const std::string& text) { return NorvString::Utf8ToWide(text); }

// The bar is a sound separator because the provider drops bars from the names it reads: "Ab|cdefg"
// is read as "Abcdefg". An empty list gives an empty text.
std::string JoinedNames(const std::vector<FWRule>& rules) {
  std::string text;
  for (const FWRule& rule : rules) text += (text.empty() ? "" : "|") + U8(rule.name);
  return text;
}

TEST(RuleAddressNormalizerTest, EdgeCasesOfTheListGrammar) {
  // Each row gives a list, its normal form and the names looked up. Normal forms have no
  // duplicates and are sorted by character code. A colon sorts after the digits, so 2001:DB8::1
  // comes before ::, and "*" comes before DHCP. Keywords match in any case and come out in one
  // spelling: "wins,DefaultGateway,WINS" gives "Defaultgateway,WINS".
  struct Case {
    const char* list;
    const char* expected;
    std::vector<std::string> lookups;  // what reaches the resolver, in order
  };
  const Case cases[] = {
      {"DHCP, localsubnet,*", "*,DHCP,LocalSubnet", {}},
      {"wins,DefaultGateway,WINS", "Defaultgateway,WINS", {}},
      {"10.0.0.5,10.0.0.5, 10.0.0.1", "10.0.0.1,10.0.0.5", {}},
      {"10.0.0.1 - 10.0.0.9", "10.0.0.1-10.0.0.9", {}},
      {"fe80::1-fe80::9", "fe80::1-fe80::9", {}},
      {"10.0.0.1-fe80::1", "", {"10.0.0.1-fe80::1"}},
      {"10.0.0.1-10.0.0.2-10.0.0.3", "", {"10.0.0.1-10.0.0.2-10.0.0.3"}},
      {"10.0.0.0/24", "10.0.0.0/24", {}},
      {"fe80::/64", "fe80::/64", {}},
      {"fe80::/128,fe80::/07", "fe80::/07,fe80::/128", {}},
      {"fe80::/129", "", {"fe80::/129"}},
      {"10.0.0.0/255.255.255.0", "10.0.0.0/255.255.255.0", {}},
      {"10.0.0.0 / 255.255.255.0", "10.0.0.0/255.255.255.0", {}},
      {"10.0.0.0/33", "", {"10.0.0.0/33"}},
      {"10.0.0.0/08", "", {"10.0.0.0/08"}},
      {"fe80::1%12", "fe80::1", {}},
      {"fe80::1%", "", {"fe80::1%"}},
      {"fe80::1%a%b", "fe80::1", {}},
      {"010.0.0.1", "", {"010.0.0.1"}},
      {"256.0.0.1,1.2.3", "", {"256.0.0.1", "1.2.3"}},
      {"::,::1,2001:DB8::1,::ffff:192.0.2.1,1:2:3:4:5:6:7:8",
       "1:2:3:4:5:6:7:8,2001:DB8::1,::,::1,::ffff:192.0.2.1",
       {}},
      {"1:2:3:4:5:6:7:8:9,1::2::3,1:2:3:4:5:6:7::8",
       "",
       {"1:2:3:4:5:6:7:8:9", "1::2::3", "1:2:3:4:5:6:7::8"}},
      {"two.example", "10.1.0.2,fe80::2", {"two.example"}},
      {"Two.Example,10.1.0.2", "10.1.0.2,fe80::2", {"Two.Example"}},
      {"none.example", "", {"none.example"}},
      {"none.example,10.0.0.1", "10.0.0.1", {"none.example"}},
      {"", "", {}},
      {" , ,\t", "", {}},
  };
  // Declared before the normaliser because the resolver holds a reference to it.
  std::vector<std::string> lookups;
  norv::RuleHostAddressNormalizer normalizer([&](const std::u16string& host) {
    // The name is recorded before it is lowered, so the rows also check that the resolver gets the
    // spelling of the list: "Two.Example" arrives unchanged.
    lookups.push_back(U8(host));
    // A resolver may hand back anything: only single addresses are taken, without zone.
    if (NorvString::ToLower(host) == u"two.example")
      return std::vector<std::u16string>{u"10.1.0.2", u"fe80::2%3", u"junk", u"10.1.0.2"};
    return std::vector<std::u16string>{};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // One normaliser serves all rows; without this, the names of earlier rows would count against
    // the present one.
    lookups.clear();
    EXPECT_EQ(c.expected, U8(normalizer.normalize(U16(c.list))));
    EXPECT_EQ(c.lookups, lookups);
  }
  // A null resolver is refused at construction, not at the first host name.
  EXPECT_THROW(norv::RuleHostAddressNormalizer(nullptr), std::invalid_argument);
}

TEST(RuleChecksTest, PortListsContainThePortsOrAreMalformed) {
  struct Case {
    const char* ports;
    // The answer is wanted for either port. A p2 of 0 stands for no second port: the list "0"
    // asked for 53 and 0 gives false.
    int64_t p1, p2;
    bool expected;
  };
  // An empty list and "*" cover every port. "8000-8080,443" is true through 443, while "8000-8080"
  // holds neither 443 nor 80. Lists with an empty item or a doubled dash are true whatever the
  // ports: ",443" is true for port 1, and "1-2-3" for 443. A range written backwards is true as
  // well: "443-80" for 100. "abc" and "99999999999" give false.
  const Case cases[] = {
      {"", 443, 80, true},
      {"*", 443, 80, true},
      {"8000-8080,443", 443, 80, true},
      {"8000-8080", 443, 80, false},
      {"80,,81", 443, 80, true},
      {"443-80", 100, 0, true},
      {"81-79", 80, 0, true},
      {"1-2-3", 443, 80, true},
      {",443", 1, 0, true},
      {"444,", 1, 0, true},
      {"53", 53, 0, true},
      {"54", 53, 0, false},
      {"0", 53, 0, false},
      {"abc", 443, 80, false},
      {"-80", 80, 0, true},
      {"80", 443, 80, true},
      {"99999999999", 443, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    EXPECT_EQ(c.expected, portsContainThesePortsOrInvalid(U16(c.ports), c.p1, c.p2));
  }
}

TEST(RuleChecksTest, ValidationOfDuplicatesAndOfRulesThatBlockTheProductOrDns) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*shape)(FWRule&);
    const char16_t* reason;  // null: valid
  };
  // Makes the rule outbound (direction 1) and blocking (action 1); each row then narrows or
  // changes it. An empty port text means all ports.
  auto outboundBlock = [](FWRule& r, int32_t protocol, const char16_t* remotePorts) {
    r.direction = 1;
    r.action = 1;
    r.protocol = protocol;
    r.remote_ports = remotePorts;
  };
  // The lambdas in the table can use a static variable without capturing it. With the local
  // outboundBlock they would need a capture and would no longer convert to the function pointer in
  // Case.
  static decltype(outboundBlock) block = outboundBlock;
  // An outbound block is refused when it reaches the product's ports or DNS for the whole machine.
  // A single remote address, service or program narrows it enough to be valid; a local address of
  // "*" does not. A protocol of 256 falls under both checks, so the port decides the reason: 53
  // gives DNS, 443 gives Norvane. "80,,81" over UDP does not name 53, yet is refused for DNS
  // because a malformed list counts as holding the port.
  const Case cases[] = {
      {"same name in another case", [](FWRule& r) { r.name = u"allow web access"; },
       kReasonDuplicateName},
      {"TCP to 8000-8080,443", [](FWRule& r) { block(r, 6, u"8000-8080,443"); },
       kReasonBlocksNorvane},
      {"TCP to 8000-8080", [](FWRule& r) { block(r, 6, u"8000-8080"); }, nullptr},
      {"TCP to 80 from a local address *",
       [](FWRule& r) {
         block(r, 6, u"80");
         r.local_addresses = u"*";
       },
       kReasonBlocksNorvane},
      {"TCP to 80 of one remote address",
       [](FWRule& r) {
         block(r, 6, u"80");
         r.remote_addresses = u"10.0.0.1";
       },
       nullptr},
      {"TCP to 80 of one service",
       [](FWRule& r) {
         block(r, 6, u"80");
         r.service_name = u"dnscache";
       },
       nullptr},
      {"UDP to *", [](FWRule& r) { block(r, 17, u"*"); }, kReasonBlocksDns},
      {"UDP to * of one program",
       [](FWRule& r) {
         block(r, 17, u"*");
         r.application_path = u"C:\\x.exe";
       },
       nullptr},
      {"any protocol to 53", [](FWRule& r) { block(r, 256, u"53"); }, kReasonBlocksDns},
      {"any protocol to 443", [](FWRule& r) { block(r, 256, u"443"); }, kReasonBlocksNorvane},
      {"UDP to 80,,81", [](FWRule& r) { block(r, 17, u"80,,81"); }, kReasonBlocksDns},
      {"ICMP to everything", [](FWRule& r) { block(r, 1, u""); }, nullptr},
      {"inbound TCP block of everything",
       [](FWRule& r) {
         block(r, 6, u"");
         r.direction = 0;
       },
       nullptr},
      {"outbound TCP allow of everything",
       [](FWRule& r) {
         block(r, 6, u"");
         r.action = 0;
       },
       nullptr},
  };
  std::vector<FWRule> list(1);
  // The only name already taken. The first row differs from it in case alone and must still be a
  // duplicate.
  list[0].name = u"Allow Web Access";
  AcceptedRules accepted(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FWRule rule;
    // Must differ from the accepted name, or the rows without a name of their own would end as
    // duplicates instead of reaching the other checks.
    rule.name = u"Another rule";
    c.shape(rule);
    std::u16string reason;
    EXPECT_EQ(c.reason == nullptr, validateRule(rule, accepted, reason));
    // For a valid rule the reason has to stay empty, not merely be ignored.
    EXPECT_EQ(c.reason == nullptr ? "" : U8(c.reason), U8(reason));
  }
}

TEST(RuleChecksTest, TextFormOfAFreshAndOfAFullRecord) {
  // A fresh record blocks, while a rule read from the store without an action allows; the reading
  // tests correct for this. Its text has 17 fields against the 19 of the full record below, so a
  // field's position from the end is not fixed. The edge field, for one, is there only when edge
  // traversal is on.
  FWRule fresh;
  EXPECT_EQ("[],[],[on],[],[],[6],[],[],[In],[Block],[All],[],[],[],[],[],[]",
            U8(fresh.toString()));
  FWRule full;
  // The three numbers are direction, action and network type; 1, 0, 4 appear in the text as Out,
  // Allow and Public.
  full.set(u"Name of it", u"what", 1, 0, 4);
  full.enabled = false;
  full.application_path = u"C:\\a.exe";
  full.service_name = u"svc";
  full.protocol = 17;
  full.local_ports = u"1";
  full.remote_ports = u"2-3";
  full.local_addresses = u"LocalSubnet";
  full.remote_addresses = u"10.0.0.1";
  full.icmp_types_and_codes = u"8:*";
  full.interface_types = u"Lan";
  full.interfaces = {u"eth0", u"eth1"};
  full.local_app_package_id = u"S-1-15-2-1";
  full.local_user_owner = u"S-1-5-18";
  full.edge_traversal = true;
  EXPECT_EQ(
      "[Name of it],[what],[off],[C:\\a.exe],[svc],[17],[1],[2-3],[Out],[Allow],[Public],"
      "[LocalSubnet],[10.0.0.1],[8:*],[Lan],[eth0,eth1],[S-1-15-2-1],[S-1-5-18],[edge]",
      U8(full.toString()));
  full.network_type = 3;  // no type of its own: no field
  EXPECT_EQ(std::string::npos, U8(full.toString()).find("[Public]"));
  // With no program, service, ports or addresses set, nothing narrows the rule.
  EXPECT_TRUE(FWRule().isUnrestricted());
}

// A provider whose normaliser asks the test's resolver, which knows one host and records every
// name it is handed, so that no lookup leaves the test.
class ScriptedResolverSettings : public FWSettings {
 public:
  // Stops the provider while lock_ and lookups_ still exist. By the time the base destructor runs
  // they are gone, and a late lookup would use destroyed members.
  ~ScriptedResolverSettings() override { stop(); }
  std::shared_ptr<norv::RuleHostAddressNormalizer> createRuleHostAddressNormalizer() override {
    // The resolver holds a bare pointer to this provider, so the normaliser must not be asked for
    // a host after the provider is destroyed.
    return std::make_shared<norv::RuleHostAddressNormalizer>([this](const std::u16string& host) {
      // Needed because one test reads rules from eight threads at once, and each of them may end
      // up here.
      std::lock_guard<std::mutex> guard(lock_);
      lookups_.push_back(U8(host));
      return NorvString::ToLower(host) == u"two.example"
                 ? std::vector<std::u16string>{u"10.1.0.2", u"10.1.0.1"}
                 : std::vector<std::u16string>{};
    });
  }
  std::vector<std::string> Lookups() {
    // The list is copied under the lock, so the caller can compare it without holding anything.
    std::lock_guard<std::mutex> guard(lock_);
    return lookups_;
  }

 private:
  std::mutex lock_;  // guards lookups_
  std::vector<std::string> lookups_;
};

// The provider over the real store, with the rejected-rule log of a fresh machine.
class RuleReadingTest : public FirewallTest {
 protected:
  // The order matters. The rejected-rule log remembers what it has written outside any provider,
  // so it is cleared first; otherwise a rule rejected in an earlier test would leave no line here.
  // The store and the provider's log must be up before start(), whose failure message prints that
  // log. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    FirewallTest::SetUp();
    invalid_rule_log::ForgetForTesting();
    StartStore();
    NorvTolmLog_OpenW(u"Firewall", u"RuleReadingTest", NORV_TOLM_LOG_DEBUG, 0);
    provider_ = std::make_shared<ScriptedResolverSettings>();
    ASSERT_TRUE(provider_->start({})) << Log();
  }
  // The provider goes first, while the store and its log are still there. The logger factory is
  // reset here as well, so that a test which ends early cannot leave NoLogger in place for the
  // next one.
  void TearDown() override {
    provider_.reset();
    invalid_rule_log::SetLoggerFactoryForTesting(nullptr);
    invalid_rule_log::ForgetForTesting();
    NorvTolmLog_Close();
    FirewallTest::TearDown();
  }
  static std::string Log() { return FirewallLog(u"RuleReadingTest"); }
  static std::string Rejected() { return FirewallLog(u"InvalidRules"); }

  // Reads the rule object given as JSON through the provider.
  bool Read(const std::string& json, FWRule& rule) {
    // Each call overwrites the same key, so no rule of an earlier call remains in the store.
    SetJson(u"test.rule", json);
    int error = 0;
    void* object = TolmZendra_GetObject(Handle(), u"test.rule", &error);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns bool.
    EXPECT_NE(object, nullptr) << error;
    bool ok = provider_->readFWRule(object, rule);
    // The object from TolmZendra_GetObject belongs to the caller and is released once the rule has
    // been read.
    TolmZendra_DeleteObject(object);
    return ok;
  }

  // windows.firewall with one current profile "office" holding the rules (a JSON array).
  void SetProfileRules(const std::string& rules) {
    // The profile "other" stands first, so a provider that took the first profile instead of the
    // named one would give "Other profile's". The rules are pasted in as they are and must be a
    // well-formed JSON array.
    SetJson(u"windows.firewall", R"({"current_profile_name":"office","profiles":[)"
                                 R"({"profile_name":"other","rules":[{"name":"Other profile's"}]},)"
                                 R"({"profile_name":"office","rules":)" +
                                     rules + "}]}");
  }

  std::shared_ptr<ScriptedResolverSettings> provider_;
};

TEST_F(RuleReadingTest, EdgeCasesOfOneRuleObject) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    void (*expect)(FWRule&);  // from a fresh record
    const char* logged;       // in the rejected-rule log, or in the provider's log
  };
  // Shows that a long name is neither cut nor refused. The row's lambda builds the same text again
  // because it cannot capture this one.
  const std::u16string tenThousand(10000, u'n');
  // A name is measured after control characters and bars are dropped, and needs at least eight
  // characters: "12345678" passes, while "Ab|cdefg" shrinks to seven and fails. Being disabled
  // does not excuse a short name. The protocol must be a JSON string: "17" is read as 17, but the
  // number 17 leaves the default 6.
  const Case cases[] = {
      {"a name of exactly eight characters", R"({"name":"12345678"})", true,
       [](FWRule& r) { r.name = u"12345678"; }, nullptr},
      {"a bar makes the name too short", R"({"name":"Ab|cdefg"})", false,
       [](FWRule& r) { r.name = u"Abcdefg"; },
       "Name is too short: [Abcdefg],[],[on],[],[],[6],[],[],[In],[Allow],[All],[],[],[],[],[],[]"},
      {"control characters anywhere are dropped",
       R"({"name":"\u0001Rule\u0009\u007f\u0085 name\u009f\n|"})", true,
       [](FWRule& r) { r.name = u"Rule name"; }, nullptr},
      {"a name of 10,000 characters", "{\"name\":\"" + U8(tenThousand) + "\"}", true,
       [](FWRule& r) { r.name = std::u16string(10000, u'n'); }, nullptr},
      {"every field, white space removed from the lists",
       R"({"name":"All fields","description":" d ","direction":"out","action":"allow",)"
       R"("network_type":"private","protocol":"17","application_path":"C:\\p q.exe",)"
       R"("service_name":"s v","local_ports":" 1, 2 ","remote_ports":"3 -\t4",)"
       R"("icmp_types_and_codes":" 8 : * ","local_addresses":" 10.0.0.2 ,\t10.0.0.1\n",)"
       R"("remote_addresses":"LOCALSUBNET, dhcp","interface_types":"Lan","interfaces":)"
       R"(["a",1,"b"],"allow_edge_traversal":true,"enabled":true})",
       true,
       [](FWRule& r) {
         // Direction out, action allow, network type private. The description keeps its outer
         // spaces; only the port, ICMP and address lists lose white space.
         r.set(u"All fields", u" d ", 1, 0, 2);
         r.protocol = 17;
         r.application_path = u"C:\\p q.exe";
         r.service_name = u"s v";
         r.local_ports = u"1,2";
         r.remote_ports = u"3-4";
         r.icmp_types_and_codes = u"8:*";
         r.local_addresses = u"10.0.0.1,10.0.0.2";
         r.remote_addresses = u"DHCP,LocalSubnet";
         r.interface_types = u"Lan";
         // The number between the two strings becomes an empty entry instead of being left out, so
         // "b" keeps its place.
         r.interfaces = {u"a", u"", u"b"};
         r.edge_traversal = true;
       },
       nullptr},
      {"keywords are exact: other spellings are warnings with the fallback",
       R"({"name":"Keywords!","direction":"OUT","action":"Block","network_type":"home",)"
       R"("protocol":"tcp"})",
       true,
       [](FWRule& r) {
         // "OUT", "Block" and "home" are not the exact keywords, so they fall back to in, allow
         // and all networks. The rule is still accepted.
         r.set(u"Keywords!", u"", 0, 0, 0);
         // An unreadable protocol text gives 0, unlike a missing protocol, which gives 6.
         r.protocol = 0;
       },
       "Wrong network type: home"},
      {"members of the wrong kinds read as their defaults",
       R"({"name":"Wrong kinds","protocol":17,"enabled":"no","allow_edge_traversal":1,)"
       R"("interfaces":"eth0","direction":["out"],"local_addresses":{"a":1}})",
       true, [](FWRule& r) { r.name = u"Wrong kinds"; }, "interfaces is not array!"},
      {"a name of the wrong kind is too short", R"({"name":12345678,"enabled":false})", false,
       [](FWRule& r) { r.enabled = false; }, "Name is too short: [],[],[off]"},
      {"a disabled rule with an invalid address is read as it is",
       R"({"name":"Disabled rule","enabled":false,"remote_addresses":"10.0.0.0/33"})", true,
       [](FWRule& r) {
         r.name = u"Disabled rule";
         r.enabled = false;
         // The addresses of a disabled rule are not normalised, so the text stays and nothing is
         // looked up. The next row has the same text in an enabled rule, and the lookups checked
         // at the end hold it only once.
         r.remote_addresses = u"10.0.0.0/33";
       },
       nullptr},
      {"an enabled rule with an invalid remote address",
       R"({"name":"Bad remote","remote_addresses":"10.0.0.0/33","local_addresses":"*"})", false,
       [](FWRule& r) {
         r.name = u"Bad remote";
         r.local_addresses = u"*";
         // When normalising fails, the field keeps the text that was given.
         r.remote_addresses = u"10.0.0.0/33";
       },
       "Remote address is invalid: [Bad remote]"},
      {"a host name gives its addresses",
       R"({"name":"Host rule","remote_addresses":"Two.Example, 10.1.0.3"})", true,
       [](FWRule& r) {
         r.name = u"Host rule";
         r.remote_addresses = u"10.1.0.1,10.1.0.2,10.1.0.3";
       },
       nullptr},
      {"an enabled rule with an invalid local address",
       R"({"name":"Bad local!","local_addresses":"010.0.0.1"})", false,
       [](FWRule& r) {
         r.name = u"Bad local!";
         r.local_addresses = u"010.0.0.1";
       },
       "Local address is invalid: [Bad local!]"},
      {"control characters in other fields are kept and make no address",
       R"({"name":"Control\u0002chars","description":"a\u0001b","local_ports":"1\u00072",)"
       R"("remote_addresses":"10.0.0.1\u0007"})",
       false,
       [](FWRule& r) {
         r.name = u"Controlchars";
         r.description = u"a\u0001b";
         // Only names are stripped of control characters. The port text keeps its bell character,
         // and the same character makes the remote address unrecognisable, so it goes to the
         // resolver and the rule is refused.
         r.local_ports = u"1\u00072";
         r.remote_addresses = u"10.0.0.1\u0007";
       },
       "Remote address is invalid: [Controlchars]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FWRule rule;
    EXPECT_EQ(c.ok, Read(c.json, rule));
    FWRule expected;
    expected.action = 0;  // a rule that names no action allows
    c.expect(expected);
    // Compared for refused rules too: the record must hold the fields read even when the result is
    // false.
    EXPECT_EQ(U8(expected.toString()), U8(rule.toString()));
    // A row without a text makes no claim about the logs; it does not check that they stayed
    // empty.
    if (c.logged != nullptr) {
      EXPECT_TRUE(Rejected().find(c.logged) != std::string::npos ||
                  Log().find(c.logged) != std::string::npos)
          << Rejected() << Log();
    }
  }
  // Only what is neither keyword nor address reaches the resolver, and only for enabled rules.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.0/33", "Two.Example", "010.0.0.1", "10.0.0.1\a"}),
            provider_->Lookups());
}

TEST_F(RuleReadingTest, AProfileKeepsItsUsableRulesInOrder) {
  SetProfileRules(
      R"([{"name":"Allow Web Access","direction":"out","action":"allow"},)"
      R"({"name":"allow web access","direction":"out"},)"
      R"({"name":"Third rule","enabled":false},)"
      R"("not a rule",)"
      R"({"name":"Block web","direction":"out","action":"block","remote_ports":"8000-8080,443"},)"
      R"({"name":"Block some","direction":"out","action":"block","remote_ports":"8000-8080"},)"
      R"({"name":"Block DNS","direction":"out","action":"block","protocol":"17",)"
      R"("remote_ports":"*"},)"
      R"({"name":"DNS of one","direction":"out","action":"block","protocol":"17",)"
      R"("remote_ports":"*","application_path":"C:\\one.exe"},)"
      R"({"name":"Any to 53","direction":"out","action":"block","protocol":"256",)"
      R"("remote_ports":"53"},)"
      R"({"name":"Last rule"}])");
  // Ten entries leave four. "Block some" stays because 8000-8080 reaches neither 80 nor 443, and
  // "DNS of one" because it concerns a single program. The entry that is a plain string is passed
  // over without ending the reading.
  EXPECT_EQ("Allow Web Access|Block some|DNS of one|Last rule", JoinedNames(provider_->getRules()));
  const std::string rejected = Rejected();
  EXPECT_EQ(1u,
            CountInFirewallLog("This rule has the same name as another rule: [allow web access]",
                               u"InvalidRules"))
      << rejected;
  EXPECT_EQ(1u,
            CountInFirewallLog("This rule blocks Norvane services: [Block web]", u"InvalidRules"))
      << rejected;
  EXPECT_EQ(1u, CountInFirewallLog("This rule blocks DNS services: [Block DNS]", u"InvalidRules"));
  EXPECT_EQ(1u, CountInFirewallLog("This rule blocks DNS services: [Any to 53]", u"InvalidRules"));
  // A disabled rule is left out silently; it was not rejected, so it has no line.
  EXPECT_EQ(std::string::npos, rejected.find("Third rule"));
}

TEST_F(RuleReadingTest, ThreeRulesWithADuplicateSecondGiveTheFirstAndTheThird) {
  SetProfileRules(R"([{"name":"First rule"},{"name":"FIRST RULE"},{"name":"Third rule"}])");
  // Reading three times must give the same list each time, while the rejected duplicate is logged
  // only at the first.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ("First rule|Third rule", JoinedNames(provider_->getRules()));
  EXPECT_EQ(1u, CountInFirewallLog("This rule has the same name as another rule", u"InvalidRules"))
      << Rejected();
}

TEST_F(RuleReadingTest, TheIsolationRecordGivesItsRulesAndItsAdditionalRules) {
  SetJson(u"windows.firewall",
          R"({"current_profile_name":"office","profiles":[{"profile_name":"office",)"
          R"("rules":[{"name":"Office rule"}]}],"network_isolation":{"enabled":true,)"
          R"("profile_name":"isolated","rules":[{"name":"Isolation rule"}]}})");
  // An enabled isolation record replaces the current profile: "Office rule" is gone although
  // "office" is still current.
  EXPECT_EQ("Isolation rule", JoinedNames(provider_->getRules()));
  // At this point the store holds no additional rules, and the reading leaves this one error line
  // while still giving the isolation rules.
  EXPECT_EQ(1u, CountInFirewallLog("FWSettings::getCurrentProfileRulesObject: Failed to read rules "
                                   "for current profile",
                                   u"RuleReadingTest"))
      << Log();
  // Written under the existing record, whose own rules stay in place.
  SetJson(u"windows.firewall.network_isolation.additional_rules",
          R"([{"name":"Additional rule"},{"name":"isolation RULE"}])");
  // Additional rules come after the isolation rules, and names are compared across both lists, so
  // "isolation RULE" is dropped as a duplicate.
  EXPECT_EQ("Isolation rule|Additional rule", JoinedNames(provider_->getRules()));
  EXPECT_EQ(1u, CountInFirewallLog("same name as another rule: [isolation RULE]", u"InvalidRules"));
}

TEST_F(RuleReadingTest, NoCurrentProfileGivesNoRules) {
  SetJson(u"windows.firewall", R"({"current_profile_name":"home","profiles":[{"profile_name":)"
                               R"("office","rules":[{"name":"Office rule"}]}]})");
  // The name "home" matches no profile, and the provider does not fall back to "office".
  EXPECT_TRUE(provider_->getRules().empty());
  EXPECT_EQ(1u, CountInFirewallLog("FWSettings::getCurrentProfileRulesObject: Current profile not "
                                   "found",
                                   u"RuleReadingTest"))
      << Log();
  // A profile whose rules are no list has none either.
  SetJson(u"windows.firewall", R"({"current_profile_name":"home","profiles":[{"profile_name":)"
                               R"("home","rules":{"name":"Office rule"}}]})");
  EXPECT_TRUE(provider_->getRules().empty());
}

TEST_F(RuleReadingTest, EightThreadsReadingOneProfileLogEachRejectedRuleOnce) {
  // One good rule and three that fail for different reasons: five characters in the name, a name
  // already taken in another case, and a prefix of 99, above the 32 of IPv4.
  SetProfileRules(R"([{"name":"Good rule"},{"name":"Short"},{"name":"good RULE"},)"
                  R"({"name":"Bad address","remote_addresses":"1.2.3.4/99"}])");
  // 1,000 readings in all, by eight threads at once.
  std::vector<std::thread> readers;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // whereas growing the vector meanwhile would move the elements.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 125; ++i) {
        std::string names = JoinedNames(provider_->getRules());
        // Differences are stored and checked after the join, which keeps the assertions on the
        // main thread. A later difference overwrites an earlier one.
        if (names != "Good rule") results[t] = names;
      }
    });
  // Results and logs may be read only after this; before it, threads could still be writing both.
  for (auto& reader : readers) reader.join();
  for (const std::string& result : results) EXPECT_EQ("", result);
  const std::string rejected = Rejected();
  EXPECT_EQ(1u, CountInFirewallLog("Name is too short", u"InvalidRules")) << rejected;
  EXPECT_EQ(1u, CountInFirewallLog("same name as another rule", u"InvalidRules")) << rejected;
  EXPECT_EQ(1u, CountInFirewallLog("Remote address is invalid", u"InvalidRules")) << rejected;
  // Nothing else: three lines of rules (each logger's banners are debug lines).
  EXPECT_EQ(3u, CountInFirewallLog("]  I: ", u"InvalidRules")) << rejected;
}

// Stands in for a logger factory that fails. Its signature has to match what
// SetLoggerFactoryForTesting takes.
NorvTolmLogging::LoggerWin* NoLogger(const char16_t*, const char16_t*, int, unsigned) {
  return nullptr;
}

TEST_F(RuleReadingTest, ALoggerThatCannotBeMadeLeavesTheTextForTheNextTry) {
  FWRule rule;
  rule.name = u"Rejected rule";
  invalid_rule_log::SetLoggerFactoryForTesting(&NoLogger);
  // False means that no line was written. The second call checks that a failed try does not mark
  // the rule as logged.
  EXPECT_FALSE(rule.logInvalid(kReasonNameTooShort));
  EXPECT_FALSE(rule.logInvalid(kReasonNameTooShort));
  EXPECT_EQ("", Rejected());
  // Null brings back the usual factory.
  invalid_rule_log::SetLoggerFactoryForTesting(nullptr);
  EXPECT_TRUE(rule.logInvalid(kReasonNameTooShort));
  // False although the reason is new: the log remembers the rule's text, not the reason, so a rule
  // already written gets no second line. The count of zero at the end confirms it.
  EXPECT_FALSE(rule.logInvalid(kReasonDuplicateName));
  EXPECT_EQ(1u, CountInFirewallLog("Name is too short: [Rejected rule]", u"InvalidRules"))
      << Rejected();
  EXPECT_EQ(0u, CountInFirewallLog("same name", u"InvalidRules"));
}

TEST_F(RuleReadingTest, TheSixBuiltInRulesWithTheRunningProgramsFolder) {
  char16_t path[MAX_PATH] = {};
  // A null module means the running program, here the test itself, so the expected paths follow
  // wherever it is started from.
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::u16string program(path, length);
  // Keeps the trailing backslash, so file names can be appended directly: C:\t\a.exe gives C:\t\.
  const std::u16string folder = program.substr(0, program.rfind(u'\\') + 1);
  struct Expected {
    int32_t protocol;
    std::u16string program;
    const char16_t* service;
    const char16_t* localPorts;
    const char16_t* remotePorts;
  };
  const std::u16string svchost = u"%SystemRoot%\\system32\\svchost.exe";
  // In the order of the built-in names. The three service rules open DNS on port 53, DHCP from 68
  // to 67 and DHCPv6 from 546 to 547.
  const Expected expected[] = {{6, program, u"", u"", u""},
                               {6, folder + u"_norv_hotfix.exe", u"", u"", u""},
                               {6, folder + u"norv_hotfix.exe", u"", u"", u""},
                               {17, svchost, u"dnscache", u"", u"53"},
                               {17, svchost, u"dhcp", u"68", u"67"},
                               {17, svchost, u"dhcp", u"546", u"547"}};
  const std::vector<FWRule> rules = provider_->getBuiltInRules();
  // An ASSERT, because the loop uses i to index the six expected rows; a longer list would read
  // past their end.
  ASSERT_EQ(6u, rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(i);
    FWRule want;
    // The name also serves as the description; 1, 0, 0 means outbound, allow, all networks.
    want.set(fw_constants::kBuiltInRuleNames[i], fw_constants::kBuiltInRuleNames[i], 1, 0, 0);
    want.protocol = expected[i].protocol;
    want.application_path = expected[i].program;
    want.service_name = expected[i].service;
    want.local_ports = expected[i].localPorts;
    want.remote_ports = expected[i].remotePorts;
    // Set explicitly, since a fresh record has no interface types and would not match.
    want.interface_types = u"All";
    // The text comes first because its failure message shows which field differs; the comparison
    // after it covers operator== itself.
    EXPECT_EQ(U8(want.toString()), U8(rules[i].toString()));
    EXPECT_TRUE(want == rules[i]);
  }
}

}  // namespace
}  // namespace brastow_test
