// Patch entries written as patch records and read back, and their update ids.
#include "trabo/patch_record.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <locale>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "norv/legacy/crypto.h"
#include "norv/legacy/exception.h"
#include "win32_testing.h"

namespace {

using norv::trabo::common::makeUpdateId;
using norv::trabo::common::PatchEntry;
using norv::trabo::common::patchEntryFromJson;

// Hands back the message of whatever was thrown, by the parse or by the read. When nothing is
// thrown it returns a fixed sentence instead, so a table of cases can expect a successful read
// with the same substring check it uses for errors.
std::string ReadPatchError(const std::string& text) {
  try {
    patchEntryFromJson(nlohmann::json::parse(text));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "read without an error";
}

// The first three calls split "abc" differently over the four parts and must share one id, while
// "abcd" must not. The expected id is the Base64 text of the MD5 digest of "abc" as UTF-16LE
// bytes, zhRzz4DGs/2o49/ABq3DFQ==, in upper case.
TEST(PatchRecordTest, TheUpdateIdDependsOnTheJoinedCharactersAlone) {
  EXPECT_EQ(makeUpdateId(u"a", u"b", u"c", u""), u"ZHRZZ4DGS/2O49/ABQ3DFQ==");
  EXPECT_EQ(makeUpdateId(u"ab", u"", u"c", u""), u"ZHRZZ4DGS/2O49/ABQ3DFQ==");
  EXPECT_EQ(makeUpdateId(u"", u"", u"", u"abc"), u"ZHRZZ4DGS/2O49/ABQ3DFQ==");
  EXPECT_NE(makeUpdateId(u"a", u"b", u"c", u"d"), u"ZHRZZ4DGS/2O49/ABQ3DFQ==");
  try {
    makeUpdateId(u"", u"", u"", u"");
    ADD_FAILURE() << "an id of nothing";
  } catch (const norv::BaseException& error) {
    EXPECT_EQ(error.reason(), u"Bad argument: source is empty");
  }
}

// Under a Turkish locale the locale's upper case of i is a dotted capital I; the id keeps the
// plain letters. The locale is compiled for the test from the system's locale sources.
class TurkishLocaleTest : public win32::testing::MachineTest {
 protected:
  // The locale is global to the process, so it goes back to "C" before the fixture's own teardown.
  // Otherwise later tests in the same run would still work under Turkish rules.
  void TearDown() override {
    UseLocale("C");
    unsetenv("LOCPATH");
    MachineTest::TearDown();
  }

  // The C library's and the C++ library's global locale. The C library keeps a name of a locale
  // loaded from LOCPATH that it never frees, which the leak checker must not count.
  static bool UseLocale(const char* name) {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
    // setlocale reports a locale it cannot load by returning null, whereas the std::locale
    // constructor throws. Trying the C library first turns a missing locale into a plain false for
    // the caller's assertion.
    bool done = std::setlocale(LC_ALL, name) != nullptr;
    if (done) std::locale::global(std::locale(name));
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
    return done;
  }
};

// Bulletin ids whose digest's Base64 text holds a lower-case i, the letter a Turkish locale
// upper-cases to a dotted capital I.
std::vector<std::u16string> IdsWithAnI() {
  // Tries KB0 to KB199 and stops at three hits. It may return fewer, or none, so the caller has to
  // check for an empty result before relying on it.
  std::vector<std::u16string> found;
  for (int n = 0; n < 200 && found.size() < 3; ++n) {
    std::u16string bulletin = u"KB";
    for (char digit : std::to_string(n)) bulletin.push_back(static_cast<char16_t>(digit));
    norv::crypto::Bytes bytes;
    // Each UTF-16 unit goes in low byte first, for example K as 4B 00. The digest must cover the
    // same bytes as the update id's, or the search would pick ids whose Base64 text has no i in
    // it.
    for (char16_t unit : bulletin) {
      bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (norv::crypto::toBase64String(norv::crypto::md5(bytes)).find(u'i') != std::u16string::npos)
      found.push_back(bulletin);
  }
  return found;
}

TEST_F(TurkishLocaleTest, TheUpdateIdIsTheSameUnderATurkishLocale) {
  const std::vector<std::u16string> bulletins = IdsWithAnI();
  ASSERT_FALSE(bulletins.empty());
  std::vector<std::u16string> ids;
  // These reference ids are made while the "C" locale is still active. Moved below the locale
  // switch, the later comparison would only compare Turkish results with each other.
  for (const auto& bulletin : bulletins) ids.push_back(makeUpdateId(bulletin, u"", u"", u""));

  // The locale's sources come with Debian's locales package (scripts/install-deps).
  ASSERT_TRUE(std::filesystem::exists("/usr/share/i18n/locales/tr_TR"));
  const std::filesystem::path locales = root() / "locales";
  std::filesystem::create_directories(locales);
  const auto built = win32::testing::RunProgram(
      "/usr/bin/localedef", {"-i", "tr_TR", "-f", "UTF-8", (locales / "tr_TR.UTF-8").string()});
  ASSERT_TRUE(built.exitCode == 0 || built.exitCode == 1) << built.err;  // 1: warnings only
  // LOCPATH has to be set before UseLocale, because the C library looks there when it loads the
  // locale by name.
  setenv("LOCPATH", locales.c_str(), 1);
  ASSERT_TRUE(UseLocale("tr_TR.UTF-8")) << built.err;
  // Proves that the loaded locale really maps i to U+0130. Without this check a locale with
  // ordinary case rules would let the test pass while showing nothing.
  ASSERT_EQ(std::towupper(L'i'), static_cast<wint_t>(0x130)) << "the locale is not Turkish";

  EXPECT_EQ(makeUpdateId(u"a", u"b", u"c", u""), u"ZHRZZ4DGS/2O49/ABQ3DFQ==");
  // The "abc" id has no i in its Base64 text and so cannot reveal the Turkish mapping. These
  // bulletins were picked because theirs do.
  for (size_t i = 0; i < bulletins.size(); ++i) {
    EXPECT_EQ(makeUpdateId(bulletins[i], u"", u"", u""), ids[i]);
    EXPECT_EQ(ids[i].find(u'\u0130'), std::u16string::npos);
  }
}

TEST(PatchRecordTest, SeverityAndCategoryKeepSixteenBits) {
  PatchEntry entry(u"b", u"p", u"s", u"u", u"e");
  entry.severity = 65535;
  entry.category = 65534;
  const nlohmann::json written = entry;
  EXPECT_EQ(written.dump().find(R"("severity":65535)") != std::string::npos, true);
  EXPECT_EQ(written["category"], 65534);

  struct Case {
    const char* value;
    uint16_t expected;
  };
  // Numbers are cut to their low sixteen bits and not refused: 65537 - 65536 gives 1, -1 gives
  // 65535, and the largest unsigned 64-bit value, all ones, gives 65535 too. A fraction is dropped
  // first, so 2.9 gives 2, and null counts as 0.
  const Case cases[] = {
      {"65537", 1}, {"-1", 65535}, {"2.9", 2}, {"18446744073709551615", 65535}, {"null", 0}};
  for (const auto& c : cases) {
    const auto read =
        patchEntryFromJson(nlohmann::json::parse(std::string(R"({"severity":)") + c.value + "}"));
    EXPECT_EQ(read.severity, c.expected) << c.value;
  }
}

TEST(PatchRecordTest, MissingAndNullMembersKeepTheReadsDefaults) {
  for (const char* text : {R"({"bulletin_id":null})", "{}",
                           R"({"patch_specifier":{"id":null,"region":null},"cve_id":null})"}) {
    const PatchEntry entry = patchEntryFromJson(nlohmann::json::parse(text));
    PatchEntry expected(u"", u"", u"", u"", u"");
    // The constructor fills in the all-zero GUID, but a read leaves the specifier id empty when it
    // is missing or null. The expected entry has to be cleared by hand to match.
    expected.patchSpecifier.id.clear();
    EXPECT_EQ(entry, expected) << text;
    EXPECT_TRUE(entry.patchSpecifier.id.empty());
  }
  // An entry made in code starts with the all-zero GUID as its specifier id.
  EXPECT_EQ(PatchEntry(u"", u"", u"", u"", u"").patchSpecifier.id,
            u"00000000-0000-0000-0000-000000000000");
}

TEST(PatchRecordTest, AMemberOfTheWrongTypeIsTheJsonLibrarysTypeError) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Null is accepted for a whole member but not for an element inside cve_id. The region 1e19 lies
  // above the signed 64-bit maximum of about 9.22e18 and is an error, unlike severity, which
  // wraps. A numeric update_id passes because reading ignores that member.
  const Case cases[] = {
      {R"({"cve_id":"CVE-1"})", "type must be array, but is string"},
      {R"({"cve_id":[1]})", "type must be string, but is number"},
      {R"({"cve_id":[null]})", "type must be string, but is null"},
      {R"({"vendor":1})", "type must be string, but is number"},
      {R"({"severity":"1"})", "type must be number, but is string"},
      {R"({"category":false})", "type must be number, but is boolean"},
      {R"({"patch_specifier":[]})", "type must be object, but is array"},
      {R"({"patch_specifier":{"region":"1"}})", "type must be number, but is string"},
      {R"({"patch_specifier":{"region":1e19}})", "number out of range in member \"region\""},
      {R"({"update_id":5})", "read without an error"},
      {R"([])", "type must be object, but is array"},
      {R"("text")", "type must be object, but is string"},
  };
  for (const auto& c : cases) {
    const std::string error = ReadPatchError(c.text);
    // Looks for a part of the message, since the JSON library puts its own exception name and
    // number in front of the text.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
}

TEST(PatchRecordTest, AFullEntryIsWrittenInMemberOrderAndReadBackEqual) {
  PatchEntry entry(u"MS24-001", u"Pr\u00f6dukt \u65e5\u672c \U0001F600", u"SP2", u"Security Update",
                   u"2030-01-01");
  entry.severity = 4;
  entry.category = 0xFFFF;
  entry.patchSpecifier = {u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", -5};
  entry.vendor = u"Vendor";
  entry.userFriendlyUpdateName = u"Friendly \u00e9";
  // The empty element in the middle must survive the round trip, so a list that skipped empty
  // texts would fail the comparison.
  entry.cveIds = {u"CVE-2024-1", u"", u"CVE-2024-3"};
  entry.descriptionUrl = u"https://h/kb";

  nlohmann::json written = entry;
  const std::string text = written.dump();
  // The JSON library's default object keeps its members sorted by name, so this order is
  // alphabetical and independent of the order in which the entry sets them.
  const std::vector<std::string> order = {
      "bulletin_id", "category",        "cve_id",       "description_url",
      "end_of_life", "patch_specifier", "product_name", "service_pack",
      "severity",    "update_id",       "update_name",  "user_friendly_update_name",
      "vendor"};
  std::vector<std::string> names;
  for (const auto& item : written.items()) names.push_back(item.key());
  EXPECT_EQ(names, order);
  EXPECT_NE(text.find(R"("patch_specifier":{"id":"{6B29FC40-CA47-1067-B31D-00DD010662DA}",)"
                      R"("region":-5})"),
            std::string::npos)
      << text;
  // The literal is split after \xB6 because a hex escape takes every hex digit that follows, and
  // the d of "dukt" would become part of it.
  EXPECT_NE(text.find("Pr\xC3\xB6"
                      "dukt"),
            std::string::npos)
      << text;
  const std::u16string id =
      makeUpdateId(entry.bulletinId, entry.productName, entry.servicePack, entry.updateName);
  EXPECT_EQ(written["update_id"], nlohmann::json(std::string(id.begin(), id.end())));

  EXPECT_EQ(patchEntryFromJson(nlohmann::json::parse(text)), entry);

  // A planted update id is not kept: writing again derives it from the entry.
  written["update_id"] = "PLANTED";
  const PatchEntry read = patchEntryFromJson(written);
  // Equality alone would not show whether the planted id was dropped, so the next check also
  // compares the rewritten text with the first one.
  EXPECT_EQ(read, entry);
  EXPECT_EQ(nlohmann::json(read).dump(), text);
}

}  // namespace
