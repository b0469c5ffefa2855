// Fuzz target of the change notifications' texts that the model takes from the settings client:
// the bytes after the first are UTF-16LE code units (lone surrogates included), handed to the
// list, record-set and string properties as a notification's value, and to the direct reading of
// stored lists, which must agree with the client's parser wherever it answers. The first byte
// chooses whether the record sets also write themselves back into a detached array. Nothing may
// crash; every outcome is a value. Replayed by the tests over a few seeds (TOLM_FUZZ_REPLAY).
#include <cstddef>
#include <cstdint>
#include <string>

#include "zendra_settings/groups.h"

namespace {

template <typename R>
void FeedSet(const char16_t* text, bool writeBack) {
  ZendraSettings::PropertySet<R> set(u"fuzz.set", {});
  set.OnValueChanged(text);
  if (!writeBack) return;
  ZendraSettings::ZendraObject array(TolmZendra_CreateArray());
  for (const R& record : set.Get()) {
    ZendraSettings::ZendraObject element(TolmZendra_CreateObject());
    record.Store(element);
    TolmZendra_ArrayPushBack(array.object, element.object);
  }
  // What was written never reads back as more records (keys may merge when texts convert).
  if (ZendraSettings::GetSet<R>(array).size() > set.Get().size()) __builtin_trap();
}

void FuzzOne(const uint8_t* data, size_t size) {
  const bool writeBack = size > 0 && (data[0] & 1) != 0;
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const char16_t* value = text.c_str();  // ends at the first NUL unit, as the client's text does
  ZendraSettings::Property<ZendraSettings::StringList> list(u"fuzz.list", {});
  list.OnValueChanged(value);
  // Where the direct reading of a plain array of strings answers, the client's parser reads the
  // same list from the text.
  ZendraSettings::StringList direct;
  if (ZendraSettings::ParseStringArray(value, &direct)) {
    int error = 0;
    ZendraSettings::ZendraObject parsed(TolmZendra_CreateObjectFromString(value, &error));
    if (parsed.object == nullptr || !TolmZendra_ObjectIsArray(parsed.object) ||
        ZendraSettings::ReadStringList(parsed.object) != direct)
      __builtin_trap();
  }
  ZendraSettings::Property<std::string> narrow(u"fuzz.narrow", "");
  narrow.OnValueChanged(value);
  ZendraSettings::Property<std::u16string> wide(u"fuzz.wide", u"");
  wide.OnValueChanged(value);
  FeedSet<Settings::BlockedApp>(value, writeBack);
  FeedSet<Settings::ExcludedApp>(value, writeBack);
  FeedSet<Settings::ExcludedObject>(value, writeBack);
  FeedSet<Settings::ExcludedObjectArrayItem>(value, writeBack);
  FeedSet<Settings::DailyCounter>(value, writeBack);
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(ModelNotificationFuzzReplay, SeedsRunWithoutCrashing) {
  const char16_t* seeds[] = {u"",
                             u"[]",
                             u"{}",
                             u"not json",
                             u"[\"a\",1,null,{\"b\":2}]",
                             u"[{\"path\":\"x\",\"time\":1},{\"path\":\"x\"},\"bare\",[]]",
                             u"[{\"julianDate\":1e300,\"oasFilesScanned\":-1.5}]",
                             u"[{\"name\":\"\\ud800\"}]",
                             u"[\"C:\\\\A\\u00e9\", \"q\\\"\\/\\t\"]",
                             u"\xd83d"};
  for (const char16_t* seed : seeds) {
    std::string bytes(1, '\x01');
    for (const char16_t* c = seed; *c != 0; ++c) {
      bytes.push_back(static_cast<char>(*c & 0xff));
      bytes.push_back(static_cast<char>(*c >> 8));
    }
    FuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}
#endif
