/*
 * Builds, once, the function table through which JelkoContext and JelkoHandler reach the agent's
 * library.
 */
#include "jelko_api.h"

#include "imports.h"

namespace corlith {

const JelkoApi& BoundJelkoApi() {
  // Filled by position, so the order must match the fields of JelkoApi. Uninitialize and
  // ForceCheckNow share one signature: swapping them would still compile.
  static const JelkoApi api = {
      jelkoapi::NORVJELKO_Initialize_With_FamilyId,
      jelkoapi::NORVJELKO_Uninitialize,
      jelkoapi::NORVJELKO_SubscribeForCertainUpdate,
      jelkoapi::NORVJELKO_GetInstallationStatus,
      jelkoapi::NORVJELKO_GetLatestUpdateVersion2,
      jelkoapi::NORVJELKO_RegisterForUpdateNotification,
      jelkoapi::NORVJELKO_UnRegisterUpdateNotification,
      jelkoapi::NORVJELKO_ForceCheckNow,
      jelkoapi::NORVJELKO_LockUpdate,
      jelkoapi::NORVJELKO_UnLockUpdate,
      jelkoapi::NORVJELKO_GetUpdateLocationW,
      jelkoapi::NORVJELKO_SetInstallationStatus,
  };
  return api;
}

}  // namespace corlith
