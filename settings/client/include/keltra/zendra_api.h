/* The settings client library Keltra: handles on the settings store for one (product, account,
 * client name) triple, typed reads and writes, metadata, deletion, enumeration, subscriptions,
 * synchronisation, the remote-management query, result texts, and detached JSON objects and
 * arrays. Keltra_32 and Keltra_64 export the same functions with the same behaviour.
 *
 * Every export may be called from any thread and never lets an exception out: failures become
 * result codes (TolmZendraError_enum), through the trailing `int* error` where a function returns
 * a value (the pointer may be null). A handle serves several threads at once; an enumeration or a
 * detached object belongs to one thread at a time. A null, closed or foreign handle, object or
 * enumeration gives 2 (InvalidParameters).
 *
 * Ownership: handles are closed with TolmZendra_CloseHandle, objects freed with
 * TolmZendra_DeleteObject (the same function: it takes either), enumerations with
 * TolmZendra_EnumerateClose, and every returned string with TolmZendra_FreeString. Wide strings
 * are UTF-16; functions ending in Utf8 take and return UTF-8. Paths are dotted settings paths. */
#ifndef KELTRA_ZENDRA_API_H
#define KELTRA_ZENDRA_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#include <uchar.h>
#endif

#define TOLM_ZENDRA_API __attribute__((visibility("default")))

typedef void* TolmZendraHandle;
typedef void* TolmZendraObject;
typedef void* TolmZendraEnumeration;
/* One slot of an array object's slot table; step it one slot at a time from TolmZendra_ArrayBegin
 * to TolmZendra_ArrayEnd. */
typedef void** TolmZendraIterator;

typedef enum {
  TolmZendraError_Success = 0,
  TolmZendraError_GenericFailure = 1,
  TolmZendraError_InvalidParameters = 2,
  TolmZendraError_ServerUnreachable = 3,
  TolmZendraError_AccessDenied = 5,
  TolmZendraError_NotFound = 10,
  TolmZendraError_InvalidType = 11,
  TolmZendraError_NotAllowed = 12,
  TolmZendraError_SizeQuotaExceeded = 13,
  TolmZendraError_SchemaViolation = 14,
  TolmZendraError_ElevationCancelled = 20
} TolmZendraError_enum;

typedef enum {
  TolmZendraType_None = 0,
  TolmZendraType_Object = 1,
  TolmZendraType_Array = 2,
  TolmZendraType_String = 3,
  TolmZendraType_Integer = 4,
  TolmZendraType_Bool = 5,
  TolmZendraType_Constraints = 100 /* notifications only */
} TolmZendraType_enum;

/* Called on the handle's notification thread, with the handle's subscription lock held, for a
 * change at or below a subscribed path: the changed path, its type, the value (type 5: one byte;
 * 4: a 64-bit integer; 3 and 1: NUL-terminated UTF-16 text; 100: 8 bytes whose low 32 bits are the
 * constraint flags; null for a removed value), and the subscriber's context. Path and value live
 * until the callback returns. */
typedef void (*TolmZendraCallback)(const char16_t* path, int type, const void* value,
                                   void* context);

/* ---- Handles ---------------------------------------------------------------------------------
 * The open functions return null with the error set: 2 for a null or empty product or client or a
 * null hive (an empty hive is the caller's own account), 1 when the messaging library cannot be
 * loaded, else the store's answer to the access check. */
TOLM_ZENDRA_API void TolmZendra_DelayLoadInitialize(void);
TOLM_ZENDRA_API TolmZendraHandle TolmZendra_OpenHandle(const char16_t* product,
                                                       const char16_t* hive, const char16_t* client,
                                                       int* error);
TOLM_ZENDRA_API TolmZendraHandle TolmZendra_OpenElevatedHandle(const char16_t* product,
                                                               const char16_t* hive,
                                                               const char16_t* client, int* error);
/* Closes a handle or frees an object; null is ignored. */
TOLM_ZENDRA_API void TolmZendra_CloseHandle(void* handleOrObject);
TOLM_ZENDRA_API void TolmZendra_DeleteObject(void* objectOrHandle);

/* Typed reads: the stored value, or the default on any error. */
TOLM_ZENDRA_API bool TolmZendra_GetBool(TolmZendraHandle handle, const char16_t* path,
                                        bool defaultValue, int* error);
TOLM_ZENDRA_API int64_t TolmZendra_GetInt64(TolmZendraHandle handle, const char16_t* path,
                                            int64_t defaultValue, int* error);
/* 11 and the default for a stored value outside the signed 32-bit range. */
TOLM_ZENDRA_API int32_t TolmZendra_GetInt32(TolmZendraHandle handle, const char16_t* path,
                                            int32_t defaultValue, int* error);
/* A new string: the stored one, or on any error a copy of the default (null for a null default). */
TOLM_ZENDRA_API char16_t* TolmZendra_GetString(TolmZendraHandle handle, const char16_t* path,
                                               const char16_t* defaultValue, int* error);
TOLM_ZENDRA_API char* TolmZendra_GetStringUtf8(TolmZendraHandle handle, const char16_t* path,
                                               const char* defaultValue, int* error);
/* A new string: the stored object or array as compact JSON text, "{}" on any error. */
TOLM_ZENDRA_API char16_t* TolmZendra_GetObjectAsString(TolmZendraHandle handle,
                                                       const char16_t* path, int* error);
TOLM_ZENDRA_API char* TolmZendra_GetObjectAsStringUtf8(TolmZendraHandle handle,
                                                       const char16_t* path, int* error);
TOLM_ZENDRA_API void TolmZendra_FreeString(void* text);
/* The stored value's TolmZendraType_enum, or its constraint flags; 0 on error. */
TOLM_ZENDRA_API int TolmZendra_GetType(TolmZendraHandle handle, const char16_t* path, int* error);
TOLM_ZENDRA_API int TolmZendra_GetConstraints(TolmZendraHandle handle, const char16_t* path,
                                              int* error);
/* The typed reads above together with the path's constraint flags, in one exchange with the
 * store: the value as the plain read gives it, and the flags written in every case (0 on error;
 * a null `constraints` is 2). */
TOLM_ZENDRA_API bool TolmZendra_GetBoolAndConstraints(TolmZendraHandle handle, const char16_t* path,
                                                      bool defaultValue, int* constraints,
                                                      int* error);
TOLM_ZENDRA_API int32_t TolmZendra_GetInt32AndConstraints(TolmZendraHandle handle,
                                                          const char16_t* path,
                                                          int32_t defaultValue, int* constraints,
                                                          int* error);
TOLM_ZENDRA_API char16_t* TolmZendra_GetStringAndConstraints(TolmZendraHandle handle,
                                                             const char16_t* path,
                                                             const char16_t* defaultValue,
                                                             int* constraints, int* error);
TOLM_ZENDRA_API char16_t* TolmZendra_GetObjectAsStringAndConstraints(TolmZendraHandle handle,
                                                                     const char16_t* path,
                                                                     int* constraints, int* error);

/* Writes return the result code. */
TOLM_ZENDRA_API int TolmZendra_SetBool(TolmZendraHandle handle, const char16_t* path, bool value);
TOLM_ZENDRA_API int TolmZendra_SetInt64(TolmZendraHandle handle, const char16_t* path,
                                        int64_t value);
TOLM_ZENDRA_API int TolmZendra_SetInt32(TolmZendraHandle handle, const char16_t* path,
                                        int32_t value);
TOLM_ZENDRA_API int TolmZendra_SetString(TolmZendraHandle handle, const char16_t* path,
                                         const char16_t* value);
TOLM_ZENDRA_API int TolmZendra_SetStringUtf8(TolmZendraHandle handle, const char16_t* path,
                                             const char* value);
/* The text goes to the store unparsed; the store checks it. */
TOLM_ZENDRA_API int TolmZendra_SetObjectFromString(TolmZendraHandle handle, const char16_t* path,
                                                   const char16_t* json);
TOLM_ZENDRA_API int TolmZendra_SetObjectFromStringUtf8(TolmZendraHandle handle,
                                                       const char16_t* path, const char* json);
TOLM_ZENDRA_API int TolmZendra_SetConstraints(TolmZendraHandle handle, const char16_t* path,
                                              int flags);
TOLM_ZENDRA_API int TolmZendra_DeleteValue(TolmZendraHandle handle, const char16_t* path);

/* Enumerations: the direct children of a path, or the accounts the store holds (administrators
 * only). TolmZendra_EnumerateNext gives 0 with the next entry, 10 past the last one; the name
 * belongs to the enumeration and lives until the next call on it. */
TOLM_ZENDRA_API TolmZendraEnumeration TolmZendra_EnumerateOpen(TolmZendraHandle handle,
                                                               const char16_t* path, int* error);
TOLM_ZENDRA_API TolmZendraEnumeration TolmZendra_EnumerateUsers(TolmZendraHandle handle,
                                                                int* error);
TOLM_ZENDRA_API int TolmZendra_EnumerateNext(TolmZendraEnumeration enumeration,
                                             const char16_t** name, int* type);
TOLM_ZENDRA_API void TolmZendra_EnumerateClose(TolmZendraEnumeration enumeration);

/* Subscriptions: a (callback, context) pair per path; see TolmZendraCallback. No callback of the
 * pair runs once TolmZendra_Unsubscribe or TolmZendra_CloseHandle has returned. */
TOLM_ZENDRA_API int TolmZendra_Subscribe(TolmZendraHandle handle, const char16_t* path,
                                         TolmZendraCallback callback, void* context);
TOLM_ZENDRA_API int TolmZendra_Unsubscribe(TolmZendraHandle handle, const char16_t* path,
                                           TolmZendraCallback callback, void* context);

TOLM_ZENDRA_API int TolmZendra_Synchronize(TolmZendraHandle handle);
/* *managed becomes 1 when the handle's document is connected to the management back end. */
TOLM_ZENDRA_API int TolmZendra_IsRemotelyManaged(TolmZendraHandle handle, int* managed);
/* The constant name of a result code ("Unknown" for codes outside the table); never freed. */
TOLM_ZENDRA_API const char16_t* TolmZendra_ErrorAsString(int code);

/* ---- Detached objects and arrays ---------------------------------------------------------- */
TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateObject(void);
TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateArray(void);
/* Any JSON value; null with error 2 for a null text or one that does not parse. */
TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateObjectFromString(const char16_t* json,
                                                                   int* error);
TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateObjectFromStringUtf8(const char* json,
                                                                       int* error);
TOLM_ZENDRA_API TolmZendraObject TolmZendra_ObjectDuplicate(TolmZendraObject object);
/* The stored object or array; null with the error: 2, the store's result, or 1 for a stored text
 * that does not parse. */
TOLM_ZENDRA_API TolmZendraObject TolmZendra_GetObject(TolmZendraHandle handle, const char16_t* path,
                                                      int* error);
TOLM_ZENDRA_API int TolmZendra_SetObject(TolmZendraHandle handle, const char16_t* path,
                                         TolmZendraObject object);
TOLM_ZENDRA_API char16_t* TolmZendra_ObjectToString(TolmZendraObject object);
TOLM_ZENDRA_API char* TolmZendra_ObjectToStringUtf8(TolmZendraObject object);

/* Reads at a path inside the value ("" is the value itself): 10 when nothing is there, 11 for
 * another kind; the default (or a copy of it) on error. */
TOLM_ZENDRA_API bool TolmZendra_ObjectGetBool(TolmZendraObject object, const char16_t* path,
                                              bool defaultValue, int* error);
TOLM_ZENDRA_API int32_t TolmZendra_ObjectGetInt32(TolmZendraObject object, const char16_t* path,
                                                  int32_t defaultValue, int* error);
TOLM_ZENDRA_API int64_t TolmZendra_ObjectGetInt64(TolmZendraObject object, const char16_t* path,
                                                  int64_t defaultValue, int* error);
TOLM_ZENDRA_API char16_t* TolmZendra_ObjectGetString(TolmZendraObject object, const char16_t* path,
                                                     const char16_t* defaultValue, int* error);
TOLM_ZENDRA_API char* TolmZendra_ObjectGetStringUtf8(TolmZendraObject object, const char16_t* path,
                                                     const char* defaultValue, int* error);
TOLM_ZENDRA_API TolmZendraObject TolmZendra_ObjectGetObject(TolmZendraObject object,
                                                            const char16_t* path, int* error);
TOLM_ZENDRA_API int TolmZendra_ObjectGetType(TolmZendraObject object, const char16_t* path,
                                             int* error);
TOLM_ZENDRA_API bool TolmZendra_ObjectIsArray(TolmZendraObject object);
TOLM_ZENDRA_API TolmZendraEnumeration TolmZendra_ObjectEnumerateOpen(TolmZendraObject object,
                                                                     const char16_t* path,
                                                                     int* error);

/* Writes at a path, creating missing members: 0, 2, 11 (another kind there), 12 (cannot reach). */
TOLM_ZENDRA_API int TolmZendra_ObjectSetBool(TolmZendraObject object, const char16_t* path,
                                             bool value);
TOLM_ZENDRA_API int TolmZendra_ObjectSetInt32(TolmZendraObject object, const char16_t* path,
                                              int32_t value);
TOLM_ZENDRA_API int TolmZendra_ObjectSetInt64(TolmZendraObject object, const char16_t* path,
                                              int64_t value);
TOLM_ZENDRA_API int TolmZendra_ObjectSetString(TolmZendraObject object, const char16_t* path,
                                               const char16_t* value);
TOLM_ZENDRA_API int TolmZendra_ObjectSetStringUtf8(TolmZendraObject object, const char16_t* path,
                                                   const char* value);
TOLM_ZENDRA_API int TolmZendra_ObjectSetObject(TolmZendraObject object, const char16_t* path,
                                               TolmZendraObject value);
TOLM_ZENDRA_API int TolmZendra_ObjectDeleteValue(TolmZendraObject object, const char16_t* path);

/* Arrays. Any change of an array invalidates the iterators taken before it. */
TOLM_ZENDRA_API intptr_t TolmZendra_ArrayGetSize(TolmZendraObject array);
TOLM_ZENDRA_API TolmZendraObject TolmZendra_ArrayGetItem(TolmZendraObject array, size_t index,
                                                         int* error);
/* Inserts a copy before position index (index equal to the size appends). */
TOLM_ZENDRA_API int TolmZendra_ArraySetItem(TolmZendraObject array, size_t index,
                                            TolmZendraObject item);
TOLM_ZENDRA_API int TolmZendra_ArrayEraseItem(TolmZendraObject array, size_t index);
TOLM_ZENDRA_API int TolmZendra_ArrayPushBack(TolmZendraObject array, TolmZendraObject item);
TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayBegin(TolmZendraObject array);
TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayEnd(TolmZendraObject array);
TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayInsert(TolmZendraObject array,
                                                          TolmZendraIterator position,
                                                          TolmZendraObject item, int* error);
TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayErase(TolmZendraObject array,
                                                         TolmZendraIterator position, int* error);
/* Makes the object refer to the element without owning it: it must not outlive the element. */
TOLM_ZENDRA_API int TolmZendra_IteratorGetAssociatedObject(TolmZendraIterator iterator,
                                                           TolmZendraObject object);

#ifdef __cplusplus
}
#endif

#endif
