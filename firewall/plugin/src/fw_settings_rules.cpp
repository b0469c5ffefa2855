// The settings provider's reading of the current profile's rules and its built-in rules.
#include <utility>

#include "fw_constants.h"
#include "fw_rules.h"
#include "fw_settings.h"
#include "norv/logging/log_message.h"
#include "win32/module.h"
#include "zendra_access.h"

using norv::logging::LogMessage;

namespace {

// The environment variable stays unexpanded, and the built-in service rules carry the text in this
// form.
constexpr char16_t kSvchostPath[] = u"%SystemRoot%\\system32\\svchost.exe";

// The null error pointer drops the cause of a failed read, so readFWRule sees a text or an empty
// string and nothing more.
std::u16string RuleString(void* rule, const char16_t* member) {
  return fwkeltra::TakeString(fwkeltra::TolmZendra_ObjectGetString(rule, member, u"", nullptr));
}

// Any error yields the default, whatever value came back: a rule whose `enabled` cannot be read
// counts as enabled, one whose `allow_edge_traversal` cannot be read gets none.
bool RuleBool(void* rule, const char16_t* member, bool defaultValue) {
  int error = 0;
  bool value = fwkeltra::TolmZendra_ObjectGetBool(rule, member, defaultValue, &error);
  return error == 0 ? value : defaultValue;
}

FWRule BuiltInRule(const char16_t* name, int32_t protocol, std::u16string program,
                   const char16_t* service, const char16_t* localPorts,
                   const char16_t* remotePorts) {
  FWRule rule;
  // The name doubles as the description; 1, 0, 0 stand for outbound, allow and all network types.
  rule.set(name, name, 1, 0, 0);
  rule.enabled = true;
  rule.protocol = protocol;
  rule.application_path = std::move(program);
  rule.service_name = service;
  rule.local_ports = localPorts;
  rule.remote_ports = remotePorts;
  rule.interface_types = u"All";
  return rule;
}

}  // namespace

std::shared_ptr<norv::RuleHostAddressNormalizer> FWSettings::createRuleHostAddressNormalizer() {
  // The normaliser runs inside getRules, under the provider's lock, which stop takes before it
  // drops the normaliser: `this` outlives every call of the resolver.
  return std::make_shared<norv::RuleHostAddressNormalizer>(
      [this](const std::u16string& host) { return resolveHostAddresses(host); });
}

// An empty result means either that the normaliser gave nothing or that there is none (before
// start, after stop). readFWRule treats both as an invalid address, so without a normaliser an
// enabled rule that lists addresses is rejected.
std::u16string FWSettings::normalizeAddresses(const std::u16string& addresses) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return normalizer_ ? normalizer_->normalize(addresses) : std::u16string();
}

bool FWSettings::readFWRule(void* ruleObject, FWRule& rule) {
  static constexpr const char16_t* kFunction = u"FWSettings::readFWRule";
  // A failed check only clears this flag and reading goes on, because the rejected-rule log needs
  // the whole rule and not just the field that failed.
  bool valid = true;
  std::u16string reason;
  const std::u16string name = sanitizeRuleName(RuleString(ruleObject, u"name"));
  // The length is measured on the sanitised name, which is the one the rule will carry.
  if (name.size() < kMinimumRuleNameLength) {
    LogMessage(kLevelWarning, kFunction) << "Rule will be ignored, too short name (<8): " << name;
    reason = kReasonNameTooShort;
    valid = false;
  }
  const std::u16string description = RuleString(ruleObject, u"description");
  const std::u16string direction = RuleString(ruleObject, u"direction");
  const std::u16string serviceName = RuleString(ruleObject, u"service_name");
  std::u16string localAddresses = removeWhiteSpace(RuleString(ruleObject, u"local_addresses"));
  std::u16string remoteAddresses = removeWhiteSpace(RuleString(ruleObject, u"remote_addresses"));
  const std::u16string protocol = RuleString(ruleObject, u"protocol");
  const std::u16string action = RuleString(ruleObject, u"action");
  const std::u16string networkType = RuleString(ruleObject, u"network_type");
  const std::u16string applicationPath = RuleString(ruleObject, u"application_path");
  const std::u16string localPorts = removeWhiteSpace(RuleString(ruleObject, u"local_ports"));
  const std::u16string remotePorts = removeWhiteSpace(RuleString(ruleObject, u"remote_ports"));
  const std::u16string icmp = removeWhiteSpace(RuleString(ruleObject, u"icmp_types_and_codes"));
  const int32_t directionValue = getDirectionFromStr(direction);
  const int32_t actionValue = getActionFromStr(action);
  const int32_t networkTypeValue = getNetworkTypeFromStr(networkType);
  const std::u16string interfaceTypes = RuleString(ruleObject, u"interface_types");
  std::vector<std::u16string> interfaces = Zendra::getStrArrayFromObject(ruleObject, u"interfaces");
  const bool edgeTraversal = RuleBool(ruleObject, u"allow_edge_traversal", false);
  const bool enabled = RuleBool(ruleObject, u"enabled", true);

  // A disabled rule keeps its addresses as stored, which spares resolving host names for a rule
  // that readRulesFromRulesArray drops anyway.
  if (enabled) {
    struct AddressList {
      std::u16string* list;
      const char16_t* reason;
      const char* warning;
    };
    // `reason` holds a single text and the last failing check wins: a rule with too short a name
    // and a bad remote address is logged with kReasonRemoteAddressInvalid, while both warnings
    // still reach the ordinary log.
    for (const AddressList& addresses :
         {AddressList{&localAddresses, kReasonLocalAddressInvalid, "Invalid local address: "},
          AddressList{&remoteAddresses, kReasonRemoteAddressInvalid, "Invalid remote address: "}}) {
      // An empty list means no restriction. It has to be skipped here, since an empty result below
      // is taken as a failure.
      if (addresses.list->empty()) continue;
      std::u16string normalized = normalizeAddresses(*addresses.list);
      if (normalized.empty()) {
        reason = addresses.reason;
        LogMessage(kLevelWarning, kFunction) << addresses.warning << *addresses.list;
        valid = false;
      } else {
        *addresses.list = std::move(normalized);
      }
    }
  }

  // The record is filled for an invalid rule too: logInvalid writes its text form and uses that
  // text to recognise a rule it has already logged.
  rule.set(name, description, directionValue, actionValue, networkTypeValue);
  rule.application_path = applicationPath;
  rule.local_ports = localPorts;
  rule.remote_ports = remotePorts;
  rule.service_name = serviceName;
  rule.local_addresses = localAddresses;
  rule.remote_addresses = remoteAddresses;
  rule.edge_traversal = edgeTraversal;
  rule.icmp_types_and_codes = icmp;
  rule.interfaces = std::move(interfaces);
  rule.interface_types = interfaceTypes;
  rule.enabled = enabled;
  // Without a protocol text the field keeps the caller's value; readRulesFromRulesArray passes a
  // fresh FWRule, where that is 6, TCP.
  if (!protocol.empty()) rule.protocol = decimalPrefixValue(protocol);

  if (!valid) {
    rule.logInvalid(reason);
    return false;
  }
  return true;
}

std::vector<FWRule> FWSettings::getRules() {
  // Held over both arrays, so that stop cannot drop the normaliser halfway. The helpers called
  // below take the same lock again, which works only because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<FWRule> rules;
  {
    fwkeltra::ObjectHolder array(getCurrentProfileRulesObject(u"rules"));
    readRulesFromRulesArray(array.get(), rules);
  }
  // While isolating, the current profile is the isolation record, and its additional rules are
  // appended after its main ones.
  if (isNetworkIsolationActive()) {
    fwkeltra::ObjectHolder array(getCurrentProfileRulesObject(u"additional_rules"));
    readRulesFromRulesArray(array.get(), rules);
  }
  return rules;
}

// The caller takes over the returned object, as getRules does with an ObjectHolder; a null is
// passed on and ends up as no rules.
void* FWSettings::getCurrentProfileRulesObject(const std::u16string& member) {
  static constexpr const char16_t* kFunction = u"FWSettings::getCurrentProfileRulesObject";
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Taken before the profile is read, to be compared afterwards. The count belongs to the calling
  // thread, so reads elsewhere do not disturb it: 3 before and 4 after means the store did not
  // answer, 3 and 3 means there is no profile.
  const uint64_t unanswered = unansweredStoreReads();
  fwkeltra::ObjectHolder profile(getCurrentProfileObject());
  if (!profile) {
    // A store that did not answer has not said that there is no such profile.
    if (unansweredStoreReads() != unanswered)
      LogMessage(kLevelWarning, kFunction) << "Current profile could not be read";
    else
      LogMessage(kLevelWarning, kFunction) << "Current profile not found";
    return nullptr;
  }
  int error = 0;
  void* rules = fwkeltra::TolmZendra_ObjectGetObject(profile.get(), member.c_str(), &error);
  if (rules == nullptr)
    LogMessage(kLevelWarning, kFunction) << "Failed to read rules for current profile";
  return rules;
}

void FWSettings::readRulesFromRulesArray(void* array, std::vector<FWRule>& rules) {
  static constexpr const char16_t* kFunction = u"FWSettings::readRulesFromRulesArray";
  if (array == nullptr || !fwkeltra::TolmZendra_ObjectIsArray(array)) return;
  // Starts from the rules already collected, so the second array of an isolated computer is
  // checked against the first as well.
  AcceptedRules accepted(rules);
  const intptr_t size = fwkeltra::TolmZendra_ArrayGetSize(array);
  for (intptr_t index = 0; index < size; ++index) {
    int error = 0;
    fwkeltra::ObjectHolder item(
        fwkeltra::TolmZendra_ArrayGetItem(array, static_cast<size_t>(index), &error));
    if (!item) {
      // One unreadable item costs only itself. A null item that came with error 0 is logged as
      // error 1, so that the failure does not appear under the code for no error.
      LogMessage(kLevelError, kFunction)
          << "Failed to get rule for item " << static_cast<long long>(index) << ": "
          << fwkeltra::ErrorName(error != 0 ? error : 1);
      continue;
    }
    FWRule rule;
    // Reading comes before the enabled test, so a disabled rule with too short a name is still
    // written to the rejected-rule log, whereas a usable disabled one is dropped silently.
    if (!readFWRule(item.get(), rule) || !rule.enabled) continue;
    std::u16string reason;
    // Each rule is judged against those accepted before it, so the order of the array matters.
    if (validateRule(rule, accepted, reason))
      accepted.add(rule);
    else
      rule.logInvalid(reason);
  }
}

std::vector<FWRule> FWSettings::getBuiltInRules() {
  static constexpr const char16_t* kFunction = u"FWSettings::getBuiltInRules";
  std::vector<FWRule> rules;
  char16_t path[MAX_PATH] = {};
  // A null module asks for the path of the running executable. A path that does not fit returns
  // the buffer size, so a length of MAX_PATH means a truncated path and is refused like a failure.
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    // A program rule without its program would let every program through: the three are left
    // out until the path can be read.
    LogMessage(kLevelError, kFunction) << "Failed to get the module file name. Error="
                                       << static_cast<unsigned long>(GetLastError());
  } else {
    const std::u16string program(path, length);
    const size_t slash = program.rfind(u'\\');
    // The backslash is kept so that a file name can be appended directly: C:\A\b.exe gives C:\A\.
    const std::u16string folder =
        slash == std::u16string::npos ? std::u16string() : program.substr(0, slash + 1);
    // Protocol 6 is TCP; the empty port texts leave the ports open, so the program path is what
    // narrows these three rules.
    rules.push_back(BuiltInRule(fw_constants::kBuiltInRuleNames[0], 6, program, u"", u"", u""));
    rules.push_back(BuiltInRule(fw_constants::kBuiltInRuleNames[1], 6,
                                folder + fw_constants::kHotfixExecutable, u"", u"", u""));
    rules.push_back(BuiltInRule(fw_constants::kBuiltInRuleNames[2], 6,
                                folder + fw_constants::kHotfix2Executable, u"", u"", u""));
  }
  // From here on nothing depends on the module path, so these three rules are returned even when
  // it could not be read. Protocol 17 is UDP, and port 53 is DNS.
  rules.push_back(
      BuiltInRule(fw_constants::kBuiltInRuleNames[3], 17, kSvchostPath, u"dnscache", u"", u"53"));
  // DHCP for IPv4: the client's port 68 to the server's port 67.
  rules.push_back(
      BuiltInRule(fw_constants::kBuiltInRuleNames[4], 17, kSvchostPath, u"dhcp", u"68", u"67"));
  // The same service for DHCPv6, which uses ports 546 and 547.
  rules.push_back(
      BuiltInRule(fw_constants::kBuiltInRuleNames[5], 17, kSvchostPath, u"dhcp", u"546", u"547"));
  return rules;
}
