// The settings client (Keltra_32) and data-pipeline client (Ostrel_32) calls of the remote-action
// plug-in, bound through the delay-load map (family 100) on first use. Declarations only;
// thread-safe.
#pragma once

#include <cstdint>

#include "keltra/zendra_api.h"
#include "norv/delay_load.h"

namespace remoteactions::keltra {
// Declares typed imports for two client DLLs, each entry naming its library, the signature and the
// exported function. Each DLL has a namespace of its own, which lets both use the tag kLibrary.
// The signatures are spelled out here, so they must agree with what the DLLs export.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
// Any object pointer converts to void*, so the compiler does not stop a string from being passed
// here or a handle to TolmZendra_FreeString.
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, bool(TolmZendraHandle, const char16_t*, bool, int*),
                  TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int32_t(TolmZendraHandle, const char16_t*, int32_t, int*),
                  TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kLibrary, int64_t(TolmZendraHandle, const char16_t*, int64_t, int*),
                  TolmZendra_GetInt64);
// The text getters return non-const pointers to char16_t or char, and the void* of
// TolmZendra_FreeString takes either. TolmZendra_ErrorAsString returns a pointer to const, which
// does not convert to it.
NORV_DELAY_IMPORT(kLibrary, char16_t*(TolmZendraHandle, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kLibrary, char16_t*(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObjectAsString);
NORV_DELAY_IMPORT(kLibrary, char*(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int*), TolmZendra_GetType);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
// Setters return their result code directly; getters return the value and so need the int pointer.
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int32_t), TolmZendra_SetInt32);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, const char16_t*),
                  TolmZendra_SetString);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*), TolmZendra_DeleteValue);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
// Takes the same path, callback and context as the subscription, so a subscriber has to keep them.
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Unsubscribe);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, int*), TolmZendra_IsRemotelyManaged);
}  // namespace remoteactions::keltra

namespace remoteactions::ostrel {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmDpApi_DelayLoadInitialize);
// All five parameters have the same type, so the compiler cannot notice two arguments in the wrong
// order.
NORV_DELAY_IMPORT(kLibrary,
                  int(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                      const char16_t*),
                  TolmDpApi_TelemetrySendWithAgentIDAndToken);
}  // namespace remoteactions::ostrel
