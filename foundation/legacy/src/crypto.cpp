/*
 * Computes MD5 digests through the Windows CryptoAPI and Base64 text through CryptBinaryToStringW.
 * For a digest, a provider handle and a hash handle are made first and handed to a WinHashContext,
 * which frees them; hash then feeds it the input in one piece and takes the result. Failed system
 * calls are thrown with the last error code.
 */
#include "norv/legacy/crypto.h"

#include <string>

#include "wincrypt.h"

namespace norv::crypto {
namespace details {
namespace {

// Call it directly after the failing function, as another system call may replace the last error.
[[noreturn]] void throwLastError(const char16_t* reason, const char16_t* function, int line) {
  throw Win32Exception(GetLastError(), reason, function, NORV_WIDE_FILE, line);
}

}  // namespace

// The hash goes before its provider, because a hash object lives inside the provider's context. A
// zero handle is skipped.
WinHashContext::~WinHashContext() {
  if (hash != 0) CryptDestroyHash(hash);
  if (provider != 0) CryptReleaseContext(provider, 0);
}

void WinHashContext::hashData(const uint8_t* data, uint32_t size) {
  constexpr const char16_t* kFunction = u"norv::crypto::details::WinHashContext::hashData";
  if (size == 0)
    throw BaseException(u"Bad argument: source is empty", kFunction, NORV_WIDE_FILE, __LINE__);
  if (data == nullptr)
    throw BaseException(u"Bad argument: source is null", kFunction, NORV_WIDE_FILE, __LINE__);
  if (!CryptHashData(hash, data, size, 0))
    throwLastError(u"CryptHashData failed", kFunction, __LINE__);
}

// Asks for the digest's size first (16 bytes for MD5), then for the digest. Reading the value
// finishes the hash object, so no more data can be added afterwards.
Bytes WinHashContext::finalizeHash() {
  constexpr const char16_t* kFunction = u"norv::crypto::details::WinHashContext::finalizeHash";
  DWORD hashSize = 0;
  DWORD length = sizeof(hashSize);
  if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &length, 0))
    throwLastError(u"CryptGetHashParam - HP_HASHSIZE - failed", kFunction, __LINE__);
  Bytes value(hashSize, 0);
  length = hashSize;
  if (!CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0))
    throwLastError(u"CryptGetHashParam - HP_HASHVAL - failed", kFunction, __LINE__);
  return value;
}

uintptr_t cryptAcquireContextWrapper() {
  HCRYPTPROV provider = 0;
  // CRYPT_VERIFYCONTEXT needs no stored key container, hence the null container name. When both
  // names fail, the code thrown is that of the second attempt.
  if (CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV, PROV_RSA_AES,
                           CRYPT_VERIFYCONTEXT))
    return provider;
  // Older systems know the provider by its prototype name.
  if (CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_XP, PROV_RSA_AES,
                           CRYPT_VERIFYCONTEXT))
    return provider;
  throwLastError(u"CryptAcquireContext failed",
                 u"norv::crypto::details::cryptAcquireContextWrapper", __LINE__);
}

uintptr_t cryptCreateHashWrapper(uintptr_t provider) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, CALG_MD5, 0, 0, &hash))
    throwLastError(u"CryptCreateHash failed", u"norv::crypto::details::cryptCreateHashWrapper",
                   __LINE__);
  return hash;
}

std::shared_ptr<HashContextImpl> createMd5Context() {
  const uintptr_t provider = cryptAcquireContextWrapper();
  uintptr_t hashHandle = 0;
  try {
    hashHandle = cryptCreateHashWrapper(provider);
  } catch (...) {
    PreserveLastError keep;
    CryptReleaseContext(provider, 0);
    throw;
  }
  // If this throws, no WinHashContext exists whose destructor could free the handles, so both are
  // released here.
  try {
    return std::make_shared<WinHashContext>(provider, hashHandle);
  } catch (...) {
    CryptDestroyHash(hashHandle);
    CryptReleaseContext(provider, 0);
    throw;
  }
}

}  // namespace details

Bytes hash(std::shared_ptr<details::HashContextImpl> context, const Bytes& bytes) {
  if (bytes.empty())
    throw BaseException(u"Bad argument: source is empty", u"norv::crypto::hash", NORV_WIDE_FILE,
                        __LINE__);
  context->hashData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Bytes digest = context->finalizeHash();
  // md5 passes its only reference, so for that caller the handles are freed here, before the
  // return.
  context.reset();
  return digest;
}

// Empty input throws instead of giving the digest of zero bytes. The context is made first, so a
// missing provider is reported even then.
Bytes md5(const Bytes& bytes) { return hash(details::createMd5Context(), bytes); }

std::u16string toBase64String(const Bytes& bytes) {
  if (bytes.empty()) return std::u16string();
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const DWORD size = static_cast<DWORD>(bytes.size());
  DWORD chars = 0;
  // With a null buffer the call only reports the length, terminating NUL included. The bytes 4D 61
  // 6E need 5 characters; the second call writes "TWFu" and its NUL, and the cut below leaves 4.
  if (!CryptBinaryToStringW(bytes.data(), size, kFlags, nullptr, &chars))
    throw Win32Exception(GetLastError(), nullptr, u"norv::crypto::toBase64String", NORV_WIDE_FILE,
                         __LINE__);
  std::u16string buffer(chars, u'\0');
  if (!CryptBinaryToStringW(bytes.data(), size, kFlags, buffer.data(), &chars))
    throw Win32Exception(GetLastError(), nullptr, u"norv::crypto::toBase64String", NORV_WIDE_FILE,
                         __LINE__);
  const size_t end = buffer.find(u'\0');
  if (end != std::u16string::npos) buffer.resize(end);
  const std::u16string blanks = u" \t\r\n";
  const size_t first = buffer.find_first_not_of(blanks);
  if (first == std::u16string::npos) return std::u16string();
  const size_t last = buffer.find_last_not_of(blanks);
  return buffer.substr(first, last - first + 1);
}

}  // namespace norv::crypto
