// The converter's readers of engine notifications and store lists, by tables of texts.
#include "readers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace settingssync;
using Names = std::vector<std::string>;

// ChangedNames goes down only through the first key of each object in ascending order. For
// {"b":1,"a":{"z":{},"y":2}} it takes a and then a.y; b and a.z are not reported. Valid JSON that
// has no object at the top gives success with no names.
TEST(ChangedNamesTest, WalksTheFirstMemberOfEachLevel) {
  struct Case {
    std::string text;
    bool parsed;
    Names names;
  } cases[] = {
      {R"({"a":{"b":{"c":1}}})", true, {"a", "a.b", "a.b.c"}},
      {R"({"b":1,"a":{"z":{},"y":2}})", true, {"a", "a.y"}},  // ascending key order
      {R"({"a":{}})", true, {"a"}},
      {R"({})", true, {}},
      {R"([{"a":1}])", true, {}},
      {R"("text")", true, {}},
      {"not json", false, {}},
      {"", false, {}},
      {std::string(100, '{'), false, {}},
      {std::string(5000, '['), false, {}},
  };
  for (const Case& c : cases) {
    Names names;
    std::string error;
    EXPECT_EQ(ChangedNames(c.text, names, error), c.parsed) << c.text;
    EXPECT_EQ(names, c.names) << c.text;
    // The error text is empty exactly when the parse succeeded, so a caller can tell a refused
    // text from one that merely names nothing.
    EXPECT_EQ(error.empty(), c.parsed) << c.text;
  }
}

TEST(StoreListTest, SelectsMembersByFilterAndCompareKeys) {
  // Four entries cover the combinations: a is enabled and trusted, b is enabled without a trusted
  // key, c is not enabled, and the last is enabled, untrusted and without a hash. Comparing with
  // true selects only a. Comparing with false selects b, because a missing compare key counts as
  // false, and an empty string for the entry without a hash.
  const std::string apps =
      R"([{"sha1_hash":"a","enabled":true,"trusted":true},{"sha1_hash":"b","enabled":true},)"
      R"({"sha1_hash":"c","enabled":false,"trusted":true},{"enabled":true,"trusted":false}])";
  struct Case {
    std::string text, member, filter, compare;
    bool expected;
    bool ok;
    Names items;
  } cases[] = {
      {R"(["x","y"])", "", "", "", false, true, {"x", "y"}},
      {R"([{"object":"p"},{"object":"q"},{}])", "object", "", "", false, true, {"p", "q", ""}},
      {apps, "sha1_hash", "enabled", "trusted", true, true, {"a"}},
      {apps, "sha1_hash", "enabled", "trusted", false, true, {"b", ""}},
      {R"([{"application":"x","enabled":true},{"application":"y"}])",
       "application",
       "enabled",
       "",
       false,
       true,
       {"x"}},
      // The wrong shapes: read up to the fault.
      {R"({"object":"x"})", "object", "", "", false, false, {}},
      {R"([{"object":"p"},5])", "object", "", "", false, false, {"p"}},
      {R"([{"object":"p"},{"object":7}])", "object", "", "", false, false, {"p"}},
      {R"(["x",1])", "", "", "", false, false, {"x"}},
      {R"([{"application":"x","enabled":"yes"}])", "application", "enabled", "", false, false, {}},
      {"[", "", "", "", false, false, {}},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, so what a failed read leaves in it comes from that read alone:
    // [{"object":"p"},5] fails but still hands back p.
    Names items;
    std::string error;
    EXPECT_EQ(ReadStringList(c.text, c.member, c.filter, c.compare, c.expected, items, error), c.ok)
        << c.text;
    EXPECT_EQ(items, c.items) << c.text;
  }
}

TEST(StoreListTest, ContentTypeRulesNeedActiveAndBothMembers) {
  std::vector<std::pair<std::string, std::string>> rules;
  std::string error;
  ASSERT_TRUE(ReadContentTypeRules(
      R"([{"active":true,"content_type":"image","filenameorextensions":"*.png"},)"
      R"({"active":false,"content_type":"audio","filenameorextensions":"*.mp3"},)"
      R"({"content_type":"video","filenameorextensions":"*.mp4"},)"
      R"({"active":true,"content_type":"","filenameorextensions":"*.doc"},)"
      R"({"active":true,"content_type":"text"}])",
      rules, error));
  // Only the first rule passes: the others are inactive, lack the active key, have an empty type
  // or lack the extensions.
  EXPECT_EQ(rules, (std::vector<std::pair<std::string, std::string>>{{"image", "*.png"}}));
  EXPECT_EQ(PairArrayJson(rules), R"([["image","*.png"]])");
  // A missing active key only drops its rule, but one of the wrong type fails the whole read.
  EXPECT_FALSE(ReadContentTypeRules(R"([{"active":1}])", rules, error));
  EXPECT_FALSE(ReadContentTypeRules(R"({})", rules, error));
}

TEST(StoreTextTest, ProcessListsAndProxyHosts) {
  EXPECT_EQ(SplitProcessList(u"a.exe\r\n\r\nb.exe"),
            (std::vector<std::u16string>{u"a.exe", u"b.exe"}));
  // Empty lines yield no entries. A lone \r is dropped rather than taken as a line end, so
  // one\rtwo becomes onetwo.
  EXPECT_EQ(SplitProcessList(u"\n\r\n"), std::vector<std::u16string>{});
  EXPECT_EQ(SplitProcessList(u"one\rtwo\n"), std::vector<std::u16string>{u"onetwo"});
  struct {
    std::u16string proxy, host;
  } cases[] = {{u"http://proxy.example:8080", u"proxy.example"},
               {u"proxy.example:3128", u"proxy.example"},
               {u"proxy.example", u"proxy.example"},
               {u"socks5://h//x:1", u"h//x"},
               {u"", u""}};
  // The scheme and the port are cut off; a later // stays, as h//x shows.
  for (const auto& c : cases) EXPECT_EQ(ProxyHost(c.proxy), c.host);
  EXPECT_EQ(ObjectArrayJson({"a", "b"}), R"([{"object":"a"},{"object":"b"}])");
  EXPECT_EQ(StringArrayJson({}), "[]");
}

}  // namespace
