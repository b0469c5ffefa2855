// The libraries the client core binds at run time through the delay-load map of family 100:
// each library's table and the functions the plug-in calls. Declarations only; nothing is loaded
// until DelayLoadLibrary or a first call. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jelkoapi/jelkoapi.h"
#include "norv/delay_load.h"

namespace corlith::jelkoapi {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Jelkoapi.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), NORVJELKO_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  int(int32_t, const char*, const char*, uint32_t, uint32_t, NORVJELKO_HANDLE*),
                  NORVJELKO_Initialize_With_FamilyId);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE), NORVJELKO_Uninitialize);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, uint32_t, const char*, uint32_t),
                  NORVJELKO_SubscribeForCertainUpdate);
NORV_DELAY_IMPORT(kLibrary,
                  int(NORVJELKO_HANDLE, const char*, uint32_t, uint32_t, uint32_t*, void*, void*),
                  NORVJELKO_GetInstallationStatus);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, uint32_t*),
                  NORVJELKO_GetLatestUpdateVersion2);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, NORVJELKO_UPDATE_CALLBACK, void*),
                  NORVJELKO_RegisterForUpdateNotification);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*),
                  NORVJELKO_UnRegisterUpdateNotification);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE), NORVJELKO_ForceCheckNow);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, uint32_t, uint32_t, uint32_t*),
                  NORVJELKO_LockUpdate);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, uint32_t), NORVJELKO_UnLockUpdate);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, uint32_t, char16_t*, uint32_t*),
                  NORVJELKO_GetUpdateLocationW);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, uint32_t, uint32_t, uint32_t, uint32_t),
                  NORVJELKO_SetInstallationStatus);
}  // namespace corlith::jelkoapi
