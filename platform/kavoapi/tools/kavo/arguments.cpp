/*
 * Turns the tool's command line into a JSON request whose "op" names the action, or, for a sample,
 * into the kind, path and container kept in the Command. ParseArguments chooses by the first word
 * and hands the remaining words of the two longer commands, fault and quarantine, to functions of
 * their own. The returned Parsed value tells the caller what happened, and the error text goes
 * with a failure or an unknown command. A request can be half built when parsing fails, so it is
 * meaningful only after kRun.
 */
#include "arguments.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kavo_tool {

namespace {

using nlohmann::json;

// Passing false turns off exceptions, so bad text comes back as a discarded value and is reported
// through ok. The text null is valid JSON and passes.
json ParseJson(const std::string& text, bool* ok) {
  json value = json::parse(text, nullptr, false);
  *ok = !value.is_discarded();
  return value;
}

bool ParseNumber(const std::string& text, long long* value) {
  // With empty text strtoll would stop at once on the terminator, and the check below would accept
  // it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 0);
  // The whole text must be used up, so "12a" fails. Base 0 follows the prefix: "0x10" is 16 and
  // "010" is 8. The value is written even when the result is false.
  return end != nullptr && *end == '\0';
}

Parsed Failed(std::string* error, const std::string& message) {
  *error = message;
  return Parsed::kFail;
}

// Reads options in order into one fault object. A repeated option replaces its earlier value,
// except --event, which adds to a list.
Parsed Fault(const std::vector<std::string>& args, json* request, std::string* error) {
  json fault = json::object();
  json events = json::array();
  // Holds for the events that come after it until it is changed: "--event-delay 50 --event 1:a
  // --event-delay 0 --event 2:b" delays only the first.
  long long eventDelay = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Captures the index by reference, so taking a value also moves the loop past it.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string text;
    long long number = 0;
    bool ok = true;
    // The one option without a value, so it has to be handled before the next word is taken.
    if (option == "--hold") {
      fault["hold"] = true;
      continue;
    }
    if (!value(&text)) return Failed(error, option + " needs a value");
    if (option == "--call") {
      fault["call"] = text;
    } else if (option == "--method") {
      fault["method"] = text;
    } else if (option == "--params") {
      json params = ParseJson(text, &ok);
      if (!ok || !params.is_object()) return Failed(error, "--params needs a JSON object");
      fault["params"] = params;
    } else if (option == "--complete") {
      json completion = ParseJson(text, &ok);
      if (!ok || !completion.is_object()) return Failed(error, "--complete needs a JSON object");
      fault["complete"] = completion;
    } else if (option == "--gate") {
      fault["gate"] = text;
    } else if (option == "--event") {
      // Only the first colon separates, so those inside the JSON survive: 3:{"a":1} gives type 3
      // and text {"a":1}. The text is sent as a string and is not parsed here.
      size_t colon = text.find(':');
      if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), &number) || number < 0)
        return Failed(error, "--event needs TYPE:JSON");
      json event = {{"type", number}, {"text", text.substr(colon + 1)}};
      if (eventDelay > 0) event["delay"] = eventDelay;
      events.push_back(event);
    } else if (ParseNumber(text, &number) && number >= 0) {
      // These options share the check for a number of zero or more made above; --times also
      // refuses 0.
      if (option == "--ctl")
        fault["ctl"] = number;
      else if (option == "--status")
        fault["status"] = number;
      else if (option == "--delay")
        fault["delay"] = number;
      else if (option == "--drop")
        fault["drop"] = number;
      else if (option == "--event-delay")
        eventDelay = number;
      else if (option == "--complete-delay")
        fault["complete_delay"] = number;
      else if (option == "--times" && number > 0)
        fault["times"] = number;
      else
        return Failed(error, "unknown option " + option);
    } else {
      return Failed(error, "unknown option or bad number: " + option + " " + text);
    }
  }
  // Without events the key is left out instead of being sent as an empty list.
  if (!events.empty()) fault["events"] = events;
  *request = {{"op", "fault"}, {"fault", fault}};
  return Parsed::kRun;
}

Parsed Quarantine(const std::vector<std::string>& args, json* request, std::string* error) {
  if (args.size() == 1 && args[0] == "list") {
    *request = {{"op", "quarantine-list"}};
    return Parsed::kRun;
  }
  if (args.size() < 2 || args[0] != "add")
    return Failed(error, "quarantine needs add PATH ... or list");
  // The error_code form reports failure without throwing. A relative path starts from the tool's
  // current folder, and dot parts are then folded as text: in /t, "a/../b" becomes /t/b.
  std::error_code failure;
  // Made absolute by words only: the engine walks the folders itself and follows no link.
  std::filesystem::path path = std::filesystem::absolute(args[1], failure);
  if (failure) return Failed(error, "cannot make " + args[1] + " absolute");
  *request = {{"op", "quarantine-add"},
              {"path", path.lexically_normal().string()},
              {"iname", "test"},
              {"itype", "virus"}};
  // Options start after "add" and the path, each with a value, and overwrite the defaults set
  // above or add keys.
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return Failed(error, option + " needs a value");
    const std::string& value = args[++i];
    long long number = 0;
    if (option == "--name")
      (*request)["iname"] = value;
    else if (option == "--type")
      (*request)["itype"] = value;
    else if (option == "--time" && ParseNumber(value, &number) && number >= 0)
      (*request)["time"] = number;
    else if (option == "--hold")
      (*request)["hold"] = value;  // for tests: "copied" or "committed"
    else
      return Failed(error, "unknown option or bad value: " + option + " " + value);
  }
  return Parsed::kRun;
}

}  // namespace

Parsed ParseArguments(int argc, char** argv, Command* parsed, std::string* error) {
  // Skips the program name, so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Parsed::kUsage;
  const std::string command = args[0];
  // A reference, so each branch writes straight into the caller's Command.
  json& request = parsed->request;
  if (command == "--help" || command == "-h" || command == "help") return Parsed::kHelp;
  if (command == "state" || command == "settings" || command == "clear-faults") {
    if (args.size() != 1) return Failed(error, command + " takes no arguments");
    request = {{"op", command}};
    return Parsed::kRun;
  }
  if (command == "open-gate") {
    if (args.size() != 2) return Failed(error, "open-gate takes a gate name");
    request = {{"op", "open-gate"}, {"gate", args[1]}};
    return Parsed::kRun;
  }
  if (command == "log") {
    long long count = 1000;
    // The size is tested before args[1] is read; with no count given, 1000 stays.
    if (args.size() > 2 || (args.size() == 2 && (!ParseNumber(args[1], &count) || count <= 0)))
      return Failed(error, "log takes a positive count");
    request = {{"op", "log"}, {"n", count}};
    return Parsed::kRun;
  }
  if (command == "publish") {
    long long count = 1;
    // Recognised only as the last two words, and removed before the topic and text are counted.
    // Asking for four words leaves a topic in place: "publish t hi --count 3" shrinks to "publish
    // t hi".
    if (args.size() >= 4 && args[args.size() - 2] == "--count") {
      if (!ParseNumber(args.back(), &count) || count <= 0)
        return Failed(error, "--count needs a positive number");
      args.resize(args.size() - 2);
    }
    if (args.size() < 2 || args.size() > 3)
      return Failed(error, "publish needs TOPIC [TEXT] [--count N]");
    request = {{"op", "publish"}, {"topic", args[1]}, {"count", count}};
    if (args.size() == 3) request["text"] = args[2];
    return Parsed::kRun;
  }
  if (command == "engine") {
    long long id = 0;
    long long status = 0;
    // Both numbers may be negative here, unlike the counts of the other commands.
    if (args.size() < 3 || args.size() > 4 || !ParseNumber(args[1], &id) ||
        !ParseNumber(args[2], &status))
      return Failed(error, "engine needs ID STATUS [RECORD]");
    request = {{"op", "engine"}, {"engine", id}, {"status", status}};
    if (args.size() == 4) {
      bool ok = true;
      json record = ParseJson(args[3], &ok);
      if (!ok || !record.is_object()) return Failed(error, "the record must be a JSON object");
      request["record"] = record;
    }
    return Parsed::kRun;
  }
  if (command == "set") {
    bool ok = true;
    if (args.size() != 3) return Failed(error, "set needs KEY JSON");
    json value = ParseJson(args[2], &ok);
    // Any JSON value will do, scalars included, but a string must carry its own quotes.
    if (!ok) return Failed(error, "the value is not JSON");
    request = {{"op", "setting"}, {"key", args[1]}, {"value", value}};
    return Parsed::kRun;
  }
  if (command == "sample") {
    if (args.size() < 3 || args.size() > 4)
      return Failed(error, "sample needs KIND PATH [--zip|--tgz]");
    // With no option the container keeps the value the caller's Command came with.
    if (args.size() == 4) {
      if (args[3] == "--zip")
        parsed->container = kavo::samples::Container::kZip;
      else if (args[3] == "--tgz")
        parsed->container = kavo::samples::Container::kTarGz;
      else
        return Failed(error, "unknown option " + args[3]);
    }
    // The only branch that sets the kind; it leaves the request untouched.
    parsed->kind = Command::Kind::kSample;
    parsed->sampleKind = args[1];
    parsed->samplePath = args[2];
    return Parsed::kRun;
  }
  // The command word is dropped, so the helpers index from their own first argument.
  if (command == "fault")
    return Fault(std::vector<std::string>(args.begin() + 1, args.end()), &request, error);
  if (command == "quarantine")
    return Quarantine(std::vector<std::string>(args.begin() + 1, args.end()), &request, error);
  *error = "unknown command " + command;
  return Parsed::kUsage;
}

}  // namespace kavo_tool
