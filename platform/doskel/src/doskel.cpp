// Doskel over OpenSSL: keys are EVP_PKEY objects read from a SubjectPublicKeyInfo, verification is
// a one-shot EVP_DigestVerify with PKCS#1 v1.5 padding and SHA-256.
#include "doskel/doskel.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace {

constexpr int kMinimumBits = 2048;

EVP_PKEY* ReadDer(const unsigned char* data, size_t length) {
  // d2i_PUBKEY takes a long, so a larger length would turn into a wrong value in the cast below.
  if (length > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = data;
  // The call moves cursor past the structure it read and leaves data alone, which is what lets the
  // next check find trailing bytes.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length));
  // Trailing bytes after the structure are not a key file of this library.
  if (key != nullptr && cursor != data + length) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

EVP_PKEY* ReadPem(const void* data, size_t length) {
  // BIO_new_mem_buf takes an int and treats a negative length as "up to the terminating zero", so
  // a length that overflows must not reach it.
  if (length > static_cast<size_t>(INT_MAX)) return nullptr;
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // The BIO only reads from the caller's bytes and the parsed key does not depend on it, so it can
  // go before the key is returned.
  BIO_free(bio);
  return key;
}

bool LooksLikePem(const void* data, size_t length) {
  static const char kMarker[] = "-----BEGIN";
  const char* text = static_cast<const char*>(data);
  // Leading white space is allowed before the armour.
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  // i never passes length, so the subtraction cannot wrap, and testing it first keeps memcmp
  // inside the buffer. The marker counts 10 characters, without its terminating zero.
  return length - i >= sizeof(kMarker) - 1 &&
         std::memcmp(text + i, kMarker, sizeof(kMarker) - 1) == 0;
}

bool IsSignatureBlock(const void* parameters) {
  DoskelSignatureParameters block;
  // Only the 4-byte size is read at first, so a shorter block that states its own size is refused
  // before the full 40 bytes are copied. memcpy also spares the caller any alignment rule.
  std::memcpy(&block, parameters, sizeof(block.size));
  if (block.size != sizeof(DoskelSignatureParameters)) return false;
  std::memcpy(&block, parameters, sizeof(block));
  if (block.tag != DOSKEL_SIGNATURE_BLOCK_TAG || block.padding != DOSKEL_PADDING_PKCS1_V15 ||
      block.digest != DOSKEL_DIGEST_SHA256)
    return false;
  for (uint32_t word : block.reserved)
    if (word != 0) return false;
  return true;
}

}  // namespace

// Ten 32-bit words: four named fields and six reserved ones, with no padding between them.
static_assert(sizeof(DoskelSignatureParameters) == 40);

extern "C" {

// The kind of input is chosen from its first bytes, not by trying both readers. Once the
// parameters pass, *key is null until everything has succeeded, so a refused key leaves the caller
// nothing to free; on success the caller owns the key.
int Doskel_PublicKeyImport(DoskelKey* key, const void* data, size_t length, uint32_t* bits,
                           int reserved) {
  if (key == nullptr || data == nullptr || length == 0 || reserved != 0)
    return DOSKEL_INVALID_PARAMETER;
  *key = nullptr;
  EVP_PKEY* parsed = LooksLikePem(data, length)
                         ? ReadPem(data, length)
                         : ReadDer(static_cast<const unsigned char*>(data), length);
  if (parsed == nullptr) return DOSKEL_BAD_KEY;
  // A SubjectPublicKeyInfo can also carry other kinds of key, such as EC, which parse without
  // error and must be freed here.
  if (EVP_PKEY_get_base_id(parsed) != EVP_PKEY_RSA) {
    EVP_PKEY_free(parsed);
    return DOSKEL_BAD_KEY;
  }
  int size = EVP_PKEY_get_bits(parsed);
  if (size < kMinimumBits) {
    EVP_PKEY_free(parsed);
    return DOSKEL_KEY_TOO_SMALL;
  }
  if (bits != nullptr) *bits = static_cast<uint32_t>(size);
  *key = parsed;
  return DOSKEL_OK;
}

int Doskel_PublicKeyVerifySignature(DoskelKey key, uint32_t scheme, const void* parameters,
                                    const void* data, size_t dataLength, const void* signature,
                                    size_t signatureLength, uint32_t* verified, int reserved) {
  // Cleared before any check, so no early return can leave an old 1 in the caller's flag.
  if (verified != nullptr) *verified = 0;
  if (key == nullptr || verified == nullptr || parameters == nullptr || reserved != 0 ||
      (data == nullptr && dataLength != 0) || (signature == nullptr && signatureLength != 0))
    return DOSKEL_INVALID_PARAMETER;
  if (scheme != DOSKEL_SCHEME_RSA_SIGNATURE) return DOSKEL_INVALID_PARAMETER;
  if (!IsSignatureBlock(parameters)) return DOSKEL_BAD_PARAMETERS;
  auto* pkey = static_cast<EVP_PKEY*>(key);
  // A signature of another length than the modulus cannot be the key's.
  if (signatureLength != static_cast<size_t>(EVP_PKEY_get_size(pkey))) return DOSKEL_OK;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return DOSKEL_INTERNAL_ERROR;
  // Set by EVP_DigestVerifyInit and owned by context, so it is not freed on its own. The padding
  // can be set only after that call.
  EVP_PKEY_CTX* keyContext = nullptr;
  int result = DOSKEL_INTERNAL_ERROR;
  if (EVP_DigestVerifyInit(context, &keyContext, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1) {
    static const unsigned char kEmpty = 0;
    // An empty text may come with a null data pointer, so kEmpty stands in as a valid address of
    // which no byte is used.
    int check = EVP_DigestVerify(
        context, static_cast<const unsigned char*>(signature), signatureLength,
        dataLength == 0 ? &kEmpty : static_cast<const unsigned char*>(data), dataLength);
    // 0 and negative values both mean the signature is not the key's over these bytes.
    *verified = check == 1 ? 1 : 0;
    result = DOSKEL_OK;
  }
  EVP_MD_CTX_free(context);
  return result;
}

int Doskel_PublicKeyFree(DoskelKey key, int reserved) {
  (void)reserved;
  // EVP_PKEY_free does nothing for null.
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
  return DOSKEL_OK;
}

}  // extern "C"
