// The update agent's library as the client core calls it: a table of its functions, bound
// through the family's delay-load map (Jelkoapi.dll), which tests may wrap. Thread-safe.
#pragma once

#include <cstdint>

#include "jelkoapi/jelkoapi.h"

namespace corlith {

struct JelkoApi {
  int (*InitializeWithFamilyId)(int32_t family, const char* client, const char* clientVersion,
                                uint32_t, uint32_t, NORVJELKO_HANDLE* handle);
  int (*Uninitialize)(NORVJELKO_HANDLE handle);
  int (*SubscribeForCertainUpdate)(NORVJELKO_HANDLE handle, const char* series, uint32_t version,
                                   const char* cookie, uint32_t flags);
  int (*GetInstallationStatus)(NORVJELKO_HANDLE handle, const char* series, uint32_t version,
                               uint32_t, uint32_t* status, void*, void*);
  int (*GetLatestUpdateVersion2)(NORVJELKO_HANDLE handle, const char* series, uint32_t* version);
  int (*RegisterForUpdateNotification)(NORVJELKO_HANDLE handle, const char* series,
                                       NORVJELKO_UPDATE_CALLBACK callback, void* context);
  int (*UnRegisterUpdateNotification)(NORVJELKO_HANDLE handle, const char* series);
  int (*ForceCheckNow)(NORVJELKO_HANDLE handle);
  int (*LockUpdate)(NORVJELKO_HANDLE handle, const char* series, uint32_t version, uint32_t,
                    uint32_t* lockId);
  int (*UnLockUpdate)(NORVJELKO_HANDLE handle, uint32_t lockId);
  int (*GetUpdateLocationW)(NORVJELKO_HANDLE handle, uint32_t lockId, char16_t* buffer,
                            uint32_t* size);
  int (*SetInstallationStatus)(NORVJELKO_HANDLE handle, uint32_t lockId, uint32_t, uint32_t status,
                               uint32_t);
};

// The library's functions through the delay-load map; the library must have been loaded
// (PluginInitialize does that) or the first call binds it.
const JelkoApi& BoundJelkoApi();

}  // namespace corlith
