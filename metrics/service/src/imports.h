// The libraries the metrics plug-in binds through the delay-load map: the messaging library, the
// settings client and the client-authentication library.
#pragma once

#include <cstdint>
#include <string>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"

namespace dulvane_imports {

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kKeltra, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kKeltra, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kKeltra, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);
NORV_DELAY_IMPORT(kKeltra,
                  int(void*, const char16_t*, void (*)(const char16_t*, int, const void*, void*),
                      void*),
                  TolmZendra_Subscribe);

NORV_DELAY_LOAD_LIBRARY(kQuillet, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kQuillet, void(), TolmClientAuth_DelayLoadInitialize);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*, char16_t**), TolmClientAuth_GetBearerToken);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*, char16_t**), TolmClientAuth_GetUuid);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*), TolmClientAuth_RefreshToken);
NORV_DELAY_IMPORT(kQuillet, void(void*), TolmClientAuth_FreeString);
NORV_DELAY_IMPORT(kQuillet, const char16_t*(unsigned), TolmClientAuth_ErrorAsString);

}  // namespace dulvane_imports

namespace dulvane {

// Binds the settings client once per process (family 100); false when it cannot be loaded.
bool LoadSettingsClient();
// Binds the client-authentication library once per process; false (with its error line, under
// the caller's name) when it cannot be loaded.
bool LoadClientAuth(const char16_t* caller);
bool IsClientAuthLoaded();

// A settings string of the machine ("vessa", "S-1-5-18") through an open handle: the error code
// (0 when read).
int ReadSettingString(void* handle, const std::u16string& path, std::u16string& value);

}  // namespace dulvane
