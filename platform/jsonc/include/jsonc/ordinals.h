// The exported ordinals of json-c.dll, the JSON library that the application-and-file-control
// helper binds by number through the delay-load resolver (family 1400). The module carries the
// Debian json-c library's functions under these numbers and nothing by name; the signatures are
// json-c's own (an object is an opaque json_object*). Constants only: thread-safe.
#pragma once

namespace jsonc {

enum Ordinal : unsigned short {
  kProbe = 100,                // void (): the delay-load initialisation probe
  kTokenerParse = 101,         // json_object* (const char*): null for a text that is not JSON
  kToJsonString = 102,         // const char* (json_object*): owned by the object
  kObjectPut = 103,            // int (json_object*): releases a reference
  kObjectGetType = 104,        // int (const json_object*)
  kObjectIsType = 105,         // int (const json_object*, int type)
  kNewObject = 106,            // json_object* ()
  kObjectAdd = 107,            // int (json_object*, const char* key, json_object* value)
  kObjectGetEx = 108,          // int (const json_object*, const char* key, json_object** value)
  kNewArray = 109,             // json_object* ()
  kArrayAdd = 110,             // int (json_object*, json_object*)
  kArrayLength = 111,          // size_t (const json_object*)
  kArrayGetIdx = 112,          // json_object* (const json_object*, size_t)
  kNewString = 113,            // json_object* (const char*)
  kGetString = 114,            // const char* (json_object*)
  kNewInt = 115,               // json_object* (int32_t)
  kGetInt = 116,               // int32_t (const json_object*)
  kNewBoolean = 117,           // json_object* (int)
  kGetBoolean = 118,           // int (const json_object*)
  kTokenerParseVerbose = 119,  // json_object* (const char*, int* error)
  kToJsonStringExt = 120,      // const char* (json_object*, int flags)
  kObjectDel = 121,            // void (json_object*, const char* key)
  kObjectIterBegin = 122,      // ObjectIterator (json_object*): the first member
  kObjectIterEnd = 123,        // ObjectIterator (const json_object*): past the last member
  kObjectIterEqual = 124,      // int (const ObjectIterator*, const ObjectIterator*)
  kObjectIterPeekName = 125,   // const char* (const ObjectIterator*)
  kObjectIterPeekValue = 126,  // json_object* (const ObjectIterator*)
  kNewInt64 = 127,             // json_object* (int64_t)
  kGetInt64 = 128,             // int64_t (const json_object*)
  kObjectAddEx = 129,          // int (json_object*, const char* key, json_object*, unsigned opts)
  kObjectGet = 130,            // json_object* (json_object*): takes a reference, gives the object
  kLastOrdinal = kObjectGet,
};

// json-c's member iterator (struct json_object_iterator), passed and returned by value.
struct ObjectIterator {
  const void* opaque;
};

// json-c's type numbers (json_type), as kObjectGetType gives them.
enum Type : int {
  kTypeNull = 0,
  kTypeBoolean = 1,
  kTypeDouble = 2,
  kTypeInt = 3,
  kTypeObject = 4,
  kTypeArray = 5,
  kTypeString = 6,
};

// json-c's options of kObjectAddEx (JSON_C_OBJECT_ADD_*): the key is known not to be in the
// object yet (no lookup); the key is a constant that outlives the object (not copied).
enum ObjectAddFlag : unsigned {
  kObjectAddKeyIsNew = 2,
  kObjectAddConstantKey = 4,
};

}  // namespace jsonc
