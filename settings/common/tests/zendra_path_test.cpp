/*
 * Exercises the path grammar, the prefix and sub-path operations, reading, writing and erasing in
 * JSON trees, and the walker protocol. Parsing and writing are table-driven: each row holds an
 * input and its full expected outcome, so new behaviour is usually covered by adding a row. The
 * remaining tests apply several operations in sequence to one document, so their later
 * expectations depend on the earlier calls.
 */
#include "zendra/zendra_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using zendra::ZendraPath;

// Throws on bad text, so a typing error in a test's path ends that test instead of quietly
// yielding an empty path.
ZendraPath P(const char* text) { return ZendraPath::FromText(text); }

struct ParseCase {
  const char* text;
  bool valid;
  const char* printed;  // the text form when valid
};

class ZendraPathParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ZendraPathParseTest, FollowsTheGrammar) {
  ZendraPath path;
  EXPECT_EQ(path.Parse(GetParam().text), GetParam().valid) << GetParam().text;
  // Printing may differ from the input, since "a.00007" prints as "a.7", but the printed form must
  // parse back to an equal path.
  if (GetParam().valid) {
    EXPECT_EQ(path.ToString(), GetParam().printed);
    ZendraPath again;
    ASSERT_TRUE(again.Parse(path.ToString()));
    EXPECT_TRUE(again.Equals(path));
  }
}

// The limit applies to an index's value, not its length: 99999 passes and 100000 fails, while
// twenty zeros before a 1 are accepted. Digits, '-' and '_' may appear inside a name but cannot
// start one, and the two UTF-8 bytes of an accented letter are not ASCII letters.
INSTANTIATE_TEST_SUITE_P(
    Texts, ZendraPathParseTest,
    ::testing::Values(ParseCase{"a", true, "a"}, ParseCase{"a.b", true, "a.b"},
                      ParseCase{"A_1-x.0.b", true, "A_1-x.0.b"}, ParseCase{"", true, ""},
                      ParseCase{"a.00007", true, "a.7"}, ParseCase{"0", true, "0"},
                      ParseCase{"a.99999", true, "a.99999"},
                      ParseCase{"a.000000000000000000001", true, "a.1"}, ParseCase{".a", false, ""},
                      ParseCase{"a.", false, ""}, ParseCase{"a..b", false, ""},
                      ParseCase{"1a", false, ""}, ParseCase{"a b", false, ""},
                      ParseCase{"-a", false, ""}, ParseCase{"_a", false, ""},
                      ParseCase{"a.100000", false, ""}, ParseCase{"a.99999999999", false, ""},
                      ParseCase{"a.-1", false, ""}, ParseCase{"a.+1", false, ""},
                      ParseCase{"\xc3\xa9", false, ""}, ParseCase{".", false, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST(ZendraPathTest, ZeroAloneIsAnIndexOfTheRoot) {
  ZendraPath path = P("0");
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path.segments()[0].kind, ZendraPath::Segment::kIndex);
  json root = json::parse("[5]");
  ASSERT_NE(path.Get(root), nullptr);
  EXPECT_EQ(*path.Get(root), 5);
}

TEST(ZendraPathTest, PrefixesCompareWholeSegments) {
  EXPECT_TRUE(P("a.b").StartsWith(P("")));
  EXPECT_TRUE(P("a.b").StartsWith(P("a.b")));
  EXPECT_TRUE(P("a.b.c").StartsWith(P("a.b")));
  EXPECT_FALSE(P("a.bc").StartsWith(P("a.b")));
  EXPECT_FALSE(P("a").StartsWith(P("a.b")));
  EXPECT_EQ(P("a.b.c.d").SubPath(1, 2).ToString(), "b.c");
  // A count beyond the end is cut to what is there, and a start beyond the end gives an empty
  // path, not an error.
  EXPECT_EQ(P("a.b").SubPath(1, 5).ToString(), "b");
  EXPECT_TRUE(P("a.b").SubPath(3, 1).empty());
  EXPECT_THROW(ZendraPath::FromText("a..b"), std::invalid_argument);
}

struct SetCase {
  const char* root;
  const char* path;
  const char* value;
  int32_t result;
  const char* after;
};

class ZendraPathSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(ZendraPathSetTest, CreatesObjectsAndChecksKinds) {
  json root = json::parse(GetParam().root);
  EXPECT_EQ(ZendraPath::SetValueAt(root, P(GetParam().path), json::parse(GetParam().value)),
            GetParam().result);
  // Compared for refused writes too, so these rows also show that the document was left as it was.
  EXPECT_EQ(root, json::parse(GetParam().after));
}

// Result 11 means a value of another kind is in the way, 12 that the path cannot be followed, and
// 2 that the root is not an object. With [1,2] at a, index 1 can be replaced, but index 3 gives 12
// because arrays do not grow. An empty object gives way to a string, while one with a member does
// not.
INSTANTIATE_TEST_SUITE_P(
    Writes, ZendraPathSetTest,
    ::testing::Values(SetCase{"{}", "a.b", "1", 0, R"({"a":{"b":1}})"},
                      SetCase{R"({"a":"s"})", "a.b", "1", 11, R"({"a":"s"})"},
                      SetCase{R"({"a":[1,2]})", "a.3", "1", 12, R"({"a":[1,2]})"},
                      SetCase{R"({"a":[1,2]})", "a.x", "1", 12, R"({"a":[1,2]})"},
                      SetCase{R"({"a":[1,2]})", "a.1", "7", 0, R"({"a":[1,7]})"},
                      SetCase{R"({"a":1})", "a", "2.5", 0, R"({"a":2.5})"},
                      SetCase{R"({"a":{}})", "a", "\"s\"", 0, R"({"a":"s"})"},
                      SetCase{R"({"a":{"x":1}})", "a", "\"s\"", 11, R"({"a":{"x":1}})"},
                      SetCase{R"({"a":null})", "a.b", "true", 0, R"({"a":{"b":true}})"},
                      SetCase{R"({"a":true})", "a", "null", 0, R"({"a":null})"},
                      SetCase{"[]", "a", "1", 2, "[]"}),
    [](const ::testing::TestParamInfo<SetCase>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST(ZendraPathTest, EraseRemovesMembersAndElements) {
  json root = json::parse(R"({"a":[10,20,30],"b":{"c":1}})");
  EXPECT_TRUE(P("a.1").Erase(root));
  EXPECT_EQ(root["a"], json::parse("[10,30]"));
  EXPECT_TRUE(P("b.c").Erase(root));
  // The member went in the call before, so a second erase finds nothing and returns false. Its
  // parent stays behind as an empty object.
  EXPECT_FALSE(P("b.c").Erase(root));
  EXPECT_FALSE(P("a.5").Erase(root));
  EXPECT_FALSE(P("").Erase(root));
  EXPECT_EQ(root, json::parse(R"({"a":[10,30],"b":{}})"));
}

TEST(ZendraPathTest, TreeHelpers) {
  json target = json::parse(R"({"x":5,"o":{"p":9}})");
  zendra::MergeMissing(target, json::parse(R"({"x":1,"o":{"p":2,"q":3}})"));
  EXPECT_EQ(target, json::parse(R"({"x":5,"o":{"p":9,"q":3}})"));

  // Starts as null, so the first add also has to turn it into an array.
  json list;
  EXPECT_TRUE(zendra::AddUniqueString(list, "a"));
  EXPECT_FALSE(zendra::AddUniqueString(list, "a"));
  EXPECT_TRUE(zendra::AddUniqueString(list, "b"));
  EXPECT_TRUE(zendra::RemoveString(list, "a"));
  EXPECT_FALSE(zendra::RemoveString(list, "a"));
  EXPECT_EQ(list, json::parse(R"(["b"])"));
  json object = json::parse(R"({"k":"v","n":1})");
  // The match is on the member's value "v", not its key, and the numeric member is passed over.
  EXPECT_TRUE(zendra::RemoveString(object, "v"));
  EXPECT_EQ(object, json::parse(R"({"n":1})"));
}

// Records the steps of a walk and refuses a chosen name.
class RecordingWalker : public ZendraPath::ZendraPathWalker {
 public:
  bool IsValid() override { return valid; }
  bool OnIndex(uint32_t index) override {
    steps += "[" + std::to_string(index) + "]";
    return true;
  }
  bool OnName(const std::string& name) override {
    steps += "/" + name;
    // The current step still succeeds; the walk ends only when IsValid is asked before the next
    // one.
    if (name == stopAt) valid = false;
    return name != refuse;
  }
  std::string steps;
  // No name can begin with '-', so this default matches no segment.
  std::string refuse = "-";
  std::string stopAt = "-";
  bool valid = true;
};

TEST(ZendraPathTest, WalkStepsUntilTheWalkerStops) {
  RecordingWalker all;
  EXPECT_TRUE(P("a.2.b").Walk(all));
  EXPECT_EQ(all.steps, "/a[2]/b");
  RecordingWalker refusing;
  refusing.refuse = "b";
  EXPECT_FALSE(P("a.b.c").Walk(refusing));
  // The refused step is recorded because OnName notes it before answering, but c is never reached.
  EXPECT_EQ(refusing.steps, "/a/b");
  RecordingWalker invalid;
  invalid.stopAt = "a";
  EXPECT_FALSE(P("a.b").Walk(invalid));
  EXPECT_EQ(invalid.steps, "/a");
  // After the last step IsValid is not asked again.
  RecordingWalker last;
  last.stopAt = "b";
  EXPECT_TRUE(P("a.b").Walk(last));
}

}  // namespace
