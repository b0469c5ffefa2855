// The stored forms of the uninstallation password, as the product's installer package checks
// the UNINSTALLATION_PASSWORD property and the uninstaller checks what the user typed:
//  - salted: 128 characters, 64 lower-case hexadecimal digits of SHA-256(password UTF-8 bytes +
//    salt bytes), then the 64-character salt as stored;
//  - slow: "pbkdf2-sha256$<iterations>$<salt>$<64 lower-case hexadecimal digits>",
//    PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes with the salt's bytes (32 bytes of key),
//    the form that whatever this project writes uses.
// Both compare in constant time. Free functions without shared state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stored_password {

// Where the stored form is kept (HKEY_LOCAL_MACHINE, the 32-bit view): the value kValueName of
// kKey, a key for administrators alone, so that no other account can take the form away and
// attack it offline. Earlier versions kept the value in kLegacyKey, which every account reads; a
// reader looks there only when kKey holds no such value.
inline constexpr char16_t kKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Uninstallation";
inline constexpr char16_t kLegacyKey[] = u"SOFTWARE\\Norvane\\Halvrin";
inline constexpr char16_t kValueName[] = u"UninstallationPassword";

inline constexpr char kSlowPrefix[] = "pbkdf2-sha256$";
inline constexpr uint32_t kSlowIterationsMin = 1000;
inline constexpr uint32_t kSlowIterationsMax = 10000000;
inline constexpr uint32_t kSlowIterations = 210000;
inline constexpr size_t kSaltedLength = 128;

enum class Form { kSalted, kSlow, kMalformed };

struct Verdict {
  Form form = Form::kMalformed;
  bool matches = false;  // meaningful for kSalted and kSlow only
  bool computed = true;  // false when the digest could not be made (then no match)
  size_t length = 0;     // the stored text's length in UTF-16 units
};

// What the stored text is and whether the password (UTF-8) matches it.
Verdict Check(std::string_view password, std::string_view stored);

// Lower-case hexadecimal SHA-256 of the bytes; empty on failure.
std::string Sha256Hex(std::string_view bytes);
// Lower-case hexadecimal PBKDF2-HMAC-SHA256 (32 bytes); empty on failure.
std::string Pbkdf2Hex(std::string_view password, std::string_view salt, uint32_t iterations);
// The slow form of a password with a fresh random salt; empty on failure.
std::string MakeSlowForm(std::string_view password, uint32_t iterations = kSlowIterations);
// The salted form with the given 64-character salt (for tests and for reading old values).
std::string MakeSaltedForm(std::string_view password, std::string_view salt);
// Equality whose time depends on the lengths only.
bool EqualInConstantTime(std::string_view a, std::string_view b);

}  // namespace stored_password
