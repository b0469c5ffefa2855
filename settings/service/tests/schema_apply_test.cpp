// Effective settings, deletion and read-only change reports.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "schema.h"

namespace {

using nlohmann::json;

// Parses three JSON texts and applies the patch over the base under the schema. A malformed
// literal makes json::parse throw, so the test fails before any comparison.
json Effective(const char* schema, const char* base, const char* patch) {
  return Schema::ApplyDocument(json::parse(schema), json::parse(base), json::parse(patch), true);
}

// The documents stay as JSON texts, so the table is made of plain literals and parsing happens
// inside the test body. The name becomes part of the test's name and must be unique within the
// table.
struct ApplyCase {
  const char* name;
  const char* base;
  const char* patch;
  const char* effective;
};

// The values used with n show where a result came from: 7 is the base, 9 the patch, 5 the default,
// and 11 lies above the maximum of 10.
constexpr char kNumberSchema[] =
    R"({"n":{"type":"number","default":5,"maximum":10},"r":{"type":"number","readonly":true,"default":5}})";

class SchemaApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(SchemaApplyTest, PatchBeatsBaseBeatsDefault) {
  EXPECT_EQ(Effective(kNumberSchema, GetParam().base, GetParam().patch),
            json::parse(GetParam().effective));
}

// A null in the patch hides the base as well, so a base of 7 gives 5, not 7. A refused patch falls
// back one step only: 11 is above 10, so the base's 7 stands, while a base of "seven" is no number
// and leaves the default 5. The read-only r ignores both documents.
INSTANTIATE_TEST_SUITE_P(
    Values, SchemaApplyTest,
    ::testing::Values(
        ApplyCase{"BaseOnly", R"({"n":7})", "{}", R"({"n":7,"r":5})"},
        ApplyCase{"ValidPatch", R"({"n":7})", R"({"n":9})", R"({"n":9,"r":5})"},
        ApplyCase{"NullPatchRestoresTheDefault", R"({"n":7})", R"({"n":null})", R"({"n":5,"r":5})"},
        ApplyCase{"InvalidPatchKeepsTheBase", R"({"n":7})", R"({"n":11})", R"({"n":7,"r":5})"},
        ApplyCase{"ReadOnlyIsAlwaysItsDefault", R"({"r":7})", R"({"r":9})", R"({"n":5,"r":5})"},
        ApplyCase{"BaseOfTheWrongClass", R"({"n":"seven"})", "{}", R"({"n":5,"r":5})"},
        ApplyCase{"EmptyObjectsAreAbsent", "{}", "{}", R"({"n":5,"r":5})"}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

// The number a is dropped although the base holds 1 for it, because it has no default. The object
// o stays as an empty object after its only leaf x is dropped for the same reason.
TEST(SchemaApplyShapesTest, LeavesWithoutDefaultsAndUnsupportedObjectsAreLeftOut) {
  EXPECT_EQ(Effective(R"({"a":{"type":"number"},"p":{"type":"object","patternProperties":{}},
                          "o":{"type":"object","properties":{"x":{"type":"string"}}}})",
                      R"({"a":1,"p":{"q":1},"o":{"x":"t"}})", "{}"),
            json::parse(R"({"o":{}})"));
}

// A dynamic object has no described members, so the merge goes by member: a comes from the base,
// null removes b, and c is added.
TEST(SchemaApplyShapesTest, DynamicObjectsMergeWithATypeGuard) {
  const char* schema = R"({"d":{"type":"object","dynamic":true}})";
  EXPECT_EQ(Effective(schema, R"({"d":{"a":1,"b":2}})", R"({"d":{"b":null,"c":3}})"),
            json::parse(R"({"d":{"a":1,"c":3}})"));
  // The base holds a number and the patch a text for the same member, so the base's 1 is kept.
  EXPECT_EQ(Effective(schema, R"({"d":{"a":1}})", R"({"d":{"a":"text"}})"),
            json::parse(R"({"d":{"a":1}})"));
}

// The deletion cases share this schema. In list, id is required and x is not, and the array has a
// default to copy from; bare has no default.
json Document() {
  return json::parse(R"({
    "leaf":{"type":"number","default":1},
    "ro":{"type":"number","readonly":true,"default":1},
    "list":{"type":"array","default":[{"id":0,"x":0}],
            "items":{"type":"object","required":["id"],
                     "properties":{"id":{"type":"number","default":0},"x":{"type":"number","default":0}}}},
    "bare":{"type":"array","items":{"type":"object","properties":{"x":{"type":"number"}}}},
    "o":{"type":"object","properties":{"a":{"type":"number","default":1},"b":{"type":"number","default":2}}}})");
}

// In the table, result 0 means the deletion is done or there was nothing to delete, 1 that it is
// refused, and 2 that the path leads nowhere.
struct DeleteCase {
  const char* name;
  const char* path;
  const char* base;
  const char* patchBefore;
  int result;
  const char* patchAfter;
};

class SchemaDeleteTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(SchemaDeleteTest, RecordsTheDeletionInThePatch) {
  // DeleteValue changes the patch in place, so it has to be a named object that can be compared
  // afterwards.
  json patch = json::parse(GetParam().patchBefore);
  EXPECT_EQ(Schema::DeleteValue(Document(), zendra::ZendraPath::FromText(GetParam().path),
                                json::parse(GetParam().base), patch),
            GetParam().result);
  EXPECT_EQ(patch, json::parse(GetParam().patchAfter));
}

// A deletion is written as null because removing the member from the patch would let the base
// value show through. An array has no such mark for its elements' members, so the whole array is
// copied into the patch and x is removed from the copy. With list.5.x the copy is made before the
// index fails: the result is 2 and the patch still holds the array.
INSTANTIATE_TEST_SUITE_P(
    Deletions, SchemaDeleteTest,
    ::testing::Values(
        DeleteCase{"LeafWithABaseValue", "leaf", R"({"leaf":5})", "{}", 0, R"({"leaf":null})"},
        DeleteCase{"LeafWithNoValueAnywhere", "leaf", "{}", "{}", 0, "{}"},
        DeleteCase{"ObjectResetsItsLeaves", "o", R"({"o":{"a":3}})", R"({"o":{"b":4}})", 0,
                   R"({"o":{"a":null,"b":null}})"},
        DeleteCase{"ArrayMemberCopiesTheBaseArray", "list.1.x",
                   R"({"list":[{"id":1,"x":1},{"id":2,"x":2}]})", "{}", 0,
                   R"({"list":[{"id":1,"x":1},{"id":2}]})"},
        DeleteCase{"ArrayMemberFromTheArrayDefault", "list.0.x", "{}", "{}", 0,
                   R"({"list":[{"id":0}]})"},
        DeleteCase{"RequiredArrayMember", "list.0.id", R"({"list":[{"id":1}]})", "{}", 1, "{}"},
        DeleteCase{"ArrayWithNothingToCopy", "bare.0.x", "{}", "{}", 1, "{}"},
        DeleteCase{"ReadOnlyPath", "ro", R"({"ro":3})", "{}", 1, "{}"},
        DeleteCase{"UnknownPath", "nowhere", "{}", "{}", 2, "{}"},
        DeleteCase{"ArrayElementBeyondTheEnd", "list.5.x", R"({"list":[{"id":1}]})", "{}", 2,
                   R"({"list":[{"id":1}]})"}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

// Only o gets the flag, yet its members are reported as well because they inherit it; k keeps its
// state and is not reported. The comparison includes the order, parents before their members.
TEST(SchemaReadOnlyChangesTest, EachMemberOfASubtreeIsReportedWithItsNewFlag) {
  json before = json::parse(R"({"o":{"type":"object","properties":{"a":{"type":"number"},
      "i":{"type":"object","properties":{"x":{"type":"string"}}}}},"k":{"type":"number"}})");
  json after = before;
  after["o"]["readonly"] = true;
  std::vector<std::pair<std::string, bool>> reports;
  auto record = [&](const zendra::ZendraPath& path, bool readOnly) {
    reports.emplace_back(path.ToString(), readOnly);
  };
  // The empty path stands for the root, so the reported paths start with the top-level names.
  Schema::NotifyReadOnlyChanges(before, after, zendra::ZendraPath(), record);
  std::vector<std::pair<std::string, bool>> expected = {
      {"o", true}, {"o.a", true}, {"o.i", true}, {"o.i.x", true}};
  EXPECT_EQ(reports, expected);

  reports.clear();
  // Swapping the two documents turns the same change round, which must give the same paths with
  // false.
  Schema::NotifyReadOnlyChanges(after, before, zendra::ZendraPath(), record);
  expected = {{"o", false}, {"o.a", false}, {"o.i", false}, {"o.i.x", false}};
  EXPECT_EQ(reports, expected);

  reports.clear();
  Schema::NotifyReadOnlyChanges(after, after, zendra::ZendraPath(), record);
  EXPECT_TRUE(reports.empty());
}

TEST(SchemaBaseDocumentTest, BaseDocumentsNeedASchemaAndValues) {
  EXPECT_TRUE(Schema::IsValidBaseNode(json::parse(R"({"data":{"eff_schema":{},"values":{}}})")));
  EXPECT_FALSE(Schema::IsValidBaseNode(json::parse(R"({"other":1})")));
  EXPECT_FALSE(Schema::IsValidBaseNode(json::parse(R"({"data":{"eff_schema":[],"values":{}}})")));
  EXPECT_FALSE(Schema::IsValidBaseNode(json::parse("[1]")));
  // Text that does not parse gives an empty object, not an exception.
  EXPECT_EQ(Schema::GetBase("{not json"), json::object());
  json base = json::parse(R"({"data":{"eff_schema":[1]}})");
  // The accessors return references into base, so these writes show up in it. The array under
  // eff_schema is replaced by an object, and the missing values member is created.
  Schema::GetEffectiveSchema(base)["a"] = 1;
  Schema::GetBaseValues(base)["b"] = 2;
  EXPECT_EQ(base, json::parse(R"({"data":{"eff_schema":{"a":1},"values":{"b":2}}})"));
}

}  // namespace
