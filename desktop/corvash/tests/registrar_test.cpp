// The registrar's scripts: what parses and what is refused, and what registering and removing do
// to the registry of a fresh machine.
#include "registrar.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

// The replacements handed to ParseScript: %MODULE% in a quoted value becomes this path, while a
// name missing here, such as %UNKNOWN%, gets the script refused.
const std::vector<std::pair<std::u16string, std::u16string>> kModule = {
    {u"MODULE", u"C:\\x\\Corvash.dll"}};

TEST(ScriptParseTest, DamagedScriptsAreRefusedWithAReason) {
  // Apart from the empty text, each entry breaks the grammar or a value's range: 4294967296, for
  // example, is 2^32, one more than an unsigned 32-bit number can hold. A refused script can be
  // added here alone, since the loop below checks both the result and the reason.
  const char* bad[] = {
      "",  // no root is fine: see below
      "HKXX { A }",
      "HKCR { A ",
      "HKCR { A = s 'unterminated }",
      "HKCR { A = x 'kind' }",
      "HKCR { A = d '12a' }",
      "HKCR { A = d '4294967296' }",
      "HKCR { val A = s 'value outside a key' }",
      "HKCR { A { val = s 'no name' } }",
      "HKCR { A = s '%UNKNOWN%' }",
      "HKCR { A = s '%MODULE' }",
      "HKCR { NoRemove }",
      "HKCR { '' }",
      "HKCR { A } }",
      "HKCR { { } }",
  };
  for (const char* text : bad) {
    std::string error;
    auto script = corvash::ParseScript(text, kModule, &error);
    // An empty text parses to a script without roots, so this entry skips the refusal checks.
    if (std::string(text).empty()) {
      ASSERT_TRUE(script.has_value());
      EXPECT_TRUE(script->roots.empty());
      continue;
    }
    EXPECT_FALSE(script.has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string nested = "HKCR {";
  for (int i = 0; i < 40; ++i) nested += " K {";
  std::string error;
  EXPECT_FALSE(corvash::ParseScript(nested, kModule, &error).has_value());
  // The explicit length keeps the characters after the NUL in the name; built from the pointer
  // alone, the string would end there.
  EXPECT_FALSE(corvash::ParseScript(std::string("HKCR { 'A\0B' }", 15), kModule, &error));
}

TEST(ScriptParseTest, NamesValuesAndReplacements) {
  std::string error;
  // The byte order mark before HKLM is skipped, quotes allow a space in a name, and the unquoted
  // {AB-CD} is read as a name although braces also open blocks. In the value, %MODULE% is
  // replaced, %% gives one percent sign and '' gives one quote.
  auto script = corvash::ParseScript(
      "\xEF\xBB\xBFHKLM { NoRemove 'Soft ware' { ForceRemove {AB-CD} = s '%MODULE% 100%% it''s' "
      "{ val N = d '42' InprocServer32 } } }",
      kModule, &error);
  ASSERT_TRUE(script.has_value()) << error;
  ASSERT_EQ(script->roots.size(), 1u);
  EXPECT_EQ(script->roots[0].root, HKEY_LOCAL_MACHINE);
  const auto& soft = script->roots[0].keys.at(0);
  EXPECT_EQ(soft.name, u"Soft ware");
  EXPECT_EQ(soft.removal, corvash::ScriptKey::Removal::kNoRemove);
  const auto& guid = soft.children.at(0);
  EXPECT_EQ(guid.name, u"{AB-CD}");
  EXPECT_EQ(guid.removal, corvash::ScriptKey::Removal::kForceRemove);
  // The text after the equals sign is the key's first value; the one declared with val follows it.
  ASSERT_EQ(guid.values.size(), 2u);
  EXPECT_EQ(guid.values[0].text, u"C:\\x\\Corvash.dll 100% it's");
  EXPECT_EQ(guid.values[1].name, u"N");
  EXPECT_EQ(guid.values[1].number, 42u);
  EXPECT_EQ(guid.children.at(0).name, u"InprocServer32");
}

class ScriptRunTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();
  }
  // Looks in the 32-bit view, the same one the RunScript calls below are given. Any error on
  // opening counts as absent, not just a missing key.
  static bool Exists(const std::u16string& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &opened) !=
        ERROR_SUCCESS)
      return false;
    RegCloseKey(opened);
    return true;
  }
};

TEST_F(ScriptRunTest, ForceRemoveReplacesPlainKeysGoWhenEmptyNoRemoveStays) {
  std::string error;
  auto script = corvash::ParseScript(
      "HKLM { NoRemove SOFTWARE { NoRemove Kept { ForceRemove Fresh = s 'v' { Sub } "
      "Plain { Inner } } } }",
      kModule, &error);
  ASSERT_TRUE(script) << error;
  // A stale subkey of the ForceRemove key goes at registration.
  HKEY stale = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kept\\Fresh\\Stale", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &stale, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stale);
  // The second argument picks the direction: true registers the script's keys, false removes them.
  ASSERT_EQ(corvash::RunScript(*script, true, KEY_WOW64_32KEY), S_OK);
  EXPECT_FALSE(Exists(u"SOFTWARE\\Kept\\Fresh\\Stale"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Kept\\Fresh\\Sub"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Kept\\Plain\\Inner"));
  // Someone else's key below the plain key keeps it at removal.
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kept\\Plain\\Other", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  // Removal takes Fresh together with its Sub, and Inner because it is empty, but Plain still
  // holds Other and so stays.
  ASSERT_EQ(corvash::RunScript(*script, false, KEY_WOW64_32KEY), S_OK);
  EXPECT_FALSE(Exists(u"SOFTWARE\\Kept\\Fresh"));
  EXPECT_FALSE(Exists(u"SOFTWARE\\Kept\\Plain\\Inner"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Kept\\Plain\\Other"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Kept"));
  // A second removal meets keys that are already gone and must still succeed.
  ASSERT_EQ(corvash::RunScript(*script, false, KEY_WOW64_32KEY), S_OK);
}

}  // namespace
