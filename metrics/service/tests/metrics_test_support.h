// Test support of the metrics plug-in's tests: the plug-in's log on the test machine (opened
// afresh for each test, at the debug level) and the sqlite3 program on a spool file. Not
// thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace metrics_test {

void OpenPluginLog();
void ClosePluginLog();
// The log so far as UTF-8.
std::string PluginLog();

// Runs the sqlite3 program on the file with one SQL text; its standard output (trailing newline
// removed), or "error: ..." when it failed.
std::string Sqlite(const std::filesystem::path& file, const std::string& sql);

}  // namespace metrics_test
