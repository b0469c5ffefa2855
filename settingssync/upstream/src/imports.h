// The functions the settings upstream plug-in calls of the settings client (Keltra_32) and of the
// data-pipeline client (Ostrel_32), both bound through the delay-load map of family 100 on first
// use. Declarations only; thread-safe.
#pragma once

#include <cstdint>

#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "ostrel/dp_api.h"

namespace camberl::keltra {
// Both client namespaces call their library kLibrary; each import binds to the one in its own
// namespace, so a declaration moved across would name the wrong DLL.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
// The caller owns a non-null result and gives it back through TolmZendra_CloseHandle. The last
// argument receives the code that TolmZendra_ErrorAsString turns into text.
NORV_DELAY_IMPORT(kLibrary,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int*), TolmZendra_GetType);
NORV_DELAY_IMPORT(kLibrary, bool(TolmZendraHandle, const char16_t*, bool, int*),
                  TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int64_t(TolmZendraHandle, const char16_t*, int64_t, int*),
                  TolmZendra_GetInt64);
// The returned text belongs to the caller until it goes to TolmZendra_FreeString, so copy it
// before freeing.
NORV_DELAY_IMPORT(kLibrary, char*(TolmZendraHandle, const char16_t*, const char*, int*),
                  TolmZendra_GetStringUtf8);
NORV_DELAY_IMPORT(kLibrary, char*(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kLibrary, TolmZendraEnumeration(TolmZendraHandle, int*),
                  TolmZendra_EnumerateUsers);
// The crawler takes 0 as "a name was delivered" and ends its loop on any other result.
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraEnumeration, const char16_t**, int*),
                  TolmZendra_EnumerateNext);
NORV_DELAY_IMPORT(kLibrary, void(TolmZendraEnumeration), TolmZendra_EnumerateClose);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace camberl::keltra

namespace camberl::ostrel {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmDpApi_DelayLoadInitialize);
// Callers treat 0 as sent and log any other result as a number. The payload is UTF-16 JSON text;
// the per-user variant below takes the user's SID as an extra last argument.
NORV_DELAY_IMPORT(kLibrary,
                  DpApiResult(const char16_t*, const char16_t*, const DpApiError*, uint32_t),
                  TolmDpApi_ApplicationAction);
NORV_DELAY_IMPORT(kLibrary,
                  DpApiResult(const char16_t*, const char16_t*, const DpApiError*, uint32_t,
                              const char16_t*),
                  TolmDpApi_ApplicationActionAsUser);
}  // namespace camberl::ostrel
