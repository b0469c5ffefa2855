// The packet filter's ruleset from stored rules, without nftables: which rules are loaded, left
// out (with the reason) or not enforced, how a rule's values become matches on an interface (its
// keywords from the interface's facts, both address families, ICMP types, ports by direction),
// the judging order in each chain, and that no text of a rule reaches the script.
#include "ruleset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using winfw::ruleset::Build;
using winfw::ruleset::Input;
using winfw::ruleset::Interface;
using winfw::ruleset::Outcome;

// Input for one LAN interface whose profile stays at its default. It has a gateway, a DHCP and a
// WINS server but no DNS server, which the case of a keyword without facts relies on.
Input OneInterface(json rules) {
  Input input;
  input.rules = std::move(rules);
  Interface lan;
  // The index names the interface's chains: `in_7` and `out_7`.
  lan.index = 7;
  lan.type = "Lan";
  lan.addresses = {{"198.18.0.2", "255.255.255.0"}};
  lan.gateway = "198.18.0.1";
  lan.dhcpServer = "198.18.0.250";
  lan.wins = "198.18.0.251";
  input.interfaces = {lan};
  return input;
}

// The lines of chain `name` in the script.
std::string ChainOf(const std::string& script, const std::string& name) {
  // The brace is part of the search, so that `in_7` does not also find a chain such as `in_70`.
  size_t start = script.find("chain " + name + " {");
  if (start == std::string::npos) return {};
  // The text runs from the word "chain" up to the closing line, which is left out. A set's brace
  // inside a rule does not end it, since no line break follows that brace.
  return script.substr(start, script.find("  }\n", start) - start);
}

// Works on its own copy and overwrites an `Enabled` that is already there.
json Enabled(json rule) {
  rule["Enabled"] = true;
  return rule;
}

struct OutcomeCase {
  const char* what;
  json rule;
  Outcome outcome;
  // An empty text is found in any reason, so such a case checks the outcome alone.
  const char* reason;  // a part of the reason
};

// Left out means that a value could not be turned into a match; not enforced means that the rule
// names something like a program, service or user. Neither kind may put anything in the script.
TEST(RulesetTest, EachRuleIsLoadedLeftOutOrNotEnforcedWithItsReason) {
  const OutcomeCase cases[] = {
      {"plain", Enabled({{"Name", "a"}, {"Protocol", 6}, {"LocalPorts", "80"}}), Outcome::kLoaded,
       ""},
      {"disabled", {{"Name", "a"}, {"Enabled", false}}, Outcome::kDisabled, ""},
      {"port past 65535", Enabled({{"Name", "a"}, {"Protocol", 6}, {"LocalPorts", "70000"}}),
       Outcome::kLeftOut, "LocalPorts holds what is no port"},
      {"port keyword", Enabled({{"Name", "a"}, {"Protocol", 6}, {"LocalPorts", "RPC"}}),
       Outcome::kLeftOut, "LocalPorts"},
      {"host name", Enabled({{"Name", "a"}, {"RemoteAddresses", "server.example"}}),
       Outcome::kLeftOut, "RemoteAddresses holds what is no address"},
      {"address keyword without facts", Enabled({{"Name", "a"}, {"RemoteAddresses", "DNS"}}),
       Outcome::kLeftOut, "names DNS"},
      {"ports without TCP or UDP", Enabled({{"Name", "a"}, {"Protocol", 1}, {"LocalPorts", "5"}}),
       Outcome::kLeftOut, "ports need"},
      {"protocol out of range", Enabled({{"Name", "a"}, {"Protocol", 300}}), Outcome::kLeftOut,
       "Protocol 300"},
      {"direction of the wrong type", Enabled({{"Name", "a"}, {"Direction", "in"}}),
       Outcome::kLeftOut, "Direction is not a number"},
      {"unknown interface type", Enabled({{"Name", "a"}, {"InterfaceTypes", "Satellite"}}),
       Outcome::kLeftOut, "InterfaceTypes"},
      {"program", Enabled({{"Name", "a"}, {"ApplicationName", "C:\\a.exe"}}), Outcome::kNotEnforced,
       "names a program"},
      {"service", Enabled({{"Name", "a"}, {"ServiceName", "Dnscache"}}), Outcome::kNotEnforced,
       "names a service"},
      {"package", Enabled({{"Name", "a"}, {"LocalAppPackageId", "S-1-15-2-1"}}),
       Outcome::kNotEnforced, "names an app package"},
      {"user owner", Enabled({{"Name", "a"}, {"LocalUserOwner", "S-1-5-21-1-2-3-1001"}}),
       Outcome::kNotEnforced, "names a user owner"},
      {"authorised machines", Enabled({{"Name", "a"}, {"RemoteMachineAuthorizedList", "O:LSD:"}}),
       Outcome::kNotEnforced, "authorised"},
  };
  for (const auto& c : cases) {
    // Each rule is built alone, so its result is at index 0 and no other case can influence it.
    auto ruleset = Build(OneInterface(json::array({c.rule})));
    ASSERT_EQ(ruleset.rules.size(), 1u) << c.what;
    EXPECT_EQ(ruleset.rules[0].outcome, c.outcome) << c.what;
    EXPECT_NE(ruleset.rules[0].reason.find(c.reason), std::string::npos)
        << c.what << ": " << ruleset.rules[0].reason;
    // Compares two truths: a loaded rule must have at least one nft rule, and any other outcome
    // must have none.
    EXPECT_EQ(ruleset.rules[0].nftRules > 0, c.outcome == Outcome::kLoaded) << c.what;
  }
}

TEST(RulesetTest, ARuleLeftOutDoesNotKeepTheOthersOut) {
  auto ruleset = Build(OneInterface(
      json::array({Enabled({{"Name", "bad"}, {"Protocol", 6}, {"RemotePorts", "99999"}}),
                   Enabled({{"Name", "good"},
                            {"Direction", 2},
                            {"Action", 0},
                            {"Protocol", 17},
                            {"RemotePorts", "53"}})})));
  EXPECT_EQ(ruleset.rules[0].outcome, Outcome::kLeftOut);
  EXPECT_EQ(ruleset.rules[1].outcome, Outcome::kLoaded);
  // The comment in the script is the rule's index in the input. The good rule keeps "1" although
  // rule 0 was left out, so a counter can still be traced to its stored rule. Direction 2 puts it
  // in the outbound chain and action 0 makes it a drop.
  EXPECT_NE(ChainOf(ruleset.script, "out_7")
                .find("meta l4proto 17 th dport 53 counter drop "
                      "comment \"1\""),
            std::string::npos)
      << ruleset.script;
  EXPECT_EQ(ruleset.script.find("99999"), std::string::npos);
}

// One stored rule with addresses of both families becomes separate IPv4 and IPv6 matches, each
// holding only its own family's items.
TEST(RulesetTest, KeywordsComeFromTheInterfaceAndBothFamiliesAreMatched) {
  auto ruleset = Build(OneInterface(
      json::array({Enabled({{"Name", "k"},
                            {"RemoteAddresses", "DefaultGateway,DHCP,WINS,2001:db8::5/64"},
                            {"LocalAddresses", "198.18.0.2,2001:db8::1-2001:db8::9"}}),
                   Enabled({{"Name", "subnet"}, {"RemoteAddresses", "LocalSubnet"}})})));
  std::string chain = ChainOf(ruleset.script, "in_7");
  EXPECT_NE(chain.find("ip daddr 198.18.0.2 ip saddr { 198.18.0.1, 198.18.0.250/31 } "
                       "counter accept comment \"0\""),
            std::string::npos)
      << chain;
  // 2001:db8::5/64 loses its host bits and becomes 2001:db8::/64. The local range ::1 to ::9 is no
  // prefix and stays a range.
  EXPECT_NE(chain.find("ip6 daddr 2001:db8::1-2001:db8::9 ip6 saddr 2001:db8::/64"),
            std::string::npos)
      << chain;
  EXPECT_NE(chain.find("ip saddr 198.18.0.0/24 counter accept comment \"1\""), std::string::npos)
      << chain;
  // On an interface that came after the load the keywords stand for nothing.
  std::string other = ChainOf(ruleset.script, "in_other");
  // Rule 0 loses its IPv4 half here, because its only IPv4 remote items were keywords, and keeps
  // the IPv6 half.
  EXPECT_EQ(other.find("ip saddr"), std::string::npos) << other;
  EXPECT_NE(other.find("ip6 saddr 2001:db8::/64"), std::string::npos) << other;
  // Rule 1 has nothing but a keyword, so it must vanish from this chain. Written without its
  // address match it would accept traffic from anywhere.
  EXPECT_EQ(other.find("comment \"1\""), std::string::npos) << other;
}

// A list's items become the fewest elements that hold the same addresses or ports: items inside
// others or touching them are merged, a subnet stays a prefix, and one element is matched
// without a set.
TEST(RulesetTest, ListsBecomeTheFewestElementsForTheSameAddressesAndPorts) {
  struct Case {
    const char* property;
    const char* list;
    const char* match;
  };
  // Besides overlaps, the cases probe both ends of the number ranges. The lowest and the highest
  // IPv6 address must stay two elements: a step past the highest that wrapped to zero would make
  // them seem to touch. For ports, 21, 5-20 and 1-10 join to 1-21, because 21 follows directly on
  // 20.
  const Case cases[] = {
      {"RemoteAddresses", "10.0.0.5,10.0.0.0/16", "ip saddr 10.0.0.0/16 "},
      {"RemoteAddresses", "10.0.0.3,10.0.0.1,10.0.0.2", "ip saddr 10.0.0.1-10.0.0.3 "},
      {"RemoteAddresses", "10.0.0.128/25,10.0.0.0/25", "ip saddr 10.0.0.0/24 "},
      {"RemoteAddresses", "10.0.0.9,10.0.0.1", "ip saddr { 10.0.0.1, 10.0.0.9 } "},
      {"RemoteAddresses", "10.0.0.10-10.0.0.30,10.0.0.1-10.0.0.20", "ip saddr 10.0.0.1-10.0.0.30 "},
      {"RemoteAddresses", "10.0.0.1,0.0.0.0/0", "ip saddr 0.0.0.0/0 "},
      {"RemoteAddresses", "255.255.255.255,255.255.255.254", "ip saddr 255.255.255.254/31 "},
      {"RemoteAddresses", "10.0.0.1,10.0.0.1", "ip saddr 10.0.0.1 "},
      {"RemoteAddresses", "2001:db8::2,2001:db8::1", "ip6 saddr 2001:db8::1-2001:db8::2 "},
      {"RemoteAddresses", "2001:db8::/32,2001:db8:1::5", "ip6 saddr 2001:db8::/32 "},
      {"RemoteAddresses", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,::/1,8000::/1",
       "ip6 saddr ::/0 "},
      {"RemoteAddresses", "::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "ip6 saddr { ::, ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff } "},
      {"LocalPorts", "80,80", "th dport 80 "},
      {"LocalPorts", "21,5-20,1-10", "th dport 1-21 "},
      {"LocalPorts", "443,80", "th dport { 80, 443 } "},
      {"LocalPorts", "22,0-65535", "th dport 0-65535 "},
  };
  for (const auto& c : cases) {
    // TCP is set for the address cases too, since port lists need a protocol that has ports.
    json rule = Enabled({{"Name", "r"}, {"Protocol", 6}, {c.property, c.list}});
    auto ruleset = Build(OneInterface(json::array({rule})));
    ASSERT_EQ(ruleset.rules[0].outcome, Outcome::kLoaded) << c.list;
    // Without a Direction the rule counts as inbound, so remote addresses show up as `saddr` and
    // local ports as `dport`.
    EXPECT_NE(ChainOf(ruleset.script, "in_7").find(c.match), std::string::npos)
        << c.list << ": " << ChainOf(ruleset.script, "in_7");
  }
}

TEST(RulesetTest, PortsFollowTheDirectionAndIcmpItemsEachGetARule) {
  auto ruleset = Build(OneInterface(json::array(
      {Enabled({{"Name", "out"},
                {"Direction", 2},
                {"Protocol", 6},
                {"LocalPorts", "1000-2000"},
                {"RemotePorts", "443"}}),
       Enabled({{"Name", "ping"}, {"Protocol", 1}, {"IcmpTypesAndCodes", "8:*,3:4"}})})));
  // Outbound, the local port is the source and the remote port the destination, the reverse of an
  // inbound rule.
  EXPECT_NE(ChainOf(ruleset.script, "out_7")
                .find("meta l4proto 6 th sport 1000-2000 th dport 443 counter accept"),
            std::string::npos)
      << ruleset.script;
  std::string in = ChainOf(ruleset.script, "in_7");
  // The code `*` leaves only the type to match, whereas `3:4` needs both type and code. One
  // statement cannot hold both items, so each gets its own.
  EXPECT_NE(in.find("meta l4proto 1 icmp type 8 counter accept"), std::string::npos) << in;
  EXPECT_NE(in.find("meta l4proto 1 icmp type 3 icmp code 4 counter accept"), std::string::npos)
      << in;
  EXPECT_EQ(ruleset.rules[1].nftRules, 4);  // two items on each of two interfaces' chains
}

TEST(RulesetTest, EachChainJudgesBlockThenAllowThenItsProfilesDefault) {
  // The allow rule is stored before the block rule for the same port, so a chain written in stored
  // order would fail the test. The third rule is for profile 2 only and must stay out of this
  // interface's chains.
  Input input = OneInterface(json::array(
      {Enabled({{"Name", "allow"}, {"Action", 1}, {"Protocol", 6}, {"LocalPorts", "22"}}),
       Enabled({{"Name", "block"}, {"Action", 0}, {"Protocol", 6}, {"LocalPorts", "22"}}),
       Enabled({{"Name", "private only"}, {"Action", 0}, {"Profiles", 2}})}));
  // `profiles` is indexed by position while rules and interfaces name a profile by its bit: 1, 2
  // and 4 are at indexes 0, 1 and 2. This line therefore concerns the public profile, 4, which the
  // interface is in.
  input.profiles[2].blockAllInbound = false;
  auto ruleset = Build(input);
  std::string in = ChainOf(ruleset.script, "in_7");
  size_t block = in.find("drop comment \"1\""), allow = in.find("accept comment \"0\"");
  ASSERT_NE(block, std::string::npos) << in;
  ASSERT_NE(allow, std::string::npos) << in;
  EXPECT_LT(block, allow);
  EXPECT_EQ(in.find("comment \"2\""), std::string::npos) << "the interface is public";
  // The indent directly before `counter` and the line break after the verdict mark a line without
  // any match, which is the chain's default.
  EXPECT_NE(in.find("    counter drop\n"), std::string::npos) << in;  // inbound blocked
  EXPECT_NE(ChainOf(ruleset.script, "out_7").find("    counter accept\n"), std::string::npos);

  input.profiles[2].blockAllInbound = true;
  in = ChainOf(Build(input).script, "in_7");
  // Blocking all inbound traffic outweighs allow rules, so the accept for port 22 must be gone,
  // not just placed later.
  EXPECT_EQ(in.find("accept comment \"0\""), std::string::npos) << in;
  // Here 2 is the profile's bit, and the next line switches off that same profile at index 1.
  input.interfaces[0].profile = 2;
  input.profiles[1].enabled = false;
  // With its profile off, an interface's chain accepts at once. The exact comparison shows that no
  // stored rule is left in it, not even the block rule meant for this profile.
  EXPECT_EQ(ChainOf(Build(input).script, "in_7"), "chain in_7 {\n    accept\n");
}

TEST(RulesetTest, NoTextOfARuleReachesTheScript) {
  // The name tries to close a quoted comment and add a command, the description to close a block
  // and open a table, and the grouping to name a set.
  auto ruleset = Build(OneInterface(json::array({Enabled({{"Name", "x\" accept; flush ruleset; \""},
                                                          {"Description", "} table ip nat {"},
                                                          {"Grouping", "@gathering"}})})));
  // Such texts do not keep a rule out: it loads like any other, and the script refers to it by its
  // index.
  EXPECT_EQ(ruleset.rules[0].outcome, Outcome::kLoaded);
  EXPECT_EQ(ruleset.script.find("flush"), std::string::npos);
  EXPECT_EQ(ruleset.script.find("nat"), std::string::npos);
  EXPECT_EQ(ruleset.script.find("gathering"), std::string::npos);
}

TEST(RulesetTest, ProfileValuesAreReadAsTheStoreShowsThem) {
  // Each value is the opposite of its default, so a value that was not read would show. For both
  // actions 1 means allow and 0 means block.
  auto profile = winfw::ruleset::ProfileOf({{"FirewallEnabled", false},
                                            {"BlockAllInboundTraffic", true},
                                            {"DefaultInboundAction", 1},
                                            {"DefaultOutboundAction", 0}});
  EXPECT_FALSE(profile.enabled);
  EXPECT_TRUE(profile.blockAllInbound);
  EXPECT_TRUE(profile.inboundAllowed);
  EXPECT_FALSE(profile.outboundAllowed);
  // A value of the wrong type counts as absent, so the firewall stays on. The missing actions fall
  // back to blocking inbound and allowing outbound traffic.
  auto defaults = winfw::ruleset::ProfileOf({{"FirewallEnabled", "no"}});
  EXPECT_TRUE(defaults.enabled);
  EXPECT_FALSE(defaults.inboundAllowed);
  EXPECT_TRUE(defaults.outboundAllowed);
}

}  // namespace
