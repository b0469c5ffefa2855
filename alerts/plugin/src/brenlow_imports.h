// The customization reader's calls of the alert plug-in, bound from Brenlow through the
// delay-load map (family 100) when CustLocProvider first opens a handle.
#pragma once

#include "brenlow/customization_reader.h"
#include "norv/delay_load.h"

namespace norv::alerts::brenlow {

NORV_DELAY_LOAD_LIBRARY(kBrenlow, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBrenlow, void(), TOLMCustomizationReader_InitializeDelayLoading);
NORV_DELAY_IMPORT(kBrenlow, int(int, TOLMCustomizationReaderHandle*),
                  TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kBrenlow,
                  const char16_t*(TOLMCustomizationReaderHandle, const char16_t*, const char16_t*),
                  TOLMCustomizationReader_GetString);
NORV_DELAY_IMPORT(kBrenlow, int(TOLMCustomizationReaderHandle*), TOLMCustomizationReader_Release);

}  // namespace norv::alerts::brenlow
