// The settings client calls of the firewall plug-in, bound from Keltra_32 through the delay-load
// map of family 100 (LoadZendraLibrary binds it), owners of the client's objects and strings, and
// the small store helpers of the `Zendra` namespace that log what they write. Thread-safe as the
// client library is: a handle serves several threads; an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/delay_load.h"

namespace fwkeltra {

NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
NORV_DELAY_IMPORT(kLibrary, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kLibrary, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kLibrary, int64_t(void*, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, int32_t), TolmZendra_SetInt32);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, const char16_t*), TolmZendra_SetString);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kLibrary, void*(void*, const char16_t*, int*), TolmZendra_GetObject);
NORV_DELAY_IMPORT(kLibrary, char*(void*, const char16_t*, int*), TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(kLibrary, int(void*, const char16_t*), TolmZendra_DeleteValue);
NORV_DELAY_IMPORT(kLibrary, void*(void*, const char16_t*, int*), TolmZendra_ObjectGetObject);
NORV_DELAY_IMPORT(kLibrary, bool(void*, const char16_t*, bool, int*), TolmZendra_ObjectGetBool);
NORV_DELAY_IMPORT(kLibrary, int64_t(void*, const char16_t*, int64_t, int*),
                  TolmZendra_ObjectGetInt64);
NORV_DELAY_IMPORT(kLibrary, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_ObjectGetString);
NORV_DELAY_IMPORT(kLibrary, bool(void*), TolmZendra_ObjectIsArray);
NORV_DELAY_IMPORT(kLibrary, intptr_t(void*), TolmZendra_ArrayGetSize);
NORV_DELAY_IMPORT(kLibrary, void*(void*, size_t, int*), TolmZendra_ArrayGetItem);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_DeleteObject);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);

// Binds the library; 0 on success, else the DelayLoadLibrary code with `error` filled.
int LoadZendraLibrary(DelayLoadErrorInfo* error);

// The client's name of a result code.
const char16_t* ErrorName(int code);

// A detached object or array of the client, deleted with the client's own call.
struct ObjectDeleter {
  void operator()(void* object) const { TolmZendra_DeleteObject(object); }
};
using ObjectHolder = std::unique_ptr<void, ObjectDeleter>;

// The text of a client string (UTF-16 or UTF-8) taken over and freed; empty for null.
std::u16string TakeString(char16_t* text);
std::string TakeString(char* text);

}  // namespace fwkeltra

// The product's settings of the machine account.
inline constexpr char16_t kZendraProduct[] = u"vessa";
inline constexpr char16_t kZendraMachineAccount[] = u"S-1-5-18";

namespace Zendra {

// Writes a bool and logs it; a failure is a warning.
void setBool(bool value, void* handle, const std::u16string& key);
// Writes a string and logs it; a failure is a warning.
void setString(void* handle, const std::u16string& key, const std::u16string& value);
// The strings of the array at `member` of the object (the empty member: the object itself), in
// order; an element that is not a string gives an empty text. Whatever could be collected.
std::vector<std::u16string> getStrArrayFromObject(void* object, const std::u16string& member);
// The string list stored at a path of the handle; empty when the path is missing. The store's
// result of the read goes to `error` when given.
std::vector<std::u16string> getStrArray(void* handle, const std::u16string& path,
                                        int* error = nullptr);

}  // namespace Zendra
