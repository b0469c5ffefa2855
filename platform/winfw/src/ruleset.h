// The packet filter's ruleset: turns the effective policy (each profile's values, the rules in
// their order, the machine's interfaces with their network category) into one nftables script
// that replaces the firewall's own table "inet winfw" in a single transaction. Every stored value
// is parsed again here and the script is written from the parsed numbers and addresses alone, so
// no text of a rule ever reaches nftables; a rule the ruleset cannot express is left out with the
// reason. Plain functions on values; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace winfw::ruleset {

// The firewall's own table; nothing else is ever touched.
inline constexpr char kFamily[] = "inet";
inline constexpr char kTable[] = "winfw";
// The nflog group to which the drops of block rules and of the defaults are logged, each with the
// prefix "winfw DIRECTION WHAT" (DIRECTION "o" or "i"; WHAT the rule's position or "d").
inline constexpr int kLogGroup = 7;

// An interface as the ruleset sees it.
struct Interface {
  unsigned index = 0;  // the kernel's interface index
  long profile = 4;    // the profile type of its network category: 1, 2 or 4
  std::string type;    // "Lan", "Wireless" or "RemoteAccess"
  // Dotted IPv4 texts of the interface's facts, for the address keywords.
  std::vector<std::pair<std::string, std::string>> addresses;  // address, mask
  std::string gateway, dhcpServer, wins, wins2;                // empty or "0.0.0.0" for none
};

// One profile's values, as the policy stores them.
struct Profile {
  bool enabled = true;
  bool blockAllInbound = false;
  bool inboundAllowed = false;  // DefaultInboundAction 1
  bool outboundAllowed = true;  // DefaultOutboundAction 1
};

struct Input {
  Profile profiles[3];                             // domain, private, public
  nlohmann::json rules = nlohmann::json::array();  // the store's rules, in order
  std::vector<Interface> interfaces;
};

enum class Outcome {
  kLoaded,       // in the ruleset (on every interface whose profile and type it names)
  kDisabled,     // not enabled: not in the ruleset
  kNotEnforced,  // names what no packet shows here (a program, service, package, user)
  kLeftOut,      // a value the ruleset cannot express
};

struct RuleOutcome {
  std::string name;  // the rule's name ("" when the stored name is not a text)
  Outcome outcome = Outcome::kLoaded;
  std::string reason;  // for kNotEnforced and kLeftOut
  int nftRules = 0;    // the nftables rules it became
};

struct Ruleset {
  std::string script;              // the one transaction that replaces the table
  std::vector<RuleOutcome> rules;  // one per input rule, same order; the nftables rules of
                                   // rule i carry the comment "i"
};

// The profile values of one entry of the store's ShowPolicy ({"FirewallEnabled": true,
// "DefaultInboundAction": 0, ...}, flags and actions as booleans or numbers); a value missing or
// of another type keeps the firewall's default.
Profile ProfileOf(const nlohmann::json& values);

// The profile type (1, 2 or 4) of a network category ("domain", "private", "public"); public
// for anything else.
long ProfileOfCategory(const std::string& category);

// Builds the ruleset. Never throws for any JSON of rules.
Ruleset Build(const Input& input);

// The script that removes the table (when it is there) and nothing else.
std::string RemoveScript();

const char* OutcomeName(Outcome outcome);

}  // namespace winfw::ruleset
