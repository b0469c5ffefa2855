/*
 * Turns the command line of winfw into a Command for the caller to carry out, or into a usage
 * message. ParseArguments picks a parser by the first word, and that parser fills in the Command
 * and sets its verb once its arguments have passed. Rule properties and profile values share one
 * path: Assignments splits NAME=VALUE, Known finds the listed spelling and Value converts the text
 * by the property's type. Nothing is sent to the service here, so only the form of the arguments
 * is judged. After a usage error the Command may be partly filled and must not be used.
 */
#include "arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "nft.h"
#include "rule_model.h"

namespace winfw_tool {

namespace {

using nlohmann::json;
using winfw::PropertyType;

// The faults' file is JSON, which holds UTF-8 text only.
bool IsUtf8(const std::string& text) {
  // dump() throws on bytes that are not valid UTF-8, so trying to serialise the text is the whole
  // check.
  try {
    json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Stores the message and returns kUsage, so that a caller can refuse in a single return statement.
Parsed Usage(std::string* error, const std::string& message) {
  *error = message;
  return Parsed::kUsage;
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
  // which plain char can hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The canonical spelling of a rule property or policy value name, in any letter case.
bool Known(const std::string& name, const std::vector<std::string>& names, std::string* out) {
  // Handing back the listed spelling lets later code compare names exactly: "defaultinboundaction"
  // leaves here as "DefaultInboundAction", the form Value tests for.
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
  // Eleven characters are enough for any 32-bit number in decimal, sign included, as in
  // -2147483648.
  if (text.empty() || text.size() > 11) return false;
  size_t used = 0;
  try {
    // Base 0 takes the base from the prefix, so "0x10" is 16 and "010" is 8. The check on used
    // refuses trailing text such as "80x", and text without a number makes stoll throw, which ends
    // as false.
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
  // Text is stored as it stands, without a check of its content; an empty value becomes JSON null
  // rather than an empty string.
  if (type == PropertyType::kText) {
    *out = text.empty() ? json() : json(text);
    return true;
  }
  // The words below are tried first, and text that matches none falls through to Integer at the
  // end. So "Protocol=tcp" and "Protocol=6" give the same value, and "Protocol=47" works without a
  // word of its own.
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
    // The test is <= so that the empty item after a trailing comma is still looked at and refused.
    // For "private,public" the comma is at 7, giving mask 2; start becomes 8, "public" makes it 6,
    // and with no further comma the loop ends.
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
        // One unknown item spoils the whole list. The negative mask skips the return below and the
        // full text goes to Integer, which takes "6" but refuses "private,lan".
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

// NAME=VALUE arguments for rule properties or policy values; false with *error.
bool Assignments(const std::vector<std::string>& args, size_t from, bool rule,
                 std::vector<Assignment>* out, std::string* error) {
  const auto& names = rule ? winfw::RuleProperties() : winfw::PolicyValueNames();
  for (size_t i = from; i < args.size(); ++i) {
    // Splits at the first equals sign, so a value may contain more of them: "Description=a=b"
    // gives the value "a=b".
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
    // Assignments are kept in the order typed and repeats are not merged. When a later argument
    // fails, the earlier ones stay in *out.
    out->push_back(std::move(a));
  }
  return true;
}

// Integer writes to a JSON value, so this goes through a temporary one. *out is left alone on
// failure, and the range is for the caller to check.
bool Number(const std::string& text, long long* out) {
  json value;
  if (!Integer(text, &value)) return false;
  *out = value.get<long long>();
  return true;
}

Parsed Set(const std::vector<std::string>& args, Command* command, std::string* error) {
  if (args.size() < 3) return Usage(error, "set needs a profile and NAME=VALUE");
  // The profile numbers are single bits, 1, 2 and 4. Only these can be typed as numbers, so a
  // combined mask such as "6" is an unknown profile; "all" becomes a list of the three.
  std::string profile = Lower(args[1]);
  if (profile == "domain" || profile == "1")
    command->profiles = {1};
  else if (profile == "private" || profile == "2")
    command->profiles = {2};
  else if (profile == "public" || profile == "4")
    command->profiles = {4};
  else if (profile == "all")
    command->profiles = {1, 2, 4};
  else
    return Usage(error, "unknown profile \"" + args[1] + "\"");
  if (!Assignments(args, 2, false, &command->assignments, error)) return Parsed::kUsage;
  command->verb = Command::Verb::kSet;
  return Parsed::kRun;
}

Parsed Rule(const std::vector<std::string>& args, Command* command, std::string* error) {
  if (args.size() < 3) return Usage(error, "rule needs a command and a name");
  const std::string& verb = args[1];
  // The name is taken exactly as typed, in its own letter case, and before the rule command itself
  // has been checked.
  command->name = args[2];
  // A rule may be added with a name alone, whereas "set" needs at least one property to change.
  if (verb == "add") {
    if (!Assignments(args, 3, true, &command->assignments, error)) return Parsed::kUsage;
    command->verb = Command::Verb::kRuleAdd;
  } else if (verb == "set") {
    if (args.size() < 4) return Usage(error, "rule set needs PROPERTY=VALUE");
    if (!Assignments(args, 3, true, &command->assignments, error)) return Parsed::kUsage;
    command->verb = Command::Verb::kRuleSet;
  } else if (verb == "enable" || verb == "disable") {
    if (args.size() != 3) return Usage(error, "rule " + verb + " takes only a name");
    // Enabling and disabling have no verb of their own. "rule disable X" becomes the same Command
    // as "rule set X Enabled=off".
    command->assignments.push_back({"Enabled", json(verb == "enable")});
    command->verb = Command::Verb::kRuleSet;
  } else if (verb == "delete") {
    if (args.size() != 3) return Usage(error, "rule delete takes only a name");
    command->verb = Command::Verb::kRuleDelete;
  } else {
    return Usage(error, "unknown rule command \"" + verb + "\"");
  }
  return Parsed::kRun;
}

Parsed Fault(const std::vector<std::string>& args, Command* command, std::string* error) {
  // "clear" and "list" count only when they stand alone after "fault"; with anything else beside
  // them they are read as options and refused.
  if (args.size() == 2 && args[1] == "clear") {
    command->verb = Command::Verb::kFaultClear;
    return Parsed::kRun;
  }
  if (args.size() == 2 && args[1] == "list") {
    command->verb = Command::Verb::kFaultList;
    return Parsed::kRun;
  }
  winfw::faults::Fault& fault = command->fault;
  for (size_t i = 1; i < args.size(); ++i) {
    // Every option takes a value, so this one check makes each ++i below stay within the list. It
    // comes before the option's name is looked at, so a lone unknown word is told that it needs a
    // value.
    if (i + 1 >= args.size()) return Usage(error, args[i] + " needs a value");
    long long number = 0;
    if (args[i] == "--call") {
      fault.call = args[++i];
      if (!IsUtf8(fault.call)) return Usage(error, "--call needs a call's name in UTF-8");
    } else if (args[i] == "--code") {
      // The range covers both ways of writing a 32-bit code. 0x80070005 and -2147024891 end up as
      // the same HRESULT after the casts.
      if (!Number(args[++i], &number) || number < INT32_MIN || number > UINT32_MAX)
        return Usage(error, "--code needs an HRESULT");
      fault.code = static_cast<HRESULT>(static_cast<uint32_t>(number));
    } else if (args[i] == "--times") {
      if (!Number(args[++i], &number) || number < 1 || number > INT32_MAX)
        return Usage(error, "--times needs a count of at least 1");
      fault.times = static_cast<long>(number);
    } else {
      return Usage(error, "unknown fault option \"" + args[i] + "\"");
    }
  }
  // --call is the one option that must be given, with at most 128 bytes. The fields for --code and
  // --times keep the values they had in the Command if left out.
  if (fault.call.empty() || fault.call.size() > 128) return Usage(error, "fault needs --call NAME");
  command->verb = Command::Verb::kFaultAdd;
  return Parsed::kRun;
}

Parsed Install(const std::vector<std::string>& args, Command* command, std::string* error) {
  for (size_t i = 1; i < args.size(); ++i) {
    // A final --namespace without a value fails this test and gets the usage message below. If the
    // option is repeated, the last name wins, though each one is checked.
    if (args[i] == "--namespace" && i + 1 < args.size()) {
      command->enforceNamespace = args[++i];
      if (!winfw::nft::IsNamespaceName(command->enforceNamespace))
        return Usage(error, "\"" + command->enforceNamespace + "\" is no namespace name");
      continue;
    }
    return Usage(error, "install takes only --namespace NAME");
  }
  command->verb = Command::Verb::kInstall;
  return Parsed::kRun;
}

Parsed Event(const std::vector<std::string>& args, Command* command, std::string* error) {
  if (args.size() < 2) return Usage(error, "event needs a type");
  static const char* const kTypes[] = {"ike-mm-failure",   "ike-qm-failure",    "ike-em-failure",
                                       "classify-drop",    "ipsec-kernel-drop", "ipsec-dosp-drop",
                                       "classify-allow",   "capability-drop",   "capability-allow",
                                       "classify-drop-mac"};
  // Nineteen decimal digits still fit in 64 bits. The leading minus is refused because strtoull
  // would accept it and wrap the value round to a huge number.
  auto number = [](const std::string& text, unsigned long long* value) {
    if (text.empty() || text.size() > 19) return false;
    char* end = nullptr;
    *value = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0' && text[0] != '-';
  };
  json& event = command->event;
  event = json::object();
  unsigned long long type = 0;
  // A type may be given as any 32-bit number, even one beyond the names listed. Otherwise the
  // position in kTypes is the number, so "classify-drop" is 3 and the order of that table must not
  // change.
  bool known = number(args[1], &type) && type <= 0xFFFFFFFFull;
  for (size_t i = 0; !known && i < std::size(kTypes); ++i)
    if (args[1] == kTypes[i]) type = i, known = true;
  if (!known) return Usage(error, "\"" + args[1] + "\" is no event type");
  event["type"] = type;
  static const std::vector<std::string> kNumbers = {
      "protocol", "localPort", "remotePort", "filterId", "layerId", "direction", "failure"};
  static const std::vector<std::string> kTexts = {"ipVersion", "localAddress", "remoteAddress",
                                                  "application", "user"};
  for (size_t i = 2; i < args.size(); ++i) {
    size_t equals = args[i].find('=');
    if (equals == std::string::npos) return Usage(error, "\"" + args[i] + "\" is no FIELD=VALUE");
    std::string field = args[i].substr(0, equals), value = args[i].substr(equals + 1);
    unsigned long long n = 0;
    // Field names must match in letter case, unlike rule properties. They become the keys of the
    // event object, where a repeated field replaces the earlier value.
    if (std::find(kNumbers.begin(), kNumbers.end(), field) != kNumbers.end()) {
      if (!number(value, &n)) return Usage(error, field + " takes a number");
      event[field] = n;
    } else if (std::find(kTexts.begin(), kTexts.end(), field) != kTexts.end()) {
      event[field] = value;
    } else if (field == "loopback") {
      json flag;
      if (!Flag(value, &flag)) return Usage(error, "loopback takes on or off");
      event[field] = flag;
    } else {
      return Usage(error, "unknown event field \"" + field + "\"");
    }
  }
  command->verb = Command::Verb::kEvent;
  return Parsed::kRun;
}

}  // namespace

// Needs argc to be at least 1, since argv[0] is skipped. Commands are matched in lower case only,
// and help returns at once without looking at further words or setting a verb.
Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage(error, "no command");
  const std::string& verb = args[0];
  if (verb == "--help" || verb == "-h" || verb == "help") return Parsed::kHelp;
  if (verb == "show") {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--json"))
      return Usage(error, "show takes only --json");
    command->verb = Command::Verb::kShow;
    // The check above leaves "--json" as the only possible second argument, so the count alone
    // decides.
    command->asJson = args.size() == 2;
    return Parsed::kRun;
  }
  if (verb == "set") return Set(args, command, error);
  if (verb == "rule") return Rule(args, command, error);
  if (verb == "fault") return Fault(args, command, error);
  if (verb == "event") return Event(args, command, error);
  if (verb == "install") return Install(args, command, error);
  if (verb == "uninstall") {
    if (args.size() != 1) return Usage(error, "uninstall takes no arguments");
    command->verb = Command::Verb::kUninstall;
    return Parsed::kRun;
  }
  return Usage(error, "unknown command \"" + verb + "\"");
}

}  // namespace winfw_tool
