// actioncenter: the action center from the command line. Posts, queries and cleans messages,
// blocks and unblocks popups and asks sessions' action centers to pop up or close, all through
// the client library Ambrel, whose result is the exit status; lists a stored list through the
// settings client. Single-threaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actioncenter/model.h"
#include "ambrel/action_center_api.h"
#include "keltra/zendra_api.h"
#include "norv/json_bounds.h"
#include "norv/string.h"

namespace {

constexpr int kUsageError = NORV_AC_INVALID_ARGUMENT;
constexpr char16_t kMachineAccount[] = u"S-1-5-18";

int Help() {
  std::printf(
      "actioncenter: action-center messages and popups through the client library Ambrel.\n"
      "\n"
      "usage: actioncenter post ID FAMILY IMPORTANCE TITLE HTML [options]\n"
      "           --account SID | --all   the account's list (default: the caller's own), or\n"
      "                                   the machine-wide list\n"
      "           --flags N  --help-id TEXT  --icon PATH\n"
      "           --button LABEL TYPE CONTEXT PARAMS FLAGS   at most twice, in order\n"
      "       actioncenter list [--account SID | --all]   the stored valid messages as JSON\n"
      "       actioncenter exists ID [--account SID | --all]   prints 1 or 0\n"
      "       actioncenter popup [ID] [--all]   ask the own session's (or every user session's)\n"
      "       actioncenter close [ID] [--all]   action center to pop up or close\n"
      "       actioncenter block REQUESTER | unblock REQUESTER   automatic popups\n"
      "       actioncenter cleanup              remove the resolved machine-wide messages\n"
      "       actioncenter --help\n"
      "\n"
      "environment: TOLM_ROOT  the machine root\n"
      "exit status: Ambrel's result: 0 done, 1 failed, 2 access denied, 4 invalid argument or\n"
      "message (also a command line that cannot be parsed), 8 incomplete message\n");
  return 0;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr, "actioncenter: %s (see actioncenter --help)\n", problem.c_str());
  return kUsageError;
}

std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

std::optional<int> ParseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (*end != 0 || errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

struct ButtonArgs {
  std::u16string label, context, params;
  int type = 0, flags = 0;
};

// The account options: nullopt for the caller's own, or the named account.
struct Target {
  std::optional<std::u16string> account;
  bool all = false;
};

class Arguments {
 public:
  Arguments(int argc, char** argv) : args_(argv + 2, argv + argc) {}
  bool Done() const { return at_ >= args_.size(); }
  const std::string& Peek() const { return args_[at_]; }
  std::optional<std::string> Next() {
    if (Done()) return std::nullopt;
    return args_[at_++];
  }

 private:
  std::vector<std::string> args_;
  size_t at_ = 0;
};

// Reads a --account / --all option at the current place; false when the option is not one.
std::optional<std::string> TakeTarget(Arguments& args, Target& target) {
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

const char16_t* AccountOf(const Target& target) {
  if (target.all) return kMachineAccount;
  return target.account ? target.account->c_str() : nullptr;
}

int Post(Arguments& args) {
  std::vector<std::string> positional;
  for (int i = 0; i < 5; ++i) {
    std::optional<std::string> value = args.Next();
    if (!value) return Usage("post needs ID FAMILY IMPORTANCE TITLE HTML");
    positional.push_back(*value);
  }
  std::optional<int> family = ParseInt(positional[1]);
  std::optional<int> importance = ParseInt(positional[2]);
  if (!family || !importance) return Usage("FAMILY and IMPORTANCE are integers");
  Target target;
  std::optional<int> flags;
  std::optional<std::u16string> helpId, icon;
  std::vector<ButtonArgs> buttons;
  while (!args.Done()) {
    std::string option = args.Peek();
    if (option == "--flags" || option == "--help-id" || option == "--icon") {
      args.Next();
      std::optional<std::string> value = args.Next();
      if (!value) return Usage(option + " needs a value");
      if (option == "--flags") {
        flags = ParseInt(*value);
        if (!flags) return Usage("--flags is an integer");
      } else if (option == "--help-id") {
        helpId = Wide(*value);
      } else {
        icon = Wide(*value);
      }
    } else if (option == "--button") {
      args.Next();
      std::vector<std::string> parts;
      for (int i = 0; i < 5; ++i) {
        std::optional<std::string> value = args.Next();
        if (!value) return Usage("--button needs LABEL TYPE CONTEXT PARAMS FLAGS");
        parts.push_back(*value);
      }
      std::optional<int> type = ParseInt(parts[1]);
      std::optional<int> buttonFlags = ParseInt(parts[4]);
      if (!type || !buttonFlags) return Usage("a button's TYPE and FLAGS are integers");
      if (buttons.size() == 2) return Usage("at most two buttons");
      buttons.push_back({Wide(parts[0]), Wide(parts[2]), Wide(parts[3]), *type, *buttonFlags});
    } else if (std::optional<std::string> problem = TakeTarget(args, target)) {
      return Usage(*problem);
    }
  }
  NorvActionCenterMessage message =
      NorvTolmActionCenterApi_CreateStandardMessage(Wide(positional[0]).c_str(), *family);
  if (message == nullptr) return Usage("the message needs an id and a family other than 0");
  struct Deleter {
    NorvActionCenterMessage message;
    ~Deleter() { NorvTolmActionCenterApi_DeleteMessage(message); }
  } deleter{message};
  int code = NorvTolmActionCenterApi_MessageSetImportance(message, *importance);
  if (code == 0)
    code = NorvTolmActionCenterApi_MessageSetTitle(message, Wide(positional[3]).c_str());
  if (code == 0)
    code = NorvTolmActionCenterApi_MessageSetHtmlContent(message, Wide(positional[4]).c_str());
  if (code == 0 && flags) code = NorvTolmActionCenterApi_MessageSetFlags(message, *flags);
  if (code == 0 && helpId)
    code = NorvTolmActionCenterApi_MessageSetHelpId(message, helpId->c_str());
  if (code == 0 && icon)
    code = NorvTolmActionCenterApi_MessageSetCustomIcon(message, icon->c_str());
  for (const ButtonArgs& button : buttons) {
    if (code != 0) break;
    code = NorvTolmActionCenterApi_MessageAddButton(message, button.label.c_str(), button.flags,
                                                    button.type, button.context.c_str(),
                                                    button.params.c_str());
  }
  if (code != 0) {
    std::fprintf(stderr, "actioncenter: the message was refused: %d\n", code);
    return code;
  }
  code = NorvTolmActionCenterApi_ShowUser(AccountOf(target), message);
  if (code != 0) std::fprintf(stderr, "actioncenter: posting failed: %d\n", code);
  return code;
}

int List(Arguments& args) {
  Target target;
  while (!args.Done())
    if (std::optional<std::string> problem = TakeTarget(args, target)) return Usage(*problem);
  const char16_t* account = AccountOf(target);
  int error = 1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", account != nullptr ? account : u"",
                                                  u"action_center_api", &error);
  if (handle == nullptr) {
    std::fprintf(stderr, "actioncenter: the settings store refused: %d\n", error);
    return error == TolmZendraError_AccessDenied ? NORV_AC_ACCESS_DENIED : NORV_AC_FAILED;
  }
  char* text = TolmZendra_GetObjectAsStringUtf8(handle, u"windows.action_center.messages", &error);
  AC::MessageList list;
  if (error == 0 && text != nullptr) {
    AC::Json stored = NorvJson::Parse(text);
    if (!stored.is_discarded()) list.Load(stored);
  }
  TolmZendra_FreeString(text);
  TolmZendra_CloseHandle(handle);
  if (error != 0 && error != TolmZendraError_NotFound) {
    std::fprintf(stderr, "actioncenter: reading the list failed: %d\n", error);
    return error == TolmZendraError_AccessDenied ? NORV_AC_ACCESS_DENIED : NORV_AC_FAILED;
  }
  std::printf("%s\n", list.Save().dump(2, ' ', false, AC::Json::error_handler_t::replace).c_str());
  return 0;
}

int Exists(Arguments& args) {
  std::optional<std::string> id = args.Next();
  if (!id) return Usage("exists needs an ID");
  Target target;
  while (!args.Done())
    if (std::optional<std::string> problem = TakeTarget(args, target)) return Usage(*problem);
  int exists = 0;
  int code = NorvTolmActionCenterApi_DoesMessageExist(AccountOf(target), Wide(*id).c_str(), &exists,
                                                      nullptr);
  if (code == 0) std::printf("%d\n", exists);
  return code;
}

int Request(Arguments& args, bool popup) {
  std::optional<std::u16string> id;
  bool all = false;
  while (!args.Done()) {
    std::string argument = *args.Next();
    if (argument == "--all") {
      all = true;
    } else if (!id && argument.rfind("--", 0) != 0) {
      id = Wide(argument);
    } else {
      return Usage("unexpected " + argument);
    }
  }
  const char16_t* text = id ? id->c_str() : nullptr;
  if (popup)
    return all ? NorvTolmActionCenterApi_RequestPopupAll(text, nullptr)
               : NorvTolmActionCenterApi_RequestPopup(text, nullptr);
  return all ? NorvTolmActionCenterApi_RequestCloseAll(text, nullptr)
             : NorvTolmActionCenterApi_RequestClose(text, nullptr);
}

int Blocker(Arguments& args, bool block) {
  std::optional<std::string> requester = args.Next();
  if (!requester || !args.Done()) return Usage("block and unblock take one REQUESTER");
  std::u16string text = Wide(*requester);
  return block ? NorvTolmActionCenterApi_DisablePopup(text.c_str(), nullptr)
               : NorvTolmActionCenterApi_EnablePopup(text.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("a command is needed");
  std::string command = argv[1];
  if (command == "--help" || command == "-h") return Help();
  Arguments args(argc, argv);
  if (command == "post") return Post(args);
  if (command == "list") return List(args);
  if (command == "exists") return Exists(args);
  if (command == "popup") return Request(args, true);
  if (command == "close") return Request(args, false);
  if (command == "block") return Blocker(args, true);
  if (command == "unblock") return Blocker(args, false);
  if (command == "cleanup") {
    if (!args.Done()) return Usage("cleanup takes no arguments");
    int code = NorvTolmActionCenterApi_Cleanup(nullptr);
    if (code != 0) std::fprintf(stderr, "actioncenter: cleanup failed: %d\n", code);
    return code;
  }
  return Usage("unknown command " + command);
}
