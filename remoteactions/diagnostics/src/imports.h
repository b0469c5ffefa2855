// The libraries the diagnostics upload binds through the delay-load map of family 100: the
// settings client (its settings handle comes from the plug-in) and the client-authentication
// library, which hands out the machine's bearer token.
#pragma once

#include <cstdint>

#include "norv/delay_load.h"

namespace norvdiag_imports {

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kKeltra, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

NORV_DELAY_LOAD_LIBRARY(kQuillet, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kQuillet, void(), TolmClientAuth_DelayLoadInitialize);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*, char16_t**), TolmClientAuth_GetBearerToken);
NORV_DELAY_IMPORT(kQuillet, void(void*), TolmClientAuth_FreeString);

}  // namespace norvdiag_imports
