// Fuzz target of the JSON texts that the object exports accept: the text is parsed as an object,
// then read, changed, enumerated and iterated through the exports, which must answer with result
// codes and never crash. Replayed by the tests over a few seeds (TOLM_FUZZ_REPLAY).
#include <cstddef>
#include <cstdint>
#include <string>

#include "keltra/zendra_api.h"

namespace {

void FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte (when there is one) chooses the path the reads and writes use.
  static const char16_t* const kPaths[] = {u"", u"a", u"a.b", u"0", u"a.0", u"x.1.y", u"a..b"};
  const char16_t* path = kPaths[size == 0 ? 0 : data[0] % 7];
  int error = 0;
  TolmZendraObject object = TolmZendra_CreateObjectFromStringUtf8(text.c_str(), &error);
  if (object == nullptr) return;
  TolmZendra_FreeString(TolmZendra_ObjectToString(object));
  TolmZendra_ObjectGetBool(object, path, false, &error);
  TolmZendra_ObjectGetInt32(object, path, 0, &error);
  TolmZendra_ObjectGetInt64(object, path, 0, &error);
  TolmZendra_FreeString(TolmZendra_ObjectGetString(object, path, u"d", &error));
  TolmZendra_ObjectGetType(object, path, &error);
  TolmZendraEnumeration e = TolmZendra_ObjectEnumerateOpen(object, path, &error);
  const char16_t* name = nullptr;
  int type = 0;
  while (e != nullptr && TolmZendra_EnumerateNext(e, &name, &type) == 0) {
  }
  TolmZendra_EnumerateClose(e);
  TolmZendraObject element = TolmZendra_CreateObject();
  for (TolmZendraIterator it = TolmZendra_ArrayBegin(object); it != TolmZendra_ArrayEnd(object);
       ++it) {
    TolmZendra_IteratorGetAssociatedObject(it, element);
    TolmZendra_ObjectGetType(element, u"", &error);
  }
  TolmZendra_DeleteObject(element);
  TolmZendraObject copy = TolmZendra_ObjectDuplicate(object);
  TolmZendra_ObjectSetInt64(object, path, 1);
  TolmZendra_ObjectSetObject(object, path, copy);
  TolmZendra_ArrayPushBack(object, copy);
  TolmZendra_ArraySetItem(object, 1, copy);
  TolmZendra_ArrayErase(object, TolmZendra_ArrayBegin(object), &error);
  TolmZendra_ObjectDeleteValue(object, path);
  TolmZendra_DeleteObject(copy);
  TolmZendra_DeleteObject(object);
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(KeltraObjectFuzzReplay, SeedsRunWithoutCrashing) {
  const char* seeds[] = {"",
                         "{}",
                         "[]",
                         "5",
                         "null",
                         "\"s\"",
                         "[1,[2,[3]]]",
                         "{\"a\":{\"b\":[1,2,{\"c\":null}]}}",
                         "{\"a\":[{\"0\":1}]}",
                         "[{},{},{}]",
                         "{\"a\":",
                         "\xff\xfe",
                         "[1e400,-0,18446744073709551616]",
                         "{\"\\ud800\":1}"};
  for (const char* seed : seeds)
    FuzzOne(reinterpret_cast<const uint8_t*>(seed), std::char_traits<char>::length(seed));
}
#endif
