// Trellan32, the device-credential library: per operator id the device's client id (a UUID) and
// password, made once by provisioning, and two cached items (index 0: the client id the device
// also serves as its agent id, index 1: a password), all kept in an administrator-only file of
// the operator's folder C:\ProgramData\Norvane\TRELLAN\<operator id>.
// Results follow two conventions: trellan_get_cache_data answers 0 for success, every other call
// non-zero. Texts are UTF-8; a size is in bytes and counts the terminating zero.
// Thread-safe: every function may be called from any thread; a handle belongs to one thread at a
// time and is freed once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trellan_operator trellan_operator;
typedef struct trellan_credentials trellan_credentials;

// The delay-load entry; does nothing.
void TRELLAN_DelayLoadInitialize(void);

// Cached item `index` (0 or 1) of the operator: with a null buffer (or one smaller than the item)
// *size becomes the item's size, terminator included; the result is 0 then only for a null
// buffer. 0 and the text when it fits; non-zero when there is no such item or it cannot be read.
int trellan_get_cache_data(uint32_t operatorId, uint32_t index, char* buffer, size_t* size);

// A handle of the operator's credentials; null for operator 0 or when memory runs out.
trellan_operator* trellan_get_operator_handle(uint32_t operatorId);
void trellan_delete_operator_handle(trellan_operator* handle);

// Makes the device's credentials when it has none (administrators only) and hands out a handle of
// them; non-zero when credentials exist or were made, 0 otherwise (*credentials stays null).
int trellan_client_credentials_provision(trellan_operator* handle,
                                         trellan_credentials** credentials);
// The client id or password: with a null buffer *size becomes its size (terminator included) and
// the answer is non-zero; with a buffer of at least that size the text is copied (non-zero);
// otherwise 0 and *size is the size needed.
int trellan_client_credentials_get_uuid(trellan_credentials* credentials, char* buffer,
                                        size_t* size);
int trellan_client_credentials_get_password(trellan_credentials* credentials, char* buffer,
                                            size_t* size);
// Frees the handle and wipes the texts it held.
void trellan_client_credentials_delete_handle(trellan_credentials* credentials);

#ifdef __cplusplus
}  // extern "C"
#endif
