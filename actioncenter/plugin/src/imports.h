// The libraries the action-center plug-in binds through the delay-load map: the settings client
// (at start) and the gaming-mode library (at every popup check).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"

namespace brindor_imports {

// Binds three libraries by hand-written signatures, one group per library: a library line first,
// then imports that carry its tag. Before calling into a group, a caller passes the family number
// and the group's initialise function to DelayLoadLibrary and goes on only when the result is 0,
// as MessageStorage::Open does for the settings client. The tests map libraries under the same
// number, 100, so a change here has to be made there too.
inline constexpr int kDelayLoadFamily = 100;

// Changed path, value type, value, context.
using ZendraCallback = void (*)(const char16_t*, int, const void*, void*);

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, ZendraCallback, void*),
                  TolmZendra_Subscribe);
// The returned text belongs to the library: LoadZendraObject copies it and then hands it back
// through TolmZendra_FreeString. The int receives the error code.
NORV_DELAY_IMPORT(kKeltra, char*(void*, const char16_t*, int*), TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(kKeltra, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, unsigned),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);

NORV_DELAY_LOAD_LIBRARY(kTressick, "Tressick.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kTressick, void(), NORVGamingMode_Initialize);
NORV_DELAY_IMPORT(kTressick, unsigned(), NORVGamingMode_GetActiveFullScreenApplicationPID);
NORV_DELAY_IMPORT(kTressick, int(), NORVGamingMode_GetState);

}  // namespace brindor_imports
