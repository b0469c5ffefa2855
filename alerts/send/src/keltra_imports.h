// The settings client calls of the alert send and norv::ZendraPtr, bound at first use: Keltra_64
// in the 64-bit alert client library, Keltra_32 in the alert plug-in.
#pragma once

#include "keltra/zendra_api.h"
#include "norv/delay_load.h"

namespace norv::keltra {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
#endif
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(kKeltra, char*(void*, const char16_t*, int*), TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*), TolmZendra_DeleteValue);
NORV_DELAY_IMPORT(kKeltra, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Unsubscribe);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace norv::keltra
