// The uninstallation password: whether this account must give it, and whether a password matches
// the value stored as "UninstallationPassword" of HKLM\SOFTWARE\Norvane\Halvrin\Uninstallation, a
// key for administrators alone, or of its parent where earlier versions kept it (the forms and
// places of msiexec/stored_password.h, the installer package's own). An account that may not
// read the key cannot tell whether a password is set; the installer, which refuses that account,
// decides. The protection fails open: a missing, empty or malformed value lets the uninstallation
// go on. Neither the password nor any hash of it is logged. Free functions without shared state;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace PasswordChecker {

// The stored text, read as UTF-8; false (with the error line) when it cannot be read.
bool ReadPasswordHashFromRegistry(std::string& text);
// The 128-character form split at 64 characters; false for any other length (logged).
bool ExtractHashAndSalt(const std::string& stored, std::string& hash, std::string& salt);
// Lower-case hexadecimal SHA-256 of the bytes; empty on failure (logged).
std::string CalculateSha256Hex(std::string_view bytes);

// False under the SYSTEM account, when the value cannot be read or is empty.
bool ShouldCheckPasswordForCurrentAccount();
// Whether the password (UTF-8) matches the stored value; true when nothing usable is stored.
bool IsPasswordValid(const std::string& password);
// The same against a given stored text, without the read.
bool MatchesStoredValue(const std::string& password, const std::string& stored);

}  // namespace PasswordChecker
