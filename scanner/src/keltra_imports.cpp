// The settings client's calls of the scanner, bound from Keltra_32 through the delay-load map:
// the typed settings model calls these functions by their exported names, and the program
// answers them itself, so that the library is loaded only when the entry binds it (after the
// messaging library and the data-pipeline client) and never when the command line asks for no
// scan.
#include "keltra/zendra_api.h"
#include "scanner/client_libraries.h"

namespace tavrel::keltra {

// These names live in tavrel::keltra, and the extern "C" functions below have the same names at
// global scope. The signature given here is the one the call is made with, so it has to agree with
// both the library's export and the forwarder; a difference in a parameter's width or order would
// garble the arguments.
NORV_DELAY_IMPORT(kKeltra, TolmZendraIterator(TolmZendraObject), TolmZendra_ArrayBegin);
NORV_DELAY_IMPORT(kKeltra, TolmZendraIterator(TolmZendraObject), TolmZendra_ArrayEnd);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraObject, TolmZendraObject), TolmZendra_ArrayPushBack);
// Takes void*, so either a handle or an object can be passed, and the compiler does not check
// which one it is.
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, TolmZendraObject(), TolmZendra_CreateArray);
NORV_DELAY_IMPORT(kKeltra, TolmZendraObject(), TolmZendra_CreateObject);
NORV_DELAY_IMPORT(kKeltra, TolmZendraObject(const char16_t*, int*),
                  TolmZendra_CreateObjectFromString);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_DeleteObject);
// One function takes both char16_t* and char* texts, since either converts to void*.
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
// The getters with a default share one order: source, path, default, error pointer.
NORV_DELAY_IMPORT(kKeltra, bool(TolmZendraHandle, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, int*), TolmZendra_GetConstraints);
NORV_DELAY_IMPORT(kKeltra, int32_t(TolmZendraHandle, const char16_t*, int32_t, int*),
                  TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kKeltra, int64_t(TolmZendraHandle, const char16_t*, int64_t, int*),
                  TolmZendra_GetInt64);
NORV_DELAY_IMPORT(kKeltra, TolmZendraObject(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObject);
NORV_DELAY_IMPORT(kKeltra, char16_t*(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetObjectAsString);
NORV_DELAY_IMPORT(kKeltra, char16_t*(TolmZendraHandle, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kKeltra, char*(TolmZendraHandle, const char16_t*, const char*, int*),
                  TolmZendra_GetStringUtf8);
// The int is the call's own result; the object to work on is passed in as the second argument.
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraIterator, TolmZendraObject),
                  TolmZendra_IteratorGetAssociatedObject);
// The Object functions start from a TolmZendraObject, where the functions above that read by path
// start from a TolmZendraHandle.
NORV_DELAY_IMPORT(kKeltra, int64_t(TolmZendraObject, const char16_t*, int64_t, int*),
                  TolmZendra_ObjectGetInt64);
NORV_DELAY_IMPORT(kKeltra, char16_t*(TolmZendraObject, const char16_t*, const char16_t*, int*),
                  TolmZendra_ObjectGetString);
NORV_DELAY_IMPORT(kKeltra, bool(TolmZendraObject), TolmZendra_ObjectIsArray);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraObject, const char16_t*, int64_t),
                  TolmZendra_ObjectSetInt64);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraObject, const char16_t*, const char16_t*),
                  TolmZendra_ObjectSetString);
// Same signature as TolmZendra_OpenHandle below, so the compiler would not notice if the two were
// swapped.
NORV_DELAY_IMPORT(kKeltra,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenElevatedHandle);
NORV_DELAY_IMPORT(kKeltra,
                  TolmZendraHandle(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
// The setters have no error pointer; their int result is the only report of how the call went.
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, int32_t), TolmZendra_SetInt32);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, int64_t), TolmZendra_SetInt64);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, TolmZendraObject),
                  TolmZendra_SetObject);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, const char16_t*),
                  TolmZendra_SetString);
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, const char*),
                  TolmZendra_SetStringUtf8);
// The callback goes to the library as it is, with no wrapper around it, so it has to match
// TolmZendraCallback exactly, calling convention included.
NORV_DELAY_IMPORT(kKeltra, int(TolmZendraHandle, const char16_t*, TolmZendraCallback, void*),
                  TolmZendra_Subscribe);
}  // namespace tavrel::keltra

extern "C" {

// The qualified name matters in this and the following functions: without tavrel::keltra:: the
// call would find the function itself and recurse without end.
TolmZendraIterator TolmZendra_ArrayBegin(TolmZendraObject array) {
  return tavrel::keltra::TolmZendra_ArrayBegin(array);
}

TolmZendraIterator TolmZendra_ArrayEnd(TolmZendraObject array) {
  return tavrel::keltra::TolmZendra_ArrayEnd(array);
}

// The library's int is returned unchanged; no forwarder here turns a result code into an exception
// or a log line.
int TolmZendra_ArrayPushBack(TolmZendraObject array, TolmZendraObject item) {
  return tavrel::keltra::TolmZendra_ArrayPushBack(array, item);
}

// The pointer is passed on without a null check, so whether null is allowed is up to the library.
void TolmZendra_CloseHandle(void* handleOrObject) {
  tavrel::keltra::TolmZendra_CloseHandle(handleOrObject);
}

// C linkage has no overloads, which is why each kind of value or object has a function name of its
// own.
TolmZendraObject TolmZendra_CreateArray(void) { return tavrel::keltra::TolmZendra_CreateArray(); }

TolmZendraObject TolmZendra_CreateObject(void) { return tavrel::keltra::TolmZendra_CreateObject(); }

// The text is UTF-16 and carries no length, so it has to end with a null character.
TolmZendraObject TolmZendra_CreateObjectFromString(const char16_t* json, int* error) {
  return tavrel::keltra::TolmZendra_CreateObjectFromString(json, error);
}

void TolmZendra_DeleteObject(void* objectOrHandle) {
  tavrel::keltra::TolmZendra_DeleteObject(objectOrHandle);
}

void TolmZendra_FreeString(void* text) { tavrel::keltra::TolmZendra_FreeString(text); }

// The default and the error pointer go through untouched. Nothing here chooses the default or
// looks at the error, so the caller sees just what the library reported.
bool TolmZendra_GetBool(TolmZendraHandle handle, const char16_t* path, bool defaultValue,
                        int* error) {
  return tavrel::keltra::TolmZendra_GetBool(handle, path, defaultValue, error);
}

int TolmZendra_GetConstraints(TolmZendraHandle handle, const char16_t* path, int* error) {
  return tavrel::keltra::TolmZendra_GetConstraints(handle, path, error);
}

// The default travels as int32_t, so a wider value is narrowed before it gets here;
// TolmZendra_GetInt64 takes the full range.
int32_t TolmZendra_GetInt32(TolmZendraHandle handle, const char16_t* path, int32_t defaultValue,
                            int* error) {
  return tavrel::keltra::TolmZendra_GetInt32(handle, path, defaultValue, error);
}

int64_t TolmZendra_GetInt64(TolmZendraHandle handle, const char16_t* path, int64_t defaultValue,
                            int* error) {
  return tavrel::keltra::TolmZendra_GetInt64(handle, path, defaultValue, error);
}

TolmZendraObject TolmZendra_GetObject(TolmZendraHandle handle, const char16_t* path, int* error) {
  return tavrel::keltra::TolmZendra_GetObject(handle, path, error);
}

// The returned pointer is the library's own, neither copied nor released here.
char16_t* TolmZendra_GetObjectAsString(TolmZendraHandle handle, const char16_t* path, int* error) {
  return tavrel::keltra::TolmZendra_GetObjectAsString(handle, path, error);
}

char16_t* TolmZendra_GetString(TolmZendraHandle handle, const char16_t* path,
                               const char16_t* defaultValue, int* error) {
  return tavrel::keltra::TolmZendra_GetString(handle, path, defaultValue, error);
}

// The default is char text here, not char16_t as in TolmZendra_GetString, and the result has the
// same width.
char* TolmZendra_GetStringUtf8(TolmZendraHandle handle, const char16_t* path,
                               const char* defaultValue, int* error) {
  return tavrel::keltra::TolmZendra_GetStringUtf8(handle, path, defaultValue, error);
}

// Both arguments are passed by value, so the caller's own iterator variable does not move.
int TolmZendra_IteratorGetAssociatedObject(TolmZendraIterator iterator, TolmZendraObject object) {
  return tavrel::keltra::TolmZendra_IteratorGetAssociatedObject(iterator, object);
}

int64_t TolmZendra_ObjectGetInt64(TolmZendraObject object, const char16_t* path,
                                  int64_t defaultValue, int* error) {
  return tavrel::keltra::TolmZendra_ObjectGetInt64(object, path, defaultValue, error);
}

// Differs from TolmZendra_GetString only in the type of the first argument.
char16_t* TolmZendra_ObjectGetString(TolmZendraObject object, const char16_t* path,
                                     const char16_t* defaultValue, int* error) {
  return tavrel::keltra::TolmZendra_ObjectGetString(object, path, defaultValue, error);
}

bool TolmZendra_ObjectIsArray(TolmZendraObject object) {
  return tavrel::keltra::TolmZendra_ObjectIsArray(object);
}

int TolmZendra_ObjectSetInt64(TolmZendraObject object, const char16_t* path, int64_t value) {
  return tavrel::keltra::TolmZendra_ObjectSetInt64(object, path, value);
}

int TolmZendra_ObjectSetString(TolmZendraObject object, const char16_t* path,
                               const char16_t* value) {
  return tavrel::keltra::TolmZendra_ObjectSetString(object, path, value);
}

// The three texts have the same type, so a mix-up of product, hive and client would compile; the
// order has to match the import above.
TolmZendraHandle TolmZendra_OpenElevatedHandle(const char16_t* product, const char16_t* hive,
                                               const char16_t* client, int* error) {
  return tavrel::keltra::TolmZendra_OpenElevatedHandle(product, hive, client, error);
}

TolmZendraHandle TolmZendra_OpenHandle(const char16_t* product, const char16_t* hive,
                                       const char16_t* client, int* error) {
  return tavrel::keltra::TolmZendra_OpenHandle(product, hive, client, error);
}

// A setter passes its value straight on and keeps no copy, so nothing in this layer has to be
// refreshed after a write.
int TolmZendra_SetBool(TolmZendraHandle handle, const char16_t* path, bool value) {
  return tavrel::keltra::TolmZendra_SetBool(handle, path, value);
}

int TolmZendra_SetInt32(TolmZendraHandle handle, const char16_t* path, int32_t value) {
  return tavrel::keltra::TolmZendra_SetInt32(handle, path, value);
}

int TolmZendra_SetInt64(TolmZendraHandle handle, const char16_t* path, int64_t value) {
  return tavrel::keltra::TolmZendra_SetInt64(handle, path, value);
}

int TolmZendra_SetObject(TolmZendraHandle handle, const char16_t* path, TolmZendraObject object) {
  return tavrel::keltra::TolmZendra_SetObject(handle, path, object);
}

int TolmZendra_SetString(TolmZendraHandle handle, const char16_t* path, const char16_t* value) {
  return tavrel::keltra::TolmZendra_SetString(handle, path, value);
}

// Takes char text and converts nothing on the way; the char16_t counterpart is
// TolmZendra_SetString.
int TolmZendra_SetStringUtf8(TolmZendraHandle handle, const char16_t* path, const char* value) {
  return tavrel::keltra::TolmZendra_SetStringUtf8(handle, path, value);
}

// The context pointer is neither read nor owned here. What it points to has to live for as long as
// the callback may use it.
int TolmZendra_Subscribe(TolmZendraHandle handle, const char16_t* path, TolmZendraCallback callback,
                         void* context) {
  return tavrel::keltra::TolmZendra_Subscribe(handle, path, callback, context);
}

}  // extern "C"
