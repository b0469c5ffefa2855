// SHA-1 digests as lower-case hexadecimal text. Each call uses its own Sha1 object; an object is
// not thread-safe, the free functions are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's digest context

// An incremental SHA-1 (FIPS 180-4). Not thread-safe; owned by one caller.
class Sha1 {
 public:
  static constexpr size_t kDigestSize = 20;

  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Starts a new digest.
  void Reset();
  // Feeds bytes; a length of 0 changes nothing. Null data with a non-zero length is ignored.
  void Update(const void* data, size_t length);
  // Pads, writes the 20-byte digest and starts over. False for a null digest pointer.
  bool Final(uint8_t* digest);

  // Reset, Update and Final in one; false for a null data or digest pointer.
  bool Compute(const void* data, size_t length, uint8_t* digest);
  // The 40 lower-case hexadecimal digits of the bytes' digest; "" when Compute fails.
  std::u16string HexDigest(const void* data, size_t length);

 private:
  evp_md_ctx_st* context_;
};

// The 40 lower-case hexadecimal digits of the SHA-1 of the bytes; "" when data is null or length is
// 0 (not the digest of the empty message).
std::string Sha1HexDigest(const char* data, size_t length);

// The same over the UTF-16LE bytes of a wide text (two bytes per unit, low byte first), the form
// in which identifiers are derived from texts; "" for an empty text.
std::string Sha1HexDigest(const std::u16string& text);
