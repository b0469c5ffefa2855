// Test support of the logging tests: a fixture with a fresh machine whose process-wide logger is
// closed afterwards, registry values of the logging key, and the log files read back.
// Not thread-safe; used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "win32/registry.h"
#include "win32_testing.h"

namespace logging_test {

// u"C:\\ProgramData\\Norvane\\Log\\{product}\\{component}{suffix}".
std::u16string LogPath(const std::u16string& product, const std::u16string& component,
                       const std::u16string& suffix = u".log");
// The POSIX path behind a Windows path of the machine.
std::filesystem::path Posix(const std::u16string& windowsPath);
bool Exists(const std::u16string& windowsPath);

// The raw bytes of a file; nullopt when it does not exist.
std::optional<std::string> ReadBytes(const std::u16string& windowsPath);
// The file's lines (without CR LF) after its byte-order mark; fails the test when the mark is
// missing or a line is not ended by CR LF.
std::vector<std::u16string> ReadLines(const std::u16string& windowsPath);
// The message of a written line: what follows the header ("... [pid.tid] Tg: ").
std::u16string MessageOf(const std::u16string& line);
// The messages of every line that has a header.
std::vector<std::u16string> ReadMessages(const std::u16string& windowsPath);

// Values below HKLM\SOFTWARE\Norvane\TOLM\Logging (32-bit view); subkey "" is the key itself.
void SetLoggingDword(const std::u16string& subkey, const std::u16string& name, uint32_t value);
void SetLoggingString(const std::u16string& subkey, const std::u16string& name,
                      const std::u16string& value, DWORD type = REG_SZ);
void SetRegistryString(HKEY root, const std::u16string& key, const std::u16string& name,
                       const std::u16string& value, REGSAM view, DWORD type = REG_SZ);

std::string Narrow(const std::u16string& text);

class LogTest : public win32::testing::MachineTest {
 protected:
  void TearDown() override;
};

}  // namespace logging_test
