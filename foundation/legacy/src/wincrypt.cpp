/*
 * Provides a small part of the Windows CryptoAPI on top of OpenSSL: provider contexts, MD5, SHA-1
 * and SHA-256 hashes, and Base64 text. Handles are plain numbers that index maps in one shared
 * State, guarded by its mutex. A caller acquires a provider, creates a hash with it, feeds data,
 * reads the result and destroys both. Failures return FALSE and set the thread's last error. The
 * functions at the end let tests hide providers and see which one was acquired last.
 */
#include "wincrypt.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "norv/legacy/wincrypt_for_testing.h"

namespace {

struct Provider {
  std::u16string name;
};

// Owns the OpenSSL context, which is freed with the object. Once finished is set, the digest is
// served from value, because the context can be finalised only once.
struct Hash {
  ALG_ID algorithm = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{nullptr, &EVP_MD_CTX_free};
  bool finished = false;
  unsigned char value[EVP_MAX_MD_SIZE] = {};
  unsigned int valueSize = 0;
};

// Providers and hashes draw handles from one counter, so a number issued for one kind does not
// turn up as the other. Numbers are not returned to the counter on release.
struct State {
  std::mutex lock;  // guards everything below
  std::map<HCRYPTPROV, std::unique_ptr<Provider>> providers;
  std::map<HCRYPTHASH, std::unique_ptr<Hash>> hashes;
  ULONG_PTR nextHandle = 0x1000;
  std::set<std::u16string> hidden;
  std::u16string lastAcquired;
};

State& state() {
  static State* instance = new State();  // lives to the end, for handles released at exit
  return *instance;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A null result marks an algorithm that is not offered. CryptCreateHash refuses it, so a stored
// hash has a known digest.
const EVP_MD* digestOf(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_MD5:
      return EVP_md5();
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    default:
      return nullptr;
  }
}

DWORD digestSize(ALG_ID algorithm) {
  const EVP_MD* digest = digestOf(algorithm);
  return digest != nullptr ? static_cast<DWORD>(EVP_MD_get_size(digest)) : 0;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName,
                          DWORD providerType, DWORD flags) {
  if (provider == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Only a context without a key container is offered, so the flags must be exactly
  // CRYPT_VERIFYCONTEXT.
  if (flags != CRYPT_VERIFYCONTEXT || container != nullptr) return fail(NTE_BAD_FLAGS);
  std::u16string name = providerName != nullptr ? providerName : MS_ENH_RSA_AES_PROV;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // The name is checked before the type, so a hidden or unknown provider gives NTE_KEYSET_NOT_DEF
  // whatever type was asked for.
  const bool known =
      (name == MS_ENH_RSA_AES_PROV || name == MS_ENH_RSA_AES_PROV_XP) && s.hidden.count(name) == 0;
  if (!known) return fail(NTE_KEYSET_NOT_DEF);
  if (providerType != PROV_RSA_AES) return fail(NTE_PROV_TYPE_NOT_DEF);
  HCRYPTPROV handle = s.nextHandle++;
  s.providers[handle] = std::make_unique<Provider>(Provider{name});
  s.lastAcquired = name;
  *provider = handle;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Hashes keep no link to their provider, so those already created stay in the map until they are
  // destroyed themselves.
  if (s.providers.erase(provider) == 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash) {
  if (hash == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (key != 0) return fail(NTE_BAD_ALGID);  // keyed hashes are not offered
  const EVP_MD* digest = digestOf(algorithm);
  if (digest == nullptr) return fail(NTE_BAD_ALGID);
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.providers.count(provider) == 0) return fail(NTE_BAD_UID);
  auto object = std::make_unique<Hash>();
  object->algorithm = algorithm;
  object->context.reset(EVP_MD_CTX_new());
  // The object enters the map only after this succeeds. On failure the unique_ptr frees it and no
  // handle is given out.
  if (!object->context || EVP_DigestInit_ex(object->context.get(), digest, nullptr) != 1)
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  HCRYPTHASH handle = s.nextHandle++;
  s.hashes[handle] = std::move(object);
  *hash = handle;
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags) {
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (data == nullptr && size != 0) return fail(ERROR_INVALID_PARAMETER);
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto found = s.hashes.find(hash);
  if (found == s.hashes.end()) return fail(NTE_BAD_HASH);
  // Reading the hash value closes the hash, so data added afterwards is refused.
  if (found->second->finished) return fail(NTE_BAD_HASH_STATE);
  if (size != 0 && EVP_DigestUpdate(found->second->context.get(), data, size) != 1)
    return fail(NTE_BAD_HASH);
  return TRUE;
}

// Follows the usual Windows size protocol: null data only reports the size needed, and a buffer
// that is too small gets that size with ERROR_MORE_DATA.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto found = s.hashes.find(hash);
  if (found == s.hashes.end()) return fail(NTE_BAD_HASH);
  Hash& object = *found->second;
  auto putDword = [&](DWORD value) -> BOOL {
    if (data == nullptr) {
      *size = sizeof(DWORD);
      return TRUE;
    }
    if (*size < sizeof(DWORD)) {
      *size = sizeof(DWORD);
      return fail(ERROR_MORE_DATA);
    }
    std::memcpy(data, &value, sizeof(value));
    *size = sizeof(DWORD);
    return TRUE;
  };
  switch (param) {
    case HP_HASHSIZE:
      return putDword(digestSize(object.algorithm));
    case HP_ALGID:
      return putDword(object.algorithm);
    case HP_HASHVAL: {
      // The size comes from the algorithm, 32 bytes for SHA-256, so asking for it does not finish
      // the hash and more data may follow.
      const DWORD needed = digestSize(object.algorithm);
      if (data == nullptr) {
        *size = needed;
        return TRUE;
      }
      if (*size < needed) {
        *size = needed;
        return fail(ERROR_MORE_DATA);
      }
      // The first successful read finalises the digest; later reads copy the stored bytes.
      if (!object.finished) {
        if (EVP_DigestFinal_ex(object.context.get(), object.value, &object.valueSize) != 1)
          return fail(NTE_BAD_HASH);
        object.finished = true;
      }
      std::memcpy(data, object.value, object.valueSize);
      *size = object.valueSize;
      return TRUE;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.hashes.erase(hash) == 0) return fail(NTE_BAD_HASH);
  return TRUE;
}

BOOL CryptBinaryToStringW(const BYTE* data, DWORD size, DWORD flags, LPWSTR text, DWORD* chars) {
  if (chars == nullptr || (data == nullptr && size != 0)) return fail(ERROR_INVALID_PARAMETER);
  // The low 16 bits select the format and the rest are modifiers, of which only
  // CRYPT_STRING_NOCRLF is accepted.
  const DWORD format = flags & 0x0000FFFF;
  if (format != CRYPT_STRING_BASE64 || (flags & ~(CRYPT_STRING_NOCRLF | 0x0000FFFF)) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give 4 * ((4 + 2) / 3) =
  // 8.
  const size_t encodedSize = 4 * ((static_cast<size_t>(size) + 2) / 3);
  // EVP_EncodeBlock also writes a NUL behind its text, so one more byte is reserved and cut off
  // afterwards.
  std::string encoded(encodedSize + 1, '\0');
  if (size != 0)
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size));
  encoded.resize(encodedSize);
  std::u16string result;
  if (flags & CRYPT_STRING_NOCRLF) {
    result.assign(encoded.begin(), encoded.end());
  } else {
    // Each line holds up to 64 characters, and the last one gets a line break too: 48 bytes become
    // 64 characters plus 2.
    for (size_t i = 0; i < encoded.size(); i += 64) {
      std::string line = encoded.substr(i, 64);
      result.append(line.begin(), line.end());
      result += u"\r\n";
    }
  }
  // The size reported here and on a short buffer includes the NUL, while the count after success
  // leaves it out. Three bytes without line breaks ask for 5 and then report 4.
  if (text == nullptr) {
    *chars = static_cast<DWORD>(result.size() + 1);
    return TRUE;
  }
  if (*chars < result.size() + 1) {
    *chars = static_cast<DWORD>(result.size() + 1);
    return fail(ERROR_MORE_DATA);
  }
  result.copy(text, result.size());
  text[result.size()] = u'\0';
  *chars = static_cast<DWORD>(result.size());
  return TRUE;
}

namespace norv::crypto {

// Affects later acquisitions only; handles already given out keep working.
void HideCryptProviderForTesting(const std::u16string& name, bool hidden) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (hidden)
    s.hidden.insert(name);
  else
    s.hidden.erase(name);
}

// Makes hidden providers available again. Open handles and the last acquired name are left as they
// are.
void ResetCryptProvidersForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.hidden.clear();
}

// Only successful acquisitions are recorded, so a refused attempt leaves the earlier name in
// place. The name is copied while the lock is held.
std::u16string LastAcquiredCryptProviderForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.lastAcquired;
}

}  // namespace norv::crypto
