// The records in which the firewall settings of the store pass through the plug-in: the
// per-network defaults, the snapshot of the effective settings that the applier compares with
// what it applied last, and one firewall rule. Plain values; owned by whoever holds the copy.
// FWRule::logInvalid shares the process-wide set of rejected rule texts under its own mutex; the
// rest works on the caller's values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct INetFwRule;

// Defaults of one network type (public, private, domain).
struct DefaultNetworkSettings {
  bool fw_enabled = true;
  bool block_all_inbound = false;
  bool allow_unknown_inbound = false;
  bool allow_unknown_outbound = true;
  bool allow_interactive_notifications = true;
  bool allow_unicast_responses_to_multicast = true;
  std::vector<std::u16string> excluded_interfaces;

  // The fixed defaults while the computer is isolated: nothing unknown goes out.
  static DefaultNetworkSettings ForIsolation();

  bool operator==(const DefaultNetworkSettings&) const = default;
};

// The effective firewall settings of one pass.
class FWCurrentSettings {
 public:
  virtual ~FWCurrentSettings() = default;

  bool operator==(const FWCurrentSettings&) const = default;

  std::u16string profile_name;
  std::u16string profile_visible_name;
  bool winfw_enabled = true;
  bool allow_other_rules = true;
  bool enabled = true;
  bool network_isolation = false;
  bool isolation_changed = false;
  bool isolation_allow_other_rules = true;
  DefaultNetworkSettings public_network;
  DefaultNetworkSettings private_network;
  DefaultNetworkSettings domain_network;
  // The applier's own mark; the settings provider leaves it false.
  bool applier_flag = false;
};

// One firewall rule, as read from the store or from the Windows Firewall. Copied by value.
struct FWRule {
  std::u16string name;
  std::u16string description;
  bool enabled = true;
  int32_t protocol = 6;      // IP protocol number; 256 any
  int32_t direction = 0;     // 0 inbound, 1 outbound
  int32_t action = 1;        // 0 allow, 1 block
  int32_t network_type = 0;  // 0 all, 1 domain, 2 private, 4 public
  std::u16string application_path;
  std::u16string local_ports;
  std::u16string remote_ports;
  std::u16string icmp_types_and_codes;
  bool edge_traversal = false;
  std::u16string interface_types;
  std::vector<std::u16string> interfaces;
  std::u16string local_addresses;
  std::u16string remote_addresses;
  std::u16string service_name;
  std::u16string local_app_package_id;  // read from the Windows Firewall only
  std::u16string local_user_owner;      // read from the Windows Firewall only

  bool operator==(const FWRule&) const = default;

  void set(const std::u16string& name, const std::u16string& description, int32_t direction,
           int32_t action, int32_t network_type);
  // True when the local and remote addresses and the local ports are each empty or "*" and
  // neither a program nor a service is named.
  bool isUnrestricted() const;
  // The one-line text form: every field as "[value]," in a fixed order, the last without comma.
  std::u16string toString() const;
  // Writes the rule with the reason to the rejected-rule log (Log\Firewall\InvalidRules.log)
  // unless its text form was written before in this process; true when it was written now. When
  // the log cannot be made nothing is written and a later call tries again.
  bool logInvalid(const std::u16string& reason) const;
  // Fills the record from a rule of the Windows Firewall; a string it leaves unset reads "error"
  // (the package id and the user owner empty), a profile mask other than one type or all leaves
  // network_type as it is. The interfaces are not read.
  void fromINetFwRule(INetFwRule* rule);
};
