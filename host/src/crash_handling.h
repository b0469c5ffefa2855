// The host's crash handling: where dumps go, the crash hooks of the foundation library's dump
// writer with the host's crash callback, and the hang path that writes a dump of the process and
// ends it.
// Thread-safe: the folder is written once before any plug-in runs and read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace garrow::crash {

// The process-wide dump folder; empty until the hooks are installed.
std::u16string DumpFolder();
// Records the folder and file name the hooks write to ("Norvane\CrashDumps" below the chosen
// special folder, "Garrow32_<family>_<host id>.dmp") and installs the hooks; large asks for dumps
// with the full memory of the process. With adminsOnly the folder, when the dump has to create
// it, is open to administrators only.
void RegisterCrashHooks(const std::u16string& folder, const std::u16string& fileName, bool large,
                        bool adminsOnly = false);
// True once RegisterCrashHooks ran.
bool HooksInstalled();

// Keeps the system from showing critical-error dialogs for this process.
void DisableCriticalErrorDialogs();

// Creates the dump folder (logging the failure), flushes the log, writes a dump of the process when
// the hooks are installed, and ends the process with exitCode. Does not return.
[[noreturn]] void DumpAndTerminate(uint32_t exitCode);

}  // namespace garrow::crash
