// Fuzz target of the uninstaller's check of the stored uninstallation password: the bytes before
// the first NUL are the stored value (either form or anything else), the rest the password. A
// value that is neither form never refuses (the protection fails open); no value crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msiexec/stored_password.h"
#include "ravost/password_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\0');
  const std::string stored = bytes.substr(0, split);
  const std::string password = split == std::string::npos ? "" : bytes.substr(split + 1);
  // Slow forms with large iteration counts are valid but slow: keep the run short.
  if (stored.rfind(stored_password::kSlowPrefix, 0) == 0 && stored.compare(14, 5, "1000$") != 0)
    return 0;
  const bool matches = PasswordChecker::MatchesStoredValue(password, stored);
  if (stored_password::Check(password, stored).form == stored_password::Form::kMalformed &&
      !matches)
    std::abort();
  return 0;
}
