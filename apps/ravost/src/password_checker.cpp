/*
 * Decides whether an uninstallation needs a password and whether a given one is right, against a
 * value stored in the registry. Callers first ask ShouldCheckPasswordForCurrentAccount and then
 * IsPasswordValid; each reads the registry anew, and no state is kept between them. In both, an
 * unreadable or empty setting lets the uninstallation go on; a malformed one does so only in
 * IsPasswordValid. The comparison is left to stored_password::Check, around which this code puts
 * the reading, these rules and the log lines.
 */
#include "ravost/password_checker.h"

#include <string>

#include "msiexec/stored_password.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace PasswordChecker {
namespace {

// The longest stored text read: far beyond either form.
constexpr DWORD kLongestStoredBytes = 64 * 1024;

// The return value tells whether the account could be determined; `system` is written only then.
// S-1-5-18 is the well-known SID of the Local System account.
bool IsExecutedUnderSystem(bool& system) {
  Sid sid = Sid::FromProcessToken(GetCurrentProcess());
  if (!sid.IsValid()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get current process SID: %lu",
                       u"SystemAccountChecker::IsExecutedUnderSystem", sid.error);
    return false;
  }
  system = sid.ToString() == u"S-1-5-18";
  return true;
}

void LogCorrupted() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                     u"%s: Uninstallation password setting is corrupted: don't prevent an "
                     u"uninstallation",
                     u"PasswordChecker::IsPasswordValid");
}

// Asks for the size first, then reads. The size is in bytes and counts the terminator: for 128
// characters it is 258, the buffer gets 258 / 2 + 1 = 130 units, and stripping the terminator
// after the read leaves 128. A text over the limit becomes ERROR_MORE_DATA, so the caller sees a
// failure and not a missing value.
LSTATUS ReadStoredText(const char16_t* key, std::u16string& value) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key, stored_password::kValueName, RRF_RT_REG_SZ,
                                &type, nullptr, &size);
  if (status == ERROR_SUCCESS && size > kLongestStoredBytes) status = ERROR_MORE_DATA;
  if (status == ERROR_SUCCESS) {
    value.resize(size / 2 + 1);
    DWORD bytes = static_cast<DWORD>(value.size() * 2);
    status = RegGetValueW(HKEY_LOCAL_MACHINE, key, stored_password::kValueName, RRF_RT_REG_SZ,
                          &type, value.data(), &bytes);
    value.resize(bytes / 2);
    while (!value.empty() && value.back() == u'\0') value.pop_back();
  }
  return status;
}

}  // namespace

bool ReadPasswordHashFromRegistry(std::string& text) {
  std::u16string value;
  // An account that may not open the administrators' key does not learn the form elsewhere.
  LSTATUS status = ReadStoredText(stored_password::kKey, value);
  // Only a missing key or value leads to the legacy key; other errors, such as denied access or a
  // text that is too long, end the search.
  if (status == ERROR_FILE_NOT_FOUND) status = ReadStoredText(stored_password::kLegacyKey, value);
  if (status != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to get uninstall password from registry: %d",
                       u"PasswordChecker::ReadPasswordHashFromRegistry", static_cast<int>(status));
    return false;
  }
  text = win32::Utf16ToUtf8(value);
  return true;
}

// Splits the salted form: the first 64 characters are the hash, the rest the salt. Length is
// counted in UTF-16 units, and on a mismatch both outputs stay as they were.
bool ExtractHashAndSalt(const std::string& stored, std::string& hash, std::string& salt) {
  const std::u16string wide = win32::Utf8ToUtf16(stored);
  if (wide.size() != stored_password::kSaltedLength) {
    NorvTolmLog_PrintW(
        NORV_TOLM_LOG_ERROR, u"%s: settingValueFromRegistry has unexpected length: %lu",
        u"PasswordChecker::ExtractHashAndSalt", static_cast<unsigned long>(wide.size()));
    return false;
  }
  hash = win32::Utf16ToUtf8(wide.substr(0, 64));
  salt = win32::Utf16ToUtf8(wide.substr(64));
  return true;
}

std::string CalculateSha256Hex(std::string_view bytes) {
  // Sha256Hex reports a failure as an empty string, which is logged and passed on to the caller.
  std::string hex = stored_password::Sha256Hex(bytes);
  if (hex.empty())
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to calculate SHA-256: %lu",
                       u"PasswordChecker::CalculateSha256Hex", static_cast<unsigned long>(0));
  return hex;
}

bool ShouldCheckPasswordForCurrentAccount() {
  bool system = false;
  // The account is looked at before the registry, so the System account is not asked for a
  // password, whatever is stored.
  if (!IsExecutedUnderSystem(system)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                       u"%s: Failed to check if executed under System: don't prevent an "
                       u"uninstallation",
                       u"PasswordChecker::ShouldCheckPasswordForCurrentAccount");
    return false;
  }
  if (system) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Executing under System. Skipping password check.",
                       u"PasswordChecker::ShouldCheckPasswordForCurrentAccount");
    return false;
  }
  std::string stored;
  if (!ReadPasswordHashFromRegistry(stored)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                       u"%s: Failed to read from the registry: don't prevent an uninstallation",
                       u"PasswordChecker::ShouldCheckPasswordBasedOnSettings");
    return false;
  }
  if (stored.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Uninstallation password setting is empty",
                       u"PasswordChecker::ShouldCheckPasswordBasedOnSettings");
    return false;
  }
  return true;
}

bool MatchesStoredValue(const std::string& password, const std::string& stored) {
  const stored_password::Verdict verdict = stored_password::Check(password, stored);
  if (verdict.form == stored_password::Form::kMalformed) {
    // The length rule belongs to the salted form, so a malformed value with the slow prefix skips
    // it. The call serves only its log line; the two strings are dropped.
    if (stored.rfind(stored_password::kSlowPrefix, 0) != 0) {
      std::string hash;
      std::string salt;
      ExtractHashAndSalt(stored, hash, salt);  // logs the length
    }
    LogCorrupted();
    // No password could match a malformed setting, so it counts as a match instead of blocking the
    // uninstallation.
    return true;
  }
  if (!verdict.computed)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to calculate SHA-256: %lu",
                       u"PasswordChecker::CalculateSha256Hex", static_cast<unsigned long>(0));
  return verdict.matches;
}

bool IsPasswordValid(const std::string& password) {
  constexpr char16_t kFunction[] = u"PasswordChecker::IsPasswordValid";
  if (password.empty())
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: An empty password was received", kFunction);
  std::string stored;
  // Read again on every call, so a setting changed while the password dialog is open applies to
  // the next try.
  if (!ReadPasswordHashFromRegistry(stored)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                       u"%s: Failed to read from the registry: don't prevent an uninstallation",
                       kFunction);
    return true;
  }
  if (stored.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Uninstallation password setting is empty",
                       kFunction);
    return true;
  }
  const bool valid = MatchesStoredValue(password, stored);
  if (valid)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Password check succeeded", kFunction);
  else
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Password check failed", kFunction);
  return valid;
}

}  // namespace PasswordChecker
