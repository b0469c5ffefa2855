// The actioncenter tool's command line: the command, the message to post with its options and
// buttons, the account options, ids and requesters, read without calling Ambrel (the program and
// its fuzz target share it). No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace actioncenter_tool {

struct ButtonArgs {
  std::u16string label, context, params;
  int type = 0, flags = 0;
};

// The account options: nullopt for the caller's own, or the named account.
struct Target {
  std::optional<std::u16string> account;
  bool all = false;
};

struct Command {
  enum class Verb {
    kPost,     // the message's fields, options and buttons; target
    kList,     // target
    kExists,   // id, target
    kPopup,    // requestId, all
    kClose,    // requestId, all
    kBlock,    // requester
    kUnblock,  // requester
    kCleanup,
  } verb = Verb::kList;
  std::u16string id;
  int family = 0;
  int importance = 0;
  std::u16string title, html;
  std::optional<int> flags;
  std::optional<std::u16string> helpId, icon;
  std::vector<ButtonArgs> buttons;  // at most two, in order
  Target target;
  std::optional<std::u16string> requestId;
  bool all = false;
  std::u16string requester;
};

enum class Parsed {
  kRun,    // `command` holds what to do
  kHelp,   // the help on standard output
  kUsage,  // a command line the tool cannot use: `error`
};

// argv[1] on; `error` is a sentence without the tool's name.
Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error);

}  // namespace actioncenter_tool
