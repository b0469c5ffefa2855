// The client core's log file (C:\ProgramData\Norvane\Log\Halvrin\halvrin_core_plugin.log, UTF-16)
// read back as UTF-8, and a wait for a text in it; the records a test program appends to a file.
// Thread-safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corlith_test {

std::string CorlithLog();
bool WaitForCorlithLog(const std::string& text, int timeoutMs = 30000);
size_t CountInCorlithLog(const std::string& text);

// The JSON records of a file that a test program appends to, one per line, in order. A line
// still being written (no line end yet) is not there yet; one that does not parse is left out.
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& file);

}  // namespace corlith_test
