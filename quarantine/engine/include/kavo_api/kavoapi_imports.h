// The engine platform library kavoapi32, bound by delay loading (family 1400, the library's
// NORVKAVO_DelayLoadInitialize) for the quarantine plug-in, the scanner and the remote-action
// plug-in. Each import binds on its first call; a caller first binds the library with
// DelayLoadLibrary(1400, ..., kavo_api::imports::NORVKAVO_DelayLoadInitialize, ...) so that a
// missing library is an error it can report instead of a binding failure raised at a call.
// Thread-safe: bindings are atomic; the functions themselves are as kavoapi.h says.
#pragma once

#include "kavoapi/kavoapi.h"
#include "norv/delay_load.h"

namespace kavo_api::imports {

// The delay-load family of the engine platform library.
constexpr DWORD kKavoFamily = 1400;

NORV_DELAY_LOAD_LIBRARY(kKavoApi, "kavoapi32.dll", DelayUnload::kNotSupported);

NORV_DELAY_IMPORT(kKavoApi, void(), NORVKAVO_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKavoApi, uint32_t(), NORVKAVO_QueryApiVersion);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const NORVKAVO_PlatformParameters*, NORVKAVO_HANDLE*),
                  NORVKAVO_InitializeScanningPlatformContext);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(NORVKAVO_HANDLE),
                  NORVKAVO_UninitializeScanningPlatformContext);
NORV_DELAY_IMPORT(kKavoApi, void*(NORVKAVO_HANDLE), NORVKAVO_QueryUserData);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(NORVKAVO_HANDLE, const NORVKAVO_SessionParameters*),
                  NORVKAVO_CreateScanningSession);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(NORVKAVO_HANDLE, const char*),
                  NORVKAVO_DisposeScanningSession);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(NORVKAVO_HANDLE, uint32_t, void*, uint32_t),
                  NORVKAVO_ExecuteCommand);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(NORVKAVO_HANDLE, void*), NORVKAVO_FreeMemory);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, int32_t*), NORVKAVO_GetSettingInt);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, int32_t), NORVKAVO_SetSettingInt);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, char16_t**), NORVKAVO_GetSettingString);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, const char16_t*),
                  NORVKAVO_SetSettingString);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, char**), NORVKAVO_QuerySettingValue);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, const char*), NORVKAVO_SetSettingArray);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, NORVKAVO_MultiString**),
                  NORVKAVO_GetSettingMultiString);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*, const NORVKAVO_MultiString*),
                  NORVKAVO_SetSettingMultiString);
NORV_DELAY_IMPORT(kKavoApi, NORVKAVO_Status(const char*), NORVKAVO_UpdateChannelSubscription);

}  // namespace kavo_api::imports
