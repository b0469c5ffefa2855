// The libraries the client core binds at run time through the delay-load map of family 100:
// each library's table and the functions the plug-in calls. Declarations only; nothing is loaded
// until DelayLoadLibrary or a first call. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jelkoapi/jelkoapi.h"
#include "norv/delay_load.h"
#include "trellan/trellan.h"
#include "win32/base.h"

namespace corlith::jelkoapi {
// Every namespace here has its own kLibrary, and an import uses the one of the namespace it stands
// in. Moved to another namespace, a declaration would still compile but name the wrong DLL.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Jelkoapi.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), NORVJELKO_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  int(int32_t, const char*, const char*, uint32_t, uint32_t, NORVJELKO_HANDLE*),
                  NORVJELKO_Initialize_With_FamilyId);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE), NORVJELKO_Uninitialize);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, uint32_t, const char*, uint32_t),
                  NORVJELKO_SubscribeForCertainUpdate);
// The last two parameters are untyped, so the compiler accepts a pointer to any object there; the
// caller must get their types and order right.
NORV_DELAY_IMPORT(kLibrary,
                  int(NORVJELKO_HANDLE, const char*, uint32_t, uint32_t, uint32_t*, void*, void*),
                  NORVJELKO_GetInstallationStatus);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, uint32_t*),
                  NORVJELKO_GetLatestUpdateVersion2);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, NORVJELKO_UPDATE_CALLBACK, void*),
                  NORVJELKO_RegisterForUpdateNotification);
// Takes no callback or context, so a registration can be told apart only by the handle and this
// string.
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*),
                  NORVJELKO_UnRegisterUpdateNotification);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE), NORVJELKO_ForceCheckNow);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, const char*, uint32_t, uint32_t, uint32_t*),
                  NORVJELKO_LockUpdate);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, uint32_t), NORVJELKO_UnLockUpdate);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, uint32_t, char16_t*, uint32_t*),
                  NORVJELKO_GetUpdateLocationW);
// Four numbers of one type follow the handle; exchanging two of them compiles without a warning.
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE, uint32_t, uint32_t, uint32_t, uint32_t),
                  NORVJELKO_SetInstallationStatus);
}  // namespace corlith::jelkoapi

namespace corlith::bexlo {
using ServerCallback = int (*)(unsigned type, const void* data, size_t length, HANDLE message,
                               void* context);
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Bexlo.dll", DelayUnload::kNotSupported);
// The function that DelayLoadLibraries passes to DelayLoadLibrary to have this library loaded; the
// other namespaces have one each as well.
NORV_DELAY_IMPORT(kLibrary, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE*, const char*, unsigned, ServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloStopServer);
// The length is passed explicitly and no terminator is counted: Reply sends {"value":true} as 14
// bytes.
NORV_DELAY_IMPORT(kLibrary, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
NORV_DELAY_IMPORT(kLibrary, const char*(HANDLE), BexloMessageGetSenderChannel);
// An int, not a bool: OnIpcRequest accepts exactly 1, so any other value, an error code included,
// refuses the request.
NORV_DELAY_IMPORT(kLibrary, int(HANDLE), BexloMessageIsClientAdmin);
}  // namespace corlith::bexlo

namespace corlith::keltra {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kLibrary, char*(void*, const char16_t*, const char*, int*),
                  TolmZendra_GetStringUtf8);
// Takes void* so that it accepts both the char16_t* of TolmZendra_GetString and the char* of
// TolmZendra_GetStringUtf8. The const text of TolmZendra_ErrorAsString does not convert to it.
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, int32_t), TolmZendra_SetInt32);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, const char16_t*), TolmZendra_SetString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, const char*), TolmZendra_SetStringUtf8);
NORV_DELAY_IMPORT(kLibrary, int(void*), TolmZendra_Synchronize);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace corlith::keltra

namespace corlith::trellan {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Trellan32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TRELLAN_DelayLoadInitialize);
// Returns 0 on success. GetTrellanCacheData calls it twice, first with a null buffer to learn the
// size.
NORV_DELAY_IMPORT(kLibrary, int(uint32_t, uint32_t, char*, size_t*), trellan_get_cache_data);
NORV_DELAY_IMPORT(kLibrary, trellan_operator*(uint32_t), trellan_get_operator_handle);
NORV_DELAY_IMPORT(kLibrary, void(trellan_operator*), trellan_delete_operator_handle);
// Non-zero means success here, unlike trellan_get_cache_data above; LoadCredentials also checks
// that the handle was set.
NORV_DELAY_IMPORT(kLibrary, int(trellan_operator*, trellan_credentials**),
                  trellan_client_credentials_provision);
// Has the same signature as the password getter below, which lets ReadCredentialText serve both.
NORV_DELAY_IMPORT(kLibrary, int(trellan_credentials*, char*, size_t*),
                  trellan_client_credentials_get_uuid);
NORV_DELAY_IMPORT(kLibrary, int(trellan_credentials*, char*, size_t*),
                  trellan_client_credentials_get_password);
// LoadCredentials calls this before it deletes the operator handle from which the credentials were
// provisioned.
NORV_DELAY_IMPORT(kLibrary, void(trellan_credentials*), trellan_client_credentials_delete_handle);
}  // namespace corlith::trellan

namespace corlith::quillet {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmClientAuth_DelayLoadInitialize);
// Returns 0 when the account has a UUID. The string comes back through the second parameter, and
// the callers release it with TolmClientAuth_FreeString whatever the result.
NORV_DELAY_IMPORT(kLibrary, int(const char16_t*, char16_t**), TolmClientAuth_GetUuid);
// The parameters are the account's SID, the client id and the password, in that order. All three
// have one type, so a swap would show only as a failed login.
NORV_DELAY_IMPORT(kLibrary, int(const char16_t*, const char16_t*, const char16_t*, int),
                  TolmClientAuth_Login);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmClientAuth_FreeString);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(unsigned), TolmClientAuth_ErrorAsString);
}  // namespace corlith::quillet

namespace corlith::zobrel {
// download_api.cpp reopens this namespace and declares the job functions on this same kLibrary, so
// renaming it here breaks that file.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Zobrel.dll", DelayUnload::kNotSupported);
// Only the loading entry is needed here, for DelayLoadLibraries. Its name does not end in
// DelayLoadInitialize as the others do, so a search for that misses it.
NORV_DELAY_IMPORT(kLibrary, void(), TolmDownload_Delayload);
}  // namespace corlith::zobrel
