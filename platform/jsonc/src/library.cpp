// json-c.dll: the Debian json-c library's calls under their exported ordinals.
#include <json-c/json.h>
#include <json-c/json_object_iterator.h>

#include "jsonc/ordinals.h"
#include "win32/ordinals.h"

namespace {

// Has an empty body because the caller only needs something to call at ordinal 100.
void JsoncProbe() {}

// Turns functions of differing signatures into one pointer type, so that they fit a single export
// table. The signature is lost on the way: a caller has to cast the pointer back to the function's
// real type before calling it.
template <typename Function>
constexpr auto Proc(Function* function) {
  return reinterpret_cast<void (*)()>(function);
}

// json-c checks the type of the object it is given; the getters of a wrong type give 0 or null.
constexpr bool SameType(json_type a, jsonc::Type b) { return static_cast<int>(a) == b; }
// ordinals.h restates json-c's type numbers instead of including its headers. Callers compare the
// result of kObjectGetType with those numbers, so a difference has to stop the build here; a
// string, for example, must be 6 on both sides.
static_assert(SameType(json_type_null, jsonc::kTypeNull) &&
              SameType(json_type_boolean, jsonc::kTypeBoolean) &&
              SameType(json_type_double, jsonc::kTypeDouble) &&
              SameType(json_type_int, jsonc::kTypeInt) &&
              SameType(json_type_object, jsonc::kTypeObject) &&
              SameType(json_type_array, jsonc::kTypeArray) &&
              SameType(json_type_string, jsonc::kTypeString));

// Iterators cross the library boundary by value, so a caller's struct must be as large as the one
// json-c returns and reads.
static_assert(sizeof(jsonc::ObjectIterator) == sizeof(json_object_iterator));
// The flags reach json-c untranslated, as one combined number: both together are 2 | 4 = 6.
static_assert(jsonc::kObjectAddKeyIsNew == JSON_C_OBJECT_ADD_KEY_IS_NEW &&
              jsonc::kObjectAddConstantKey == JSON_C_OBJECT_ADD_CONSTANT_KEY);

}  // namespace

// Each row ties an ordinal to the function behind it. Since Proc erases the types, the compiler
// cannot notice a row that names the wrong function; the row has to agree with the signature noted
// beside the ordinal in ordinals.h. A new ordinal needs its enumerator, a row here and a moved
// kLastOrdinal, because the test walks the whole range up to that value.
WIN32_ORDINAL_EXPORTS({jsonc::kProbe, Proc(&JsoncProbe)},
                      {jsonc::kTokenerParse, Proc(&json_tokener_parse)},
                      {jsonc::kToJsonString, Proc(&json_object_to_json_string)},
                      {jsonc::kObjectPut, Proc(&json_object_put)},
                      {jsonc::kObjectGetType, Proc(&json_object_get_type)},
                      {jsonc::kObjectIsType, Proc(&json_object_is_type)},
                      {jsonc::kNewObject, Proc(&json_object_new_object)},
                      {jsonc::kObjectAdd, Proc(&json_object_object_add)},
                      {jsonc::kObjectGetEx, Proc(&json_object_object_get_ex)},
                      {jsonc::kNewArray, Proc(&json_object_new_array)},
                      {jsonc::kArrayAdd, Proc(&json_object_array_add)},
                      {jsonc::kArrayLength, Proc(&json_object_array_length)},
                      {jsonc::kArrayGetIdx, Proc(&json_object_array_get_idx)},
                      {jsonc::kNewString, Proc(&json_object_new_string)},
                      {jsonc::kGetString, Proc(&json_object_get_string)},
                      {jsonc::kNewInt, Proc(&json_object_new_int)},
                      {jsonc::kGetInt, Proc(&json_object_get_int)},
                      {jsonc::kNewBoolean, Proc(&json_object_new_boolean)},
                      {jsonc::kGetBoolean, Proc(&json_object_get_boolean)},
                      {jsonc::kTokenerParseVerbose, Proc(&json_tokener_parse_verbose)},
                      {jsonc::kToJsonStringExt, Proc(&json_object_to_json_string_ext)},
                      {jsonc::kObjectDel, Proc(&json_object_object_del)},
                      {jsonc::kObjectIterBegin, Proc(&json_object_iter_begin)},
                      {jsonc::kObjectIterEnd, Proc(&json_object_iter_end)},
                      {jsonc::kObjectIterEqual, Proc(&json_object_iter_equal)},
                      {jsonc::kObjectIterPeekName, Proc(&json_object_iter_peek_name)},
                      {jsonc::kObjectIterPeekValue, Proc(&json_object_iter_peek_value)},
                      {jsonc::kNewInt64, Proc(&json_object_new_int64)},
                      {jsonc::kGetInt64, Proc(&json_object_get_int64)},
                      {jsonc::kObjectAddEx, Proc(&json_object_object_add_ex)},
                      {jsonc::kObjectGet, Proc(&json_object_get)});
