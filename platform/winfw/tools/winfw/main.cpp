// winfw: shows and changes the firewall's policy as an administrator does with the system's own
// firewall tool, and registers the firewall service on the machine root.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
using winfw::PropertyType;
using winfw::wire::Op;
using winfw::wire::Request;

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

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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
      char text[64];
      std::snprintf(text, sizeof text, "the firewall service answered 0x%08X",
                    static_cast<unsigned>(hr));
      return text;
    }
  }
}

HRESULT Ask(const Request& request, json* value) {
  json answer;
  HRESULT hr = winfw::client::Call(request, &answer);
  if (SUCCEEDED(hr) && value != nullptr && answer.contains("value")) *value = answer["value"];
  return hr;
}

// The canonical spelling of a rule property or policy value name, in any letter case.
bool Known(const std::string& name, const std::vector<std::string>& names, std::string* out) {
  for (const auto& known : names)
    if (Lower(known) == Lower(name)) {
      *out = known;
      return true;
    }
  return false;
}

bool Flag(const std::string& text, json* out) {
  std::string t = Lower(text);
  if (t == "on" || t == "yes" || t == "true" || t == "1") {
    *out = true;
    return true;
  }
  if (t == "off" || t == "no" || t == "false" || t == "0") {
    *out = false;
    return true;
  }
  return false;
}

bool Integer(const std::string& text, json* out) {
  if (text.empty() || text.size() > 11) return false;
  size_t used = 0;
  try {
    long long value = std::stoll(text, &used, 0);
    if (used != text.size()) return false;
    *out = value;
    return true;
  } catch (...) {
    return false;
  }
}

// The JSON value of NAME=VALUE for a property or policy value.
bool Value(const std::string& name, PropertyType type, const std::string& text, json* out) {
  if (type == PropertyType::kBool) return Flag(text, out);
  if (type == PropertyType::kText) {
    *out = text.empty() ? json() : json(text);
    return true;
  }
  std::string t = Lower(text);
  if (name == "Action" || name == "DefaultInboundAction" || name == "DefaultOutboundAction") {
    if (t == "allow") return (*out = 1), true;
    if (t == "block") return (*out = 0), true;
  } else if (name == "Direction") {
    if (t == "in") return (*out = 1), true;
    if (t == "out") return (*out = 2), true;
  } else if (name == "Protocol") {
    if (t == "tcp") return (*out = 6), true;
    if (t == "udp") return (*out = 17), true;
    if (t == "icmp") return (*out = 1), true;
    if (t == "icmpv6") return (*out = 58), true;
    if (t == "any") return (*out = 256), true;
  } else if (name == "Profiles") {
    if (t == "all") return (*out = 0x7FFFFFFF), true;
    long mask = 0;
    size_t start = 0;
    while (start <= t.size()) {
      size_t end = t.find(',', start);
      std::string item = t.substr(start, end == std::string::npos ? end : end - start);
      if (item == "domain")
        mask |= 1;
      else if (item == "private")
        mask |= 2;
      else if (item == "public")
        mask |= 4;
      else {
        mask = -1;
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (mask > 0) return (*out = mask), true;
  }
  return Integer(text, out);
}

struct Assignment {
  std::string name;
  json value;
};

// NAME=VALUE arguments for rule properties or policy values; false with *error.
bool Assignments(const std::vector<std::string>& args, size_t from, bool rule,
                 std::vector<Assignment>* out, std::string* error) {
  const auto& names = rule ? winfw::RuleProperties() : winfw::PolicyValueNames();
  for (size_t i = from; i < args.size(); ++i) {
    size_t equals = args[i].find('=');
    if (equals == std::string::npos) {
      *error = "expected NAME=VALUE, not \"" + args[i] + "\"";
      return false;
    }
    Assignment a;
    if (!Known(args[i].substr(0, equals), names, &a.name)) {
      *error = "unknown " + std::string(rule ? "rule property" : "profile value") + " \"" +
               args[i].substr(0, equals) + "\"";
      return false;
    }
    PropertyType type{};
    if (rule)
      winfw::RulePropertyType(a.name, &type);
    else
      winfw::PolicyValueType(a.name, &type);
    if (!Value(a.name, type, args[i].substr(equals + 1), &a.value)) {
      *error = "\"" + args[i].substr(equals + 1) + "\" is no value of " + a.name;
      return false;
    }
    out->push_back(std::move(a));
  }
  return true;
}

const char* ProfileName(const std::string& key) {
  if (key == "1") return "Domain";
  if (key == "2") return "Private";
  return "Public";
}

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

int Set(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage("set needs a profile and NAME=VALUE");
  std::string profile = Lower(args[1]);
  std::vector<long> types;
  if (profile == "domain" || profile == "1")
    types = {1};
  else if (profile == "private" || profile == "2")
    types = {2};
  else if (profile == "public" || profile == "4")
    types = {4};
  else if (profile == "all")
    types = {1, 2, 4};
  else
    return Usage("unknown profile \"" + args[1] + "\"");
  std::vector<Assignment> assignments;
  std::string error;
  if (!Assignments(args, 2, false, &assignments, &error)) return Usage(error);
  for (long type : types)
    for (const auto& a : assignments) {
      Request request;
      request.op = Op::kPolicySet;
      request.profile = type;
      request.name = a.name;
      request.value = a.value;
      if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(a.name + ": " + Reason(hr));
    }
  return 0;
}

int Rule(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage("rule needs a command and a name");
  const std::string& command = args[1];
  const std::string& name = args[2];
  std::vector<Assignment> assignments;
  std::string error;
  if (command == "add") {
    if (!Assignments(args, 3, true, &assignments, &error)) return Usage(error);
    json rule = winfw::NewRule();
    winfw::SetRuleProperty(rule, "Enabled", true);
    if (HRESULT hr = winfw::SetRuleProperty(rule, "Name", name); FAILED(hr))
      return Fail("Name: " + Reason(hr));
    for (const auto& a : assignments)
      if (HRESULT hr = winfw::SetRuleProperty(rule, a.name, a.value); FAILED(hr))
        return Fail(a.name + ": " + Reason(hr));
    Request request;
    request.op = Op::kRuleAdd;
    request.rule = rule;
    if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(Reason(hr));
    return 0;
  }
  if (command == "set") {
    if (args.size() < 4) return Usage("rule set needs PROPERTY=VALUE");
    if (!Assignments(args, 3, true, &assignments, &error)) return Usage(error);
  } else if (command == "enable" || command == "disable") {
    if (args.size() != 3) return Usage("rule " + command + " takes only a name");
    assignments.push_back({"Enabled", json(command == "enable")});
  } else if (command == "delete") {
    if (args.size() != 3) return Usage("rule delete takes only a name");
    Request request;
    request.op = Op::kRuleRemove;
    request.name = name;
    if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(Reason(hr));
    return 0;
  } else {
    return Usage("unknown rule command \"" + command + "\"");
  }
  std::string current = name;
  for (const auto& a : assignments) {
    Request request;
    request.op = Op::kRuleSetProperty;
    request.name = current;
    request.property = a.name;
    request.value = a.value;
    if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail(a.name + ": " + Reason(hr));
    if (a.name == "Name" && a.value.is_string()) current = a.value.get<std::string>();
  }
  return 0;
}

bool Number(const std::string& text, long long* out) {
  json value;
  if (!Integer(text, &value)) return false;
  *out = value.get<long long>();
  return true;
}

int Fault(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "clear") {
    DWORD rc = winfw::faults::Clear();
    if (rc == ERROR_ACCESS_DENIED) return Fail("fault: only administrators script faults");
    return rc == ERROR_SUCCESS ? 0 : Fail("fault: the faults' file cannot be changed");
  }
  if (args.size() == 2 && args[1] == "list") {
    for (const auto& fault : winfw::faults::List())
      std::printf("%s 0x%08X %ld\n", fault.call.c_str(), static_cast<unsigned>(fault.code),
                  fault.times);
    return 0;
  }
  winfw::faults::Fault fault;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Usage(args[i] + " needs a value");
    long long number = 0;
    if (args[i] == "--call") {
      fault.call = args[++i];
    } else if (args[i] == "--code") {
      if (!Number(args[++i], &number) || number < INT32_MIN || number > UINT32_MAX)
        return Usage("--code needs an HRESULT");
      fault.code = static_cast<HRESULT>(static_cast<uint32_t>(number));
    } else if (args[i] == "--times") {
      if (!Number(args[++i], &number) || number < 1 || number > INT32_MAX)
        return Usage("--times needs a count of at least 1");
      fault.times = static_cast<long>(number);
    } else {
      return Usage("unknown fault option \"" + args[i] + "\"");
    }
  }
  if (fault.call.empty() || fault.call.size() > 128) return Usage("fault needs --call NAME");
  DWORD rc = winfw::faults::Add(fault);
  if (rc == ERROR_ACCESS_DENIED) return Fail("fault: only administrators script faults");
  return rc == ERROR_SUCCESS ? 0 : Fail("fault: the faults' file cannot be changed");
}

std::filesystem::path ProgramFolder();

DWORD SetEnforceNamespace(const std::string& name) {
  if (name.empty()) {
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, winfw::nft::kParametersKey, 0, KEY_SET_VALUE, &key);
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
  bool removed = true;
  std::string failure;
  if (!winfw::nft::RunInNamespace(
          name, [&] { removed = winfw::nft::Run(winfw::ruleset::RemoveScript(), &failure); },
          error))
    return false;
  if (!removed) *error = failure;
  return removed;
}

int Install(const std::vector<std::string>& args) {
  std::string ns;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--namespace" && i + 1 < args.size()) {
      ns = args[++i];
      if (!winfw::nft::IsNamespaceName(ns)) return Usage("\"" + ns + "\" is no namespace name");
      continue;
    }
    return Usage("install takes only --namespace NAME");
  }
  DWORD rc = winfw::install::Install(ProgramFolder());
  if (rc == ERROR_SUCCESS) rc = SetEnforceNamespace(ns);
  if (rc == ERROR_ACCESS_DENIED) return Fail("install: only administrators may do this");
  if (rc != ERROR_SUCCESS)
    return Fail("install: the registry refused (error " + std::to_string(rc) + ")");
  return 0;
}

int Uninstall(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("uninstall takes no arguments");
  std::string ns = winfw::nft::ConfiguredNamespace();
  DWORD rc = winfw::install::Uninstall();
  if (rc == ERROR_ACCESS_DENIED) return Fail("uninstall: only administrators may do this");
  if (rc != ERROR_SUCCESS)
    return Fail("uninstall: the registry refused (error " + std::to_string(rc) + ")");
  std::string error;
  if (!ns.empty() && !RemoveTable(ns, &error))
    return Fail("uninstall: the packet filter's table stays: " + error);
  return 0;
}

int Event(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("event needs a type");
  static const char* const kTypes[] = {"ike-mm-failure",   "ike-qm-failure",    "ike-em-failure",
                                       "classify-drop",    "ipsec-kernel-drop", "ipsec-dosp-drop",
                                       "classify-allow",   "capability-drop",   "capability-allow",
                                       "classify-drop-mac"};
  auto number = [](const std::string& text, unsigned long long* value) {
    if (text.empty() || text.size() > 19) return false;
    char* end = nullptr;
    *value = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0' && text[0] != '-';
  };
  json event = json::object();
  unsigned long long type = 0;
  bool known = number(args[1], &type) && type <= 0xFFFFFFFFull;
  for (size_t i = 0; !known && i < std::size(kTypes); ++i)
    if (args[1] == kTypes[i]) type = i, known = true;
  if (!known) return Usage("\"" + args[1] + "\" is no event type");
  event["type"] = type;
  static const std::vector<std::string> kNumbers = {
      "protocol", "localPort", "remotePort", "filterId", "layerId", "direction", "failure"};
  static const std::vector<std::string> kTexts = {"ipVersion", "localAddress", "remoteAddress",
                                                  "application", "user"};
  for (size_t i = 2; i < args.size(); ++i) {
    size_t equals = args[i].find('=');
    if (equals == std::string::npos) return Usage("\"" + args[i] + "\" is no FIELD=VALUE");
    std::string field = args[i].substr(0, equals), value = args[i].substr(equals + 1);
    unsigned long long n = 0;
    if (std::find(kNumbers.begin(), kNumbers.end(), field) != kNumbers.end()) {
      if (!number(value, &n)) return Usage(field + " takes a number");
      event[field] = n;
    } else if (std::find(kTexts.begin(), kTexts.end(), field) != kTexts.end()) {
      event[field] = value;
    } else if (field == "loopback") {
      json flag;
      if (!Flag(value, &flag)) return Usage("loopback takes on or off");
      event[field] = flag;
    } else {
      return Usage("unknown event field \"" + field + "\"");
    }
  }
  Request request;
  request.op = Op::kEventInject;
  request.rule = event;
  if (HRESULT hr = Ask(request, nullptr); FAILED(hr)) return Fail("event: " + Reason(hr));
  return 0;
}

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "show") {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--json"))
      return Usage("show takes only --json");
    return Show(args.size() == 2);
  }
  if (command == "set") return Set(args);
  if (command == "rule") return Rule(args);
  if (command == "fault") return Fault(args);
  if (command == "event") return Event(args);
  if (command == "install") return Install(args);
  if (command == "uninstall") return Uninstall(args);
  return Usage("unknown command \"" + command + "\"");
}
