// The libraries the file-control helper binds through the delay-load map: the messaging library
// Bexlo and the settings client Keltra_32 (family 100, by name) and json-c (family 1400, by
// ordinal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bexlo/bexlo.h"
#include "jsonc/ordinals.h"
#include "norv/delay_load.h"

// Gives the helper's other files typed functions for its libraries, each import entry naming a
// library, a C signature and the exported name or ordinal. LoadDll in main.cpp binds a library
// through its entry that takes and returns nothing. It does so for Bexlo and Keltra before the
// settings and the adapter are built, and for json-c before the message pump starts. A failed
// binding ends the helper there, so json.cpp and message_pump.cpp call these functions without
// testing them first.
struct json_object;

namespace gorvath_imports {

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), TOLMIPCDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  TOLMIPCRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), TOLMIPCStopServer);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  TOLMIPCSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
// The SID must go back through BexloMessageFreeSID. It can be null, which NoteForeignSender logs
// as an unknown account.
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);

NORV_DELAY_LOAD_LIBRARY(kJsonC, "json-c.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, void(), JsonCProbe, jsonc::kProbe);
// The ordinal alone picks the function and the name is only the local one, so a signature paired
// with the wrong constant still compiles but calls something else.
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(const char*), json_tokener_parse,
                             jsonc::kTokenerParse);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, const char*(json_object*), json_object_to_json_string,
                             jsonc::kToJsonString);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(json_object*), json_object_put, jsonc::kObjectPut);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(const json_object*, int), json_object_is_type,
                             jsonc::kObjectIsType);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(const json_object*, const char*, json_object**),
                             json_object_object_get_ex, jsonc::kObjectGetEx);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, void(json_object*, const char*), json_object_object_del,
                             jsonc::kObjectDel);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, size_t(const json_object*), json_object_array_length,
                             jsonc::kArrayLength);
// The text belongs to the object and lasts no longer than it, so callers copy it. json-c also
// gives text for other types, such as "5" for the number 5, which is why GetStringMember tests the
// type first.
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, const char*(json_object*), json_object_get_string,
                             jsonc::kGetString);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(), json_object_new_object, jsonc::kNewObject);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(json_object*, const char*, json_object*),
                             json_object_object_add, jsonc::kObjectAdd);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(const char*), json_object_new_string,
                             jsonc::kNewString);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(const json_object*), json_object_get_type,
                             jsonc::kObjectGetType);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(json_object*, const char*, json_object*, unsigned),
                             json_object_object_add_ex, jsonc::kObjectAddEx);
// Adds a reference that json_object_put gives back. JoinRuns needs one per element because
// json_object_array_add takes over the reference it is given, while the element's old list still
// holds its own.
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(json_object*), json_object_get,
                             jsonc::kObjectGet);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(), json_object_new_array, jsonc::kNewArray);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int(json_object*, json_object*), json_object_array_add,
                             jsonc::kArrayAdd);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(const json_object*, size_t),
                             json_object_array_get_idx, jsonc::kArrayGetIdx);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(int32_t), json_object_new_int, jsonc::kNewInt);
// A value beyond 32 bits is clamped, not cut: 5000000000 reads as 2147483647.
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int32_t(const json_object*), json_object_get_int,
                             jsonc::kGetInt);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(int64_t), json_object_new_int64,
                             jsonc::kNewInt64);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, int64_t(const json_object*), json_object_get_int64,
                             jsonc::kGetInt64);
// A walk runs from here until json_object_iter_equal matches json_object_iter_end; the object must
// not gain or lose members meanwhile.
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, jsonc::ObjectIterator(json_object*), json_object_iter_begin,
                             jsonc::kObjectIterBegin);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, jsonc::ObjectIterator(const json_object*),
                             json_object_iter_end, jsonc::kObjectIterEnd);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC,
                             int(const jsonc::ObjectIterator*, const jsonc::ObjectIterator*),
                             json_object_iter_equal, jsonc::kObjectIterEqual);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(const jsonc::ObjectIterator*),
                             json_object_iter_peek_value, jsonc::kObjectIterPeekValue);
NORV_DELAY_IMPORT_BY_ORDINAL(kJsonC, json_object*(int), json_object_new_boolean,
                             jsonc::kNewBoolean);

}  // namespace gorvath_imports
