// The host's crash handling seam: where dumps go, whether the crash hooks are installed, and the
// hang path that writes a dump of the process and ends it. The dump writer itself belongs to the
// foundation library; until the host's crash handling is wired to it, installing the hooks only
// records the dump folder and a hang dump is recorded in the log instead of written.
// Thread-safe: the folder is written once before any plug-in runs and read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace garrow::crash {

// The process-wide dump folder; empty until the hooks are installed.
std::u16string DumpFolder();
// Records the folder and file name the hooks write to ("Norvane\CrashDumps" below the chosen
// special folder, "Garrow32_<family>_<host id>.dmp") and installs the hooks when a writer exists.
void RegisterCrashHooks(const std::u16string& folder, const std::u16string& fileName, bool large);
// True once RegisterCrashHooks ran.
bool HooksInstalled();

// Keeps the system from showing critical-error dialogs for this process.
void DisableCriticalErrorDialogs();

// Creates the dump folder (logging the failure), flushes the log, writes a dump of the process when
// the hooks are installed, and ends the process with exitCode. Does not return.
[[noreturn]] void DumpAndTerminate(uint32_t exitCode);

}  // namespace garrow::crash
