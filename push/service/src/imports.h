// The libraries the push plug-in binds through the delay-load resolver: the messaging library, the
// settings client and the client-authentication library at start, the key library Doskel at its
// first call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"

namespace ravelle_imports {

// The signatures below are the only description the compiler has of these functions. It cannot
// check them against the library, so a wrong parameter type still builds and fails at run time.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
// The last argument is untyped. The notifier passes six 32-bit fields there, the first holding
// their total size of 24 bytes.
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
// The message handle outlives the send: the notifier creates it, sends with it, reads the return
// code from it and only then deletes it.
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
// Takes the PSID that BexloMessageGetClientSID returns, not the message handle.
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);
NORV_DELAY_IMPORT(kBexlo, const char*(HANDLE), BexloMessageGetSenderChannel);

using ZendraCallback = void (*)(const char16_t* path, int type, const void* value, void* context);
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kKeltra, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
// Accepts the char16_t* of TolmZendra_GetString through void*. The const text of
// TolmZendra_ErrorAsString does not convert to void*, so the compiler stops it from being passed
// here.
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, ZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

NORV_DELAY_LOAD_LIBRARY(kQuillet, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kQuillet, void(), TolmClientAuth_DelayLoadInitialize);
// The token comes back through the second argument, and the int is the result code.
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*, char16_t**), TolmClientAuth_GetBearerToken);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*), TolmClientAuth_RefreshToken);
NORV_DELAY_IMPORT(kQuillet, void(void*), TolmClientAuth_FreeString);
NORV_DELAY_IMPORT(kQuillet, const char16_t*(unsigned), TolmClientAuth_ErrorAsString);

NORV_DELAY_LOAD_LIBRARY(kDoskel, "Doskel.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kDoskel, int(void**, const void*, size_t, uint32_t*, int),
                  Doskel_PublicKeyImport);
// The data and the signature are both a const void* with a size_t, so swapping the two pairs would
// compile without a warning.
NORV_DELAY_IMPORT(kDoskel,
                  int(void*, uint32_t, const void*, const void*, size_t, const void*, size_t,
                      uint32_t*, int),
                  Doskel_PublicKeyVerifySignature);
NORV_DELAY_IMPORT(kDoskel, int(void*, int), Doskel_PublicKeyFree);

}  // namespace ravelle_imports
