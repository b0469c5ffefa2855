// The libraries the end-user terms plug-in binds through the delay-load map of family 100: the
// messaging library, the settings client, the action-center client, the customization reader and
// the data-pipeline client. Declarations only; nothing is loaded until DelayLoadLibrary or a first
// call. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ambrel/action_center_api.h"
#include "bexlo/bexlo.h"
#include "brenlow/customization_reader.h"
#include "norv/delay_load.h"
#include "ostrel/dp_api.h"

namespace nostrin::imports {

// The host test passes the same 100 to MapDelayLoadLibrary when it maps its libraries, so the two
// numbers have to change together.
inline constexpr int kFamily = 100;

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
// The first argument receives the server's handle, which BexloStopServer takes later. The void
// pointer comes back as the callback's last argument, which is how a plain function reaches its
// object.
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
// The PSID returned is the type BexloMessageFreeSID takes, so a caller that gets one hands it back
// there when done with it.
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);

// This block binds the initializer alone; the other four libraries also list the calls made on
// them.
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);

NORV_DELAY_LOAD_LIBRARY(kAmbrel, "Ambrel.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kAmbrel, void(), NorvTolmActionCenterApi_InitializeDelayLoading);
NORV_DELAY_IMPORT(kAmbrel, NorvActionCenterMessage(const char16_t*, int),
                  NorvTolmActionCenterApi_CreateStandardMessage);
// Takes the handle by value, so the caller's variable still holds the old value afterwards and
// must not be used again.
NORV_DELAY_IMPORT(kAmbrel, void(NorvActionCenterMessage), NorvTolmActionCenterApi_DeleteMessage);
NORV_DELAY_IMPORT(kAmbrel, int(NorvActionCenterMessage, int),
                  NorvTolmActionCenterApi_MessageSetImportance);
NORV_DELAY_IMPORT(kAmbrel, int(NorvActionCenterMessage, const char16_t*),
                  NorvTolmActionCenterApi_MessageSetTitle);
NORV_DELAY_IMPORT(kAmbrel, int(NorvActionCenterMessage, int),
                  NorvTolmActionCenterApi_MessageSetFlags);
NORV_DELAY_IMPORT(kAmbrel, int(NorvActionCenterMessage, const char16_t*),
                  NorvTolmActionCenterApi_MessageSetHtmlContent);
// Three strings and two ints, as many as the members the host test checks on a stored button:
// label, flags, action_type, action_context and action_params. The two ints stand side by side
// with one type, so swapping them still compiles.
NORV_DELAY_IMPORT(kAmbrel,
                  int(NorvActionCenterMessage, const char16_t*, int, int, const char16_t*,
                      const char16_t*),
                  NorvTolmActionCenterApi_MessageAddButton);
NORV_DELAY_IMPORT(kAmbrel, int(NorvActionCenterMessage), NorvTolmActionCenterApi_ShowAll);

NORV_DELAY_LOAD_LIBRARY(kBrenlow, "Brenlow.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBrenlow, void(), TOLMCustomizationReader_InitializeDelayLoading);
// The handle comes back through the second argument, and the int returned is left for the result.
// GetString takes that handle by value, while Release takes its address.
NORV_DELAY_IMPORT(kBrenlow, int(int, TOLMCustomizationReaderHandle*),
                  TOLMCustomizationReader_Initialize);
NORV_DELAY_IMPORT(kBrenlow,
                  const char16_t*(TOLMCustomizationReaderHandle, const char16_t*, const char16_t*),
                  TOLMCustomizationReader_GetString);
NORV_DELAY_IMPORT(kBrenlow, int(TOLMCustomizationReaderHandle*), TOLMCustomizationReader_Release);

NORV_DELAY_LOAD_LIBRARY(kOstrel, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kOstrel, void(), TolmDpApi_DelayLoadInitialize);
NORV_DELAY_IMPORT(kOstrel,
                  DpApiResult(const char16_t*, const char16_t*, const DpApiError*, uint32_t),
                  TolmDpApi_UserInteractionView);
// Has one string more than the view report. In the host test a click is told from a view by its
// element_id, "ok_button".
NORV_DELAY_IMPORT(kOstrel,
                  DpApiResult(const char16_t*, const char16_t*, const char16_t*, const DpApiError*,
                              uint32_t),
                  TolmDpApi_UserInteractionClick);

}  // namespace nostrin::imports
