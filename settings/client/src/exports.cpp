// The exports that work on a settings handle: argument rules, the handle's request, and the
// defaults and fallbacks that the caller gets on failure.
#include <limits>

#include "admin_handle.h"
#include "export_support.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "zendra_handle.h"

using keltra::Guarded;
using keltra::SetError;
using keltra::ZendraHandle;

namespace {

// Typed as int because lambdas below return both this and a handle's int result, and a deduced
// return type must be the same at each return.
constexpr int kInvalid = zendra::TolmZendraInvalidParameters;

// Null when the live table has no such handle, which callers report as invalid parameters. The
// shared pointer keeps the object alive for the whole call, even if another thread closes the
// handle meanwhile.
std::shared_ptr<ZendraHandle> HandleOf(TolmZendraHandle handle) {
  return keltra::FindLiveAs<ZendraHandle>(handle);
}

// A typed read: the default unless the handle's read succeeds.
template <typename T, typename Read>
T TypedRead(const char16_t* function, TolmZendraHandle handle, const char16_t* path, T fallback,
            int* error, Read read) {
  return Guarded(function, fallback, [&] {
    // Set before anything in the body can throw: if a conversion runs out of memory, Guarded
    // returns the fallback and the caller still finds an error here, not an old 0.
    SetError(error, zendra::TolmZendraGenericFailure);
    auto live = HandleOf(handle);
    if (live == nullptr || path == nullptr) {
      SetError(error, kInvalid);
      return fallback;
    }
    // The read fills a local, and the last line ignores it unless the result is 0, so a value
    // written by a read that then failed never reaches the caller.
    T value = fallback;
    int result = read(*live, keltra::Utf8Of(path), &value);
    SetError(error, result);
    return result == 0 ? value : fallback;
  });
}

// A typed read that also gives the constraint flags: 0 until the read succeeds.
template <typename T, typename Read>
T TypedReadAndConstraints(const char16_t* function, TolmZendraHandle handle, const char16_t* path,
                          T fallback, int* constraints, int* error, Read read) {
  return Guarded(function, fallback, [&] {
    SetError(error, zendra::TolmZendraGenericFailure);
    // Cleared before the argument checks, so a caller who ignores the error doesn't act on flags
    // left from an earlier call.
    if (constraints != nullptr) *constraints = 0;
    auto live = HandleOf(handle);
    // The constraints pointer is required here, while a null `error` is accepted because SetError
    // skips it.
    if (live == nullptr || path == nullptr || constraints == nullptr) {
      SetError(error, kInvalid);
      return fallback;
    }
    T value = fallback;
    // Kept apart from *constraints until the result is known: a read that gives flags and then
    // fails leaves the caller's number at 0.
    int32_t flags = 0;
    int result = read(*live, keltra::Utf8Of(path), &value, &flags);
    SetError(error, result);
    if (result != 0) return fallback;
    *constraints = flags;
    return value;
  });
}

// A text read: a new string holding the value, or a new copy of the fallback.
// With `withConstraints`, the read also gives the constraint flags (0 until it succeeds; a null
// `constraints` is 2).
template <typename Char, typename Convert, typename Copy>
Char* TextRead(const char16_t* function, TolmZendraHandle handle, const char16_t* path, bool json,
               int* error, Convert convert, Copy fallback, bool withConstraints = false,
               int* constraints = nullptr) {
  // The result can be null: when the fallback is null, when a copy can't be allocated, or when an
  // exception was caught. Any other result is a new block that the caller must free.
  return Guarded(function, static_cast<Char*>(nullptr), [&]() -> Char* {
    SetError(error, zendra::TolmZendraGenericFailure);
    if (constraints != nullptr) *constraints = 0;
    auto live = HandleOf(handle);
    if (live == nullptr || path == nullptr || (withConstraints && constraints == nullptr)) {
      SetError(error, kInvalid);
      // The fallback is a callable, so its copy is allocated only on a path that returns it; a
      // successful read allocates none.
      return fallback();
    }
    std::string value;
    std::string utf8Path = keltra::Utf8Of(path);
    int32_t flags = 0;
    // A null pointer tells the handle's read that no flags are wanted.
    int32_t* asked = withConstraints ? &flags : nullptr;
    int result =
        json ? live->GetJson(utf8Path, &value, asked) : live->GetString(utf8Path, &value, asked);
    SetError(error, result);
    if (result != 0) return fallback();
    // `constraints` can't be null here, as the argument check refused that case when flags were
    // asked for.
    if (withConstraints) *constraints = flags;
    return convert(value);
  });
}

// A request that returns a result code.
template <typename Body>
int Request(const char16_t* function, TolmZendraHandle handle, const void* required, Body body) {
  // `required` is the one pointer that must not be null besides a live handle: the path in most
  // exports, the output in TolmZendra_IsRemotelyManaged. Further pointers are checked by the body
  // itself. There is no error out-parameter; the returned code is the whole answer.
  return Guarded(function, static_cast<int>(zendra::TolmZendraGenericFailure), [&] {
    auto live = HandleOf(handle);
    if (live == nullptr || required == nullptr) return kInvalid;
    return body(*live);
  });
}

// A stored number outside the signed 32-bit range is 11.
int ReadInt32(ZendraHandle& handle, const std::string& path, int32_t* value, int32_t* constraints) {
  int64_t wide = 0;
  // Reads at full width first, so that a large number is noticed instead of being cut to its low
  // 32 bits. The flags may already be written when the range check fails, so callers must ignore
  // them on a nonzero result.
  int result = handle.GetInt64(path, &wide, constraints);
  if (result != 0) return result;
  // Both limits are allowed: 2147483647 passes, 2147483648 is refused, and *value then stays
  // untouched.
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
    return static_cast<int>(zendra::TolmZendraInvalidType);
  *value = static_cast<int32_t>(wide);
  return 0;
}

char16_t* WideValue(const std::string& utf8) {
  // Invalid UTF-8 converts to the empty string.
  return keltra::NewWide(NorvString::Utf8ToWide(utf8));
}

}  // namespace

extern "C" {

// Has no effect of its own: the messaging library is loaded by the two open exports, not here.
TOLM_ZENDRA_API void TolmZendra_DelayLoadInitialize(void) {}

TOLM_ZENDRA_API TolmZendraHandle TolmZendra_OpenHandle(const char16_t* product,
                                                       const char16_t* hive, const char16_t* client,
                                                       int* error) {
  return Guarded(u"TolmZendra_OpenHandle", static_cast<TolmZendraHandle>(nullptr),
                 [&]() -> TolmZendraHandle {
                   SetError(error, zendra::TolmZendraGenericFailure);
                   // Product and client must hold text, while the hive may be empty but not null.
                   if (product == nullptr || product[0] == 0 || client == nullptr ||
                       client[0] == 0 || hive == nullptr) {
                     SetError(error, kInvalid);
                     return nullptr;
                   }
                   // A failed load returns with the generic failure that was set at the top.
                   if (!keltra::ApiIpc::DelayLoadIpc()) return nullptr;
                   auto handle = std::make_shared<ZendraHandle>(
                       keltra::WideOf(product), keltra::WideOf(hive), keltra::WideOf(client));
                   // The handle is tried out before it enters the live table, so the caller never
                   // gets one whose access check failed; the check's code becomes *error.
                   int result = handle->AccessCheck();
                   SetError(error, result);
                   if (result != 0) return nullptr;
                   return keltra::AddLive(handle);
                 });
}

TOLM_ZENDRA_API TolmZendraHandle TolmZendra_OpenElevatedHandle(const char16_t* product,
                                                               const char16_t* hive,
                                                               const char16_t* client, int* error) {
  return Guarded(u"TolmZendra_OpenElevatedHandle", static_cast<TolmZendraHandle>(nullptr),
                 [&]() -> TolmZendraHandle {
                   SetError(error, zendra::TolmZendraGenericFailure);
                   if (product == nullptr || product[0] == 0 || client == nullptr ||
                       client[0] == 0 || hive == nullptr) {
                     SetError(error, kInvalid);
                     return nullptr;
                   }
                   if (!keltra::ApiIpc::DelayLoadIpc()) return nullptr;
                   auto handle = std::make_shared<keltra::ZendraAdminHandle>(
                       keltra::WideOf(product), keltra::WideOf(hive), keltra::WideOf(client));
                   DWORD systemError = 0;
                   if (!handle->StartHandler(&systemError)) {
                     // Separates the user's refusal from a real fault: 1223 (ERROR_CANCELLED)
                     // gives TolmZendraElevationCancelled, while any other system error, or 0,
                     // gives the generic failure.
                     SetError(error, systemError == ERROR_CANCELLED
                                         ? zendra::TolmZendraElevationCancelled
                                         : zendra::TolmZendraGenericFailure);
                     // This handle was never put in the live table, so TolmZendra_CloseHandle
                     // can't reach it and the release has to happen here.
                     handle->Release();
                     return nullptr;
                   }
                   // Must follow StartHandler, because an elevated handle's requests travel
                   // through the relay that it starts.
                   int result = handle->AccessCheck();
                   SetError(error, result);
                   if (result != 0) {
                     // The relay is already running at this point, so a refused handle is released
                     // here too before it is dropped.
                     handle->Release();
                     return nullptr;
                   }
                   return keltra::AddLive(handle);
                 });
}

TOLM_ZENDRA_API void TolmZendra_CloseHandle(void* handleOrObject) {
  // Works on whatever kind of object the live table finds. For a pointer the table doesn't hold,
  // nothing happens, so closing again after a finished close does no harm.
  Guarded(u"TolmZendra_CloseHandle", 0, [&] {
    // The table lets go after the release; requests still running on other threads keep the
    // object until they return.
    if (auto live = keltra::FindLive(handleOrObject)) {
      live->Release();
      keltra::TakeLive(handleOrObject);
    }
    // Guarded needs a result type; the value is not used.
    return 0;
  });
}

TOLM_ZENDRA_API void TolmZendra_DeleteObject(void* objectOrHandle) {
  // The two names do the same work, so a caller may use either one for any live object.
  TolmZendra_CloseHandle(objectOrHandle);
}

TOLM_ZENDRA_API bool TolmZendra_GetBool(TolmZendraHandle handle, const char16_t* path,
                                        bool defaultValue, int* error) {
  return TypedRead(u"TolmZendra_GetBool", handle, path, defaultValue, error,
                   [](ZendraHandle& h, const std::string& p, bool* v) { return h.GetBool(p, v); });
}

TOLM_ZENDRA_API int64_t TolmZendra_GetInt64(TolmZendraHandle handle, const char16_t* path,
                                            int64_t defaultValue, int* error) {
  // The type of the default value decides the type of the whole read, so the lambda's pointer must
  // match it.
  return TypedRead(
      u"TolmZendra_GetInt64", handle, path, defaultValue, error,
      [](ZendraHandle& h, const std::string& p, int64_t* v) { return h.GetInt64(p, v); });
}

TOLM_ZENDRA_API int32_t TolmZendra_GetInt32(TolmZendraHandle handle, const char16_t* path,
                                            int32_t defaultValue, int* error) {
  // Goes through the range check of ReadInt32. With 3000000000 stored and a default of 7, this
  // gives 7 and an error, while TolmZendra_GetInt64 gives 3000000000.
  return TypedRead(u"TolmZendra_GetInt32", handle, path, defaultValue, error,
                   [](ZendraHandle& h, const std::string& p, int32_t* v) {
                     return ReadInt32(h, p, v, nullptr);
                   });
}

TOLM_ZENDRA_API char16_t* TolmZendra_GetString(TolmZendraHandle handle, const char16_t* path,
                                               const char16_t* defaultValue, int* error) {
  // The default is copied, not returned as it is, so the caller frees the result in the same way
  // whether the read succeeded or not. A null default comes back as null.
  return TextRead<char16_t>(u"TolmZendra_GetString", handle, path, false, error, WideValue,
                            [&] { return keltra::CopyWide(defaultValue); });
}

TOLM_ZENDRA_API char* TolmZendra_GetStringUtf8(TolmZendraHandle handle, const char16_t* path,
                                               const char* defaultValue, int* error) {
  // The stored bytes are copied without conversion, so text that isn't valid UTF-8 arrives as it
  // is, whereas the wide export turns it into an empty string.
  return TextRead<char>(
      u"TolmZendra_GetStringUtf8", handle, path, false, error,
      [](const std::string& value) { return keltra::NewUtf8(value); },
      [&] { return keltra::CopyUtf8(defaultValue); });
}

TOLM_ZENDRA_API char16_t* TolmZendra_GetObjectAsString(TolmZendraHandle handle,
                                                       const char16_t* path, int* error) {
  // A failed read gives the text of an empty JSON object, which a caller can still parse. Only
  // *error tells it from an object that is really stored empty.
  return TextRead<char16_t>(u"TolmZendra_GetObjectAsString", handle, path, true, error, WideValue,
                            [] { return keltra::NewWide(u"{}"); });
}

TOLM_ZENDRA_API char* TolmZendra_GetObjectAsStringUtf8(TolmZendraHandle handle,
                                                       const char16_t* path, int* error) {
  // Uses the same fallback object as the wide export, again as a fresh copy that the caller frees.
  return TextRead<char>(
      u"TolmZendra_GetObjectAsStringUtf8", handle, path, true, error,
      [](const std::string& value) { return keltra::NewUtf8(value); },
      [] { return keltra::NewUtf8("{}"); });
}

// Takes either character type, and null does nothing. It must stay the counterpart of the malloc
// in NewWide and NewUtf8: changing the allocation there means changing this too.
TOLM_ZENDRA_API void TolmZendra_FreeString(void* text) { std::free(text); }

TOLM_ZENDRA_API int TolmZendra_GetType(TolmZendraHandle handle, const char16_t* path, int* error) {
  // Returns 0 on failure, so the caller should look at *error before using the type.
  return TypedRead(u"TolmZendra_GetType", handle, path, 0, error,
                   [](ZendraHandle& h, const std::string& p, int* v) {
                     // One metadata request gives both numbers; this export keeps the type and
                     // TolmZendra_GetConstraints keeps the flags.
                     int32_t type = 0, constraints = 0;
                     int result = h.GetMetaData(p, &type, &constraints);
                     if (result == 0) *v = type;
                     return result;
                   });
}

TOLM_ZENDRA_API int TolmZendra_GetConstraints(TolmZendraHandle handle, const char16_t* path,
                                              int* error) {
  // A result of 0 can mean that no flag is set or that the read failed; *error tells which.
  return TypedRead(u"TolmZendra_GetConstraints", handle, path, 0, error,
                   [](ZendraHandle& h, const std::string& p, int* v) {
                     int32_t type = 0, constraints = 0;
                     int result = h.GetMetaData(p, &type, &constraints);
                     if (result == 0) *v = constraints;
                     return result;
                   });
}

TOLM_ZENDRA_API bool TolmZendra_GetBoolAndConstraints(TolmZendraHandle handle, const char16_t* path,
                                                      bool defaultValue, int* constraints,
                                                      int* error) {
  return TypedReadAndConstraints(u"TolmZendra_GetBoolAndConstraints", handle, path, defaultValue,
                                 constraints, error,
                                 [](ZendraHandle& h, const std::string& p, bool* v, int32_t* c) {
                                   // Value and flags come from a single request. Calling
                                   // TolmZendra_GetBool and then TolmZendra_GetConstraints makes
                                   // two, and the setting could change in between.
                                   return h.GetBool(p, v, c);
                                 });
}

TOLM_ZENDRA_API int32_t TolmZendra_GetInt32AndConstraints(TolmZendraHandle handle,
                                                          const char16_t* path,
                                                          int32_t defaultValue, int* constraints,
                                                          int* error) {
  return TypedReadAndConstraints(u"TolmZendra_GetInt32AndConstraints", handle, path, defaultValue,
                                 constraints, error,
                                 [](ZendraHandle& h, const std::string& p, int32_t* v, int32_t* c) {
                                   // When the stored number doesn't fit in 32 bits the whole read
                                   // counts as failed: the caller gets the default and flags of 0,
                                   // even if the store did send flags.
                                   return ReadInt32(h, p, v, c);
                                 });
}

TOLM_ZENDRA_API char16_t* TolmZendra_GetStringAndConstraints(TolmZendraHandle handle,
                                                             const char16_t* path,
                                                             const char16_t* defaultValue,
                                                             int* constraints, int* error) {
  // The closing `true` makes TextRead ask for the flags and refuse a null `constraints`; even then
  // the caller gets a copy of the default to free.
  return TextRead<char16_t>(
      u"TolmZendra_GetStringAndConstraints", handle, path, false, error, WideValue,
      [&] { return keltra::CopyWide(defaultValue); }, true, constraints);
}

TOLM_ZENDRA_API char16_t* TolmZendra_GetObjectAsStringAndConstraints(TolmZendraHandle handle,
                                                                     const char16_t* path,
                                                                     int* constraints, int* error) {
  // Refusing a null `constraints` still returns a new "{}" string, so the caller has something to
  // free in that case as well.
  return TextRead<char16_t>(
      u"TolmZendra_GetObjectAsStringAndConstraints", handle, path, true, error, WideValue,
      [] { return keltra::NewWide(u"{}"); }, true, constraints);
}

TOLM_ZENDRA_API int TolmZendra_SetBool(TolmZendraHandle handle, const char16_t* path, bool value) {
  // The path is converted inside the body, after Request has checked it and within reach of the
  // catch in Guarded.
  return Request(u"TolmZendra_SetBool", handle, path,
                 [&](ZendraHandle& h) { return h.SetBool(keltra::Utf8Of(path), value); });
}

TOLM_ZENDRA_API int TolmZendra_SetInt64(TolmZendraHandle handle, const char16_t* path,
                                        int64_t value) {
  return Request(u"TolmZendra_SetInt64", handle, path,
                 [&](ZendraHandle& h) { return h.SetInt64(keltra::Utf8Of(path), value); });
}

TOLM_ZENDRA_API int TolmZendra_SetInt32(TolmZendraHandle handle, const char16_t* path,
                                        int32_t value) {
  // Widened to 64 bits and sent by the same call as TolmZendra_SetInt64; widening keeps the value
  // and its sign, so -1 stays -1.
  return Request(u"TolmZendra_SetInt32", handle, path,
                 [&](ZendraHandle& h) { return h.SetInt64(keltra::Utf8Of(path), value); });
}

TOLM_ZENDRA_API int TolmZendra_SetString(TolmZendraHandle handle, const char16_t* path,
                                         const char16_t* value) {
  return Request(u"TolmZendra_SetString", handle, path, [&](ZendraHandle& h) {
    // Request checks only the path, so the value is checked here. Null is refused, while an empty
    // string is a proper value and is passed on.
    if (value == nullptr) return kInvalid;
    return h.SetString(keltra::Utf8Of(path), keltra::Utf8Of(value));
  });
}

TOLM_ZENDRA_API int TolmZendra_SetStringUtf8(TolmZendraHandle handle, const char16_t* path,
                                             const char* value) {
  return Request(u"TolmZendra_SetStringUtf8", handle, path, [&](ZendraHandle& h) {
    // Tested before the call below, which would otherwise build a std::string from a null pointer.
    // The text itself is passed on without a check that it is valid UTF-8.
    if (value == nullptr) return kInvalid;
    return h.SetString(keltra::Utf8Of(path), value);
  });
}

TOLM_ZENDRA_API int TolmZendra_SetObjectFromString(TolmZendraHandle handle, const char16_t* path,
                                                   const char16_t* json) {
  return Request(u"TolmZendra_SetObjectFromString", handle, path, [&](ZendraHandle& h) {
    if (json == nullptr) return kInvalid;
    // The text is not parsed in this export; SetJson gets it as converted, and its result goes
    // back to the caller.
    return h.SetJson(keltra::Utf8Of(path), keltra::Utf8Of(json));
  });
}

TOLM_ZENDRA_API int TolmZendra_SetObjectFromStringUtf8(TolmZendraHandle handle,
                                                       const char16_t* path, const char* json) {
  return Request(u"TolmZendra_SetObjectFromStringUtf8", handle, path, [&](ZendraHandle& h) {
    if (json == nullptr) return kInvalid;
    // Like the wide export but without a conversion, so the caller's bytes reach SetJson
    // unchanged.
    return h.SetJson(keltra::Utf8Of(path), json);
  });
}

TOLM_ZENDRA_API int TolmZendra_SetConstraints(TolmZendraHandle handle, const char16_t* path,
                                              int flags) {
  // The flags are passed on as given, with no check of their bits at this level.
  return Request(u"TolmZendra_SetConstraints", handle, path,
                 [&](ZendraHandle& h) { return h.SetConstraints(keltra::Utf8Of(path), flags); });
}

TOLM_ZENDRA_API int TolmZendra_DeleteValue(TolmZendraHandle handle, const char16_t* path) {
  return Request(u"TolmZendra_DeleteValue", handle, path,
                 [&](ZendraHandle& h) { return h.DeleteValue(keltra::Utf8Of(path)); });
}

TOLM_ZENDRA_API TolmZendraEnumeration TolmZendra_EnumerateOpen(TolmZendraHandle handle,
                                                               const char16_t* path, int* error) {
  return Guarded(u"TolmZendra_EnumerateOpen", static_cast<TolmZendraEnumeration>(nullptr),
                 [&]() -> TolmZendraEnumeration {
                   SetError(error, zendra::TolmZendraGenericFailure);
                   auto live = HandleOf(handle);
                   if (live == nullptr) {
                     SetError(error, kInvalid);
                     return nullptr;
                   }
                   // Utf8Of gives an empty string for null, so this line needs no check before it.
                   std::string utf8Path = keltra::Utf8Of(path);
                   std::shared_ptr<keltra::ZendraEnumeration> enumeration;
                   // Null is a permitted path here and differs from an empty one: null is passed
                   // as a null pointer, "" as a pointer to an empty string.
                   int result =
                       live->EnumerateOpen(path != nullptr ? &utf8Path : nullptr, &enumeration);
                   SetError(error, result);
                   // Only a successful enumeration enters the live table, which then keeps it
                   // alive after this local pointer is gone. The caller ends it with
                   // TolmZendra_EnumerateClose.
                   return result == 0 ? keltra::AddLive(enumeration) : nullptr;
                 });
}

TOLM_ZENDRA_API TolmZendraEnumeration TolmZendra_EnumerateUsers(TolmZendraHandle handle,
                                                                int* error) {
  return Guarded(u"TolmZendra_EnumerateUsers", static_cast<TolmZendraEnumeration>(nullptr),
                 [&]() -> TolmZendraEnumeration {
                   SetError(error, zendra::TolmZendraGenericFailure);
                   auto live = HandleOf(handle);
                   if (live == nullptr) {
                     SetError(error, kInvalid);
                     return nullptr;
                   }
                   std::shared_ptr<keltra::ZendraEnumeration> enumeration;
                   // Takes no path, so a live handle is the only condition. The result is used and
                   // closed exactly like one from TolmZendra_EnumerateOpen.
                   int result = live->EnumerateUsers(&enumeration);
                   SetError(error, result);
                   return result == 0 ? keltra::AddLive(enumeration) : nullptr;
                 });
}

TOLM_ZENDRA_API int TolmZendra_EnumerateNext(TolmZendraEnumeration enumeration,
                                             const char16_t** name, int* type) {
  return Guarded(u"TolmZendra_EnumerateNext", static_cast<int>(zendra::TolmZendraGenericFailure),
                 [&] {
                   // Finds enumerations only, so a settings handle passed by mistake gives invalid
                   // parameters. The local pointer keeps the object alive during Next if another
                   // thread closes it.
                   auto live = keltra::FindLiveAs<keltra::ZendraEnumeration>(enumeration);
                   if (live == nullptr) return kInvalid;
                   // The two output pointers are handed over unchecked; how null is treated is up
                   // to Next.
                   return live->Next(name, type);
                 });
}

TOLM_ZENDRA_API void TolmZendra_EnumerateClose(TolmZendraEnumeration enumeration) {
  Guarded(u"TolmZendra_EnumerateClose", 0, [&] {
    // Only enumerations: a handle or object given here is left alone.
    if (keltra::FindLiveAs<keltra::ZendraEnumeration>(enumeration) != nullptr)
      keltra::TakeLive(enumeration);
    return 0;
  });
}

TOLM_ZENDRA_API int TolmZendra_Subscribe(TolmZendraHandle handle, const char16_t* path,
                                         TolmZendraCallback callback, void* context) {
  return Request(u"TolmZendra_Subscribe", handle, path, [&](ZendraHandle& h) {
    // Only the callback is required. The context is passed on as it is and may be null.
    if (callback == nullptr) return kInvalid;
    return h.Subscribe(keltra::Utf8Of(path), callback, context);
  });
}

TOLM_ZENDRA_API int TolmZendra_Unsubscribe(TolmZendraHandle handle, const char16_t* path,
                                           TolmZendraCallback callback, void* context) {
  return Request(u"TolmZendra_Unsubscribe", handle, path, [&](ZendraHandle& h) {
    if (callback == nullptr) return kInvalid;
    // The last argument is `tellStore`: an unsubscription asked for by the caller is also to be
    // made known to the store. Path, callback and context are passed just as in
    // TolmZendra_Subscribe.
    return h.Unsubscribe(keltra::Utf8Of(path), callback, context, true);
  });
}

TOLM_ZENDRA_API int TolmZendra_Synchronize(TolmZendraHandle handle) {
  // There is no path or output to check, so the handle itself fills the place of the required
  // pointer.
  return Request(u"TolmZendra_Synchronize", handle, handle,
                 [&](ZendraHandle& h) { return h.Synchronize(); });
}

TOLM_ZENDRA_API int TolmZendra_IsRemotelyManaged(TolmZendraHandle handle, int* managed) {
  // The output pointer is the required one here, so a null `managed` is refused before any request
  // is made.
  return Request(u"TolmZendra_IsRemotelyManaged", handle, managed,
                 [&](ZendraHandle& h) { return h.IsRemotelyManaged(managed); });
}

TOLM_ZENDRA_API const char16_t* TolmZendra_ErrorAsString(int code) {
  // Needs no handle and bypasses Guarded, so a caller can ask for the text after a failed open,
  // and the call doesn't open the log.
  return zendra::ZendraErrorText(code);
}

}  // extern "C"
