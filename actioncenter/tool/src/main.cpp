// actioncenter: the action center from the command line. Posts, queries and cleans messages,
// blocks and unblocks popups and asks sessions' action centers to pop up or close, all through
// the client library Ambrel, whose result is the exit status; lists a stored list through the
// settings client. Single-threaded.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "actioncenter/model.h"
#include "ambrel/action_center_api.h"
#include "arguments.h"
#include "keltra/zendra_api.h"
#include "norv/json_bounds.h"

namespace {

// A command line that cannot be parsed ends with the same status as an argument the library
// refuses.
constexpr int kUsageError = NORV_AC_INVALID_ARGUMENT;
// The well-known SID of the local system account, under which the machine-wide list is kept.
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

using actioncenter_tool::Command;
using actioncenter_tool::Target;

// --all wins over --account when both are given, and nullptr stands for the caller's own list. The
// pointer borrows from target, which must outlive its use.
const char16_t* AccountOf(const Target& target) {
  if (target.all) return kMachineAccount;
  return target.account ? target.account->c_str() : nullptr;
}

// Builds the message step by step and posts it only if every step gave 0. The first other code
// skips the remaining steps and becomes the exit status.
int Post(const Command& command) {
  NorvActionCenterMessage message =
      NorvTolmActionCenterApi_CreateStandardMessage(command.id.c_str(), command.family);
  if (message == nullptr) return Usage("the message needs an id and a family other than 0");
  // Frees the message on each return below, refusals included; it is set up after the null check,
  // so it always holds a real message.
  struct Deleter {
    NorvActionCenterMessage message;
    ~Deleter() { NorvTolmActionCenterApi_DeleteMessage(message); }
  } deleter{message};
  int code = NorvTolmActionCenterApi_MessageSetImportance(message, command.importance);
  if (code == 0) code = NorvTolmActionCenterApi_MessageSetTitle(message, command.title.c_str());
  if (code == 0)
    code = NorvTolmActionCenterApi_MessageSetHtmlContent(message, command.html.c_str());
  // The optional fields are set only when given, so without an option its setter is not called at
  // all.
  if (code == 0 && command.flags)
    code = NorvTolmActionCenterApi_MessageSetFlags(message, *command.flags);
  if (code == 0 && command.helpId)
    code = NorvTolmActionCenterApi_MessageSetHelpId(message, command.helpId->c_str());
  if (code == 0 && command.icon)
    code = NorvTolmActionCenterApi_MessageSetCustomIcon(message, command.icon->c_str());
  for (const actioncenter_tool::ButtonArgs& button : command.buttons) {
    if (code != 0) break;
    // The library takes the flags before the type, the reverse of their order on the command line;
    // both are ints, so a swap would compile.
    code = NorvTolmActionCenterApi_MessageAddButton(message, button.label.c_str(), button.flags,
                                                    button.type, button.context.c_str(),
                                                    button.params.c_str());
  }
  if (code != 0) {
    std::fprintf(stderr, "actioncenter: the message was refused: %d\n", code);
    return code;
  }
  code = NorvTolmActionCenterApi_ShowUser(AccountOf(command.target), message);
  if (code != 0) std::fprintf(stderr, "actioncenter: posting failed: %d\n", code);
  return code;
}

// Reads the stored list through the settings client, not through Ambrel, so store errors are
// mapped by hand: access denied keeps its own exit status and other errors become the general
// failure.
int List(const Command& command) {
  const char16_t* account = AccountOf(command.target);
  // Starts as a failure, so an open that fails without writing a code is not reported as 0.
  int error = 1;
  // Here the caller's own account is an empty string, where the Ambrel calls take nullptr.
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
    // Text that is not valid JSON leaves the list empty, and the command still succeeds.
    if (!stored.is_discarded()) list.Load(stored);
  }
  // Both are released before the error is looked at, so the failure return below leaks neither.
  TolmZendra_FreeString(text);
  TolmZendra_CloseHandle(handle);
  // A value that is not found means nothing was ever stored: the empty list is printed and the
  // status is 0.
  if (error != 0 && error != TolmZendraError_NotFound) {
    std::fprintf(stderr, "actioncenter: reading the list failed: %d\n", error);
    return error == TolmZendraError_AccessDenied ? NORV_AC_ACCESS_DENIED : NORV_AC_FAILED;
  }
  // Non-ASCII text is printed as UTF-8 rather than escaped. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw.
  std::printf("%s\n", list.Save().dump(2, ' ', false, AC::Json::error_handler_t::replace).c_str());
  return 0;
}

// The answer is the printed 1 or 0, not the exit status: a message that does not exist still ends
// with 0. A failed query prints nothing.
int Exists(const Command& command) {
  int exists = 0;
  int code = NorvTolmActionCenterApi_DoesMessageExist(AccountOf(command.target), command.id.c_str(),
                                                      &exists, nullptr);
  if (code == 0) std::printf("%d\n", exists);
  return code;
}

int Request(const Command& command, bool popup) {
  const bool all = command.all;
  // nullptr tells the library that no id was given, which differs from an empty id on the command
  // line.
  const char16_t* text = command.requestId ? command.requestId->c_str() : nullptr;
  if (popup)
    return all ? NorvTolmActionCenterApi_RequestPopupAll(text, nullptr)
               : NorvTolmActionCenterApi_RequestPopup(text, nullptr);
  return all ? NorvTolmActionCenterApi_RequestCloseAll(text, nullptr)
             : NorvTolmActionCenterApi_RequestClose(text, nullptr);
}

// The sense turns round here: blocking a requester disables its popups, and unblocking enables
// them again.
int Blocker(const Command& command, bool block) {
  const std::u16string& text = command.requester;
  return block ? NorvTolmActionCenterApi_DisablePopup(text.c_str(), nullptr)
               : NorvTolmActionCenterApi_EnablePopup(text.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  std::string error;
  // Help and usage errors return at once, so the code below sees only a Command that was read in
  // full.
  switch (actioncenter_tool::ParseArguments(argc, argv, &command, &error)) {
    case actioncenter_tool::Parsed::kHelp:
      return Help();
    case actioncenter_tool::Parsed::kUsage:
      return Usage(error);
    case actioncenter_tool::Parsed::kRun:
      break;
  }
  using Verb = Command::Verb;
  switch (command.verb) {
    case Verb::kPost:
      return Post(command);
    case Verb::kList:
      return List(command);
    case Verb::kExists:
      return Exists(command);
    case Verb::kPopup:
      return Request(command, true);
    case Verb::kClose:
      return Request(command, false);
    case Verb::kBlock:
      return Blocker(command, true);
    case Verb::kUnblock:
      return Blocker(command, false);
    // The one verb that leaves the switch; its call follows below, and the others have returned by
    // then.
    case Verb::kCleanup:
      break;
  }
  int code = NorvTolmActionCenterApi_Cleanup(nullptr);
  if (code != 0) std::fprintf(stderr, "actioncenter: cleanup failed: %d\n", code);
  return code;
}
