// The applier's rule operations: the profile's rules written property by property, installed
// rules deleted when they leave the profile, and the rules of other software switched off and on.
#include <algorithm>
#include <unordered_set>

#include "fw_constants.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "win_fw.h"
#include "win_fw_helpers.h"

using norv::logging::LogMessage;
using win_fw::formatHResult;

namespace {

// Win32 error 2, file not found, as an HRESULT. Item and Remove report a missing rule with it,
// which is handled apart from real failures.
constexpr HRESULT kNoSuchRule = static_cast<HRESULT>(0x80070002);
constexpr LONG kProtocolIcmp = 1;
constexpr LONG kProtocolIcmpV6 = 58;

// A BSTR of the caller's, freed at the end of the scope.
class Bstr {
 public:
  explicit Bstr(const std::u16string& text) : value_(SysAllocString(text.c_str())) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }
  // For calls that return a BSTR. Use it only on an empty Bstr: a value already held would be
  // overwritten and leak.
  BSTR* out() { return &value_; }

 private:
  BSTR value_ = nullptr;
};

using StringGetter = HRESULT (INetFwRule::*)(BSTR*);
using StringPutter = HRESULT (INetFwRule::*)(BSTR);

// Reads and, when it differs, writes one string property. Empty, "*" and "All" all mean that the
// property is unset, as Windows reads an unset one back in either form.
void SetStringProperty(const char16_t* prefix, const char16_t* putName, StringGetter getter,
                       StringPutter putter, const std::u16string& ruleName, INetFwRule* object,
                       const std::u16string& wanted) {
  Bstr current;
  const bool read = SUCCEEDED((object->*getter)(current.out())) && current.get() != nullptr;
  const std::u16string currentText = read ? std::u16string(current.get()) : std::u16string();
  const bool currentEmpty = currentText.empty() || currentText == u"*" || currentText == u"All";
  if (!wanted.empty() && read && wanted == currentText) return;
  if (win_fw::ruleValuesEqual(putName, wanted, currentText)) return;
  // For example, an empty wanted text against a stored "*" is no change. A property that could not
  // be read also counts as empty here, so clearing it is skipped.
  if (wanted.empty() && currentEmpty) return;
  LogMessage(kLevelInfo, prefix) << ruleName << ": " << putName << "('" << wanted
                                 << "') executing. Old: " << currentText;
  Bstr value;
  // Nothing is allocated for an empty text: the putter then gets a null BSTR, which clears the
  // property.
  if (!wanted.empty()) *value.out() = SysAllocString(wanted.c_str());
  // The putter does not take the BSTR over. A failure is logged but not returned, so the caller
  // goes on with the next property.
  HRESULT hr = (object->*putter)(value.get());
  if (FAILED(hr))
    LogMessage(kLevelError, prefix)
        << putName << "(" << wanted << ") failed with: " << formatHResult(hr);
}

bool Contains(const std::vector<std::u16string>& list, const std::u16string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

void WinFW::fwRule_SetName(const std::u16string& ruleName, INetFwRule* object,
                           const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetName", u"put_Name", &INetFwRule::get_Name,
                    &INetFwRule::put_Name, ruleName, object, wanted);
}

void WinFW::fwRule_SetDescription(const std::u16string& ruleName, INetFwRule* object,
                                  const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetDescription", u"put_Description",
                    &INetFwRule::get_Description, &INetFwRule::put_Description, ruleName, object,
                    wanted);
}

void WinFW::fwRule_SetGrouping(const std::u16string& ruleName, INetFwRule* object,
                               const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetGrouping", u"put_Grouping", &INetFwRule::get_Grouping,
                    &INetFwRule::put_Grouping, ruleName, object, wanted);
}

void WinFW::fwRule_SetApplicationName(const std::u16string& ruleName, INetFwRule* object,
                                      const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetApplicationName", u"put_ApplicationName",
                    &INetFwRule::get_ApplicationName, &INetFwRule::put_ApplicationName, ruleName,
                    object, wanted);
}

void WinFW::fwRule_SetServiceName(const std::u16string& ruleName, INetFwRule* object,
                                  const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetServiceName", u"put_ServiceName",
                    &INetFwRule::get_serviceName, &INetFwRule::put_serviceName, ruleName, object,
                    wanted);
}

// Windows takes ports only on a rule whose protocol is already TCP or UDP, so put_Protocol has to
// come before this and fwRule_SetLocalPorts.
void WinFW::fwRule_SetRemotePorts(const std::u16string& ruleName, INetFwRule* object,
                                  const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetRemotePorts", u"put_RemotePorts",
                    &INetFwRule::get_RemotePorts, &INetFwRule::put_RemotePorts, ruleName, object,
                    wanted);
}

void WinFW::fwRule_SetRemoteAddresses(const std::u16string& ruleName, INetFwRule* object,
                                      const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetRemoteAddresses", u"put_RemoteAddresses",
                    &INetFwRule::get_RemoteAddresses, &INetFwRule::put_RemoteAddresses, ruleName,
                    object, wanted);
}

void WinFW::fwRule_SetLocalPorts(const std::u16string& ruleName, INetFwRule* object,
                                 const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetLocalPorts", u"put_LocalPorts", &INetFwRule::get_LocalPorts,
                    &INetFwRule::put_LocalPorts, ruleName, object, wanted);
}

void WinFW::fwRule_SetLocalAddresses(const std::u16string& ruleName, INetFwRule* object,
                                     const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetLocalAddresses", u"put_LocalAddresses",
                    &INetFwRule::get_LocalAddresses, &INetFwRule::put_LocalAddresses, ruleName,
                    object, wanted);
}

void WinFW::fwRule_SetInterfaceTypes(const std::u16string& ruleName, INetFwRule* object,
                                     const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_SetInterfaceTypes", u"put_InterfaceTypes",
                    &INetFwRule::get_InterfaceTypes, &INetFwRule::put_InterfaceTypes, ruleName,
                    object, wanted);
}

void WinFW::fwRule_IcmpTypesAndCodes(const std::u16string& ruleName, INetFwRule* object,
                                     const std::u16string& wanted) {
  SetStringProperty(u"WinFW::fwRule_IcmpTypesAndCodes", u"put_IcmpTypesAndCodes",
                    &INetFwRule::get_IcmpTypesAndCodes, &INetFwRule::put_IcmpTypesAndCodes,
                    ruleName, object, wanted);
}

void WinFW::fwRule_SetEdgeTraversal(const std::u16string& ruleName, INetFwRule* object,
                                    bool allowed) {
  static constexpr const char16_t* kFunction = u"WinFW::fwRule_SetEdgeTraversal";
  // Stays in use when the read fails: a wanted false then ends without a write, while a wanted
  // true is still tried.
  VARIANT_BOOL current = VARIANT_FALSE;
  HRESULT hr = object->get_EdgeTraversal(&current);
  if (FAILED(hr))
    LogMessage(kLevelError, kFunction) << "get_EdgeTraversals() failed: " << formatHResult(hr);
  // VARIANT_TRUE is -1, not 1, so a plain bool would not compare equal with the value read.
  const VARIANT_BOOL wanted = allowed ? VARIANT_TRUE : VARIANT_FALSE;
  if (current == wanted) return;
  LogMessage(kLevelInfo, kFunction)
      << "put_EdgeTraversal(" << (allowed ? "true" : "false") << ") for: " << ruleName;
  hr = object->put_EdgeTraversal(wanted);
  if (FAILED(hr))
    LogMessage(kLevelError, kFunction) << "put_EdgeTraversal() failed: " << formatHResult(hr);
}

// True when the rule already had the wanted direction or took it. False makes applyFWRule delete
// an existing rule and build it anew.
bool WinFW::fwRule_SetDirection(const std::u16string& ruleName, INetFwRule* object,
                                NET_FW_RULE_DIRECTION direction) {
  static constexpr const char16_t* kFunction = u"WinFW::fwRule_SetDirection";
  // Neither in nor out, so a direction that could not be read differs from the wanted one and gets
  // written.
  NET_FW_RULE_DIRECTION current = NET_FW_RULE_DIR_MAX;
  HRESULT hr = object->get_Direction(&current);
  if (FAILED(hr)) {
    LogMessage(kLevelError, kFunction) << "get_Direction failed: " << formatHResult(hr);
    current = NET_FW_RULE_DIR_MAX;
  }
  if (current == direction) return true;
  LogMessage(kLevelInfo, kFunction)
      << "Changing Direction " << (current == NET_FW_RULE_DIR_IN ? "in" : "out") << " -> "
      << (direction == NET_FW_RULE_DIR_IN ? "in" : "out") << " for: " << ruleName;
  hr = object->put_Direction(direction);
  if (FAILED(hr)) {
    LogMessage(kLevelError, kFunction) << "put_Direction failed: " << formatHResult(hr);
    return false;
  }
  return true;
}

// The mask combines the profile types domain 1, private 2 and public 4; 6, for example, is private
// and public. A failed read counts as 0, so a mask that names a profile is then written.
void WinFW::fwRule_SetProfiles(const std::u16string& ruleName, INetFwRule* object, LONG mask) {
  static constexpr const char16_t* kFunction = u"WinFW::fwRule_SetProfiles";
  LONG current = 0;
  if (FAILED(object->get_Profiles(&current))) current = 0;
  if (current == mask) return;
  LogMessage(kLevelInfo, kFunction) << "put_Profiles(" << mask << ")"
                                    << " for: " << ruleName;
  HRESULT hr = object->put_Profiles(mask);
  if (FAILED(hr))
    LogMessage(kLevelError, kFunction) << "put_Profiles failed: " << formatHResult(hr);
}

// Only ever switches on. A profile rule that somebody switched off by hand is therefore on again
// after the next pass that applies it.
void WinFW::fwRule_SetEnabled(const std::u16string& ruleName, INetFwRule* object) {
  static constexpr const char16_t* kFunction = u"WinFW::fwRule_SetEnabled";
  VARIANT_BOOL current = VARIANT_FALSE;
  if (SUCCEEDED(object->get_Enabled(&current)) && current == VARIANT_TRUE) return;
  LogMessage(kLevelInfo, kFunction) << "put_Enabled("
                                    << "true"
                                    << ") for: " << ruleName;
  HRESULT hr = object->put_Enabled(VARIANT_TRUE);
  if (FAILED(hr)) LogMessage(kLevelError, kFunction) << "put_Enabled failed: " << formatHResult(hr);
}

// An unreadable action is written; false has the same effect in applyFWRule as for the direction.
bool WinFW::fwRule_SetAction(const std::u16string& ruleName, INetFwRule* object,
                             NET_FW_ACTION action) {
  static constexpr const char16_t* kFunction = u"WinFW::fwRule_SetAction";
  NET_FW_ACTION current = NET_FW_ACTION_MAX;
  if (FAILED(object->get_Action(&current))) current = NET_FW_ACTION_MAX;
  if (current == action) return true;
  LogMessage(kLevelInfo, kFunction) << "put_Action(" << action << ") for: " << ruleName;
  HRESULT hr = object->put_Action(action);
  if (FAILED(hr)) {
    LogMessage(kLevelError, kFunction) << "put_Action failed: " << formatHResult(hr);
    return false;
  }
  return true;
}

// Prepares an existing rule for a change of protocol by clearing what the wanted rule leaves
// empty, since values that suited the old protocol can be refused with the new one. Properties the
// wanted rule fills are left to applyFWRule.
void WinFW::removeEmptyValuesFromFWRule(INetFwRule* object, const FWRule& rule) {
  LogMessage(kLevelDebug, u"WinFW::removeEmptyValuesFromFWRule") << "";
  const std::u16string& name = rule.name;
  const std::u16string none;
  if (rule.application_path.empty()) fwRule_SetApplicationName(name, object, none);
  if (rule.remote_addresses.empty()) fwRule_SetRemoteAddresses(name, object, none);
  if (rule.local_addresses.empty()) fwRule_SetLocalAddresses(name, object, none);
  if (rule.service_name.empty()) fwRule_SetServiceName(name, object, none);
  const bool ports = win_fw::hasPorts(rule.protocol);
  // Ports go also when the wanted rule lists some but its protocol has none. A TCP rule with port
  // 443 that moves to such a protocol loses the port here; applyFWRule skips both port setters
  // then and would leave it.
  if (!ports || rule.local_ports.empty()) fwRule_SetLocalPorts(name, object, none);
  if (!ports || rule.remote_ports.empty()) fwRule_SetRemotePorts(name, object, none);
  if (rule.interface_types.empty()) fwRule_SetInterfaceTypes(name, object, none);
  if (rule.direction == 1) fwRule_SetEdgeTraversal(name, object, false);
}

// The object stands alone until rules->Add puts it into the policy. The caller owns the one
// reference and has to release it; null means that the creation failed.
INetFwRule* WinFW::createNewFWRule() {
  INetFwRule* rule = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                reinterpret_cast<void**>(&rule));
  if (FAILED(hr) || rule == nullptr) {
    LogMessage(kLevelError, u"WinFW::createNewFWRule")
        << "CoCreateInstance for Firewall Rule failed: " << formatHResult(hr);
    return nullptr;
  }
  return rule;
}

// Brings one firewall rule to the wanted state, looking it up by name and creating it when absent.
// Direction and action are tried first because their outcome decides between editing in place and
// replacing: an existing rule that refuses either is removed, and the method calls itself to build
// it from nothing. With recordAsInstalled the name joins kInstalledRules, from which
// removeObsoleteRules picks what to delete.
void WinFW::applyFWRule(const FWRule& rule, bool recordAsInstalled) {
  static constexpr const char16_t* kFunction = u"WinFW::applyFWRule";
  LogMessage(kLevelDebug, kFunction)
      << "Applying rule: " << rule.name << "(" << rule.description << ")";
  if (mFWPolicy == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "No mFWPolicy";
    return;
  }
  INetFwRules* rules = nullptr;
  // get_Rules hands over a reference, so each return from here on has to release rules, and object
  // as well once there is one.
  HRESULT hr = mFWPolicy->get_Rules(&rules);
  if (FAILED(hr) || rules == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "get_Rules failed: " << formatHResult(hr);
    return;
  }
  INetFwRule* object = nullptr;
  bool isNew = false;
  {
    Bstr name(rule.name);
    hr = rules->Item(name.get(), &object);
  }
  // Only this code leads to a new rule. After another error a rule of that name may well exist,
  // and adding one could make a duplicate.
  if (hr == kNoSuchRule) {
    object = createNewFWRule();
    if (object == nullptr) {
      rules->Release();
      return;
    }
    isNew = true;
    LogMessage(kLevelDebug, kFunction) << "Created new FW rule";
  } else if (FAILED(hr) || object == nullptr) {
    LogMessage(kLevelError, kFunction) << "Getting Item failed: " << formatHResult(hr);
    rules->Release();
    return;
  }

  LONG currentProtocol = 0;
  if (FAILED(object->get_Protocol(&currentProtocol))) currentProtocol = 0;
  if (!isNew && currentProtocol != rule.protocol) removeEmptyValuesFromFWRule(object, rule);

  const std::u16string& name = rule.name;
  fwRule_SetGrouping(name, object, fw_constants::kRuleGroup);
  // Direction 1 is outbound and any other value inbound; action 1 blocks and any other value
  // allows.
  const bool directionSet = fwRule_SetDirection(
      name, object, rule.direction == 1 ? NET_FW_RULE_DIR_OUT : NET_FW_RULE_DIR_IN);
  const bool actionSet =
      fwRule_SetAction(name, object, rule.action == 1 ? NET_FW_ACTION_BLOCK : NET_FW_ACTION_ALLOW);

  // A new object goes on even if one of the two failed, as there is no older rule to replace.
  if ((directionSet && actionSet) || isNew) {
    // The collection finds a rule by its exact name, so a rule found there already carries the
    // wanted name; reading it back would be one more request to the firewall service per rule.
    if (isNew) fwRule_SetName(name, object, rule.name);
    fwRule_SetDescription(name, object, rule.description);
    fwRule_SetApplicationName(name, object, rule.application_path);
    fwRule_SetServiceName(name, object, rule.service_name);
    // Comes before the ports and the ICMP types, which Windows checks against the protocol the
    // rule has at that moment.
    if (currentProtocol != rule.protocol) {
      LogMessage(kLevelInfo, kFunction)
          << "protocol: " << currentProtocol << " -> " << rule.protocol;
      hr = object->put_Protocol(rule.protocol);
      if (FAILED(hr))
        LogMessage(kLevelError, kFunction) << "put_Protocol failed: " << formatHResult(hr);
    }
    fwRule_SetRemoteAddresses(name, object, rule.remote_addresses);
    fwRule_SetLocalAddresses(name, object, rule.local_addresses);
    fwRule_SetInterfaceTypes(name, object, rule.interface_types);
    if (win_fw::hasPorts(rule.protocol)) {
      fwRule_SetLocalPorts(name, object, rule.local_ports);
      fwRule_SetRemotePorts(name, object, rule.remote_ports);
    }
    fwRule_SetProfiles(name, object, win_fw::ConvertNetworkType(rule.network_type));
    if (rule.protocol == kProtocolIcmp || rule.protocol == kProtocolIcmpV6)
      fwRule_IcmpTypesAndCodes(
          name, object, rule.icmp_types_and_codes.empty() ? u"*" : rule.icmp_types_and_codes);
    // For an inbound rule false is passed on too, so a flag left on earlier is taken back.
    if (rule.direction != 1) fwRule_SetEdgeTraversal(name, object, rule.edge_traversal);
    fwRule_SetEnabled(name, object);
    if (isNew) {
      // On an existing rule each put took effect at once. A new one becomes active only here,
      // together with the properties set above, so it does not work half filled.
      hr = rules->Add(object);
      if (FAILED(hr))
        LogMessage(kLevelError, kFunction) << "Firewall Rule Add failed: " << formatHResult(hr);
      else
        LogMessage(kLevelInfo, kFunction) << "Firewall Rule Added: " << rule.name;
    }
    object->Release();
    rules->Release();
    // Done for edited rules as well as new ones. Only the cached list changes; applyCurrentRules
    // stores it after the last rule.
    if (recordAsInstalled && mSettings)
      mSettings->cachedRuleNamesAdd(fw_constants::kInstalledRules, rule.name);
    return;
  }

  // Windows refuses to turn some rules around (an inbound rule that allows edge traversal cannot
  // become outbound): the rule is made anew instead.
  {
    Bstr removeName(rule.name);
    hr = rules->Remove(removeName.get());
  }
  object->Release();
  rules->Release();
  // Stopping here also bounds the recursion: each further round has one rule of that name fewer,
  // and with none left the new-object branch above returns.
  if (FAILED(hr)) {
    LogMessage(kLevelWarning, kFunction) << "Failed to delete old rule: " << rule.name;
    return;
  }
  LogMessage(kLevelInfo, kFunction) << "Deleted old rule and creating new one: " << rule.name;
  // The name is off the list until the next round records the new rule, so if no object can be
  // created, no entry stays behind.
  if (mSettings) mSettings->cachedRuleNamesRemove(fw_constants::kInstalledRules, rule.name);
  applyFWRule(rule, recordAsInstalled);
}

// True means that the rule was removed or was not there, and that its name has left the cached
// kInstalledRules. On false the name stays listed, so removeObsoleteRules tries again at the next
// pass. Storing the list is left to the caller.
bool WinFW::deleteFWRule(const std::u16string& name) {
  static constexpr const char16_t* kFunction = u"WinFW::deleteFWRule";
  LogMessage(kLevelDebug, kFunction) << "Deleting rule: " << name;
  if (mFWPolicy == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "No mFWPolicy";
    return false;
  }
  INetFwRules* rules = nullptr;
  HRESULT hr = mFWPolicy->get_Rules(&rules);
  if (FAILED(hr) || rules == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "get_Rules failed: " << formatHResult(hr);
    return false;
  }
  {
    Bstr text(name);
    hr = rules->Remove(text.get());
  }
  rules->Release();
  if (hr == kNoSuchRule) {
    // A rule whose Add failed was recorded all the same; it is gone as wanted, so its name must
    // not stay in the list and fail again at every pass.
    LogMessage(kLevelInfo, kFunction) << "Rule not in the firewall, forgotten: " << name;
  } else if (FAILED(hr)) {
    LogMessage(kLevelError, kFunction)
        << name << " failed to remove from firewall: " << formatHResult(hr);
    return false;
  } else {
    LogMessage(kLevelInfo, kFunction) << "Rule removed: " << name;
  }
  if (mSettings) mSettings->cachedRuleNamesRemove(fw_constants::kInstalledRules, name);
  return true;
}

// With A and B installed and B and C wanted, A is deleted; adding C is applyFWRule's part. An
// empty wanted list deletes every recorded rule, which is how a disabled firewall setting clears
// the profile's rules.
void WinFW::removeObsoleteRules(const std::vector<FWRule>& wanted) {
  if (!mSettings) return;
  std::unordered_set<std::u16string> wantedNames;
  for (const FWRule& rule : wanted) wantedNames.insert(rule.name);
  for (const std::u16string& name : mSettings->cachedRuleNamesGet(fw_constants::kInstalledRules))
    if (wantedNames.count(name) == 0) deleteFWRule(name);
}

// Hands the rules of the policy to the callback one at a time. The pointer is borrowed: it is
// released right after the callback, which needs an AddRef to keep it. True only if the enumerator
// was followed to its end.
bool WinFW::enumerateAllFWRules(const std::function<void(INetFwRule*)>& callback) {
  static constexpr const char16_t* kFunction = u"WinFW::enumerateAllFWRules";
  if (mFWPolicy == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "No mFWPolicy";
    return false;
  }
  INetFwRules* rules = nullptr;
  HRESULT hr = mFWPolicy->get_Rules(&rules);
  if (FAILED(hr) || rules == nullptr) {
    LogMessage(kLevelWarning, kFunction) << "get_Rules failed: " << formatHResult(hr);
    return false;
  }
  IUnknown* unknown = nullptr;
  IEnumVARIANT* enumerator = nullptr;
  hr = rules->get__NewEnum(&unknown);
  if (SUCCEEDED(hr) && unknown != nullptr) {
    hr = unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&enumerator));
    unknown->Release();
  }
  if (enumerator == nullptr) {
    // No rule was seen: the callers must not take this for a walk over all rules.
    LogMessage(kLevelWarning, kFunction) << "get__NewEnum failed: " << formatHResult(hr);
    rules->Release();
    return false;
  }
  bool completed = true;
  VARIANT element;
  VariantInit(&element);
  bool first = true;
  while (true) {
    // The first round ignores a pending stop. A stop requested while the last rule is handled
    // still gives false, although nothing was left, so the result errs towards an unfinished walk.
    if (!first && stopRequested()) {
      completed = false;
      break;
    }
    first = false;
    ULONG fetched = 0;
    // Next overwrites the VARIANT without freeing it, so the reference from the round before has
    // to go first.
    VariantClear(&element);
    hr = enumerator->Next(1, &element, &fetched);
    if (FAILED(hr)) {
      // The rules after this one were not seen; a switched-off list must outlive this walk.
      LogMessage(kLevelWarning, kFunction) << "Next failed: " << formatHResult(hr);
      completed = false;
      break;
    }
    // S_FALSE, a success code, marks the end of the collection; completed stays true.
    if (hr != S_OK || fetched != 1) break;
    VARIANT converted;
    VariantInit(&converted);
    // An element that is no dispatch object or no INetFwRule is passed over and does not make the
    // walk incomplete.
    if (SUCCEEDED(VariantChangeType(&converted, &element, 0, VT_DISPATCH)) &&
        converted.pdispVal != nullptr) {
      INetFwRule* rule = nullptr;
      if (SUCCEEDED(converted.pdispVal->QueryInterface(IID_INetFwRule,
                                                       reinterpret_cast<void**>(&rule))) &&
          rule != nullptr) {
        callback(rule);
        rule->Release();
      }
    }
    VariantClear(&converted);
  }
  VariantClear(&element);
  enumerator->Release();
  rules->Release();
  return completed;
}

bool WinFW::shouldDisableOtherRules() {
  return mCurrentSettings.network_isolation ? !mCurrentSettings.isolation_allow_other_rules
                                            : !mCurrentSettings.allow_other_rules;
}

// Unforced, this is the exact opposite of shouldDisableOtherRules, so with the same settings a
// pass either restores or disables.
bool WinFW::shouldRestoreOtherRules(bool forced) {
  if (forced) return true;
  return mCurrentSettings.network_isolation ? mCurrentSettings.isolation_allow_other_rules
                                            : mCurrentSettings.allow_other_rules;
}

// Switches the enabled rules of other software off; nothing is deleted. Each one is noted in
// kDisabledOtherRules by its text, by which restoreDeletedNonNorvaneRules finds it again.
void WinFW::deleteNonNorvaneRules() {
  static constexpr const char16_t* kFunction = u"WinFW::deleteNonNorvaneRules";
  if (!mSettings || !shouldDisableOtherRules()) return;
  const std::vector<std::u16string> ownNames = win_fw::allOwnRuleNames(*mSettings);
  LogMessage(kLevelInfo, kFunction) << "Disabling all rules";
  enumerateAllFWRules([&](INetFwRule* object) {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // Rules that are off already are not noted, or the restore would switch on what was off
    // before.
    if (FAILED(object->get_Enabled(&enabled)) || enabled != VARIANT_TRUE) return;
    FWRule rule;
    rule.fromINetFwRule(object);
    if (Contains(ownNames, rule.name)) return;
    // The text is taken with the rule marked as off, since the restore reads the rule in that
    // state and compares the texts exactly.
    rule.enabled = false;
    const std::u16string identity = rule.toString();
    NorvTolmLog_PrintW(kLevelInfo, u"Disable rule: '%ls'", identity.c_str());
    HRESULT hr = object->put_Enabled(VARIANT_FALSE);
    if (FAILED(hr))
      LogMessage(kLevelError, kFunction) << "put_Enabled failed: " << formatHResult(hr);
    mSettings->cachedRuleNamesAdd(fw_constants::kDisabledOtherRules, identity);
    // Stored after each rule and not once at the end: if the process ends midway, the rules noted
    // so far can still be restored.
    mSettings->cachedRuleNamesStore(fw_constants::kDisabledOtherRules);
  });
}

// Switches the noted rules on again and then empties the list. Rules are matched by their whole
// text and not by name, so one whose text has changed since is left as it is.
void WinFW::restoreDeletedNonNorvaneRules(bool forced) {
  static constexpr const char16_t* kFunction = u"WinFW::restoreDeletedNonNorvaneRules";
  if (!mSettings || !shouldRestoreOtherRules(forced)) return;
  const std::vector<std::u16string> stored =
      mSettings->cachedRuleNamesGet(fw_constants::kDisabledOtherRules);
  if (stored.empty()) return;
  LogMessage(kLevelInfo, kFunction) << "Restoring rules: " << stored.size();
  const bool completed = enumerateAllFWRules([&](INetFwRule* object) {
    FWRule rule;
    rule.fromINetFwRule(object);
    const std::u16string identity = rule.toString();
    if (!Contains(stored, identity)) return;
    NorvTolmLog_PrintW(kLevelInfo, u"Enable rule: '%ls'", identity.c_str());
    HRESULT hr = object->put_Enabled(VARIANT_TRUE);
    if (FAILED(hr))
      LogMessage(kLevelError, kFunction) << "put_Enabled failed: " << formatHResult(hr);
  });
  // After a stop midway the list stays, so the rest is switched on at the next opportunity.
  if (!completed) return;
  // After a full walk everything goes, also texts that matched no rule, for instance because the
  // rule has been deleted meanwhile.
  for (const std::u16string& identity : stored)
    mSettings->cachedRuleNamesRemove(fw_constants::kDisabledOtherRules, identity);
  mSettings->cachedRuleNamesStore(fw_constants::kDisabledOtherRules);
}

// Makes one pass over the rules. The wanted list stays empty when the firewall setting is off, so
// nothing is applied and removeObsoleteRules deletes what was installed. The order matters: the
// profile's rules are applied before obsolete ones go and before the rules of other software are
// switched off, so their replacements come first.
void WinFW::applyCurrentRules() {
  static constexpr const char16_t* kFunction = u"WinFW::applyCurrentRules";
  std::vector<FWRule> wanted;
  if (mSettings && mCurrentSettings.enabled) {
    // Taken before the read, so that a read left unanswered by getRules counts as later than the
    // mark.
    const uint64_t mark = mSettings->unansweredStoreReads();
    wanted = mSettings->getRules();
    // Rules the store did not give are no empty profile: the installed ones stay.
    if (!storeAnsweredSince(mark, kFunction)) return;
  }
  if (!wanted.empty()) LogMessage(kLevelInfo, kFunction) << "Applying rules: " << wanted.size();
  // Needs its name: a temporary would be destroyed at the end of this line and not at the end of
  // the pass.
  const FirewallPass pass(*this);
  restoreDeletedNonNorvaneRules(false);
  for (const FWRule& rule : wanted) applyFWRule(rule, true);
  removeObsoleteRules(wanted);
  // One store for all names added and removed above, instead of one per rule.
  if (mSettings) mSettings->cachedRuleNamesStore(fw_constants::kInstalledRules);
  deleteNonNorvaneRules();
}
