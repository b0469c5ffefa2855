// The client core's log file (C:\ProgramData\Norvane\Log\Halvrin\halvrin_core_plugin.log, UTF-16)
// read back as UTF-8, and a wait for a text in it. Thread-safe.
#pragma once

#include <string>

namespace corlith_test {

std::string CorlithLog();
bool WaitForCorlithLog(const std::string& text, int timeoutMs = 30000);
size_t CountInCorlithLog(const std::string& text);

}  // namespace corlith_test
