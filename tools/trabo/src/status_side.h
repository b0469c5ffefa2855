// trabo's status side: the updater's use of the status handler library Drovik (loaded by path,
// driven by a script or by the scripted install), and the outside receiver of the status
// channel. Called from trabo's main thread; the script's calls run on threads of their own.
#pragma once

#include <signal.h>

#include <string>

namespace trabo {

// The handler library beside this program (Drovik.so in trabo's own folder).
std::string DefaultHandlerPath();

// Loads the library, runs the script's calls and prints one line per call and result; 0 when
// the script ran (whatever the results), 1 for a script or library that cannot be used.
int RunStatusScript(const std::string& libraryPath, const std::string& scriptPath);

// Receives the status channel until SIGINT or SIGTERM (blocked by the caller), appending one
// line per event to the file; the file is made once the channel is served. Events of senders
// that are neither administrators nor this account are refused (BEXLO_ACCESS_DENIED), as are
// events beyond 64 KiB (BEXLO_MESSAGE_TOO_LARGE) and, once the file holds 16 MiB, every further
// one (ERROR_DISK_FULL), each logged (the last kind counted when it stops). 0 when stopped, 1 when
// the channel or the file cannot be had.
int RunStatusServer(const std::string& eventsPath, const sigset_t& stopSignals);

// Reports the steps of a scripted install through the handler: the machine installing, each
// update executing and finished, the machine finished. Writes each result to trabo's log.
void ReportInstallSteps(const std::string& libraryPath, const std::string& updates);

}  // namespace trabo
