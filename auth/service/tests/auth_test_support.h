// Test support of the client-authentication service's tests: the service's log on the test
// machine (opened afresh for each test) and small file helpers. Not thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace auth_test {

// Opens the process-wide log as the service does ("TOLM", "ClientAuthPlugin"), at the debug
// level so that every line of these Parts shows; the file appears at the first line.
void OpenServiceLog();
void CloseServiceLog();
// The log so far as UTF-8 (empty when no line was written).
std::string ServiceLog();
bool ServiceLogExists();

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

}  // namespace auth_test
