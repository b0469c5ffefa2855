/*
 * Turns the texts of the settings store and the rules of Windows into FWRule values, and decides
 * whether a rule may join those already accepted. The caller cleans and converts the texts first,
 * then asks validateRule, which checks the name against AcceptedRules and the ports of outgoing
 * block rules, and only then calls AcceptedRules::add. A rule that is turned down can be handed to
 * logInvalid, which writes its toString text to a log of its own. That text is also the key by
 * which repeats are recognised, in a set shared by the whole process.
 */
#include "fw_rules.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "winfw/netfw.h"

using norv::logging::LogMessage;

namespace {

constexpr char16_t kLogProduct[] = u"Firewall";
constexpr char16_t kLogComponent[] = u"InvalidRules";
constexpr unsigned kLogFlags = 0x2;  // banners at debug level: the file holds the rules only

// The rejected-rule texts already written in this process.
struct RejectedRuleTexts {
  std::mutex lock;  // guards texts; held while a text is written, so each is written once
  std::unordered_set<std::u16string> texts;
};

RejectedRuleTexts& RejectedTexts() {
  static RejectedRuleTexts* texts = new RejectedRuleTexts();  // used until the process ends
  return *texts;
}

// Atomic because logInvalid reads it under the texts' lock while the test hook stores it without
// that lock.
std::atomic<invalid_rule_log::LoggerFactory> g_loggerFactory{nullptr};

void AppendField(std::u16string& text, std::u16string_view value) {
  text += u'[';
  text += value;
  text += u"],";
}

// A string property of a rule; `unset` when Windows leaves it unset or the read fails.
template <typename Getter>
std::u16string RuleText(Getter getter, const char16_t* unset) {
  BSTR value = nullptr;
  HRESULT hr = getter(&value);
  // The copy is made before the BSTR is freed. A successful read that yields a null BSTR counts as
  // unset, although COM treats null as an empty string.
  std::u16string text = SUCCEEDED(hr) && value != nullptr ? std::u16string(value) : unset;
  // The getter hands over ownership of the string, so it is freed here even if the call reported a
  // failure but still set it.
  if (value != nullptr) SysFreeString(value);
  return text;
}

}  // namespace

std::u16string sanitizeRuleName(std::u16string_view name) {
  std::u16string clean;
  clean.reserve(name.size());
  for (char16_t c : name)
    if (!(c <= 31 || c == u'|' || (c >= 127 && c <= 159))) clean.push_back(c);
  return clean;
}

// Lists must pass through here before their ports are checked, because decimalPrefixValue does not
// skip blanks: " 443" would read as 0. For example "80, 443 - 445" becomes "80,443-445".
std::u16string removeWhiteSpace(std::u16string_view text) {
  std::u16string result;
  result.reserve(text.size());
  for (char16_t c : text)
    if (c != u' ' && !(c >= u'\t' && c <= u'\r')) result.push_back(c);
  return result;
}

// The comparison is exact and minds the case: "Out" logs the warning and gives 0, the number for
// incoming.
int32_t getDirectionFromStr(const std::u16string& text) {
  if (text == u"in") return 0;
  if (text == u"out") return 1;
  if (!text.empty())
    LogMessage(kLevelWarning, u"getDirectionFromStr") << "Wrong direction: " << text;
  return 0;
}

int32_t getActionFromStr(const std::u16string& text) {
  if (text == u"allow") return 0;
  if (text == u"block") return 1;
  if (!text.empty()) LogMessage(kLevelWarning, u"getActionFromStr") << "Wrong action: " << text;
  return 0;
}

// 1, 2 and 4 equal the Windows profile bits, so fromINetFwRule can store a single profile's value
// unchanged. 0 for all networks is this model's own number; Windows uses a different one.
int32_t getNetworkTypeFromStr(const std::u16string& text) {
  if (text == u"all") return 0;
  if (text == u"domain") return 1;
  if (text == u"private") return 2;
  if (text == u"public") return 4;
  if (!text.empty())
    LogMessage(kLevelWarning, u"getNetworkTypeFromStr") << "Wrong network type: " << text;
  return 0;
}

int32_t decimalPrefixValue(std::u16string_view text) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  int64_t value = 0;
  // One more than the largest int32_t, 2147483648, which is the size of the smallest one without
  // its sign. Both ends of the range can therefore be told apart from overflow.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  // Digits stop being added once the value reaches the limit, so the 64-bit value cannot overflow
  // however long the number is; the loop still walks past them. "-2147483649" gives 2147483649
  // here, is held to 2147483648 and returns -2147483648, while "99999999999" returns 2147483647.
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
    if (value < kLimit) value = value * 10 + (text[at] - u'0');
  if (negative) return static_cast<int32_t>(-std::min(value, kLimit));
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

// Keeps a reference to the caller's vector, which must outlive this object. A rule put into the
// vector by other means than add is missing from the name index, and its name would not be seen as
// taken.
AcceptedRules::AcceptedRules(std::vector<FWRule>& rules) : rules_(rules) {
  for (const FWRule& rule : rules_) names_.insert(NorvString::ToLower(rule.name));
}

bool AcceptedRules::hasName(const std::u16string& name) const {
  return names_.count(NorvString::ToLower(name)) != 0;
}

// Does not look for duplicates itself; validateRule has to be asked first.
void AcceptedRules::add(const FWRule& rule) {
  names_.insert(NorvString::ToLower(rule.name));
  rules_.push_back(rule);
}

// The name is checked for all rules, the ports only for outgoing block rules (direction 1, action
// 1). Protocol 6 is TCP, 17 is UDP and 256 is any protocol. The first check that fails sets the
// reason: an unrestricted outgoing block of protocol 256 without ports stops both web and DNS
// traffic, but is reported with the first of the two reasons. On success the reason is left as it
// was.
bool validateRule(const FWRule& rule, const AcceptedRules& accepted, std::u16string& reason) {
  if (accepted.hasName(rule.name)) {
    reason = kReasonDuplicateName;
    return false;
  }
  if (rule.direction != 1 || rule.action != 1) return true;
  const bool unrestricted = rule.isUnrestricted();
  if ((rule.protocol == 6 || rule.protocol == 256) && unrestricted &&
      portsContainThesePortsOrInvalid(rule.remote_ports, 443, 80)) {
    reason = kReasonBlocksNorvane;
    return false;
  }
  if ((rule.protocol == 17 || rule.protocol == 256) && unrestricted &&
      portsContainThesePortsOrInvalid(rule.remote_ports, 53, 0)) {
    reason = kReasonBlocksDns;
    return false;
  }
  return true;
}

// Goes through the items from left to right and returns at the first match or malformed item. With
// 443 and 80 asked for, "22,80-90" is true at its second item, and "22," is true because an empty
// item follows the comma.
bool portsContainThesePortsOrInvalid(const std::u16string& ports, int64_t p1, int64_t p2) {
  if (ports.empty() || ports == u"*") return true;
  const std::u16string_view list(ports);
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(u',', start);
    const std::u16string_view item =
        list.substr(start, comma == std::u16string_view::npos ? comma : comma - start);
    const size_t dash = item.find(u'-');
    if (item.empty() || (dash != std::u16string_view::npos &&
                         item.find(u'-', dash + 1) != std::u16string_view::npos)) {
      LogMessage(kLevelDebug, u"portsContainThesePortsOrInvalid")
          << "Port string is invalid: " << ports;
      return true;
    }
    // Without a dash the whole item is read. A word such as "RPC" reads as 0, and "-80" has an
    // empty first half, so it covers 0 to 80.
    const int64_t first = decimalPrefixValue(item.substr(0, dash));
    const int64_t second =
        dash == std::u16string_view::npos ? first : decimalPrefixValue(item.substr(dash + 1));
    // The ends may be given in either order: "90-80" covers the same ports as "80-90".
    const int64_t low = std::min(first, second), high = std::max(first, second);
    // p2 is skipped when 0, as otherwise a word that reads as 0 would match a caller that asks for
    // one port only.
    if ((p1 >= low && p1 <= high) || (p2 != 0 && p2 >= low && p2 <= high)) return true;
    if (comma == std::u16string_view::npos) return false;
    start = comma + 1;
  }
}

void FWRule::set(const std::u16string& ruleName, const std::u16string& ruleDescription,
                 int32_t ruleDirection, int32_t ruleAction, int32_t ruleNetworkType) {
  name = ruleName;
  description = ruleDescription;
  direction = ruleDirection;
  action = ruleAction;
  network_type = ruleNetworkType;
}

// "*" counts as no limit for addresses and local ports but not for the program or the service,
// which must be empty. Remote ports are left out because validateRule judges them separately.
bool FWRule::isUnrestricted() const {
  auto any = [](const std::u16string& text) { return text.empty() || text == u"*"; };
  return any(local_addresses) && any(remote_addresses) && any(local_ports) &&
         application_path.empty() && service_name.empty();
}

// The layout is also the identity of a rule for logInvalid: changing a field here changes which
// rules count as already written. The package id and the user owner appear only when set, and a
// network type other than 0, 1, 2 or 4 adds no field.
std::u16string FWRule::toString() const {
  std::u16string text;
  AppendField(text, name);
  AppendField(text, description);
  AppendField(text, enabled ? u"on" : u"off");
  AppendField(text, application_path);
  AppendField(text, service_name);
  const std::string number = std::to_string(protocol);
  AppendField(text, std::u16string(number.begin(), number.end()));
  AppendField(text, local_ports);
  AppendField(text, remote_ports);
  AppendField(text, direction == 1 ? u"Out" : u"In");
  AppendField(text, action == 1 ? u"Block" : u"Allow");
  switch (network_type) {
    case 1:
      AppendField(text, u"Domain");
      break;
    case 2:
      AppendField(text, u"Private");
      break;
    case 4:
      AppendField(text, u"Public");
      break;
    case 0:
      AppendField(text, u"All");
      break;
    default:
      break;
  }
  AppendField(text, local_addresses);
  AppendField(text, remote_addresses);
  AppendField(text, icmp_types_and_codes);
  AppendField(text, interface_types);
  std::u16string joined;
  for (size_t i = 0; i < interfaces.size(); ++i) joined += (i == 0 ? u"" : u",") + interfaces[i];
  AppendField(text, joined);
  if (!local_app_package_id.empty()) AppendField(text, local_app_package_id);
  if (!local_user_owner.empty()) AppendField(text, local_user_owner);
  text += edge_traversal ? u"[edge]" : u"[]";
  return text;
}

// Returns true only when the text was written by this call. The reason is not part of the key, so
// a rule rejected again for another reason is not written a second time.
bool FWRule::logInvalid(const std::u16string& reason) const {
  const std::u16string text = toString();
  RejectedRuleTexts& rejected = RejectedTexts();
  std::lock_guard<std::mutex> guard(rejected.lock);
  if (rejected.texts.count(text) != 0) return false;
  invalid_rule_log::LoggerFactory factory = g_loggerFactory.load();
  NorvTolmLogging::LoggerWin* logger =
      factory != nullptr
          ? factory(kLogProduct, kLogComponent, kLevelInfo, kLogFlags)
          : NorvTolmLog_CreateLoggerW(kLogProduct, kLogComponent, kLevelInfo, kLogFlags);
  // Without a log the text stays unwritten, so that the next rejection of the rule tries again.
  if (logger == nullptr) return false;
  // Cleared before the insert, so the set never exceeds the limit. A rule written before the
  // clearing can be written once more.
  if (rejected.texts.size() >= invalid_rule_log::kMaxRememberedTexts) rejected.texts.clear();
  rejected.texts.insert(text);
  NorvTolmLog_LoggerPrintW(logger, kLevelInfo, u"%s: %s", reason.c_str(), text.c_str());
  NorvTolmLog_DestroyLogger(logger);
  return true;
}

// A null rule changes nothing. A flag or number whose read fails keeps the value it had, whereas
// the texts read from the rule itself are always overwritten.
void FWRule::fromINetFwRule(INetFwRule* rule) {
  if (rule == nullptr) return;
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (SUCCEEDED(rule->get_Enabled(&flag))) enabled = flag == VARIANT_TRUE;
  flag = VARIANT_FALSE;
  if (SUCCEEDED(rule->get_EdgeTraversal(&flag))) edge_traversal = flag == VARIANT_TRUE;
  // An unset text becomes this word, while the package id and the user owner become empty, which
  // is what lets toString leave them out.
  constexpr char16_t kUnset[] = u"error";
  name = RuleText([&](BSTR* v) { return rule->get_Name(v); }, kUnset);
  description = RuleText([&](BSTR* v) { return rule->get_Description(v); }, kUnset);
  local_addresses = RuleText([&](BSTR* v) { return rule->get_LocalAddresses(v); }, kUnset);
  remote_addresses = RuleText([&](BSTR* v) { return rule->get_RemoteAddresses(v); }, kUnset);
  service_name = RuleText([&](BSTR* v) { return rule->get_serviceName(v); }, kUnset);
  application_path = RuleText([&](BSTR* v) { return rule->get_ApplicationName(v); }, kUnset);
  local_ports = RuleText([&](BSTR* v) { return rule->get_LocalPorts(v); }, kUnset);
  remote_ports = RuleText([&](BSTR* v) { return rule->get_RemotePorts(v); }, kUnset);
  icmp_types_and_codes = RuleText([&](BSTR* v) { return rule->get_IcmpTypesAndCodes(v); }, kUnset);
  interface_types = RuleText([&](BSTR* v) { return rule->get_InterfaceTypes(v); }, kUnset);
  // The package id and the user owner came with Windows 8; every machine of this system is
  // later, so the interface's presence is what decides.
  INetFwRule3* rule3 = nullptr;
  if (SUCCEEDED(rule->QueryInterface(IID_INetFwRule3, reinterpret_cast<void**>(&rule3))) &&
      rule3 != nullptr) {
    local_app_package_id = RuleText([&](BSTR* v) { return rule3->get_LocalAppPackageId(v); }, u"");
    local_user_owner = RuleText([&](BSTR* v) { return rule3->get_LocalUserOwner(v); }, u"");
    // A successful QueryInterface adds a reference, which is given back here.
    rule3->Release();
  }
  LONG value = 0;
  if (SUCCEEDED(rule->get_Protocol(&value))) protocol = value;
  // The Windows numbers must not be copied: there block is 0 and allow is 1, the reverse of this
  // model. Directions differ too, with 1 for in and 2 for out against 0 and 1 here.
  if (SUCCEEDED(rule->get_Action(&value))) action = value == NET_FW_ACTION_BLOCK ? 1 : 0;
  if (SUCCEEDED(rule->get_Direction(&value))) direction = value == NET_FW_RULE_DIR_IN ? 0 : 1;
  // Only a single profile or all of them can be expressed. A combination such as domain and
  // private, 3, leaves network_type as it was.
  if (SUCCEEDED(rule->get_Profiles(&value))) {
    if (value == NET_FW_PROFILE2_DOMAIN || value == NET_FW_PROFILE2_PRIVATE ||
        value == NET_FW_PROFILE2_PUBLIC)
      network_type = value;
    else if (value == NET_FW_PROFILE2_ALL)
      network_type = 0;
  }
}

namespace invalid_rule_log {

void SetLoggerFactoryForTesting(LoggerFactory factory) { g_loggerFactory.store(factory); }

void ForgetForTesting() {
  RejectedRuleTexts& rejected = RejectedTexts();
  // Waits for a logInvalid that is in the middle of writing, as it holds the same lock.
  std::lock_guard<std::mutex> guard(rejected.lock);
  rejected.texts.clear();
}

}  // namespace invalid_rule_log
