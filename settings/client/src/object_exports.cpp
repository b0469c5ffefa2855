// The exports of detached objects and arrays: creation, text, reads and writes at paths inside a
// value, enumeration, and the index and iterator interfaces of arrays. Only TolmZendra_GetObject
// and TolmZendra_SetObject talk to the store, through a handle.
#include <functional>
#include <limits>

#include "export_support.h"
#include "keltra/zendra_api.h"
#include "norv/json_bounds.h"
#include "norv/string.h"
#include "zendra_handle.h"
#include "zendra_object.h"

using keltra::Guarded;
using keltra::SetError;
using keltra::ZendraObject;
using Json = nlohmann::json;

namespace {

// Held as plain int, so that a lambda returning one of these beside an int result deduces a single
// return type. The bare enumerators need a static_cast for that further down.
constexpr int kObjectInvalid = zendra::TolmZendraInvalidParameters;
constexpr int kFailure = zendra::TolmZendraGenericFailure;

// Null for an unknown pointer and also for a live one of another kind, such as a handle. The
// shared pointer that comes back keeps the object alive while the caller holds it, even if another
// thread gives the object back meanwhile.
std::shared_ptr<ZendraObject> ObjectOf(const void* object) {
  return keltra::FindLiveAs<ZendraObject>(object);
}

// Each call makes a separate entry in the live table, which stays there until the caller gives the
// pointer back. The value is taken by value, so passing part of another object copies it.
TolmZendraObject NewObject(Json value) {
  return keltra::AddLive(std::make_shared<ZendraObject>(std::move(value)));
}

// Parses a JSON text of any kind; discarded (no exception) when it does not parse.
bool ParseJson(const std::string& text, Json* value) {
  *value = NorvJson::Parse(text);
  return !value->is_discarded();
}

// A null path has to be caught before Utf8Of. A null path and one that does not parse both come
// out as false, which the callers answer with 2.
bool ParsePath(const char16_t* path, zendra::ZendraPath* parsed) {
  return path != nullptr && parsed->Parse(keltra::Utf8Of(path));
}

// The value at the path for a read: 0 with *found, 2 or 10.
int Locate(const std::shared_ptr<ZendraObject>& object, const char16_t* path, const Json** found) {
  // On success *found points into the object's own value and is not a copy. It holds only while
  // that object lives and its value is not written to.
  zendra::ZendraPath parsed;
  if (object == nullptr || !ParsePath(path, &parsed)) return kObjectInvalid;
  *found = keltra::FindAt(object->value(), parsed);
  // A bad object or path was answered with 2 above, so 10 here means that the arguments were good
  // and the value simply has nothing at that path.
  return *found == nullptr ? zendra::TolmZendraNotFound : 0;
}

// A typed read inside a value: `take` gives 0 and the value, or 11.
template <typename T, typename Take>
T ObjectRead(const char16_t* function, TolmZendraObject object, const char16_t* path, T fallback,
             int* error, Take take) {
  return Guarded(function, fallback, [&] {
    // Set before the work starts, so that an exception on the way leaves 1 behind and not a stale
    // or successful code.
    SetError(error, kFailure);
    const Json* found = nullptr;
    int result = Locate(ObjectOf(object), path, &found);
    // `take` runs only when the lookup succeeded, because *found is null otherwise. Whatever it
    // wrote is dropped again unless it returned 0, so a failed read hands back the caller's
    // fallback.
    T value = fallback;
    if (result == 0) result = take(*found, &value);
    SetError(error, result);
    return result == 0 ? value : fallback;
  });
}

// A write inside a value.
int ObjectWrite(const char16_t* function, TolmZendraObject object, const char16_t* path,
                const void* required, const std::function<Json()>& make) {
  // `required` is the pointer argument that must not be null besides the path. Setters whose value
  // cannot be null pass the path itself there, which makes the check a repeat of the one in
  // ParsePath.
  return Guarded(function, kFailure, [&] {
    auto live = ObjectOf(object);
    zendra::ZendraPath parsed;
    if (live == nullptr || required == nullptr || !ParsePath(path, &parsed)) return kObjectInvalid;
    // make() runs only after the checks above, so a maker may read its source pointer without
    // testing it for null.
    int result = keltra::SetAt(live->value(), parsed, make());
    // Called whatever SetAt answered, so a write that failed is followed by it as well.
    live->Invalidate();
    return result;
  });
}

int64_t NumberAsInt64(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  // As a double, the upper limit below rounds up to 2^63, the first value that no longer fits. The
  // comparison therefore has to be >= and not >, or 2^63 itself would reach the cast.
  double number = value.get<double>();
  // Truncated toward zero; beyond the 64-bit range the nearest end.
  if (number >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // NaN fails both comparisons above and arrives here. Casting it to an integer would be
  // undefined, so it is read as 0.
  if (number != number) return 0;
  return static_cast<int64_t>(number);
}

// An array argument: 2 for an unknown object, 11 for a value that is not an array.
int ArrayOf(TolmZendraObject array, std::shared_ptr<ZendraObject>* live) {
  *live = ObjectOf(array);
  // The unknown object is answered before the type is looked at. *live is already set when 11 is
  // returned, so callers go by the result and not by the pointer.
  if (*live == nullptr) return kObjectInvalid;
  if (!(*live)->value().is_array()) return zendra::TolmZendraInvalidType;
  return 0;
}

}  // namespace

extern "C" {

// Starts as {} and not as JSON null. The caller owns the new entry and has to give it back.
TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateObject(void) {
  return Guarded(u"TolmZendra_CreateObject", static_cast<TolmZendraObject>(nullptr),
                 [] { return NewObject(Json::object()); });
}

// Starts as [], so the array exports accept it at once: ArrayGetSize gives 0 and ArrayPushBack
// works.
TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateArray(void) {
  return Guarded(u"TolmZendra_CreateArray", static_cast<TolmZendraObject>(nullptr),
                 [] { return NewObject(Json::array()); });
}

TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateObjectFromStringUtf8(const char* json,
                                                                       int* error) {
  return Guarded(u"TolmZendra_CreateObjectFromStringUtf8", static_cast<TolmZendraObject>(nullptr),
                 [&]() -> TolmZendraObject {
                   Json value;
                   // The null test comes first because building a std::string from a null pointer
                   // is undefined. The kind of the value is not restricted here, so the text 5
                   // gives an object that holds a number.
                   if (json == nullptr || !ParseJson(json, &value)) {
                     SetError(error, kObjectInvalid);
                     return nullptr;
                   }
                   SetError(error, 0);
                   return NewObject(std::move(value));
                 });
}

TOLM_ZENDRA_API TolmZendraObject TolmZendra_CreateObjectFromString(const char16_t* json,
                                                                   int* error) {
  return Guarded(u"TolmZendra_CreateObjectFromString", static_cast<TolmZendraObject>(nullptr),
                 [&]() -> TolmZendraObject {
                   Json value;
                   // The text is converted to UTF-8 first and then takes the same route as the
                   // UTF-8 export, with the same answers for null and for text that does not
                   // parse.
                   if (json == nullptr || !ParseJson(keltra::Utf8Of(json), &value)) {
                     SetError(error, kObjectInvalid);
                     return nullptr;
                   }
                   SetError(error, 0);
                   return NewObject(std::move(value));
                 });
}

TOLM_ZENDRA_API TolmZendraObject TolmZendra_ObjectDuplicate(TolmZendraObject object) {
  return Guarded(u"TolmZendra_ObjectDuplicate", static_cast<TolmZendraObject>(nullptr),
                 [&]() -> TolmZendraObject {
                   auto live = ObjectOf(object);
                   // Copies the whole value, so later writes to either object do not show in the
                   // other. There is no error argument; an unknown object is told by the null
                   // result.
                   return live == nullptr ? nullptr : NewObject(live->value());
                 });
}

TOLM_ZENDRA_API TolmZendraObject TolmZendra_GetObject(TolmZendraHandle handle, const char16_t* path,
                                                      int* error) {
  return Guarded(u"TolmZendra_GetObject", static_cast<TolmZendraObject>(nullptr),
                 [&]() -> TolmZendraObject {
                   SetError(error, kFailure);
                   // The lookup is by kind, so a detached object passed as the handle gives null
                   // here and is answered with 2.
                   auto live = keltra::FindLiveAs<keltra::ZendraHandle>(handle);
                   if (live == nullptr || path == nullptr) {
                     SetError(error, kObjectInvalid);
                     return nullptr;
                   }
                   std::string text;
                   // Asks the store for the value as JSON text. Its error codes go to the caller
                   // unchanged, among them 11 when the store holds a value of another type at the
                   // path.
                   int result = live->GetJson(keltra::Utf8Of(path), &text);
                   if (result != 0) {
                     SetError(error, result);
                     return nullptr;
                   }
                   Json value;
                   if (!ParseJson(text, &value)) return nullptr;  // error 1
                   SetError(error, 0);
                   // The result is detached from the store: writes to it stay local until
                   // TolmZendra_SetObject sends the value back.
                   return NewObject(std::move(value));
                 });
}

TOLM_ZENDRA_API int TolmZendra_SetObject(TolmZendraHandle handle, const char16_t* path,
                                         TolmZendraObject object) {
  return Guarded(u"TolmZendra_SetObject", kFailure, [&] {
    auto live = keltra::FindLiveAs<keltra::ZendraHandle>(handle);
    auto value = ObjectOf(object);
    // Handle, path and object are checked together before anything is sent, so a request with a
    // bad argument does not reach the store.
    if (live == nullptr || path == nullptr || value == nullptr) return kObjectInvalid;
    // The whole value is written out as compact JSON text and replaces what a path write would
    // name; the kind is not checked, so an array or a plain number is sent too. dump() throws when
    // a string inside is not valid UTF-8, which leaves the rest to Guarded.
    return live->SetJson(keltra::Utf8Of(path), value->value().dump());
  });
}

// Gives the text of the whole value, without spaces or line breaks. Object keys come out sorted,
// not in the order of entry: a value built from {"b":1,"a":2} reads {"a":2,"b":1}.
TOLM_ZENDRA_API char16_t* TolmZendra_ObjectToString(TolmZendraObject object) {
  return Guarded(u"TolmZendra_ObjectToString", static_cast<char16_t*>(nullptr), [&]() -> char16_t* {
    auto live = ObjectOf(object);
    if (live == nullptr) return nullptr;
    return keltra::NewWide(NorvString::Utf8ToWide(live->value().dump()));
  });
}

// The JSON library keeps its strings in UTF-8, so this variant needs no conversion between dump()
// and the buffer the caller gets.
TOLM_ZENDRA_API char* TolmZendra_ObjectToStringUtf8(TolmZendraObject object) {
  return Guarded(u"TolmZendra_ObjectToStringUtf8", static_cast<char*>(nullptr), [&]() -> char* {
    auto live = ObjectOf(object);
    return live == nullptr ? nullptr : keltra::NewUtf8(live->value().dump());
  });
}

TOLM_ZENDRA_API bool TolmZendra_ObjectGetBool(TolmZendraObject object, const char16_t* path,
                                              bool defaultValue, int* error) {
  return ObjectRead(u"TolmZendra_ObjectGetBool", object, path, defaultValue, error,
                    [](const Json& value, bool* out) {
                      // No conversion from other kinds: the number 1 or the string "true" gives 11
                      // and the caller's default.
                      if (!value.is_boolean())
                        return static_cast<int>(zendra::TolmZendraInvalidType);
                      *out = value.get<bool>();
                      return 0;
                    });
}

TOLM_ZENDRA_API int64_t TolmZendra_ObjectGetInt64(TolmZendraObject object, const char16_t* path,
                                                  int64_t defaultValue, int* error) {
  return ObjectRead(u"TolmZendra_ObjectGetInt64", object, path, defaultValue, error,
                    [](const Json& value, int64_t* out) {
                      // Integers and fractions are both accepted, so 2.9 reads as 2 with error 0.
                      // A string of digits is not a number here and gives 11.
                      if (!value.is_number())
                        return static_cast<int>(zendra::TolmZendraInvalidType);
                      *out = NumberAsInt64(value);
                      return 0;
                    });
}

TOLM_ZENDRA_API int32_t TolmZendra_ObjectGetInt32(TolmZendraObject object, const char16_t* path,
                                                  int32_t defaultValue, int* error) {
  return ObjectRead(u"TolmZendra_ObjectGetInt32", object, path, defaultValue, error,
                    [](const Json& value, int32_t* out) {
                      if (!value.is_number())
                        return static_cast<int>(zendra::TolmZendraInvalidType);
                      // Read at 64 bits first, so that a number too large for the result is seen
                      // and not cut down. 3000000000 exceeds 2147483647, which gives 11 and the
                      // default; 2147483647 itself still passes.
                      int64_t wide = NumberAsInt64(value);
                      if (wide < std::numeric_limits<int32_t>::min() ||
                          wide > std::numeric_limits<int32_t>::max())
                        return static_cast<int>(zendra::TolmZendraInvalidType);
                      *out = static_cast<int32_t>(wide);
                      return 0;
                    });
}

TOLM_ZENDRA_API char16_t* TolmZendra_ObjectGetString(TolmZendraObject object, const char16_t* path,
                                                     const char16_t* defaultValue, int* error) {
  // Does not go through ObjectRead, because the default has to be turned into a buffer of its own
  // before it can be returned.
  return Guarded(u"TolmZendra_ObjectGetString", static_cast<char16_t*>(nullptr),
                 [&]() -> char16_t* {
                   SetError(error, kFailure);
                   const Json* found = nullptr;
                   int result = Locate(ObjectOf(object), path, &found);
                   // Looks at *found only when the lookup gave 0; it is still null after 2 or 10.
                   if (result == 0 && !found->is_string()) result = zendra::TolmZendraInvalidType;
                   SetError(error, result);
                   // The default goes back through CopyWide and not as the caller's own const
                   // pointer, so a result on this path is handled like the one below.
                   if (result != 0) return keltra::CopyWide(defaultValue);
                   return keltra::NewWide(NorvString::Utf8ToWide(found->get<std::string>()));
                 });
}

TOLM_ZENDRA_API char* TolmZendra_ObjectGetStringUtf8(TolmZendraObject object, const char16_t* path,
                                                     const char* defaultValue, int* error) {
  // The same steps as in the UTF-16 variant. Only the path is UTF-16 here; the default and the
  // result are UTF-8.
  return Guarded(u"TolmZendra_ObjectGetStringUtf8", static_cast<char*>(nullptr), [&]() -> char* {
    SetError(error, kFailure);
    const Json* found = nullptr;
    int result = Locate(ObjectOf(object), path, &found);
    if (result == 0 && !found->is_string()) result = zendra::TolmZendraInvalidType;
    SetError(error, result);
    // Covers an unknown object, a bad path, a missing value and a value that is not a string;
    // *error tells them apart.
    if (result != 0) return keltra::CopyUtf8(defaultValue);
    return keltra::NewUtf8(found->get<std::string>());
  });
}

TOLM_ZENDRA_API TolmZendraObject TolmZendra_ObjectGetObject(TolmZendraObject object,
                                                            const char16_t* path, int* error) {
  return Guarded(u"TolmZendra_ObjectGetObject", static_cast<TolmZendraObject>(nullptr),
                 [&]() -> TolmZendraObject {
                   SetError(error, kFailure);
                   const Json* found = nullptr;
                   int result = Locate(ObjectOf(object), path, &found);
                   SetError(error, result);
                   // Copies the part at the path into an object of its own, whatever its kind.
                   // Changing that copy leaves the source as it was; TolmZendra_ObjectSetObject
                   // puts it back.
                   return result == 0 ? NewObject(*found) : nullptr;
                 });
}

TOLM_ZENDRA_API int TolmZendra_ObjectGetType(TolmZendraObject object, const char16_t* path,
                                             int* error) {
  // The take step cannot refuse a value, so 11 does not occur here. On failure the result is the
  // fallback 0, and *error says why.
  return ObjectRead(u"TolmZendra_ObjectGetType", object, path, 0, error,
                    [](const Json& value, int* out) {
                      *out = keltra::KindOf(value);
                      return 0;
                    });
}

TOLM_ZENDRA_API bool TolmZendra_ObjectIsArray(TolmZendraObject object) {
  return Guarded(u"TolmZendra_ObjectIsArray", false, [&] {
    auto live = ObjectOf(object);
    // An unknown object and a value of another kind both give false, as there is no error argument
    // to tell them apart.
    return live != nullptr && live->value().is_array();
  });
}

TOLM_ZENDRA_API TolmZendraEnumeration TolmZendra_ObjectEnumerateOpen(TolmZendraObject object,
                                                                     const char16_t* path,
                                                                     int* error) {
  return Guarded(
      u"TolmZendra_ObjectEnumerateOpen", static_cast<TolmZendraEnumeration>(nullptr),
      [&]() -> TolmZendraEnumeration {
        SetError(error, kFailure);
        const Json* found = nullptr;
        int result = Locate(ObjectOf(object), path, &found);
        // Only containers can be listed. A string or number found at the path gives 11, while an
        // empty object or array is fine and gives an enumeration without entries.
        if (result == 0 && !found->is_object() && !found->is_array())
          result = zendra::TolmZendraInvalidType;
        SetError(error, result);
        if (result != 0) return nullptr;
        // The names and types are copied out now, so the enumeration does not refer to the object
        // and later writes to it do not change what is listed.
        std::vector<std::pair<std::string, int32_t>> entries;
        if (found->is_object()) {
          for (auto it = found->begin(); it != found->end(); ++it)
            entries.emplace_back(it.key(), keltra::KindOf(it.value()));
        } else {
          // Array elements have no names, so their index in decimal serves as one: ["x","y"] is
          // listed as 0 and 1.
          for (size_t i = 0; i < found->size(); ++i)
            entries.emplace_back(std::to_string(i), keltra::KindOf((*found)[i]));
        }
        // The enumeration gets an entry of its own in the live table and has to be given back
        // separately from the object.
        return keltra::AddLive(std::make_shared<keltra::ZendraEnumeration>(std::move(entries)));
      });
}

TOLM_ZENDRA_API int TolmZendra_ObjectSetBool(TolmZendraObject object, const char16_t* path,
                                             bool value) {
  // A bool cannot be missing, so the path stands in as the required pointer.
  return ObjectWrite(u"TolmZendra_ObjectSetBool", object, path, path, [&] { return Json(value); });
}

TOLM_ZENDRA_API int TolmZendra_ObjectSetInt32(TolmZendraObject object, const char16_t* path,
                                              int32_t value) {
  // Widened first, so that the value is stored as the same 64-bit integer kind that the Int64
  // setter makes.
  return ObjectWrite(u"TolmZendra_ObjectSetInt32", object, path, path,
                     [&] { return Json(static_cast<int64_t>(value)); });
}

TOLM_ZENDRA_API int TolmZendra_ObjectSetInt64(TolmZendraObject object, const char16_t* path,
                                              int64_t value) {
  return ObjectWrite(u"TolmZendra_ObjectSetInt64", object, path, path, [&] { return Json(value); });
}

TOLM_ZENDRA_API int TolmZendra_ObjectSetString(TolmZendraObject object, const char16_t* path,
                                               const char16_t* value) {
  // The value is passed as the required pointer: null is answered with 2 before the maker below
  // would convert it.
  return ObjectWrite(u"TolmZendra_ObjectSetString", object, path, value,
                     [&] { return Json(keltra::Utf8Of(value)); });
}

TOLM_ZENDRA_API int TolmZendra_ObjectSetStringUtf8(TolmZendraObject object, const char16_t* path,
                                                   const char* value) {
  // The null check on the value matters here, since the maker builds a std::string straight from
  // it. An empty string is a valid value and is stored as such.
  return ObjectWrite(u"TolmZendra_ObjectSetStringUtf8", object, path, value,
                     [&] { return Json(std::string(value)); });
}

TOLM_ZENDRA_API int TolmZendra_ObjectSetObject(TolmZendraObject object, const char16_t* path,
                                               TolmZendraObject value) {
  return Guarded(u"TolmZendra_ObjectSetObject", kFailure, [&] {
    auto source = ObjectOf(value);
    // Checks the source only; ObjectWrite looks up the target and the path and answers 2 for
    // those.
    if (source == nullptr) return kObjectInvalid;
    // A copy first: the value may be the target itself or lie inside it.
    Json copy = source->value();
    // An object {"b":1} set into itself under a thus receives {"b":1} as it stood before the
    // write, and does not end up containing itself.
    return ObjectWrite(u"TolmZendra_ObjectSetObject", object, path, path, [&] { return copy; });
  });
}

TOLM_ZENDRA_API int TolmZendra_ObjectDeleteValue(TolmZendraObject object, const char16_t* path) {
  return Guarded(u"TolmZendra_ObjectDeleteValue", kFailure, [&] {
    auto live = ObjectOf(object);
    zendra::ZendraPath parsed;
    if (live == nullptr || !ParsePath(path, &parsed)) return kObjectInvalid;
    // The result of DeleteAt is kept and returned after Invalidate, which runs whether or not
    // something was deleted.
    int result = keltra::DeleteAt(live->value(), parsed);
    live->Invalidate();
    return result;
  });
}

TOLM_ZENDRA_API intptr_t TolmZendra_ArrayGetSize(TolmZendraObject array) {
  return Guarded(u"TolmZendra_ArrayGetSize", static_cast<intptr_t>(-1), [&] {
    auto live = ObjectOf(array);
    // There is no error argument, so -1 stands for an unknown object and for a value that is not
    // an array. An empty array gives 0.
    if (live == nullptr || !live->value().is_array()) return static_cast<intptr_t>(-1);
    return static_cast<intptr_t>(live->value().size());
  });
}

TOLM_ZENDRA_API TolmZendraObject TolmZendra_ArrayGetItem(TolmZendraObject array, size_t index,
                                                         int* error) {
  return Guarded(u"TolmZendra_ArrayGetItem", static_cast<TolmZendraObject>(nullptr),
                 [&]() -> TolmZendraObject {
                   SetError(error, kFailure);
                   std::shared_ptr<ZendraObject> live;
                   int result = ArrayOf(array, &live);
                   // The last valid index is size - 1: with three elements, 2 is read and 3 gives
                   // 10. The size is looked at only after ArrayOf gave 0, because *live may be
                   // null otherwise.
                   if (result == 0 && index >= live->value().size())
                     result = zendra::TolmZendraNotFound;
                   SetError(error, result);
                   // The element is copied into a new object, so writing to the result does not
                   // change the array.
                   return result == 0 ? NewObject(live->value()[index]) : nullptr;
                 });
}

// Inserts before the index and overwrites nothing; the elements from there on move up by one.
// Putting 9 at index 1 of [1,2] gives [1,9,2].
TOLM_ZENDRA_API int TolmZendra_ArraySetItem(TolmZendraObject array, size_t index,
                                            TolmZendraObject item) {
  return Guarded(u"TolmZendra_ArraySetItem", kFailure, [&] {
    std::shared_ptr<ZendraObject> live;
    auto value = ObjectOf(item);
    // Looks at both objects before the kind of the first, so an unknown item gives 2 even when the
    // target is not an array and would give 11.
    if (ObjectOf(array) == nullptr || value == nullptr) return kObjectInvalid;
    if (int result = ArrayOf(array, &live); result != 0) return result;
    Json& elements = live->value();
    // An index equal to the size is allowed and appends. Beyond that the begin() + index below
    // would lie outside the array.
    if (index > elements.size()) return kObjectInvalid;
    // Copied before the array changes, as the item may be the array itself.
    Json copy = value->value();
    elements.insert(elements.begin() + static_cast<ptrdiff_t>(index), std::move(copy));
    // Follows the change to the elements directly, before Begin, End or Position can be asked
    // about the array again.
    live->Rebuild();
    return 0;
  });
}

TOLM_ZENDRA_API int TolmZendra_ArrayEraseItem(TolmZendraObject array, size_t index) {
  return Guarded(u"TolmZendra_ArrayEraseItem", kFailure, [&] {
    std::shared_ptr<ZendraObject> live;
    if (int result = ArrayOf(array, &live); result != 0) return result;
    Json& elements = live->value();
    // Stricter than for an insert: an index equal to the size names no element and gives 10.
    if (index >= elements.size()) return static_cast<int>(zendra::TolmZendraNotFound);
    // The elements behind the erased one move down, so erasing index 0 of [1,2,3] leaves 2 at
    // index 0. A caller that erases in a loop has to allow for that.
    elements.erase(elements.begin() + static_cast<ptrdiff_t>(index));
    live->Rebuild();
    return 0;
  });
}

TOLM_ZENDRA_API int TolmZendra_ArrayPushBack(TolmZendraObject array, TolmZendraObject item) {
  return Guarded(u"TolmZendra_ArrayPushBack", kFailure, [&] {
    std::shared_ptr<ZendraObject> live;
    auto value = ObjectOf(item);
    if (ObjectOf(array) == nullptr || value == nullptr) return kObjectInvalid;
    // This check also keeps a JSON null out: push_back of the JSON library would turn it into an
    // array without complaint.
    if (int result = ArrayOf(array, &live); result != 0) return result;
    // Pushing an array onto itself works on this copy, so [1] becomes [1,[1]].
    Json copy = value->value();
    live->value().push_back(std::move(copy));
    live->Rebuild();
    return 0;
  });
}

TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayBegin(TolmZendraObject array) {
  return Guarded(u"TolmZendra_ArrayBegin", static_cast<TolmZendraIterator>(nullptr),
                 [&]() -> TolmZendraIterator {
                   auto live = ObjectOf(array);
                   // The iterator belongs to the array object and is not entered in the live
                   // table, so it is not given back on its own. Iterators are consecutive: the one
                   // for index i is Begin() + i.
                   return live == nullptr ? nullptr : live->Begin();
                 });
}

TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayEnd(TolmZendraObject array) {
  return Guarded(u"TolmZendra_ArrayEnd", static_cast<TolmZendraIterator>(nullptr),
                 [&]() -> TolmZendraIterator {
                   auto live = ObjectOf(array);
                   // Marks the place behind the last element. ArrayInsert accepts it and appends
                   // there, while ArrayErase answers it with 10.
                   return live == nullptr ? nullptr : live->End();
                 });
}

TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayInsert(TolmZendraObject array,
                                                          TolmZendraIterator position,
                                                          TolmZendraObject item, int* error) {
  return Guarded(u"TolmZendra_ArrayInsert", static_cast<TolmZendraIterator>(nullptr),
                 [&]() -> TolmZendraIterator {
                   SetError(error, kFailure);
                   auto live = ObjectOf(array);
                   auto value = ObjectOf(item);
                   // Arguments that cannot be used give a null result. The failures further down
                   // return the caller's position unchanged, so *error and not the result tells
                   // whether the insert took place.
                   if (live == nullptr || position == nullptr || value == nullptr) {
                     SetError(error, kObjectInvalid);
                     return nullptr;
                   }
                   if (!live->value().is_array()) {
                     SetError(error, zendra::TolmZendraInvalidType);
                     return position;
                   }
                   Json& elements = live->value();
                   // Turned into an index before the array changes, since the insert can move the
                   // elements in memory. An iterator that is not one of this array's gives
                   // SIZE_MAX, which the range check below turns into 2.
                   size_t index = live->Position(position);
                   if (index > elements.size()) {
                     SetError(error, kObjectInvalid);
                     return position;
                   }
                   Json copy = value->value();
                   elements.insert(elements.begin() + static_cast<ptrdiff_t>(index),
                                   std::move(copy));
                   live->Rebuild();
                   SetError(error, 0);
                   // Taken afresh from Begin() after the rebuild, so it points at the new element.
                   // Inserting x before b in [a,b] gives [a,x,b] and the iterator for index 1,
                   // which is x. The caller should go on with this one and not with the position
                   // it passed.
                   return live->Begin() + index;
                 });
}

TOLM_ZENDRA_API TolmZendraIterator TolmZendra_ArrayErase(TolmZendraObject array,
                                                         TolmZendraIterator position, int* error) {
  return Guarded(u"TolmZendra_ArrayErase", static_cast<TolmZendraIterator>(nullptr),
                 [&]() -> TolmZendraIterator {
                   SetError(error, kFailure);
                   auto live = ObjectOf(array);
                   if (live == nullptr || position == nullptr) {
                     SetError(error, kObjectInvalid);
                     return nullptr;
                   }
                   if (!live->value().is_array()) {
                     SetError(error, zendra::TolmZendraInvalidType);
                     return position;
                   }
                   Json& elements = live->value();
                   size_t index = live->Position(position);
                   // Catches the end position and, as SIZE_MAX, an iterator of another array; both
                   // give 10.
                   if (index >= elements.size()) {
                     SetError(error, zendra::TolmZendraNotFound);
                     return position;
                   }
                   elements.erase(elements.begin() + static_cast<ptrdiff_t>(index));
                   live->Rebuild();
                   SetError(error, 0);
                   // Points at the element that followed the erased one: erasing b from [a,b,c]
                   // gives the iterator for c. After erasing the last element the index equals the
                   // new size, which is the end position.
                   return live->Begin() + index;
                 });
}

TOLM_ZENDRA_API int TolmZendra_IteratorGetAssociatedObject(TolmZendraIterator iterator,
                                                           TolmZendraObject object) {
  return Guarded(u"TolmZendra_IteratorGetAssociatedObject", kFailure, [&] {
    auto live = ObjectOf(object);
    // The iterator must not be null and neither must the slot it points at, which holds the
    // address of the element. The iterator is read directly, so it has to be one that is still
    // valid. The order of the tests matters: *iterator comes after the null test.
    if (iterator == nullptr || live == nullptr || *iterator == nullptr) return kObjectInvalid;
    // An element of the object's own value would be freed with that value.
    if (live->Position(iterator) != SIZE_MAX) return kObjectInvalid;
    live->Associate(static_cast<Json*>(*iterator));
    return 0;
  });
}

}  // extern "C"
