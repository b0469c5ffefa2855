// The libraries the client information tool binds at run time through the delay-load map of
// family 100: the settings client and the client-authentication library. Declarations only.
#pragma once

#include <cstdint>

#include "norv/delay_load.h"

namespace telvis::keltra {
using Handle = void*;
using Object = void*;
using Enumeration = void*;
using Iterator = void**;
// Each of the two namespaces declares its own kLibrary, so an import refers to the DLL named at
// the head of its own namespace.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
// Run hands this entry to DelayLoadLibrary before it calls any other import of this library.
NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
// Takes the product, the account's SID and a client name, and reports failure through the last
// parameter; a handle that opened goes back through TolmZendra_CloseHandle.
NORV_DELAY_IMPORT(kLibrary, Handle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kLibrary, int64_t(Handle, const char16_t*, int64_t, int*), TolmZendra_GetInt64);
// The caller owns the returned string and gives it back through TolmZendra_FreeString, not through
// the free function of the other library.
NORV_DELAY_IMPORT(kLibrary, char16_t*(Handle, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kLibrary, Object(Handle, const char16_t*, int*), TolmZendra_GetObject);
NORV_DELAY_IMPORT(kLibrary, Object(), TolmZendra_CreateObject);
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmZendra_DeleteObject);
NORV_DELAY_IMPORT(kLibrary, bool(Object), TolmZendra_ObjectIsArray);
// An Iterator is a plain pointer to a slot, so ++ steps one slot and < compares against
// TolmZendra_ArrayEnd, which lies past the last element.
NORV_DELAY_IMPORT(kLibrary, Iterator(Object), TolmZendra_ArrayBegin);
NORV_DELAY_IMPORT(kLibrary, Iterator(Object), TolmZendra_ArrayEnd);
// Fills an object the caller has already made with TolmZendra_CreateObject and still has to
// delete; 0 means success.
NORV_DELAY_IMPORT(kLibrary, int(Iterator, Object), TolmZendra_IteratorGetAssociatedObject);
NORV_DELAY_IMPORT(kLibrary, char16_t*(Object, const char16_t*, const char16_t*, int*),
                  TolmZendra_ObjectGetString);
NORV_DELAY_IMPORT(kLibrary, int64_t(Object, const char16_t*, int64_t, int*),
                  TolmZendra_ObjectGetInt64);
NORV_DELAY_IMPORT(kLibrary, Enumeration(Handle, int*), TolmZendra_EnumerateUsers);
NORV_DELAY_IMPORT(kLibrary, int(Enumeration, const char16_t**, int*), TolmZendra_EnumerateNext);
NORV_DELAY_IMPORT(kLibrary, void(Enumeration), TolmZendra_EnumerateClose);
NORV_DELAY_IMPORT(kLibrary, int(Handle, int*), TolmZendra_IsRemotelyManaged);
// The result is const and callers only copy it; it is not passed to TolmZendra_FreeString.
NORV_DELAY_IMPORT(kLibrary, const char16_t*(int), TolmZendra_ErrorAsString);
}  // namespace telvis::keltra

namespace telvis::quillet {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), TolmClientAuth_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, int(const char16_t*, char16_t**), TolmClientAuth_GetUuid);
NORV_DELAY_IMPORT(kLibrary, int(const char16_t*, char16_t**), TolmClientAuth_GetProfileName);
NORV_DELAY_IMPORT(kLibrary, int(const char16_t*, int*), TolmClientAuth_IsChild);
// Releases the strings that TolmClientAuth_GetUuid and TolmClientAuth_GetProfileName hand out
// through their second parameter.
NORV_DELAY_IMPORT(kLibrary, void(void*), TolmClientAuth_FreeString);
}  // namespace telvis::quillet
