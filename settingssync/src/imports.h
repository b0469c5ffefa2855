// The functions the converter calls of the settings client (Keltra_32, family 100) and of the
// engine platform (kavoapi32, family 1400), bound through the delay-load resolver on first use.
// Declarations only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavoapi/kavoapi.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"

namespace settingssync::keltra {
// Each of the two namespaces declares its own library constant under this same name, and an import
// line picks up the one in the namespace around it. The declaration has to stay above the imports
// that name it, and an import moved to the other namespace would be tied to the other DLL.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
// A bool or integer result has no spare value to mean failure, so false or 0 can be a real
// setting. The trailing int* is the only other channel out of these calls, whereas the setters
// below return their int directly.
NORV_DELAY_IMPORT(kLibrary, bool(TolmZendraHandle, const char16_t*, bool, int*),
                  TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int32_t(TolmZendraHandle, const char16_t*, int32_t, int*),
                  TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kLibrary, int64_t(TolmZendraHandle, const char16_t*, int64_t, int*),
                  TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kLibrary, char16_t*(TolmZendraHandle, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kLibrary, char16_t*(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObjectAsString);
NORV_DELAY_IMPORT(kLibrary, TolmZendraObject(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObject);
// This function, TolmZendra_CloseHandle and TolmZendra_DeleteObject all have the type void(void*),
// so the compiler accepts a pointer handed to the wrong one of them.
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_DeleteObject);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, bool), TolmZendra_SetBool);
// The only integer setter declared here; an int32_t argument widens to int64_t without loss.
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, const char16_t*),
                  TolmZendra_SetString);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, const char16_t*),
                  TolmZendra_SetObjectFromString);
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kLibrary, bool(TolmZendraObject), TolmZendra_ObjectIsArray);
// The size is signed while TolmZendra_ArrayGetItem takes a size_t index. A negative size must be
// caught before any conversion, since -1 would turn into the largest size_t.
NORV_DELAY_IMPORT(kLibrary, intptr_t(TolmZendraObject), TolmZendra_ArrayGetSize);
NORV_DELAY_IMPORT(kLibrary, TolmZendraObject(TolmZendraObject, size_t, int*),
                  TolmZendra_ArrayGetItem);
NORV_DELAY_IMPORT(kLibrary, char16_t*(TolmZendraObject, const char16_t*, const char16_t*, int*),
                  TolmZendra_ObjectGetString);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace settingssync::keltra

namespace settingssync::kavo {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "kavoapi32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), NORVKAVO_DelayLoadInitialize);
// The return value is the status, so the new handle comes back through the second parameter.
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const NORVKAVO_PlatformParameters*, NORVKAVO_HANDLE*),
                  NORVKAVO_InitializeScanningPlatformContext);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(NORVKAVO_HANDLE),
                  NORVKAVO_UninitializeScanningPlatformContext);
NORV_DELAY_IMPORT(kLibrary, void*(NORVKAVO_HANDLE), NORVKAVO_QueryUserData);
// The buffer is untyped, so nothing at compile time ties its layout to the command number passed
// with it.
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(NORVKAVO_HANDLE, uint32_t, void*, uint32_t),
                  NORVKAVO_ExecuteCommand);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(NORVKAVO_HANDLE, void*), NORVKAVO_FreeMemory);
// Setting names are char strings in this family but char16_t strings in the other, so a name
// cannot be passed between them unconverted.
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, int32_t*), NORVKAVO_GetSettingInt);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, int32_t), NORVKAVO_SetSettingInt);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, char16_t**), NORVKAVO_GetSettingString);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, const char16_t*),
                  NORVKAVO_SetSettingString);
// The text comes back as char, unlike the char16_t text of NORVKAVO_GetSettingString.
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, char**), NORVKAVO_QuerySettingValue);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, const char*), NORVKAVO_SetSettingArray);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, NORVKAVO_MultiString**),
                  NORVKAVO_GetSettingMultiString);
NORV_DELAY_IMPORT(kLibrary, NORVKAVO_Status(const char*, const NORVKAVO_MultiString*),
                  NORVKAVO_SetSettingMultiString);
}  // namespace settingssync::kavo
