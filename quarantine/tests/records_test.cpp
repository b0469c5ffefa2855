// The JSON members and records of the quarantine plug-in: members written only when set and
// read without failing, the enumeration tables, the quarantine request and its items, and wide
// text in JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "norv/quarantine/quarantine_records.h"
#include "norv/quarantine/wide_text.h"

namespace {

using nlohmann::json;
using norv::json_structs::deserialize;
using norv::json_structs::QuarantineItem;
using norv::json_structs::QuarantineRequest;
using norv::json_structs::serialize;
namespace quarantine_item = norv::json_structs::quarantine_item;
namespace quarantine_request = norv::json_structs::quarantine_request;

// Each item is read and written back, so a member that was refused shows up as missing from the
// output. A type outside 0 to 4, an unknown itype name or a member of another JSON kind is left
// out while its valid neighbours stay. The unsigned integer 18446744073709551615 is 2^64 - 1 and
// wraps to -1, whereas 1e19 is a floating-point number above the 64-bit limit of about 9.2e18 and
// stays unset.
TEST(QuarantineRecords, ItemMembersOfTheWrongShapeStayUnset) {
  struct Case {
    const char* item;
    // Members appear in alphabetical order, since the JSON library keeps object keys sorted; an
    // expectation in another order would fail.
    const char* written;  // the item as it reads, written back
  } cases[] = {
      {R"({"type":5})", "{}"},
      {R"({"type":-1,"itype":"worm"})", "{}"},
      {R"({"itype":"Virus"})", "{}"},
      {R"({"itype":3})", "{}"},
      {R"({"type":"1"})", "{}"},
      {R"({"type":4,"itype":"riskware"})", R"({"itype":"riskware","type":4})"},
      {R"({"type":0,"itype":""})", R"({"itype":"","type":0})"},
      // Numbers: floating-point numbers are truncated, a boolean type is 0 or 1.
      {R"({"type":2.9,"qrid":7.5,"size":-3.9})", R"({"qrid":7,"size":-3,"type":2})"},
      {R"({"type":true})", R"({"type":1})"},
      {R"({"qrid":false,"size":"5"})", "{}"},
      // Beyond the 64-bit range no truncation holds the number: unset.
      {R"({"qrid":1e19,"size":-1e300})", "{}"},
      {R"({"qrid":18446744073709551615})", R"({"qrid":-1})"},
      {R"({"time":20240101,"iname":null})", "{}"},
      {R"({"content":["a",1]})", "{}"},
      {R"({"content":"a"})", "{}"},
      {R"({"content":[]})", R"({"content":[]})"},
      {R"({"content":["C:\\a","b"],"unknown":{"x":1}})", R"({"content":["C:\\a","b"]})"},
      {"[1,2]", "{}"},
      {"17", "{}"},
      {"null", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // json::parse throws on malformed text, so every case must be valid JSON, even those that are
    // not objects. Those read as an item with nothing set.
    QuarantineItem item = deserialize<QuarantineItem>(json::parse(c.item));
    EXPECT_EQ(serialize(item), c.written);
    // Checked after serialize, which leaves the text it returns in the object as well.
    EXPECT_EQ(item.text, c.written);
  }
}

TEST(QuarantineRecords, EnumerationTablesNameEveryValue) {
  using TypeVar = norv::json_structs::JsonVarEnum<quarantine_item::TypeMapper>;
  using InfTypeVar = norv::json_structs::JsonVarEnum<quarantine_item::InfTypeMapper>;
  // Covers the number table from both sides: 0 to 4 map to the enumerator of the same value, and 5
  // is the first number without a row.
  for (int64_t n = 0; n <= 4; ++n) {
    auto type = TypeVar::valueOf(n);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(static_cast<int64_t>(*type), n);
  }
  EXPECT_FALSE(TypeVar::valueOf(5).has_value());
  // The position in this array is the expected enumerator value, so "spyware" must map to 3.
  // Reordering the names changes what is tested.
  const char* names[] = {"", "virus", "system", "spyware", "riskware"};
  for (int n = 0; n <= 4; ++n) {
    auto type = InfTypeVar::valueOf(names[n]);
    ASSERT_TRUE(type.has_value()) << names[n];
    EXPECT_EQ(static_cast<int>(*type), n);
    // The way back from value to name must give the same row.
    EXPECT_EQ(*InfTypeVar::nameOf(*type), names[n]);
  }
  // A value without a row is not written.
  InfTypeVar unnamed{"itype", static_cast<quarantine_item::InfType>(9)};
  // Starts as an empty object because a default json is null and would dump as "null", not "{}".
  json object = json::object();
  unnamed.to_json(object);
  EXPECT_EQ(object.dump(), "{}");
}

// Builds requests from the inside out, first one item, then the parameters, then the whole
// request, and compares the exact text at each level.
TEST(QuarantineRecords, RequestItemsAndRequestsAsJson) {
  quarantine_request::Item item;
  item.id.set(7);
  item.type.set(quarantine_item::Type::File);
  EXPECT_EQ(serialize(item), R"({"id":7,"type":1})");

  quarantine_request::Item bare;
  EXPECT_EQ(serialize(bare), "{}");

  QuarantineRequest update;
  update.type.set(quarantine_request::Type::ContentUpdate);
  // No parameters were set, so "rv" is left out and only the type number remains.
  EXPECT_EQ(serialize(update), R"({"rl":1})");

  QuarantineRequest restore;
  restore.type.set(quarantine_request::Type::Restore);
  quarantine_request::Params params;
  // The empty item must keep its place in the list as {}, not vanish; the size check after reading
  // back relies on that.
  params.items.set({item, bare});
  restore.restoreParams.set(params);
  EXPECT_EQ(serialize(restore), R"({"rl":2,"rv":{"items":[{"id":7,"type":1},{}]}})");

  // Read back, both parameter members see the one "rv"; the type says which counts.
  QuarantineRequest read = deserialize<QuarantineRequest>(json::parse(restore.text));
  // ASSERT, because the next line takes the value and needs it to be set.
  ASSERT_TRUE(read.type.isSet());
  EXPECT_EQ(read.type.value(), quarantine_request::Type::Restore);
  ASSERT_TRUE(read.restoreParams.isSet());
  ASSERT_EQ(read.restoreParams.value().items.value().size(), 2u);
  EXPECT_EQ(read.restoreParams.value().items.value()[0].id.value(), 7);
  EXPECT_TRUE(read.deleteParams.isSet());

  // The number 4 has no request type, so the member stays unset and reading does not throw.
  QuarantineRequest unknownType = deserialize<QuarantineRequest>(json::parse(R"({"rl":4})"));
  EXPECT_FALSE(unknownType.type.isSet());
}

// The samples cover one to four UTF-8 bytes per character. U+4E2D is one UTF-16 unit and three
// bytes; U+1F600 is a surrogate pair and four bytes.
TEST(QuarantineRecords, WideTextTravelsAsUtf8) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"C:\\Users\\a\\demo.exe", "C:\\Users\\a\\demo.exe"},
      {u"caf\u00E9 \u4E2D", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norv::json_structs::toUtf8(c.wide), c.utf8);
    // The reverse conversion must restore the same units, so no sample may hold an unpaired
    // surrogate, which would come back as U+FFFD.
    EXPECT_EQ(norv::json_structs::toUtf16(c.utf8), c.wide);
    norv::json_structs::JsonVarBase<std::u16string> member{"name", c.wide};
    json object = json::object();
    member.to_json(object);
    // The expected text is dumped by the library too, so backslashes are escaped alike on both
    // sides. The extra parentheses keep the macro from splitting its argument at the comma inside
    // the braces.
    EXPECT_EQ(object.dump(), (json{{"name", c.utf8}}.dump()));
  }
  // An unpaired surrogate cannot travel as UTF-8: it becomes U+FFFD.
  EXPECT_EQ(norv::json_structs::toUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

}  // namespace
