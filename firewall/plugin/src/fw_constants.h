// The constants that every part of the firewall plug-in shares: store keys of the rule-name lists,
// registry keys, built-in rule names, the automatic-selection methods. One definition each.
// Constant data; any thread.
#pragma once

#include <array>

namespace fw_constants {

// The plug-in's own version, written to its log at start.
inline constexpr char kPluginVersion[] = "1.2.176.0";

inline constexpr char kUnassignedIpv4[] = "0.0.0.0";
inline constexpr char16_t kUnassignedIpv4Wide[] = u"0.0.0.0";

// HKLM: the business product line's key, and its value that marks a running uninstallation.
inline constexpr char16_t kBusinessProductKey[] = u"SOFTWARE\\Norvane\\TOLM\\OBRIK";
inline constexpr char16_t kUninstallingValue[] = u"FW_UNINSTALLING";

// HKLM: registrations of the network-isolation handlers, one key per group.
inline constexpr char16_t kIsolationHandlersSystem[] =
    u"SOFTWARE\\Norvane\\NetworkIsolation\\Handlers\\System";
inline constexpr char16_t kIsolationHandlersUser[] =
    u"SOFTWARE\\Norvane\\NetworkIsolation\\Handlers\\User";
inline constexpr char16_t kIsolationHandlersUi[] =
    u"SOFTWARE\\Norvane\\NetworkIsolation\\Handlers\\Ui";

// HKLM: the Windows Firewall's group-policy keys.
inline constexpr std::array<const char16_t*, 5> kGroupPolicyKeys = {
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall",
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PrivateProfile",
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PublicProfile",
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\StandardProfile",
    u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile"};

// HKLM: the trees in which outside changes of the Windows Firewall land.
inline constexpr char16_t kFirewallPolicyKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
inline constexpr char16_t kPoliciesKey[] = u"SOFTWARE\\Policies\\Microsoft";

// The rules the plug-in always installs, in this order.
inline constexpr std::array<const char16_t*, 6> kBuiltInRuleNames = {
    u"Norvane Hoster: Allow outbound TCP traffic",
    u"Norvane Hotfix: Allow outbound TCP traffic",
    u"Norvane Hotfix2: Allow outbound TCP traffic",
    u"Norvane: Allow DNS queries",
    u"Norvane: Allow DHCP",
    u"Norvane: Allow DHCP IPv6"};

// Prefix (with its trailing blank) of the rules that let a whitelisted process through while the
// computer is isolated.
inline constexpr char16_t kWhitelistedProcessRulePrefix[] = u"Norvane whitelisted process ";

// The hotfix tool's executables, in the host program's folder.
inline constexpr char16_t kHotfixExecutable[] = u"_norv_hotfix.exe";
inline constexpr char16_t kHotfix2Executable[] = u"norv_hotfix.exe";

// The rule group of every rule the applier creates.
inline constexpr char16_t kRuleGroup[] = u"Norvane Firewall";

// Conditions of the automatic profile selection.
inline constexpr char16_t kMethodNever[] = u"never";
inline constexpr char16_t kMethodAlways[] = u"always";
inline constexpr char16_t kMethodDnsServer[] = u"dns_server_ip_address";
inline constexpr char16_t kMethodDhcpServer[] = u"dhcp_server_ip_address";
inline constexpr char16_t kMethodDefaultGateway[] = u"default_gateway_ip_address";
inline constexpr char16_t kMethodMyNetwork[] = u"my_network";
inline constexpr char16_t kMethodDialup[] = u"dialup";
inline constexpr char16_t kMethodWins[] = u"wins_ip_address";

// Store keys of the three rule-name lists, in this order.
inline constexpr char16_t kInstalledRules[] = u"status.windows.firewall.installed_rules";
inline constexpr char16_t kInstalledFennickRules[] =
    u"status.windows.firewall.installed_fennick_rules";
inline constexpr char16_t kDisabledOtherRules[] =
    u"status.windows.firewall.network_isolation.disabled_other_rules";
inline constexpr std::array<const char16_t*, 3> kRuleNameListKeys = {
    kInstalledRules, kInstalledFennickRules, kDisabledOtherRules};

}  // namespace fw_constants
