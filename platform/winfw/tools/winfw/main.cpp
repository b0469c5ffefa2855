// winfw: shows and changes the firewall's policy as an administrator does with the system's own
// firewall tool, and registers the firewall service on the machine root.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "client.h"
#include "faults.h"
#include "install.h"
#include "nft.h"
#include "rule_model.h"
#include "ruleset.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

using nlohmann::json;
using winfw::wire::Op;
using winfw::wire::Request;

// Turns the command line into one Command and runs the handler its verb selects; the handler's
// return value becomes the exit code. The handlers for showing, profiles, rules and events send a
// Request through Ask, and Reason turns a failing HRESULT into the sentence that Fail prints. The
// fault and install handlers call their own libraries and judge Win32 error codes instead. A
// command made of several steps stops at the first failure, and the tool does not take back the
// steps before it.
const char kUsage[] =
    "Usage: winfw COMMAND [ARGUMENTS]\n"
    "Shows and changes the firewall policy of the machine root (TOLM_ROOT), kept by the service\n"
    "\"MpsSvc\". Reading is open to every account; changes need an administrator.\n"
    "  show [--json]                    every profile's values and every rule\n"
    "  set PROFILE NAME=VALUE...        profile values; PROFILE is domain, private, public or\n"
    "                                   all; NAME one of FirewallEnabled, BlockAllInboundTraffic,\n"
    "                                   DefaultInboundAction, DefaultOutboundAction,\n"
    "                                   NotificationsDisabled,\n"
    "                                   UnicastResponsesToMulticastBroadcastDisabled\n"
    "  rule add NAME [PROPERTY=VALUE...]  adds an enabled rule\n"
    "  rule set NAME PROPERTY=VALUE...  changes a rule's properties, in the order given\n"
    "  rule delete NAME                 removes a rule\n"
    "  rule enable|disable NAME         switches a rule on or off\n"
    "  install [--namespace NAME]       registers the service MpsSvc and the firewall classes;\n"
    "                                   with --namespace the service filters packets while it\n"
    "                                   runs in the network namespace /run/netns/NAME (value\n"
    "                                   EnforceNamespace), without it it filters none\n"
    "  uninstall                        removes those registrations and the service's\n"
    "                                   nftables table in that namespace\n"
    "  fault --call NAME [--code HRESULT] [--times N]\n"
    "                                   the call NAME (put_FirewallEnabled, Item, Add,\n"
    "                                   FwpmEngineOpen0, CoCreateInstance.NetFwPolicy2, ...;\n"
    "                                   MpsSvc.Stop holds a stop of the service) answers\n"
    "                                   HRESULT (default 0x80004005), N times (default: until\n"
    "                                   cleared); administrators only\n"
    "  fault clear                      removes every fault\n"
    "  event TYPE [FIELD=VALUE...]      reports a network event to the sessions that collect\n"
    "                                   them (administrators only); TYPE a number or one of\n"
    "                                   ike-mm-failure, ike-qm-failure, ike-em-failure,\n"
    "                                   classify-drop, ipsec-kernel-drop, ipsec-dosp-drop,\n"
    "                                   classify-allow, capability-drop, capability-allow,\n"
    "                                   classify-drop-mac; FIELD one of protocol, ipVersion\n"
    "                                   (4 or 6), localAddress, remoteAddress, localPort,\n"
    "                                   remotePort, application, user (a SID), filterId,\n"
    "                                   layerId, direction, loopback, failure\n"
    "  fault list                       the faults, one a line\n"
    "Values: on/off (yes/no, true/false) for flags; allow/block for actions; in/out for\n"
    "Direction; tcp, udp, icmp, icmpv6, any or a number for Protocol; domain,private,public or\n"
    "all for Profiles; text otherwise (an empty text clears it).\n"
    "Exit codes: 0 done, 1 refused or failed (the reason on stderr), 2 wrong usage.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "winfw: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "winfw: %s\n", message.c_str());
  return 1;
}

// HRESULT is signed, so the cast lets codes with the top bit set match the case labels. These
// codes carry a Win32 error in their low 16 bits: 0x80070005 holds error 5, access denied.
std::string Reason(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80070005:
      return "access denied: only administrators change the firewall";
    case 0x80070002:
      return "there is no rule of that name";
    case 0x800700B7:
      return "a rule of that name exists already";
    case 0x80070057:
      return "the value does not fit (the rule's protocol, direction or the value's form)";
    case 0x800706D9:
      return "the firewall service (MpsSvc) is not running";
    case 0x8007045B:
      return "the firewall service is stopping";
    default: {
      // The fixed words and eight hex digits take 40 characters, 41 with the terminating null, so
      // any code fits.
      char text[64];
      std::snprintf(text, sizeof text, "the firewall service answered 0x%08X",
                    static_cast<unsigned>(hr));
      return text;
    }
  }
}

// Copies the answer's "value" member out only on success. When the call fails or the answer has no
// such member, *value keeps what it held; callers that need only the result pass nullptr.
HRESULT Ask(const Request& request, json* value) {
  json answer;
  HRESULT hr = winfw::client::Call(request, &answer);
  if (SUCCEEDED(hr) && value != nullptr && answer.contains("value")) *value = answer["value"];
  return hr;
}

// Keys are text because JSON names its members by strings; a key other than 1 and 2, normally 4,
// is Public.
const char* ProfileName(const std::string& key) {
  if (key == "1") return "Domain";
  if (key == "2") return "Private";
  return "Public";
}

// Gathers the policy, the rules and the enforcement state before printing anything, so a failure
// in one of the three requests gives only the error and no partial listing.
int Show(bool asJson) {
  Request request;
  request.op = Op::kPolicyShow;
  json profiles, rules;
  HRESULT hr = Ask(request, &profiles);
  if (SUCCEEDED(hr)) {
    request.op = Op::kRulesList;
    hr = Ask(request, &rules);
  }
  json enforcement;
  if (SUCCEEDED(hr)) {
    request.op = Op::kEnforcement;
    hr = Ask(request, &enforcement);
  }
  if (FAILED(hr)) return Fail(Reason(hr));
  if (asJson) {
    std::printf("%s\n",
                json({{"profiles", profiles}, {"rules", rules}, {"enforcement", enforcement}})
                    .dump(2)
                    .c_str());
    return 0;
  }
  // Each rule's outcome in the packet filter, by name.
  std::map<std::string, json> outcomes;
  if (enforcement.value("enforcing", false)) {
    std::printf("Enforcement: on in the network namespace %s (%llu loads)\n",
                enforcement.value("namespace", std::string()).c_str(),
                enforcement.value("loads", 0ULL));
    if (enforcement.contains("lastError"))
      std::printf("  the last load failed: %s\n",
                  enforcement["lastError"].get<std::string>().c_str());
    // Entries without a text name are passed over, since the name ties an outcome to its rule; of
    // two entries with one name the later stays.
    if (enforcement.contains("rules") && enforcement["rules"].is_array())
      for (const auto& entry : enforcement["rules"])
        if (entry.contains("name") && entry["name"].is_string())
          outcomes[entry["name"].get<std::string>()] = entry;
  } else {
    std::printf("Enforcement: off: %s\n", enforcement.value("reason", std::string()).c_str());
  }
  for (const auto& [key, values] : profiles.items()) {
    std::printf("%s profile:\n", ProfileName(key));
    for (const auto& [name, value] : values.items())
      std::printf("  %s=%s\n", name.c_str(), value.dump().c_str());
  }
  std::printf("Rules: %zu\n", rules.size());
  for (const auto& rule : rules) {
    std::string name = rule["Name"].get<std::string>();
    std::string mark;
    auto outcome = outcomes.find(name);
    if (outcome != outcomes.end()) {
      std::string kind = outcome->second.value("outcome", std::string());
      // Other outcomes leave the mark empty. An entry "left out" with the reason "no port" puts
      // [left out: no port] after the rule's name.
      if (kind == "not enforced" || kind == "left out")
        mark = "  [" + kind + ": " + outcome->second.value("reason", std::string()) + "]";
    }
    std::printf("%s%s\n", name.c_str(), mark.c_str());
    for (const auto& property : winfw::RuleProperties()) {
      if (property == "Name" || rule[property].is_null()) continue;
      std::printf("  %s=%s\n", property.c_str(), rule[property].dump().c_str());
    }
  }
  return 0;
}

// Sends one request for each pair of profile and assignment, profile by profile. Profiles 1, 2 and
// 4 with two assignments make six requests; if the fourth (profile 2, second assignment) is
// refused, three have been accepted and the last two are not sent.
int Set(const winfw_tool::Command& command) {
  for (long type : command.profiles)
    for (const auto& a : command.assignments) {
      Request request;
      request.op = Op::kPolicySet;
      request.profile = type;
      request.name = a.name;
      request.value = a.value;
      if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(a.name + ": " + Reason(hr));
    }
  return 0;
}

// Builds the whole rule here and sends it once, so a value that SetRuleProperty refuses ends the
// command before the service is asked to add anything.
int RuleAdd(const winfw_tool::Command& command) {
  json rule = winfw::NewRule();
  // Set before the assignments, so that an Enabled among them replaces this default.
  winfw::SetRuleProperty(rule, "Enabled", true);
  if (HRESULT hr = winfw::SetRuleProperty(rule, "Name", command.name); FAILED(hr))
    return Fail("Name: " + Reason(hr));
  for (const auto& a : command.assignments)
    if (HRESULT hr = winfw::SetRuleProperty(rule, a.name, a.value); FAILED(hr))
      return Fail(a.name + ": " + Reason(hr));
  Request request;
  request.op = Op::kRuleAdd;
  request.rule = rule;
  if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(Reason(hr));
  return 0;
}

// Does not look for the rule first; the service's answer alone decides the exit code.
int RuleDelete(const winfw_tool::Command& command) {
  Request request;
  request.op = Op::kRuleRemove;
  request.name = command.name;
  if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(Reason(hr));
  return 0;
}

// Sends one request per assignment, unlike RuleAdd, so those accepted before a refusal are not
// taken back.
int RuleSet(const winfw_tool::Command& command) {
  std::string current = command.name;
  for (const auto& a : command.assignments) {
    Request request;
    request.op = Op::kRuleSetProperty;
    request.name = current;
    request.property = a.name;
    request.value = a.value;
    if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(a.name + ": " + Reason(hr));
    // After an accepted rename the later requests must use the new name: for rule A with Name=B
    // and then Enabled=false, the second request asks for B.
    if (a.name == "Name" && a.value.is_string()) current = a.value.get<std::string>();
  }
  return 0;
}

// The faults library answers with a Win32 code, not the HRESULT that Reason reads, so both
// failures are worded here.
int FaultClear() {
  DWORD rc = winfw::faults::Clear();
  if (rc == ERROR_ACCESS_DENIED) return Fail("fault: only administrators script faults");
  return rc == ERROR_SUCCESS ? 0 : Fail("fault: the faults' file cannot be changed");
}

// With no faults it prints nothing and still returns 0. The cast gives %08X the unsigned argument
// it expects.
int FaultList() {
  for (const auto& fault : winfw::faults::List())
    std::printf("%s 0x%08X %ld\n", fault.call.c_str(), static_cast<unsigned>(fault.code),
                fault.times);
  return 0;
}

int FaultAdd(const winfw_tool::Command& command) {
  DWORD rc = winfw::faults::Add(command.fault);
  if (rc == ERROR_ACCESS_DENIED) return Fail("fault: only administrators script faults");
  return rc == ERROR_SUCCESS ? 0 : Fail("fault: the faults' file cannot be changed");
}

std::filesystem::path ProgramFolder();

// Makes the registry match the latest install: a name is written, and an empty name removes the
// value, so installing again without --namespace clears an earlier choice.
DWORD SetEnforceNamespace(const std::string& name) {
  if (name.empty()) {
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, winfw::nft::kParametersKey, 0, KEY_SET_VALUE, &key);
    // Opening rather than creating leaves a missing key missing; without the key there is no value
    // to remove, which is the state wanted. An absent value counts as success below for the same
    // reason.
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    rc = RegDeleteValueW(key, winfw::nft::kEnforceNamespaceValue);
    RegCloseKey(key);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
  }
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, winfw::nft::kParametersKey, 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::u16string text = win32::Utf8ToUtf16(name);
  // The size of REG_SZ data is in bytes and includes the terminating null: the name blue takes (4
  // + 1) * 2 = 10.
  rc = RegSetValueExW(key, winfw::nft::kEnforceNamespaceValue, 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

// Removes the service's table from the namespace it filters in; false with the reason.
bool RemoveTable(const std::string& name, std::string* error) {
  // A namespace that is gone took the table with it.
  std::error_code missing;
  if (winfw::nft::IsNamespaceName(name) && !std::filesystem::exists("/run/netns/" + name, missing))
    return true;
  // Two results are kept apart: RunInNamespace tells whether the call could be made there, removed
  // whether the script worked. The lambda refers to these locals, so it must finish before
  // RunInNamespace returns.
  bool removed = true;
  std::string failure;
  if (!winfw::nft::RunInNamespace(
          name, [&] { removed = winfw::nft::Run(winfw::ruleset::RemoveScript(), &failure); },
          error))
    return false;
  if (!removed) *error = failure;
  return removed;
}

// Touches the namespace setting only after the registration worked. Both steps share rc and so the
// same messages; if the second fails, the registration is not undone.
int Install(const winfw_tool::Command& command) {
  DWORD rc = winfw::install::Install(ProgramFolder());
  if (rc == ERROR_SUCCESS) rc = SetEnforceNamespace(command.enforceNamespace);
  if (rc == ERROR_ACCESS_DENIED) return Fail("install: only administrators may do this");
  if (rc != ERROR_SUCCESS)
    return Fail("install: the registry refused (error " + std::to_string(rc) + ")");
  return 0;
}

int Uninstall() {
  // Read before the registrations go, so the name does not depend on what the uninstall leaves in
  // the registry.
  std::string ns = winfw::nft::ConfiguredNamespace();
  DWORD rc = winfw::install::Uninstall();
  if (rc == ERROR_ACCESS_DENIED) return Fail("uninstall: only administrators may do this");
  if (rc != ERROR_SUCCESS)
    return Fail("uninstall: the registry refused (error " + std::to_string(rc) + ")");
  std::string error;
  // An empty name means no namespace was configured, so no table is looked for. A failure here
  // gives exit code 1 although the registrations are already gone.
  if (!ns.empty() && !RemoveTable(ns, &error))
    return Fail("uninstall: the packet filter's table stays: " + error);
  return 0;
}

// The event travels in the request's rule member, which RuleAdd fills with a rule; the op tells
// them apart.
int Event(const winfw_tool::Command& command) {
  Request request;
  request.op = Op::kEventInject;
  request.rule = command.event;
  if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail("event: " + Reason(hr));
  return 0;
}

// On Linux this link names the running program, so the folder does not depend on the working
// directory or PATH: /opt/fw/bin/winfw gives /opt/fw/bin. If the link cannot be read, the result
// is an empty path, not an exception.
std::filesystem::path ProgramFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  winfw_tool::Command command;
  std::string error;
  switch (winfw_tool::ParseArguments(argc, argv, &command, &error)) {
    case winfw_tool::Parsed::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case winfw_tool::Parsed::kUsage:
      return Usage(error);
    case winfw_tool::Parsed::kRun:
      break;
  }
  using Verb = winfw_tool::Command::Verb;
  // Without a default label the compiler can warn about a verb that has no case.
  switch (command.verb) {
    case Verb::kShow:
      return Show(command.asJson);
    case Verb::kSet:
      return Set(command);
    case Verb::kRuleAdd:
      return RuleAdd(command);
    case Verb::kRuleSet:
      return RuleSet(command);
    case Verb::kRuleDelete:
      return RuleDelete(command);
    case Verb::kFaultClear:
      return FaultClear();
    case Verb::kFaultList:
      return FaultList();
    case Verb::kFaultAdd:
      return FaultAdd(command);
    case Verb::kEvent:
      return Event(command);
    case Verb::kInstall:
      return Install(command);
    case Verb::kUninstall:
      return Uninstall();
  }
  return Usage("unknown command");
}
