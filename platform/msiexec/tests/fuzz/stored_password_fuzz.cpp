// Fuzz target of the stored uninstallation password: the bytes before the first NUL are the
// stored value, the rest the password. Any value is salted, slow or malformed without a crash,
// and a value made from a password matches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "msiexec/stored_password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\0');
  const std::string stored = bytes.substr(0, split);
  const std::string password = split == std::string::npos ? "" : bytes.substr(split + 1);
  // The slow form's iteration count is the stored value's business: keep the run short.
  if (stored.rfind(stored_password::kSlowPrefix, 0) == 0 && stored.size() > 20 &&
      stored.compare(14, 5, "1000$") != 0)
    return 0;
  const auto verdict = stored_password::Check(password, stored);
  if (verdict.form == stored_password::Form::kMalformed && verdict.matches) std::abort();
  const std::string salt(64, 's');
  if (!stored_password::Check(password, stored_password::MakeSaltedForm(password, salt)).matches)
    std::abort();
  return 0;
}
