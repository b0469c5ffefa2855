/* Doskel: the public-key library that verifies signed push messages. It imports an RSA public key
 * (a SubjectPublicKeyInfo in PEM or DER form, 2048 bits or more) and checks RSASSA-PKCS1-v1_5
 * signatures with SHA-256 against it. Thread-safe: a key may be used for verification from
 * several threads at once; import and free are the owner's. */
#ifndef DOSKEL_DOSKEL_H
#define DOSKEL_DOSKEL_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
extern "C" {
#else
#include <stddef.h>
#include <stdint.h>
#endif

#define DOSKEL_API __attribute__((visibility("default")))

/* Results of every call. */
#define DOSKEL_OK 0
#define DOSKEL_INVALID_PARAMETER 1 /* null pointer, reserved value not 0, unknown scheme */
#define DOSKEL_BAD_KEY 2           /* not a SubjectPublicKeyInfo, not RSA */
#define DOSKEL_KEY_TOO_SMALL 3     /* an RSA key under 2048 bits */
#define DOSKEL_BAD_PARAMETERS 4    /* the verification block is not the one of the scheme */
#define DOSKEL_INTERNAL_ERROR 5    /* the cryptographic library failed */

/* The scheme a verification names and its parameter block: RSASSA-PKCS1-v1_5 (padding 1) over
 * SHA-256 (digest 2). */
#define DOSKEL_SCHEME_RSA_SIGNATURE 2u
#define DOSKEL_SIGNATURE_BLOCK_TAG 0x7AFAB04Du
#define DOSKEL_PADDING_PKCS1_V15 1u
#define DOSKEL_DIGEST_SHA256 2u

typedef struct DoskelSignatureParameters {
  uint32_t size; /* 40 */
  uint32_t tag;  /* DOSKEL_SIGNATURE_BLOCK_TAG */
  uint32_t padding;
  uint32_t digest;
  uint32_t reserved[6]; /* 0 */
} DoskelSignatureParameters;

typedef void* DoskelKey;

/* Imports the key in `data` into *key (freed with Doskel_PublicKeyFree); *bits receives the
 * key's size in bits (may be null). reserved must be 0. */
DOSKEL_API int Doskel_PublicKeyImport(DoskelKey* key, const void* data, size_t length,
                                      uint32_t* bits, int reserved);
/* Checks `signature` over `data`: DOSKEL_OK with *verified 1 when it is the key's signature,
 * DOSKEL_OK with *verified 0 when it is not (another key, changed bytes, a short signature). */
DOSKEL_API int Doskel_PublicKeyVerifySignature(DoskelKey key, uint32_t scheme,
                                               const void* parameters, const void* data,
                                               size_t dataLength, const void* signature,
                                               size_t signatureLength, uint32_t* verified,
                                               int reserved);
/* Releases a key; null is ignored. */
DOSKEL_API int Doskel_PublicKeyFree(DoskelKey key, int reserved);

#ifdef __cplusplus
}
#endif

#endif
