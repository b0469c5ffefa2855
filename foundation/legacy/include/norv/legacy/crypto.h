// MD5 digests and Base64 text of build 4.0, through the platform's cryptographic provider.
// Failures throw exceptions of norv/legacy/exception.h. Thread-safe: each md5 call owns its own
// provider and hash; one context must not be fed from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norv/legacy/exception.h"

namespace norv::crypto {

using Bytes = std::vector<uint8_t>;

namespace details {

// Objects are owned by a shared pointer made with their own type; there is no virtual destructor.
class HashContextImpl {
 public:
  // Adds the bytes to the digest; throws for a null or empty source.
  virtual void hashData(const uint8_t* data, uint32_t size) = 0;
  // The digest.
  virtual Bytes finalizeHash() = 0;

 protected:
  ~HashContextImpl() = default;
};

// A provider and a hash object of the platform; both are released with the context.
class WinHashContext final : public HashContextImpl {
 public:
  // Takes ownership of both handles.
  WinHashContext(uintptr_t provider, uintptr_t hash) : provider(provider), hash(hash) {}
  ~WinHashContext();
  WinHashContext(const WinHashContext&) = delete;
  WinHashContext& operator=(const WinHashContext&) = delete;

  void hashData(const uint8_t* data, uint32_t size) override;
  Bytes finalizeHash() override;

 private:
  uintptr_t provider;
  uintptr_t hash;
};

// A verify-only context of the Enhanced RSA and AES provider, under its current name or else its
// older "(Prototype)" name; throws norv::Win32Exception when neither is there.
uintptr_t cryptAcquireContextWrapper();
// An MD5 hash object of the provider; throws norv::Win32Exception on failure.
uintptr_t cryptCreateHashWrapper(uintptr_t provider);
// A fresh MD5 context (the provider is released again when the hash cannot be made).
std::shared_ptr<HashContextImpl> createMd5Context();

}  // namespace details

// The digest of bytes (not empty) with the context, which is released afterwards.
Bytes hash(std::shared_ptr<details::HashContextImpl> context, const Bytes& bytes);
// The 16-byte MD5 digest of bytes (not empty).
Bytes md5(const Bytes& bytes);
// Standard Base64 with padding and without line breaks; empty for no bytes.
std::u16string toBase64String(const Bytes& bytes);

}  // namespace norv::crypto
