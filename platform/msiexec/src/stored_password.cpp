#include "msiexec/stored_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace stored_password {
namespace {

constexpr size_t kHexLength = 64;

std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

bool IsLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// UTF-16 units of UTF-8 text (a four-byte sequence is two units; a stray byte counts as one).
size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The slow form's fields; false when the text does not have that form.
bool ParseSlow(std::string_view stored, uint32_t& iterations, std::string_view& salt,
               std::string_view& hash) {
  const size_t prefix = sizeof(kSlowPrefix) - 1;
  const size_t first = stored.find('$', prefix);
  if (first == std::string_view::npos) return false;
  const size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos || stored.find('$', second + 1) != std::string_view::npos)
    return false;
  const std::string_view count = stored.substr(prefix, first - prefix);
  if (count.empty() || count.size() > 8) return false;
  uint64_t value = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < kSlowIterationsMin || value > kSlowIterationsMax) return false;
  iterations = static_cast<uint32_t>(value);
  salt = stored.substr(first + 1, second - first - 1);
  hash = stored.substr(second + 1);
  return !salt.empty() && hash.size() == kHexLength && IsLowerHex(hash);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  return Hex(digest, length);
}

std::string Pbkdf2Hex(std::string_view password, std::string_view salt, uint32_t iterations) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        sizeof key, key) != 1)
    return {};
  return Hex(key, sizeof key);
}

std::string MakeSlowForm(std::string_view password, uint32_t iterations) {
  unsigned char random[16];
  if (iterations < kSlowIterationsMin || iterations > kSlowIterationsMax ||
      RAND_bytes(random, sizeof random) != 1)
    return {};
  const std::string salt = Hex(random, sizeof random);
  const std::string hash = Pbkdf2Hex(password, salt, iterations);
  if (hash.empty()) return {};
  return kSlowPrefix + std::to_string(iterations) + "$" + salt + "$" + hash;
}

std::string MakeSaltedForm(std::string_view password, std::string_view salt) {
  return Sha256Hex(std::string(password) + std::string(salt)) + std::string(salt);
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Verdict Check(std::string_view password, std::string_view stored) {
  Verdict verdict;
  verdict.length = Utf16Length(stored);
  if (stored.substr(0, sizeof(kSlowPrefix) - 1) == kSlowPrefix) {
    uint32_t iterations = 0;
    std::string_view salt;
    std::string_view hash;
    if (!ParseSlow(stored, iterations, salt, hash)) return verdict;
    verdict.form = Form::kSlow;
    const std::string computed = Pbkdf2Hex(password, salt, iterations);
    verdict.computed = !computed.empty();
    verdict.matches = verdict.computed && EqualInConstantTime(computed, hash);
    return verdict;
  }
  if (verdict.length != kSaltedLength) return verdict;
  verdict.form = Form::kSalted;
  // 128 characters; the first 64 are the hash. A hash with other than ASCII characters can
  // never equal the computed digits.
  for (size_t i = 0; i < kHexLength; ++i)
    if (static_cast<unsigned char>(stored[i]) >= 0x80) return verdict;
  const std::string_view hash = stored.substr(0, kHexLength);
  const std::string_view salt = stored.substr(kHexLength);
  const std::string computed = Sha256Hex(std::string(password) + std::string(salt));
  verdict.computed = !computed.empty();
  // Case-sensitive: an upper-case stored hash never matches.
  verdict.matches = verdict.computed && EqualInConstantTime(computed, hash);
  return verdict;
}

}  // namespace stored_password
