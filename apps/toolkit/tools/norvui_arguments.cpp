/*
 * Parsing runs in two stages. ParseRequest reads the leading options, then one verb with its
 * operands, and fills the channel, request and grab file. ParseArguments calls it first and
 * encodes the request into the payload only on kRun. On another result the command may be partly
 * filled, so the returned Parsed value decides whether it can be used.
 */
#include "norvui_arguments.h"

#include <cstdlib>
#include <exception>
#include <vector>

namespace norvui_tool {

namespace {

// Accepts a decimal number from 0 to 65535 that reaches the end of the text: "12x" stops at the x
// and "" consumes nothing, so both fail. *id is written only on success.
bool ParseId(const std::string& text, int* id) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 0 || value > 0xFFFF) return false;
  *id = static_cast<int>(value);
  return true;
}

Parsed ParseRequest(int argc, char** argv, Command* command, std::string* error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pid;
  std::string templateId = "200";
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return Parsed::kHelp;
    // An option without a value after it fails the bound check and ends the loop, so it is then
    // taken as the verb.
    if (args[i] == "--channel" && i + 1 < args.size()) {
      command->channel = args[++i];
    } else if (args[i] == "--pid" && i + 1 < args.size()) {
      pid = args[++i];
    } else if (args[i] == "--template" && i + 1 < args.size()) {
      templateId = args[++i];
    } else {
      break;
    }
  }
  // An explicit channel wins over --pid. With --pid 1234 alone the name becomes
  // NORVUI_DIALOG_1234_200.
  if (command->channel.empty() && !pid.empty())
    command->channel = "NORVUI_DIALOG_" + pid + "_" + templateId;
  if (command->channel.empty() || i >= args.size()) return Parsed::kUsage;
  const std::string verb = args[i++];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  NorvUI::DriverRequest& request = command->request;
  auto id = [&](size_t at) {
    if (at < rest.size() && ParseId(rest[at], &request.id)) return Parsed::kRun;
    *error = verb + " needs a control id";
    return Parsed::kBad;
  };
  // The operand count is part of each match: "click" alone falls through to kUsage, while "click
  // abc" matches and gets kBad from id().
  if (verb == "list" && rest.empty()) {
    request.command = NorvUI::DriverCommand::kList;
  } else if (verb == "click" && rest.size() == 1) {
    request.command = NorvUI::DriverCommand::kClick;
    return id(0);
  } else if (verb == "type" && rest.size() == 2) {
    request.command = NorvUI::DriverCommand::kType;
    request.text = rest[1];
    return id(0);
  } else if (verb == "key" && (rest.size() == 1 || rest.size() == 2)) {
    request.command = NorvUI::DriverCommand::kKey;
    request.key = rest[0];
    if (rest.size() == 2) return id(1);
  } else if ((verb == "hover" || verb == "leave") && rest.size() == 1) {
    request.command =
        verb == "hover" ? NorvUI::DriverCommand::kHover : NorvUI::DriverCommand::kLeave;
    return id(0);
  } else if (verb == "close" && rest.empty()) {
    request.command = NorvUI::DriverCommand::kClose;
  } else if (verb == "grab" && (rest.size() == 1 || rest.size() == 2)) {
    request.command = NorvUI::DriverCommand::kGrab;
    command->grabFile = rest[0];
    if (rest.size() == 2) return id(1);
  } else {
    *error = "unknown command or wrong arguments: " + verb;
    return Parsed::kUsage;
  }
  return Parsed::kRun;
}

}  // namespace

Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error) {
  const Parsed parsed = ParseRequest(argc, argv, command, error);
  if (parsed != Parsed::kRun) return parsed;
  // The request travels as JSON, which holds UTF-8 text only.
  try {
    command->payload = NorvUI::EncodeDriverRequest(command->request);
  } catch (const std::exception&) {
    *error = "the text or key is not UTF-8";
    return Parsed::kBad;
  }
  return Parsed::kRun;
}

}  // namespace norvui_tool
