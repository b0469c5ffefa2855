// The texts of the end-user terms plug-in: the version document in every shape, the acceptance
// message in every shape, and the JSON texts built around a version.
#include "terms_texts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norv/string.h"

namespace {

using nostrin::ReadAcceptance;
using nostrin::ReadVersionDocument;

// An unusable body normally gives nothing and sets a warning; the empty version is the exception
// and gives nothing in silence. The padded last case is refused for its length alone, since its
// version is the accepted 4.1.
TEST(TermsTexts, VersionDocumentsGiveTheirVersionOrNothingWithAWarning) {
  struct Case {
    std::string body;
    std::optional<std::string> version;
    bool warns;
  };
  const std::vector<Case> cases = {
      {R"({"version":"4.1","other":[1]})", "4.1", false},
      {R"({"version":"a\"b\\c"})", "a\"b\\c", false},
      {R"({"version":""})", std::nullopt, false},
      {R"({"version":4.1})", std::nullopt, true},
      {R"({"other":"4.1"})", std::nullopt, true},
      {R"(["4.1"])", std::nullopt, true},
      {R"({"version":)", std::nullopt, true},
      {"", std::nullopt, true},
      {R"({"version":"4.1\u0007"})", std::nullopt, true},
      {R"({"version":"4.1\n"})", std::nullopt, true},
      // An acceptance carries 63 UTF-16 units: {"version":"..."} leaves 49 for the version.
      {R"({"version":")" + std::string(49, 'v') + R"("})", std::string(49, 'v'), false},
      {R"({"version":")" + std::string(50, 'v') + R"("})", std::nullopt, true},
      {R"({"version":"4.1","pad":")" + std::string(64 * 1024, 'p') + R"("})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::string warning;
    // The label is cut to 60 characters because the last body is longer than 64 KiB.
    EXPECT_EQ(ReadVersionDocument(c.body, &warning), c.version) << c.body.substr(0, 60);
    EXPECT_EQ(!warning.empty(), c.warns) << c.body.substr(0, 60) << ": " << warning;
  }
}

std::u16string Utf16(const std::string& text) { return NorvString::Utf8ToWide(text); }

TEST(TermsTexts, AcceptancesCountOnlyInTheirOneShape) {
  // ReadAcceptance takes its length in bytes, hence the size times 2: these 17 units make 34
  // bytes.
  const std::u16string plain = Utf16(R"({"version":"4.1"})");
  // Built by VersionObjectText, so the check also proves that what it escapes reads back as the
  // same version.
  const std::u16string quoted = Utf16(nostrin::VersionObjectText("a\"b\\c"));
  const std::u16string notJson = Utf16("version 4.1");
  const std::u16string noVersion = Utf16(R"({"v":"4.1"})");
  // One string serves all the calls and is not cleared between them, so each emptiness check
  // covers every call before it.
  std::string error;
  EXPECT_EQ(ReadAcceptance(1, plain.data(), plain.size() * 2, &error), "4.1");
  EXPECT_EQ(ReadAcceptance(1, quoted.data(), quoted.size() * 2, &error), "a\"b\\c");
  EXPECT_TRUE(error.empty());
  // Ignored without a reason: another id, no data, 128 bytes, no version.
  EXPECT_EQ(ReadAcceptance(2, plain.data(), plain.size() * 2, &error), std::nullopt);
  EXPECT_EQ(ReadAcceptance(1, nullptr, 0, &error), std::nullopt);
  // 64 units are 128 bytes, one unit over the limit. The text is not JSON either, yet no error is
  // expected, so the size has to be checked before parsing.
  const std::u16string big(64, u'a');
  EXPECT_EQ(ReadAcceptance(1, big.data(), 128, &error), std::nullopt);
  EXPECT_EQ(ReadAcceptance(1, noVersion.data(), noVersion.size() * 2, &error), std::nullopt);
  EXPECT_TRUE(error.empty());
  // Of the right shape but no JSON: the reason is given.
  EXPECT_EQ(ReadAcceptance(1, notJson.data(), notJson.size() * 2, &error), std::nullopt);
  EXPECT_FALSE(error.empty());
}

TEST(TermsTexts, TheVersionObjectIsValidJsonHoldingTheVersion) {
  for (const std::string version : {"4.1", "a\"b\\c", "caf\xc3\xa9", "</p>"}) {
    const nlohmann::json parsed =
        nlohmann::json::parse(nostrin::VersionObjectText(version), nullptr, false);
    // Parsing runs with exceptions off, so bad text gives a discarded value that is no object. The
    // assertion then ends the test before value(), which throws on anything but an object.
    ASSERT_TRUE(parsed.is_object()) << version;
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.value("version", ""), version);
  }
  // The exact text counts too: added spaces would use up units of the 63 an acceptance may have.
  EXPECT_EQ(nostrin::VersionObjectText("4.1"), R"({"version":"4.1"})");
}

}  // namespace
