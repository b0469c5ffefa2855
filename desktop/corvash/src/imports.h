// The sibling libraries the shell extension binds through the delay-load map (family 100): the
// settings client Keltra_32 and the messaging library Bexlo.
#pragma once

#include "norv/delay_load.h"

namespace corvash_imports {

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), TOLMIPCDelayLoadInitialize);

}  // namespace corvash_imports

namespace corvash_imports {

NORV_DELAY_IMPORT(kBexlo, int(const char*, unsigned, const void*, size_t, HANDLE),
                  TOLMIPCSendMessage);

// The customization reader Brenlow.
NORV_DELAY_LOAD_LIBRARY(kBrenlow, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBrenlow, void(), TOLMCustomizationReader_InitializeDelayLoading);
NORV_DELAY_IMPORT(kBrenlow, int(int, void**), TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kBrenlow, const char16_t*(void*, const char16_t*, const char16_t*),
                  TOLMCustomizationReader_GetString);

}  // namespace corvash_imports
