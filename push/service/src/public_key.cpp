/*
 * Keeps one public key imported in the delay-loaded key library and checks RS256 signatures
 * against it. SetKeyData has to succeed before Verify can return true. The two share the handle:
 * non-null means the last import succeeded, and Release clears it before another import and on
 * destruction.
 */
#include <cstring>

#include "imports.h"
#include "jwt.h"
#include "norv/logging/log.h"

namespace ravelle {

namespace {
constexpr uint32_t kSignatureScheme = 2;
// The block that selects RSASSA-PKCS1-v1_5 with SHA-256: size, tag, padding 1, digest 2, then 24
// zero bytes.
constexpr uint32_t kSignatureBlock[10] = {40, 0x7AFAB04D, 1, 2, 0, 0, 0, 0, 0, 0};
}  // namespace

PublicKey::~PublicKey() { Release(); }

void PublicKey::Release() {
  if (handle != nullptr) {
    try {
      ravelle_imports::Doskel_PublicKeyFree(handle, 0);
    } catch (const DelayLoadException&) {
      // A handle exists only when the library was bound.
    }
    // Null keeps a later Release, such as the destructor's, from freeing the same key twice.
    handle = nullptr;
  }
  keyData.clear();
  unusedData.clear();
}

// Drops the old key before importing, so a failed import leaves no key at all and Verify then
// returns false.
bool PublicKey::SetKeyData(const void* data, size_t length) {
  Release();
  uint32_t unused = 0;
  int result = 0;
  try {
    result = ravelle_imports::Doskel_PublicKeyImport(&handle, data, length, &unused, 0);
  } catch (const DelayLoadException& error) {
    // Without the key library no message could ever verify: the plug-in must not start.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load the key library '%hs': %u",
                       u"PublicKey::SetKeyData", error.info().libraryName,
                       static_cast<unsigned>(error.code()));
    handle = nullptr;
    return false;
  }
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to import public key, error = %d",
                       u"PublicKey::SetKeyData", result);
    // Whatever a failed import left in the handle, null is what Verify and Release test for.
    handle = nullptr;
    return false;
  }
  keyData.assign(static_cast<const char*>(data), length);
  return true;
}

bool PublicKey::Verify(const std::string& signingInput, const std::string& signature) {
  if (handle == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to verify signature: public key is not set",
                       u"PublicKey::Verify");
    return false;
  }
  // Starts at zero, so true needs both a zero result and a non-zero value written by the library:
  // a failed call and a mismatch are told apart only in the log.
  uint32_t verified = 0;
  int result = ravelle_imports::Doskel_PublicKeyVerifySignature(
      handle, kSignatureScheme, kSignatureBlock, signingInput.data(), signingInput.size(),
      signature.data(), signature.size(), &verified, 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to verify signature, error=%d",
                       u"PublicKey::Verify", result);
    return false;
  }
  if (verified == 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Signature is not verified", u"PublicKey::Verify");
    return false;
  }
  return true;
}

}  // namespace ravelle
