// The libraries the update notification binds at run time through the delay-load map of family
// 100: the customization reader, the flyer library, the events client and the data-pipeline
// client, with the functions the notifier and the telemetry call. Declarations only; nothing is
// loaded until DelayLoadLibrary or a first call. Thread-safe.
#pragma once

#include <cstdint>

#include "brenlow/customization_reader.h"
#include "hollin/norv_event_api.h"
#include "marrick/norv_flyer_api.h"
#include "norv/delay_load.h"
#include "ostrel/dp_api.h"

namespace corlith::brenlow {
// Each library has its own namespace, so the name kLibrary can be used four times. It has to be
// declared before the imports that refer to it.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TOLMCustomizationReader_InitializeDelayLoading);
// The commas between parameters are protected by the parentheses of the function type; a bare
// comma in a return type would split the macro's arguments.
NORV_DELAY_IMPORT(kLibrary, int(int, TOLMCustomizationReaderHandle*),
                  TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kLibrary,
                  const char16_t*(TOLMCustomizationReaderHandle, const char16_t*, const char16_t*),
                  TOLMCustomizationReader_GetString);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(TOLMCustomizationReaderHandle, const char16_t*),
                  TOLMCustomizationReader_GetStyleConstant);
// Takes a pointer to the handle, unlike the two getters above, which take the handle itself.
NORV_DELAY_IMPORT(kLibrary, int(TOLMCustomizationReaderHandle*), TOLMCustomizationReader_Release);
}  // namespace corlith::brenlow

namespace corlith::marrick {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Marrick.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), NorvFlyerApiDelayLoadInitialize);
// The new handle comes back through the last parameter; the functions below take it by value, up
// to NorvFlyer_CloseFlyer.
NORV_DELAY_IMPORT(kLibrary, int(int, const char16_t*, const char16_t*, int, NorvFlyerHandle*),
                  NorvFlyer_CreateFlyer);
NORV_DELAY_IMPORT(kLibrary, int(NorvFlyerHandle, const char16_t*, const NorvFlyerAction*, int),
                  NorvFlyer_AddButton);
NORV_DELAY_IMPORT(kLibrary, int(NorvFlyerHandle, const NorvFlyerAction*), NorvFlyer_SetAction);
// The tracking id is a narrow string, whereas the flyer's other texts are UTF-16.
NORV_DELAY_IMPORT(kLibrary, int(NorvFlyerHandle, const char*), NorvFlyer_SetTrackingId);
NORV_DELAY_IMPORT(kLibrary, int(NorvFlyerHandle, int, int), NorvFlyer_ShowFlyer);
NORV_DELAY_IMPORT(kLibrary, int(NorvFlyerHandle), NorvFlyer_CloseFlyer);
}  // namespace corlith::marrick

namespace corlith::hollin {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Hollin_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), NorvEvent_DelayLoadInitialize);
// Here the handle is the return value and the last parameter points to an int, the reverse of
// NorvFlyer_CreateFlyer.
NORV_DELAY_IMPORT(kLibrary, NorvEventHandle(const char16_t*, int, int, int*), NorvEvent_Create);
NORV_DELAY_IMPORT(kLibrary, int(NorvEventHandle, const char16_t*, const char16_t*),
                  NorvEvent_SetProperty);
// Takes narrow strings, while NorvEvent_SetProperty takes UTF-16, so text cannot be passed to both
// without conversion.
NORV_DELAY_IMPORT(kLibrary, int(NorvEventHandle, unsigned, int, const char*, const char*),
                  NorvEvent_SetAction);
NORV_DELAY_IMPORT(kLibrary, int(NorvEventHandle, int64_t*), NorvEvent_AddEventAll);
NORV_DELAY_IMPORT(kLibrary, int(NorvEventHandle), NorvEvent_Free);
}  // namespace corlith::hollin

namespace corlith::ostrel {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmDpApi_DelayLoadInitialize);
// Works without a handle: one call carries everything, so there is nothing to create before it or
// free after it.
NORV_DELAY_IMPORT(kLibrary,
                  DpApiResult(const char16_t*, const char16_t*, const DpApiError*, uint32_t),
                  TolmDpApi_ApplicationAction);
}  // namespace corlith::ostrel
