/*
 * Turns the command line into a Command, or into a reason why it cannot be run. ParseArguments
 * copies the words, looks for a help request, then branches on the first word; each branch sets
 * the action and walks its own options with a shared index. Numbers go through ReadNumber, which
 * enforces the range its caller gives. The first mistake ends the parse with kUsage, and by then
 * `command` may be partly filled, so it is to be used on kRun alone. Usage() is fixed text and
 * does not drive the parse: a new option has to be added in both places.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace norvclient {
namespace {

// A whole decimal number from `low` to `high`.
bool ReadNumber(const std::string& text, long low, long high, long* value) {
  // Twelve characters are room enough for the ranges used here; the longest value they allow,
  // -1000000, has eight.
  if (text.empty() || text.size() > 12) return false;
  // Checked before strtol because strtol itself would accept leading spaces and a plus sign: " 5"
  // and "+5" are refused here.
  for (size_t i = 0; i < text.size(); ++i)
    if ((text[i] < '0' || text[i] > '9') && !(i == 0 && text[i] == '-')) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // A lone "-" passes the loop above, but strtol then converts nothing and leaves `end` on the
  // dash, so it fails here. errno catches a value too large for long. `value` is written on
  // success alone.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

// The text lives as long as the program, so the caller must not free it. The exit statuses it
// promises are kept by main() and the functions it calls.
const char* Usage() {
  return "Usage: norvclient COMMAND [OPTIONS]\n"
         "A client of the product's client libraries on the machine root $TOLM_ROOT, as a program\n"
         "of the product calls them (the libraries beside this program, the messaging library\n"
         "through the machine's delay-load map).\n"
         "\n"
         "  alert TYPE DATA          queue an alert through Amberlin (NorvAlertApi_SendAlert): "
         "the\n"
         "                           alert type and its data as JSON text\n"
         "  events list              the product events of this account through Hollin_32\n"
         "                           (NorvEvent_GetEvents), as the page object the store answers\n"
         "  events add TYPE [--importance N] [--category N] [--all]\n"
         "                           add an event of TYPE for this account (--all: for every user\n"
         "                           of the store); prints its reference id\n"
         "  synchronize              ask the client core to synchronise now through Istrel_32\n"
         "                           (NorvHalvrin_Synchronize): an update check at once\n"
         "  token [--refresh] [--sid SID]\n"
         "                           the account's client-authentication state through "
         "Quillet_32:\n"
         "                           its uuid and whether it has a bearer token (never the "
         "token);\n"
         "                           --refresh forces a new token first "
         "(TolmClientAuth_RefreshToken)\n"
         "                           and waits for it (a minute at most; exit 1 without one)\n"
         "  push listen [--client ID] [--count N] [--seconds N]\n"
         "                           register a push client of this account through Skarn and\n"
         "                           print \"pns_id ID\" and \"message TEXT\" as they arrive, "
         "until N\n"
         "                           messages came, N seconds passed or Ctrl-C\n"
         "\n"
         "Exit status: 0 done; 1 the library could not be loaded or the call failed (named on\n"
         "standard error); 2 a wrong command line.\n";
}

Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error) {
  std::vector<std::string> args;
  // The program's own name is skipped, so args[0] is the command.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // Help wins wherever it stands, before the command is even looked at: "alert x --help" prints
  // the help and queues nothing.
  for (const std::string& arg : args)
    if (arg == "-h" || arg == "--help") return Parsed::kHelp;
  // Sets the reason and gives the result in one expression, so that each refusal below is a single
  // return.
  auto usage = [&](const std::string& why) {
    *error = why;
    return Parsed::kUsage;
  };
  if (args.empty()) return usage("no command given");
  const std::string& verb = args[0];
  size_t at = 1;
  // The value of option args[at] (moving past both), or false when it has none.
  auto value = [&](std::string* out) {
    // On failure `at` stays where it is; the callers then leave the parse.
    if (at + 1 >= args.size()) return false;
    *out = args[at + 1];
    at += 2;
    return true;
  };
  if (verb == "alert") {
    // Exactly three words, so data with spaces has to arrive as one quoted argument. The data may
    // be empty, the type may not.
    if (args.size() != 3) return usage("alert takes a type and its data");
    if (args[1].empty()) return usage("the alert type is empty");
    command->action = Action::kAlert;
    command->alertType = args[1];
    command->alertData = args[2];
    return Parsed::kRun;
  }
  if (verb == "synchronize") {
    if (args.size() != 1) return usage("synchronize takes no arguments");
    command->action = Action::kSynchronize;
    return Parsed::kRun;
  }
  if (verb == "events") {
    if (args.size() < 2) return usage("events takes list or add");
    if (args[1] == "list") {
      if (args.size() != 2) return usage("events list takes no arguments");
      command->action = Action::kEventsList;
      return Parsed::kRun;
    }
    if (args[1] != "add") return usage("unknown events command '" + args[1] + "'");
    // A leading dash is refused so that a forgotten type, as in "events add --all", does not turn
    // the option into the type.
    if (args.size() < 3 || args[2].empty() || args[2][0] == '-')
      return usage("events add takes an event type");
    command->action = Action::kEventsAdd;
    command->eventType = args[2];
    // No step in the loop header: each branch moves `at` itself, by one for a switch and by two
    // through value(). An option given twice keeps its last value.
    for (at = 3; at < args.size();) {
      std::string text;
      long number = 0;
      if (args[at] == "--all") {
        command->allUsers = true;
        ++at;
      } else if (args[at] == "--importance" || args[at] == "--category") {
        // A copy, because value() moves `at` past the option and its name is still needed for the
        // message and the choice of field.
        const std::string option = args[at];
        if (!value(&text) || !ReadNumber(text, -1000000, 1000000, &number))
          return usage(option + " takes a number");
        (option == "--importance" ? command->importance : command->category) =
            static_cast<int>(number);
      } else {
        return usage("unknown option '" + args[at] + "' of events add");
      }
    }
    return Parsed::kRun;
  }
  if (verb == "token") {
    command->action = Action::kToken;
    for (at = 1; at < args.size();) {
      if (args[at] == "--refresh") {
        command->refresh = true;
        ++at;
      } else if (args[at] == "--sid") {
        // The test is on the prefix alone, found at position 0; the rest of the SID is passed on
        // as typed. It also refuses "--sid --refresh", where the value is missing.
        if (!value(&command->sid) || command->sid.rfind("S-1-", 0) != 0)
          return usage("--sid takes an account's SID (S-1-...)");
      } else {
        return usage("unknown option '" + args[at] + "' of token");
      }
    }
    return Parsed::kRun;
  }
  if (verb == "push") {
    if (args.size() < 2 || args[1] != "listen") return usage("push takes listen");
    command->action = Action::kPushListen;
    for (at = 2; at < args.size();) {
      std::string text;
      if (args[at] == "--client") {
        if (!value(&command->clientId) || command->clientId.empty())
          return usage("--client takes a client name");
      } else if (args[at] == "--count" || args[at] == "--seconds") {
        const std::string option = args[at];
        long number = 0;
        // The range starts at 1, so the 0 that stands for "until stopped" comes from leaving the
        // option out and cannot be typed.
        if (!value(&text) || !ReadNumber(text, 1, 86400, &number))
          return usage(option + " takes a number from 1 to 86400");
        (option == "--count" ? command->count : command->seconds) = number;
      } else {
        return usage("unknown option '" + args[at] + "' of push listen");
      }
    }
    return Parsed::kRun;
  }
  return usage("unknown command '" + verb + "'");
}

}  // namespace norvclient
