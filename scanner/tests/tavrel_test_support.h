// Test support for the scanner: the logs below the machine root's log folder of the scanner's
// product ("Varnek\NORVGUI"), read as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel_test {

// The folder of the scanner's logs on the current machine root.
std::filesystem::path LogFolder();
// The log files whose names begin with `component`.
std::vector<std::filesystem::path> LogFiles(const std::string& component);
// The text of all those files.
std::string ReadLogs(const std::string& component);
// How often `text` occurs in `haystack`.
size_t Count(const std::string& haystack, const std::string& text);

}  // namespace tavrel_test
