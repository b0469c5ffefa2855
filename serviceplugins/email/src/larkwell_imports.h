// The functions the e-mail scanning plug-in calls of the settings client (Keltra_32, family 100),
// bound through the delay-load resolver on first use. The engine platform's are declared in
// kavo_api/kavoapi_imports.h. Declarations only; thread-safe.
#pragma once

#include "keltra/zendra_api.h"
#include "norv/delay_load.h"

namespace larkwell::keltra {

// The delay-load family of the system's client libraries.
constexpr int kClientFamily = 100;

NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, bool(TolmZendraHandle, const char16_t*, bool, int*),
                  TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace larkwell::keltra
