// The schema's value checks and the split into the described and the free part.
#include <gtest/gtest.h>

#include <string>

#include "schema.h"

namespace {

using nlohmann::json;

// Validates value at path "s" of a schema document whose "s" is the given schema object.
int Check(const char* schema, const char* value) {
  // The inner pair starts with a text, so the braces build an object with the member "s" and not
  // an array. The schema is wrapped this way because the walk starts at the root of a document and
  // goes down by name.
  json document = {{"s", json::parse(schema)}};
  Schema::SchemaNode node(document);
  // The walk moves the node itself, so Validate afterwards judges the value against the schema
  // found at "s".
  zendra::ZendraPath::FromText("s").Walk(node);
  // Validate fills these with the described and the free part of the value. Only the verdict
  // matters here; the split tests look at the parts.
  std::optional<json> described, free;
  return node.Validate(json::parse(value), described, free);
}

// The value is JSON text, so a string value carries its own quotes inside the literal. A result of
// 0 means accepted and 1 refused.
struct CheckCase {
  const char* name;
  const char* schema;
  const char* value;
  int result;
};

// Two tables, Keywords and Numbers, run through this fixture. The table's prefix is part of the
// test name, so a case name has to be unique only within its own table.
class SchemaCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Several cases turn on how numbers compare. 9007199254740993 is 2 to the power of 53 plus 1,
// which a double cannot hold. Two integers compare exactly, so it differs from 9007199254740992;
// against the float 9007199254740992.0 it is rounded to a double first and counts as equal. The
// same comparison serves enum, uniqueItems and the default of a read-only member, and it reaches
// into nested objects.
TEST_P(SchemaCheckTest, GivesThePartsVerdict) {
  // The schema and value are printed on failure, since the case name alone does not show them.
  EXPECT_EQ(Check(GetParam().schema, GetParam().value), GetParam().result)
      << GetParam().schema << " with " << GetParam().value;
}

// Bounds of an integer schema see the truncated value: 3.9 becomes 3 and passes a maximum of 3.
// The divisor is truncated too, so 6 passes 2.5 as a multiple of 2. The smallest 64-bit integer
// with divisor -1 is there because that remainder overflows in plain C++ arithmetic. Lengths are
// UTF-8 bytes, so one accented letter satisfies a minLength of 2, and a negative length acts as a
// huge unsigned one. A keyword of the wrong kind refuses the value. A read-only member must equal
// its default, except inside array items.
INSTANTIATE_TEST_SUITE_P(
    Keywords, SchemaCheckTest,
    ::testing::Values(
        CheckCase{"IntegerMaximumTruncates", R"({"type":"integer","maximum":3})", "3.9", 0},
        CheckCase{"IntegerMaximumRejects", R"({"type":"integer","maximum":3})", "4", 1},
        CheckCase{"IntegerAcceptsAFraction", R"({"type":"integer"})", "2.5", 0},
        CheckCase{"ExclusiveMinimumAtTheBound", R"({"type":"number","exclusiveMinimum":0})", "0",
                  1},
        CheckCase{"ExclusiveMinimumAbove", R"({"type":"number","exclusiveMinimum":0})", "1", 0},
        CheckCase{"BothMinimums", R"({"type":"number","minimum":0,"exclusiveMinimum":5})", "3", 1},
        CheckCase{"ExclusiveMaximum", R"({"type":"number","exclusiveMaximum":10})", "10", 1},
        CheckCase{"MultipleOfFour", R"({"type":"number","multipleOf":2})", "4", 0},
        CheckCase{"MultipleOfMinusFour", R"({"type":"number","multipleOf":2})", "-4", 0},
        CheckCase{"MultipleOfThree", R"({"type":"number","multipleOf":2})", "3", 1},
        CheckCase{"MultipleOfTwoAndAHalfIsTwo", R"({"type":"number","multipleOf":2.5})", "6", 0},
        CheckCase{"MultipleOfZero", R"({"type":"number","multipleOf":0})", "6", 1},
        CheckCase{"MultipleOfMinusOneOfTheSmallest", R"({"type":"number","multipleOf":-1})",
                  "-9223372036854775808", 0},
        CheckCase{"NumberKeywordOfTheWrongKind", R"({"type":"number","maximum":"3"})", "1", 1},
        CheckCase{"MinLengthAsciiCharacter", R"({"type":"string","minLength":2})", "\"a\"", 1},
        CheckCase{"MinLengthCountsUtf8Bytes", R"({"type":"string","minLength":2})", "\"\u00e9\"",
                  0},
        CheckCase{"MaxLength", R"({"type":"string","maxLength":1})", "\"ab\"", 1},
        CheckCase{"NegativeMinLengthIsHuge", R"({"type":"string","minLength":-1})", "\"ab\"", 1},
        CheckCase{"NegativeMaxLengthNeverFails", R"({"type":"string","maxLength":-1})", "\"ab\"",
                  0},
        CheckCase{"PatternFullMatch", R"({"type":"string","pattern":"ab"})", "\"ab\"", 0},
        CheckCase{"PatternWithTextBefore", R"({"type":"string","pattern":"ab"})", "\"xab\"", 1},
        CheckCase{"PatternWithTextAfter", R"({"type":"string","pattern":"ab"})", "\"abx\"", 1},
        CheckCase{"PatternThatDoesNotCompile", R"({"type":"string","pattern":"("})", "\"(\"", 1},
        CheckCase{"PatternNotAText", R"({"type":"string","pattern":5})", "\"5\"", 1},
        CheckCase{"PatternAlternation", R"({"type":"string","pattern":"a|b"})", "\"b\"", 0},
        CheckCase{"UniqueItemsOneAndOnePointZero",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[1, 1.0]",
                  1},
        CheckCase{"UniqueItemsEqualObjects",
                  R"({"type":"array","items":{"type":"object","dynamic":true},"uniqueItems":true})",
                  R"([{"a":1,"b":[2]},{"b":[2.0],"a":1}])", 1},
        CheckCase{"UniqueItemsDistinct",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})",
                  "[1, 2, -0.0, 3]", 0},
        CheckCase{"UniqueItemsZeroAndMinusZero",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})", "[0, -0.0]",
                  1},
        CheckCase{"UniqueItemsLargeIntegersThatShareADouble",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})",
                  "[9007199254740993, 5, 9007199254740992, -1]", 0},
        CheckCase{"UniqueItemsLargeIntegerAndTheDoubleItRoundsTo",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})",
                  "[9007199254740993, 5, 9007199254740992.0]", 1},
        CheckCase{"UniqueItemsStringAndNumber",
                  R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
                  R"(["1", "1.0"])", 0},
        CheckCase{"UniqueItemsAsAText",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":"yes"})", "[1]", 1},
        CheckCase{"MinItems", R"({"type":"array","items":{"type":"number"},"minItems":2})", "[1]",
                  1},
        CheckCase{"MaxItems", R"({"type":"array","items":{"type":"number"},"maxItems":1})", "[1,2]",
                  1},
        CheckCase{"ArrayElementOfTheWrongType", R"({"type":"array","items":{"type":"number"}})",
                  R"([1,"x"])", 1},
        CheckCase{"ArrayWithoutItemsIsNoSchema", R"({"type":"array"})", R"(["anything"])", 0},
        CheckCase{"ValueNotAnArray", R"({"type":"array","items":{"type":"number"}})", "1", 1},
        CheckCase{"EmptyEnum", R"({"type":"number","enum":[]})", "1", 1},
        CheckCase{"EnumOneAcceptsOnePointZero", R"({"type":"number","enum":[1]})", "1.0", 0},
        CheckCase{"TypeAsAList", R"({"type":["string","null"]})", "\"x\"", 1},
        CheckCase{"TypeAsAListAcceptsNull", R"({"type":["string","null"]})", "null", 0},
        CheckCase{"RequiredMissing",
                  R"({"type":"object","properties":{"a":{"type":"number"}},"required":["a"]})",
                  "{}", 1},
        CheckCase{"RequiredNotAText",
                  R"({"type":"object","properties":{"a":{"type":"number"}},"required":[1]})",
                  R"({"a":1})", 1},
        CheckCase{"OnlyPatternProperties", R"({"type":"object","patternProperties":{".*":{}}})",
                  R"({"a":1})", 1},
        CheckCase{"PropertiesNotAnObject", R"({"type":"object","properties":[1]})", R"({"a":1})",
                  1},
        CheckCase{"DynamicAcceptsAnything", R"({"type":"object","dynamic":true})", R"([1,"x"])", 0},
        CheckCase{
            "ReadOnlyMemberWithItsDefault",
            R"({"type":"object","properties":{"r":{"type":"number","readonly":true,"default":5}}})",
            R"({"r":5})", 0},
        CheckCase{
            "ReadOnlyMemberWithAnotherValue",
            R"({"type":"object","properties":{"r":{"type":"number","readonly":true,"default":5}}})",
            R"({"r":6})", 1},
        CheckCase{"ReadOnlyMemberWithoutDefault",
                  R"({"type":"object","properties":{"r":{"type":"number","readonly":true}}})",
                  R"({"r":5})", 1},
        CheckCase{
            "NoDefaultTestInsideArrayItems",
            R"({"type":"array","items":{"type":"object","properties":{"r":{"type":"number","readonly":true,"default":5}}}})",
            R"([{"r":6}])", 0}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Number checks whose keyword is missing pass for every number, and two numbers of one kind
// compare exactly (double precision only across kinds).
INSTANTIATE_TEST_SUITE_P(
    Numbers, SchemaCheckTest,
    ::testing::Values(
        CheckCase{"HugeNumberWithoutBounds", R"({"type":"number"})", "1e19", 0},
        CheckCase{"HugeNegativeNumberWithoutBounds", R"({"type":"number"})", "-1e19", 0},
        CheckCase{"HugeNumberAndAMinimum", R"({"type":"number","minimum":0})", "1e19", 1},
        CheckCase{"HugeNumberAndAMaximum", R"({"type":"integer","maximum":5})", "1e19", 1},
        CheckCase{"BeyondDoubleNotInTheEnum", R"({"type":"number","enum":[9007199254740993]})",
                  "9007199254740992", 1},
        CheckCase{"BeyondDoubleInTheEnum", R"({"type":"number","enum":[9007199254740993]})",
                  "9007199254740993", 0},
        CheckCase{"NegativeBeyondDoubleNotInTheEnum",
                  R"({"type":"number","enum":[-9007199254740993]})", "-9007199254740992", 1},
        CheckCase{"AcrossKindsThroughDouble", R"({"type":"number","enum":[9007199254740993]})",
                  "9007199254740992.0", 0},
        CheckCase{"UniqueItemsBeyondDouble",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})",
                  "[9007199254740993, 9007199254740992]", 0},
        CheckCase{"UniqueItemsBeyondDoubleInObjects",
                  R"({"type":"array","items":{"type":"object","dynamic":true},"uniqueItems":true})",
                  R"([{"a":9007199254740993},{"a":9007199254740992}])", 0},
        CheckCase{"UniqueItemsBeyondDoubleWithAFloatBetween",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})",
                  "[9007199254740993, 9007199254740992, 9007199254740992.0]", 1},
        CheckCase{"UniqueItemsSameLargeIntegerTwice",
                  R"({"type":"array","items":{"type":"number"},"uniqueItems":true})",
                  "[18446744073709551615, 1, 18446744073709551615]", 1},
        CheckCase{
            "DefaultBeyondDouble",
            R"({"type":"object","properties":{"r":{"type":"number","readonly":true,"default":9007199254740993}}})",
            R"({"r":9007199254740992})", 1}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Pattern and text are std::string because one text contains a NUL byte, where a C string would
// end, and the deeply nested pattern is built at run time.
struct PatternCase {
  const char* name;
  std::string pattern;
  std::string text;
  int result;
};

class SchemaEcmaPatternTest : public ::testing::TestWithParam<PatternCase> {};

// A pattern that does not compile and a text that does not match both give 1. A case for refused
// syntax therefore proves something only if its text would match under PCRE2's own reading, as
// "ab" would for (?i)ab.
TEST_P(SchemaEcmaPatternTest, FollowsTheEcmaScriptDialect) {
  // Both brace levels hold pairs that start with a text, so each becomes an object. The pattern
  // goes in as a value and is not parsed as JSON, so its backslashes need escaping for C++ only.
  json document = {{"s", {{"type", "string"}, {"pattern", GetParam().pattern}}}};
  Schema::SchemaNode node(document);
  zendra::ZendraPath::FromText("s").Walk(node);
  std::optional<json> described, free;
  // json(text) wraps the bytes as a JSON string without parsing, so quotes, line ends and NUL
  // reach the matcher unchanged.
  EXPECT_EQ(node.Validate(json(GetParam().text), described, free), GetParam().result)
      << GetParam().pattern;
}

// Several cases pin where the dialects part. In [[:alpha:]] the class ends at the first closing
// bracket and a literal bracket follows, so ":]" matches and "b" does not. In (a)?\1b the group
// takes no part for the text "b", and the back reference then matches nothing, so the text passes.
// \v is the vertical tab alone, not a set of line ends, and $ does not match before a final line
// feed. The 300 nested groups are refused although they would match the empty text.
INSTANTIATE_TEST_SUITE_P(
    Dialect, SchemaEcmaPatternTest,
    ::testing::Values(
        // '.' stops at both line ends; [^] is any character, [] none.
        PatternCase{"DotSkipsCarriageReturn", "a.b", "a\rb", 1},
        PatternCase{"DotSkipsLineFeed", "a.b", "a\nb", 1},
        PatternCase{"DotTakesOtherBytes", "a.b", "a\tb", 0},
        PatternCase{"NegatedEmptyClassIsAny", "[^]*", "abc", 0},
        PatternCase{"NegatedEmptyClassTakesLineEnds", "[^]*", "a\r\nb", 0},
        PatternCase{"EmptyClassMatchesNothing", "a[]", "a", 1},
        // PCRE2's own syntax does not compile: every value is refused.
        PatternCase{"InlineOptions", "(?i)ab", "ab", 1},
        PatternCase{"AtomicGroup", "(?>a)b", "ab", 1},
        PatternCase{"PossessiveQuantifier", "a++", "aa", 1},
        PatternCase{"NamedGroup", "(?<n>a)", "a", 1}, PatternCase{"Lookbehind", "(?<=a)b", "ab", 1},
        PatternCase{"Comment", "a(?#x)", "a", 1}, PatternCase{"BackslashA", "\\Aa", "a", 1},
        PatternCase{"BackslashZ", "a\\z", "a", 1}, PatternCase{"QuotedRun", "\\Qa\\E", "a", 1},
        PatternCase{"BackslashH", "\\h", " ", 1}, PatternCase{"ReversedRange", "[b-a]", "a", 1},
        PatternCase{"RangeFromASet", "[\\d-z]", "5", 1},
        PatternCase{"BackReferenceAboveTheGroups", "(a)\\2", "aa", 1},
        PatternCase{"NothingToRepeat", "*a", "a", 1},
        // ECMAScript's own syntax keeps working.
        PatternCase{"PosixClassIsAPlainClass", "[[:alpha:]]", ":]", 0},
        PatternCase{"PosixClassIsNotLetters", "[[:alpha:]]", "b", 1},
        PatternCase{"Lookahead", "(?=ab)a.", "ab", 0},
        PatternCase{"NegativeLookahead", "(?!b).", "b", 1},
        PatternCase{"NonCapturingGroup", "(?:ab)+", "abab", 0},
        PatternCase{"BackReference", "(a|b)\\1", "bb", 0},
        PatternCase{"UnsetBackReferenceMatchesEmpty", "(a)?\\1b", "b", 0},
        PatternCase{"BraceQuantifier", "a{2,3}", "aaa", 0},
        PatternCase{"BraceQuantifierTooFew", "a{2,3}", "a", 1},
        PatternCase{"LiteralBrace", "a{,2}", "a{,2}", 0},
        PatternCase{"LazyQuantifier", "a+?b", "aab", 0}, PatternCase{"Anchors", "^ab$", "ab", 0},
        PatternCase{"DollarOnlyAtTheEnd", "ab$", "ab\n", 1},
        PatternCase{"WordBoundary", "a\\b", "a", 0},
        PatternCase{"ClassEscapes", "\\d\\s\\w\\D\\S\\W", "1 a-- ", 0},
        PatternCase{"VerticalTabEscape", "\\v", "\v", 0},
        PatternCase{"VerticalTabEscapeIsOneCharacter", "\\v", "\n", 1},
        PatternCase{"ControlEscape", "\\cJ", "\n", 0},
        PatternCase{"HexAndUnicodeEscapes", "\\x41\\u0042", "AB", 0},
        PatternCase{"UnicodeEscapeAboveAByte", "\\u0100", "a", 1},
        PatternCase{"IdentityEscape", "\\.\\-\\/", ".-/", 0},
        PatternCase{"LetterIdentityEscape", "\\q", "q", 1},
        PatternCase{"BackspaceInAClass", "[\\b]", "\b", 0},
        PatternCase{"NulEscape", "a\\0", std::string("a\0", 2), 0},
        PatternCase{"DashAtTheEndOfAClass", "[a-]", "-", 0},
        PatternCase{"Utf8TextMatchesItsBytes", "caf\u00e9", "caf\u00e9", 0},
        PatternCase{"DeepNesting", std::string(300, '(') + std::string(300, ')'), "", 1}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

// The object o is described but its member y is not, so o appears in both parts, each holding only
// its own members. Merging the two parts gives the whole value again.
TEST(SchemaSplitTest, DescribedMembersGoToTheSchemaPartAndOthersToTheFreePart) {
  json document = json::parse(R"({"s":{"type":"object","properties":{"a":{"type":"number"},
      "o":{"type":"object","properties":{"x":{"type":"string"}}}}}})");
  Schema::SchemaNode node(document);
  zendra::ZendraPath::FromText("s").Walk(node);
  std::optional<json> described, free;
  // This has to be an assertion that stops the test: the next lines dereference both optionals,
  // which is undefined when they are empty.
  ASSERT_EQ(node.Validate(json::parse(R"({"a":1,"b":2,"o":{"x":"t","y":3}})"), described, free), 0);
  EXPECT_EQ(*described, json::parse(R"({"a":1,"o":{"x":"t"}})"));
  EXPECT_EQ(*free, json::parse(R"({"b":2,"o":{"y":3}})"));
}

// The three blocks cover a path that leaves an object, a path that leaves the items of an array,
// and a path that stays inside the items.
TEST(SchemaSplitTest, APathOutsideTheSchemaIsFreeExceptBelowAnArray) {
  json document = json::parse(R"({"s":{"type":"object","properties":{}},
      "list":{"type":"array","items":{"type":"object","properties":{"a":{"type":"number"}}}}})");
  {
    // Each block builds its own node, because Walk leaves the node at the end of its path and the
    // next walk has to start at the root.
    Schema::SchemaNode node(document);
    zendra::ZendraPath::FromText("s.unknown.deeper").Walk(node);
    std::optional<json> described, free;
    EXPECT_EQ(node.Validate(json(7), described, free), 0);
    // The described part must be absent, which an empty optional expresses; a JSON null would be a
    // value.
    EXPECT_FALSE(described);
    EXPECT_EQ(*free, json(7));
  }
  {
    Schema::SchemaNode node(document);
    zendra::ZendraPath::FromText("list.0.unknown").Walk(node);
    std::optional<json> described, free;
    // Below an array there is no free part to put an undescribed member into, so the same value 7
    // that passed above is refused.
    EXPECT_EQ(node.Validate(json(7), described, free), 1);
  }
  {
    Schema::SchemaNode node(document);
    zendra::ZendraPath::FromText("list.3.a").Walk(node);
    std::optional<json> described, free;
    // The index 3 needs no existing element. The walk sees only the schema, where items describes
    // every element alike, so a is a number at any index.
    EXPECT_EQ(node.Validate(json(7), described, free), 0);
    EXPECT_EQ(*described, json(7));
  }
}

// The object ro carries the flag itself, while its member a has none of its own and takes it from
// above.
TEST(SchemaReadOnlyTest, TheFlagIsInheritedAndKeptWhenThePathLeavesTheSchema) {
  json document =
      json::parse(R"({"ro":{"type":"object","readonly":true,"properties":{"a":{"type":"number"}}},
      "rw":{"type":"object","properties":{"a":{"type":"number"},"f":{"type":"number","readonly":"yes"}}}})");
  EXPECT_TRUE(Schema::IsReadOnly(document, zendra::ZendraPath::FromText("ro")));
  EXPECT_TRUE(Schema::IsReadOnly(document, zendra::ZendraPath::FromText("ro.a")));
  // The path leaves the schema below ro, and the last flag seen still holds, so unknown members of
  // a read-only object cannot be written either.
  EXPECT_TRUE(Schema::IsReadOnly(document, zendra::ZendraPath::FromText("ro.notInSchema.x")));
  EXPECT_FALSE(Schema::IsReadOnly(document, zendra::ZendraPath::FromText("rw.a")));
  // Only a boolean true sets the flag; the text "yes" does not count.
  EXPECT_FALSE(Schema::IsReadOnly(document, zendra::ZendraPath::FromText("rw.f")));
  // The empty path is the root, which stays writable although one of its members is read-only.
  EXPECT_FALSE(Schema::IsReadOnly(document, zendra::ZendraPath::FromText("")));
}

TEST(SchemaPatternTest, ALongTextCannotStallOrCrashTheCheck) {
  // Nested quantifiers backtrack exponentially on a text that almost matches; the matcher's
  // limits end the check with a violation instead.
  std::string text(5000, 'a');
  // The last character spoils the match only at the very end. By then (a+)+ can split the 5000
  // letters in 2 to the power of 4999 ways, and a matcher without limits would try them one after
  // another.
  text += '!';
  json document = {{"s", {{"type", "string"}, {"pattern", "(a+)+$"}}}};
  Schema::SchemaNode node(document);
  zendra::ZendraPath::FromText("s").Walk(node);
  std::optional<json> described, free;
  // Reaching a limit gives the same verdict as a text that does not match, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(node.Validate(json(text), described, free), 1);
  // A long text that matches a simple pattern passes: nothing is cut at some length.
  std::string longMatch(1000000, 'b');
  // One million characters against a single star need no nested backtracking, so the limits that
  // stop the pattern above must leave this one alone.
  json simple = {{"s", {{"type", "string"}, {"pattern", "b*"}}}};
  Schema::SchemaNode simpleNode(simple);
  zendra::ZendraPath::FromText("s").Walk(simpleNode);
  // The optionals from the first check are passed again, which is harmless here because only the
  // verdict is compared.
  EXPECT_EQ(simpleNode.Validate(json(longMatch), described, free), 0);
}

}  // namespace
