/*
 * Turns the command line into a Command in one pass from left to right. ParseArguments picks the
 * verb from argv[1], and the helpers consume the rest through one shared Arguments cursor, so each
 * sees only what the one before it left. A refusal goes through Usage, which sets the error text
 * and gives kUsage. Fields may already be filled by then, so a caller must use the Command only
 * after kRun. Text is widened to UTF-16 as it is stored.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "norv/string.h"

namespace actioncenter_tool {

namespace {

std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

// Accepts a whole string that is an integer within int range. Base 0 lets the prefix choose the
// base: "0x10" gives 16 and "010" gives 8, while "5x" gives nullopt because the parse stops at the
// x.
std::optional<int> ParseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover value would
  // make a good number look out of range.
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (*end != 0 || errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

class Arguments {
 public:
  // Skips the program name and the verb, so argc must be at least 2; ParseArguments checks that
  // before it builds this.
  Arguments(int argc, char** argv) : args_(argv + 2, argv + argc) {}
  bool Done() const { return at_ >= args_.size(); }
  // Needs Done() to be false; unlike Next, it has no answer for the end of the arguments.
  const std::string& Peek() const { return args_[at_]; }
  std::optional<std::string> Next() {
    if (Done()) return std::nullopt;
    return args_[at_++];
  }

 private:
  std::vector<std::string> args_;
  size_t at_ = 0;
};

Parsed Usage(std::string* error, const std::string& problem) {
  *error = problem;
  return Parsed::kUsage;
}

// Reads a --account / --all option at the current place; the problem when it is not one.
std::optional<std::string> TakeTarget(Arguments& args, Target& target) {
  // Both callers test Done() first, so an argument is left to take.
  std::string option = *args.Next();
  if (option == "--all") {
    target.all = true;
    return std::nullopt;
  }
  if (option == "--account") {
    std::optional<std::string> account = args.Next();
    if (!account) return std::string("--account needs a SID");
    target.account = Wide(*account);
    return std::nullopt;
  }
  return "unknown option " + option;
}

// The account options up to the end.
Parsed Targets(Arguments& args, Command* command, std::string* error) {
  while (!args.Done())
    if (std::optional<std::string> problem = TakeTarget(args, command->target))
      return Usage(error, *problem);
  return Parsed::kRun;
}

Parsed Post(Arguments& args, Command* command, std::string* error) {
  std::vector<std::string> positional;
  // The five positional values come before the options and are taken as they stand, so a title
  // that starts with dashes is still a title.
  for (int i = 0; i < 5; ++i) {
    std::optional<std::string> value = args.Next();
    if (!value) return Usage(error, "post needs ID FAMILY IMPORTANCE TITLE HTML");
    positional.push_back(*value);
  }
  std::optional<int> family = ParseInt(positional[1]);
  std::optional<int> importance = ParseInt(positional[2]);
  if (!family || !importance) return Usage(error, "FAMILY and IMPORTANCE are integers");
  command->id = Wide(positional[0]);
  command->family = *family;
  command->importance = *importance;
  command->title = Wide(positional[3]);
  command->html = Wide(positional[4]);
  while (!args.Done()) {
    // Only peeked at, because TakeTarget reads the option itself when no branch here knows it.
    std::string option = args.Peek();
    if (option == "--flags" || option == "--help-id" || option == "--icon") {
      args.Next();
      std::optional<std::string> value = args.Next();
      if (!value) return Usage(error, option + " needs a value");
      if (option == "--flags") {
        // A failed parse leaves nullopt, which the next line refuses; "--flags 0" stays a set
        // value, distinct from no option.
        command->flags = ParseInt(*value);
        if (!command->flags) return Usage(error, "--flags is an integer");
      } else if (option == "--help-id") {
        command->helpId = Wide(*value);
      } else {
        command->icon = Wide(*value);
      }
    } else if (option == "--button") {
      args.Next();
      std::vector<std::string> parts;
      for (int i = 0; i < 5; ++i) {
        std::optional<std::string> value = args.Next();
        if (!value) return Usage(error, "--button needs LABEL TYPE CONTEXT PARAMS FLAGS");
        parts.push_back(*value);
      }
      std::optional<int> type = ParseInt(parts[1]);
      std::optional<int> buttonFlags = ParseInt(parts[4]);
      if (!type || !buttonFlags) return Usage(error, "a button's TYPE and FLAGS are integers");
      // Checked after the button's own values, so a malformed third button is reported as
      // malformed, a well-formed one as one too many.
      if (command->buttons.size() == 2) return Usage(error, "at most two buttons");
      // ButtonArgs holds its three texts before its integers, so the order here differs from LABEL
      // TYPE CONTEXT PARAMS FLAGS.
      command->buttons.push_back(
          {Wide(parts[0]), Wide(parts[2]), Wide(parts[3]), *type, *buttonFlags});
    } else if (std::optional<std::string> problem = TakeTarget(args, command->target)) {
      return Usage(error, *problem);
    }
  }
  command->verb = Command::Verb::kPost;
  return Parsed::kRun;
}

Parsed Request(Arguments& args, Command* command, std::string* error) {
  while (!args.Done()) {
    std::string argument = *args.Next();
    if (argument == "--all") {
      command->all = true;
    } else if (!command->requestId && argument.rfind("--", 0) != 0) {
      command->requestId = Wide(argument);
    } else {
      return Usage(error, "unexpected " + argument);
    }
  }
  return Parsed::kRun;
}

}  // namespace

Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error) {
  if (argc < 2) return Usage(error, "a command is needed");
  std::string verb = argv[1];
  if (verb == "--help" || verb == "-h") return Parsed::kHelp;
  Arguments args(argc, argv);
  using Verb = Command::Verb;
  if (verb == "post") return Post(args, command, error);
  if (verb == "list") {
    command->verb = Verb::kList;
    return Targets(args, command, error);
  }
  if (verb == "exists") {
    std::optional<std::string> id = args.Next();
    if (!id) return Usage(error, "exists needs an ID");
    command->verb = Verb::kExists;
    command->id = Wide(*id);
    return Targets(args, command, error);
  }
  if (verb == "popup" || verb == "close") {
    command->verb = verb == "popup" ? Verb::kPopup : Verb::kClose;
    return Request(args, command, error);
  }
  if (verb == "block" || verb == "unblock") {
    std::optional<std::string> requester = args.Next();
    // Nothing may follow the requester, not even an account option.
    if (!requester || !args.Done()) return Usage(error, "block and unblock take one REQUESTER");
    command->verb = verb == "block" ? Verb::kBlock : Verb::kUnblock;
    command->requester = Wide(*requester);
    return Parsed::kRun;
  }
  if (verb == "cleanup") {
    if (!args.Done()) return Usage(error, "cleanup takes no arguments");
    command->verb = Verb::kCleanup;
    return Parsed::kRun;
  }
  return Usage(error, "unknown command " + verb);
}

}  // namespace actioncenter_tool
