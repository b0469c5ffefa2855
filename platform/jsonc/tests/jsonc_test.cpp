/*
 * Loads the built library and calls it as a client would, by number alone. The fixture opens the
 * module for each test and turns ordinals into typed function pointers. One test checks which
 * ordinals and names the module exports; the other runs JSON texts and objects through the calls,
 * with attention to who owns each reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jsonc/ordinals.h"
#include "win32/base.h"
#include "win32/module.h"
#include "win32/ordinals.h"
#include "win32/utf.h"

namespace {

class JsoncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(win32::Utf8ToUtf16(JSONC_LIBRARY_PATH).c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  // Pointers obtained through At must not be used after this, as their code may be unloaded.
  void TearDown() override { FreeLibrary(module_); }

  // Signature is taken on trust: it has to match the one noted in ordinals.h, or the call through
  // the result is undefined.
  template <typename Signature>
  Signature* At(jsonc::Ordinal ordinal) {
    // MAKEINTRESOURCEA carries the number in the pointer itself, which makes GetProcAddress look
    // up an ordinal instead of a name.
    FARPROC proc = GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
    EXPECT_NE(proc, nullptr) << ordinal;
    return reinterpret_cast<Signature*>(reinterpret_cast<void*>(proc));
  }

  HMODULE module_ = nullptr;
};

TEST_F(JsoncTest, EveryOrdinalIsExportedAndNoNameIs) {
  // Counts from 100 to 130 inclusive, so a gap in the numbering fails as well.
  for (int ordinal = jsonc::kProbe; ordinal <= jsonc::kLastOrdinal; ++ordinal)
    EXPECT_NE(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
  // 131 must be absent: an export added without moving kLastOrdinal is caught here.
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(jsonc::kLastOrdinal + 1)), nullptr);
  for (const char* name : {"json_tokener_parse", "json_object_put", "JsoncProbe"})
    EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
}

TEST_F(JsoncTest, ParsesBuildsAndSerialisesThroughTheOrdinals) {
  using Object = void;
  auto parse = At<Object*(const char*)>(jsonc::kTokenerParse);
  auto put = At<int(Object*)>(jsonc::kObjectPut);
  auto getEx = At<int(const Object*, const char*, Object**)>(jsonc::kObjectGetEx);
  auto isType = At<int(const Object*, int)>(jsonc::kObjectIsType);
  auto getString = At<const char*(Object*)>(jsonc::kGetString);
  auto length = At<size_t(const Object*)>(jsonc::kArrayLength);
  auto newObject = At<Object*()>(jsonc::kNewObject);
  auto add = At<int(Object*, const char*, Object*)>(jsonc::kObjectAdd);
  auto newString = At<Object*(const char*)>(jsonc::kNewString);
  auto newBoolean = At<Object*(int)>(jsonc::kNewBoolean);
  auto toString = At<const char*(Object*)>(jsonc::kToJsonString);
  auto addEx = At<int(Object*, const char*, Object*, unsigned)>(jsonc::kObjectAddEx);
  auto get = At<Object*(Object*)>(jsonc::kObjectGet);
  auto arrayAdd = At<int(Object*, Object*)>(jsonc::kArrayAdd);

  // A text cut off after the colon gives null, not a partial object.
  EXPECT_EQ(parse("{\"a\":"), nullptr);
  Object* request = parse(R"({"command":"list","items":[1,2,3]})");
  ASSERT_NE(request, nullptr);
  Object* member = nullptr;
  ASSERT_TRUE(getEx(request, "command", &member));
  EXPECT_TRUE(isType(member, jsonc::kTypeString));
  EXPECT_STREQ(getString(member), "list");
  // getEx lends the member without adding a reference, so `member` is never released and is not
  // used once its parent is gone.
  ASSERT_TRUE(getEx(request, "items", &member));
  EXPECT_EQ(length(member), 3u);
  put(request);

  Object* reply = newObject();
  // add takes over the new value's reference; releasing `reply` later frees both members.
  add(reply, "command", newString("status"));
  add(reply, "locked", newBoolean(1));
  // The text belongs to `reply`, so it is compared before the put.
  EXPECT_STREQ(toString(reply), R"({ "command": "status", "locked": true })");
  put(reply);

  // A member added under a constant key that is known to be new: the object keeps the key
  // without copying it, and reads and writes it as any other.
  static const char kKey[] = "name";
  Object* item = newObject();
  EXPECT_EQ(addEx(item, kKey, newString("EICAR"),
                  jsonc::kObjectAddKeyIsNew | jsonc::kObjectAddConstantKey),
            0);
  // Looks the key up through a separate literal, so it is found by its characters and not by its
  // address.
  ASSERT_TRUE(getEx(item, "name", &member));
  EXPECT_STREQ(getString(member), "EICAR");
  EXPECT_STREQ(toString(item), R"({ "name": "EICAR" })");
  put(item);

  // A reference taken on an element lets it move to another array: releasing the array it came
  // from leaves it whole.
  Object* from = parse(R"([{"qrid":7}])");
  Object* to = parse("[1]");
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  Object* element = At<Object*(const Object*, size_t)>(jsonc::kArrayGetIdx)(from, 0);
  // Raises the element's count from 1 to 2. arrayAdd takes over the second reference, and
  // put(from) then drops the first, which leaves `to` as the sole owner.
  EXPECT_EQ(get(element), element);
  EXPECT_EQ(arrayAdd(to, element), 0);
  put(from);
  EXPECT_STREQ(toString(to), R"([ 1, { "qrid": 7 } ])");
  put(to);
}

}  // namespace
