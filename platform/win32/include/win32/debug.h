// Debugger output and the debugger check. Output that a debugger would show is captured in
// <root>/machine/debug-output.log: one UTF-8 line per call, "[<pid>] <text>", trailing CR and LF
// removed and inner ones shown as spaces, appended with one write so that lines of several
// processes never mix. Thread-safe.
#pragma once

#include <filesystem>

#include "win32/base.h"

void OutputDebugStringW(LPCWSTR outputString);
void OutputDebugStringA(LPCSTR outputString);  // UTF-8
// TRUE only when the environment holds TOLM_DEBUGGER_PRESENT=1.
BOOL IsDebuggerPresent();

namespace win32 {

// The capture file (for tests and tools).
std::filesystem::path DebugOutputLogPath();

}  // namespace win32
