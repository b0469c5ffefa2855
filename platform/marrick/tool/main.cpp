// flyer: the flyers shown in the machine's sessions.
//   flyer list [--session N] [--json]
//   flyer click ID [--button N]       run the flyer's (or a button's) action through the shell
//   flyer dismiss ID
// Exit code 0 on success, 1 on failure, 2 for bad usage (`flyer --help` prints the usage).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "common/tool_support.h"
#include "flyer_store.h"
#include "win32/shell.h"
#include "win32/utf.h"

namespace {

constexpr const char* kTool = "flyer";

int Help() {
  std::printf(
      "flyer: the flyers (small notices with buttons) that programs showed in the machine's\n"
      "user sessions: lists them, and acts on a click as the user's would.\n"
      "\n"
      "usage: flyer list [--session N] [--json]\n"
      "       flyer click ID [--button N]     run the action of button N (1 is the first), or\n"
      "                                       of the flyer itself, through the shell\n"
      "       flyer dismiss ID\n"
      "       flyer --help\n"
      "Clicking and dismissing need root (the records are the machine's).\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the operation failed, 2 bad command line\n");
  return 0;
}

nlohmann::json ActionJson(const marrick::Action& a) { return {{"kind", a.kind}, {"link", a.link}}; }

// Text output is printed record by record, while JSON is gathered into one array and printed at
// the end. An empty session means no filter; session 0 filters like any other number.
int List(std::optional<long> session, bool asJson) {
  std::vector<std::string> skipped;
  auto records = marrick::ReadRecords(&skipped);
  // Skipped entries go to stderr so that stdout holds nothing but the list, which readers of
  // --json parse; they leave the exit code at 0.
  for (const auto& s : skipped)
    std::fprintf(stderr, "%s: skipped %s (not a flyer record)\n", kTool, s.c_str());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) {
    // The cast loses nothing: ParseArguments lets only 0 to 0xFFFFFFFF through.
    if (session && r.session != static_cast<uint32_t>(*session)) continue;
    if (!asJson) {
      std::printf("%s session %u %s [%s] %s\n", r.id.c_str(), r.session, r.state.c_str(),
                  r.trackingId.c_str(), r.title.c_str());
      std::printf("  %s\n", r.text.c_str());
      // Counted from 1, so that the printed number is the one click --button takes.
      for (size_t i = 0; i < r.buttons.size(); ++i)
        std::printf("  button %zu: %s -> %s\n", i + 1, r.buttons[i].text.c_str(),
                    r.buttons[i].action.link.c_str());
      continue;
    }
    nlohmann::json buttons = nlohmann::json::array();
    for (const auto& b : r.buttons)
      buttons.push_back({{"text", b.text}, {"action", ActionJson(b.action)}, {"flags", b.flags}});
    list.push_back({{"id", r.id},
                    {"session", r.session},
                    {"user", r.user},
                    {"type", r.type},
                    {"icon", r.icon},
                    {"title", r.title},
                    {"text", r.text},
                    {"buttons", buttons},
                    {"action", r.action ? ActionJson(*r.action) : nlohmann::json(nullptr)},
                    {"tracking_id", r.trackingId},
                    {"seconds", r.seconds},
                    {"shown_at", r.shownAt},
                    {"state", r.state},
                    {"clicked_button", r.clickedButton}});
  }
  // With no records this prints []. The replace handler puts U+FFFD in place of invalid UTF-8 in a
  // record's text, where the default handler would throw.
  if (asJson)
    std::printf("%s\n", list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

// Click and dismiss share this path: find the record, check for root, pick the action, save the
// new state, then open the link. button is 0 for the flyer itself, 1 or more for a button and -1
// for a dismissal. The checks come before the write, so a refused call leaves the record as it
// was.
int Change(const std::string& id, const std::string& state, int button) {
  auto record = marrick::FindRecord(id);
  if (!record) {
    std::fprintf(stderr, "%s: %s %s: no such flyer\n", kTool,
                 state == "clicked" ? "click" : "dismiss", id.c_str());
    return 1;
  }
  if (::geteuid() != 0)
    return tools::Failed(
        kTool,
        id + ": recording the " + (state == "clicked" ? "click" : "dismissal") + " needs root",
        ERROR_ACCESS_DENIED);
  // Stays empty for a dismissal and for a flyer without an action of its own; then only the state
  // is recorded.
  std::optional<marrick::Action> action;
  if (state == "clicked") {
    if (button > 0) {
      // The parser accepts 1 to 4 without knowing the flyer, so the real count is checked here:
      // --button 3 on a flyer with two buttons returns 1. The index button - 1 below relies on it.
      if (static_cast<size_t>(button) > record->buttons.size()) {
        std::fprintf(stderr, "%s: click %s: the flyer has %zu buttons\n", kTool, id.c_str(),
                     record->buttons.size());
        return 1;
      }
      action = record->buttons[button - 1].action;
    } else {
      action = record->action;
    }
  }
  record->state = state;
  record->clickedButton = state == "clicked" ? button : -1;
  record->changedAt = static_cast<int64_t>(std::time(nullptr));
  // Saved before the link is opened: if opening fails, the command reports the failure but the
  // flyer stays clicked.
  DWORD rc = marrick::WriteRecord(*record);
  if (rc != ERROR_SUCCESS) return tools::Failed(kTool, "record " + id, rc);
  if (!action) return 0;
  // The link opens as a click in the session would open it: through its association.
  std::u16string link = win32::Utf8ToUtf16(action->link);
  // lpFile points into link, which must therefore live until ShellExecuteExW returns.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"open";
  info.lpFile = link.c_str();
  if (!ShellExecuteExW(&info))
    return tools::Failed(kTool, "click " + id + ": open " + action->link, GetLastError());
  std::printf("opened %s\n", action->link.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  // ParseArguments reads argv[1] without a check, so a missing command must be caught here.
  if (argc < 2) return tools::BadUsage(kTool, "no command given (list, click or dismiss)");
  flyer_tool::Command command;
  std::string error;
  if (!flyer_tool::ParseArguments(argc, argv, &command, &error))
    return tools::BadUsage(kTool, error);
  // verb has no default value; it may be read only once ParseArguments has returned true.
  switch (command.verb) {
    case flyer_tool::Command::Verb::kList:
      return List(command.session, command.asJson);
    case flyer_tool::Command::Verb::kClick:
      return Change(command.id, "clicked", command.button);
    case flyer_tool::Command::Verb::kDismiss:
      break;
  }
  return Change(command.id, "dismissed", -1);
}
