// The command line of norvclient: which client-library call to make and with what. Not
// thread-safe; one parse per command line.
#pragma once

#include <string>

namespace norvclient {

enum class Action { kAlert, kEventsList, kEventsAdd, kSynchronize, kToken, kPushListen };

struct Command {
  Action action = Action::kAlert;
  std::string alertType, alertData;     // alert
  std::string eventType;                // events add
  int importance = 1, category = 0;     // events add
  bool allUsers = false;                // events add --all
  bool refresh = false;                 // token --refresh
  std::string sid;                      // token --sid; empty: the caller's account
  std::string clientId = "norvclient";  // push listen --client
  long count = 0;                       // push listen --count; 0: until stopped
  long seconds = 0;                     // push listen --seconds; 0: until stopped
};

enum class Parsed { kRun, kHelp, kUsage };

// Reads argv into `command`; kUsage with the reason in `error` for a line it does not take.
Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error);

// The usage text that --help prints.
const char* Usage();

}  // namespace norvclient
