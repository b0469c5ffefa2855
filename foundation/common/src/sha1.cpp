/*
 * Computes SHA-1 digests through an OpenSSL context, either piecewise with Update and Final or in
 * one call, with hex output on top. The context is made ready on construction and again after
 * Final, so one object can hash several messages in turn. If its allocation failed, Update does
 * nothing and Final returns false.
 */
#include "norv/sha1.h"

#include <openssl/evp.h>

#include <vector>

Sha1::Sha1() : context_(EVP_MD_CTX_new()) { Reset(); }

Sha1::~Sha1() { EVP_MD_CTX_free(context_); }

void Sha1::Reset() {
  if (context_ != nullptr) EVP_DigestInit_ex(context_, EVP_sha1(), nullptr);
}

void Sha1::Update(const void* data, size_t length) {
  if (context_ == nullptr || data == nullptr || length == 0) return;
  EVP_DigestUpdate(context_, data, length);
}

bool Sha1::Final(uint8_t* digest) {
  if (context_ == nullptr || digest == nullptr) return false;
  unsigned int size = 0;
  bool ok = EVP_DigestFinal_ex(context_, digest, &size) == 1 && size == kDigestSize;
  // OpenSSL needs a new init after finalizing before it accepts more data.
  Reset();
  return ok;
}

bool Sha1::Compute(const void* data, size_t length, uint8_t* digest) {
  if (data == nullptr || digest == nullptr) return false;
  // Discards data from earlier Update calls that was never finalized.
  Reset();
  Update(data, length);
  return Final(digest);
}

std::u16string Sha1::HexDigest(const void* data, size_t length) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  uint8_t digest[kDigestSize];
  if (!Compute(data, length, digest)) return {};
  std::u16string out;
  out.reserve(2 * kDigestSize);
  for (uint8_t b : digest) {
    // High half first: 0xA9 becomes "a9".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string Sha1HexDigest(const char* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  Sha1 sha;
  std::u16string hex = sha.HexDigest(data, length);
  return std::string(hex.begin(), hex.end());  // the digits are ASCII
}

std::string Sha1HexDigest(const std::u16string& text) {
  std::vector<char> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, so the hash covers UTF-16LE on any host: u'A' gives 41 00.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return Sha1HexDigest(bytes.data(), bytes.size());
}
