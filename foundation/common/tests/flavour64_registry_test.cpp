// The 64-bit build of the registry wrapper and the small text helpers: the edge cases of reading
// odd values, creating, copying and deleting key trees, enumeration bounds and multi-strings, the
// UTF-8 operations that reach the UTF-16 ones through the object's table, and the default view,
// which in this build is the 64-bit one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/registry.h"
#include "win32_testing.h"

// The tests below expect view flags 0 to mean the 64-bit view, so a build of the other flavour
// stops here at compile time instead of failing at run time.
static_assert(TOLM_FLAVOUR_64, "these tests are for the 64-bit flavour");

namespace {

using Bytes = std::vector<uint8_t>;

// The path is relative to HKEY_LOCAL_MACHINE, the root that Put, RawKeyExists and Get open.
const std::u16string kBase = u"SOFTWARE\\Norvane\\Flavour64";

// Lays the text out as little-endian UTF-16, the form the raw registry calls store: u"x" becomes
// 78 00. No terminator is added, so a caller that wants one in the stored value appends u'\0'
// itself.
Bytes Units(std::u16string_view text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// Writes a value of any type straight through the registry calls, in `view`.
void Put(const std::u16string& key, const std::u16string& name, DWORD type, const Bytes& data,
         REGSAM view = 0) {
  HKEY opened = nullptr;
  // The call also creates missing levels, so a path such as Tree\A\B\C needs no setup. A failed
  // ASSERT returns from Put alone: the failure is recorded, but the calling test goes on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                            nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(opened, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
      ERROR_SUCCESS);
  RegCloseKey(opened);
}

// Asks the registry calls directly, so a key is not reported by the same wrapper that is under
// test. Any failure to open counts as absent. With `view` 0 the process decides which view is
// meant.
bool RawKeyExists(const std::u16string& key, REGSAM view = 0) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS)
    return false;
  RegCloseKey(opened);
  return true;
}

// The raw bytes and type of a value; false when it is missing.
bool Get(const std::u16string& key, const std::u16string& name, DWORD* type, Bytes* data,
         REGSAM view = 0) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) !=
      ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  // The first query passes no buffer and learns only the size; the second one fills a buffer of
  // that size. When the first fails, `data` keeps what it held.
  bool found =
      RegQueryValueExW(opened, name.c_str(), nullptr, type, nullptr, &size) == ERROR_SUCCESS;
  if (found) {
    data->assign(size, 0);
    found =
        RegQueryValueExW(opened, name.c_str(), nullptr, type, data->data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(opened);
  return found;
}

class Flavour64RegistryTest : public win32::testing::MachineTest {
 protected:
  void TearDown() override {
    // The view is a setting of the whole process, and one test changes it. Without this reset the
    // raw calls with view 0 in later tests would go to the 32-bit view.
    win32::registry::SetProcessView(win32::registry::View::k64);
    MachineTest::TearDown();
  }
  // GoogleTest builds a new fixture for each test, so view flags set on this object do not carry
  // over to the next one.
  Win32Registry registry_;
};

// ---- The default view ------------------------------------------------------------------------

TEST_F(Flavour64RegistryTest, ValueOnlyInThe32BitViewIsNotSeenWithDefaultViewFlags) {
  Put(kBase, u"Written32", REG_DWORD, {32, 0, 0, 0}, KEY_WOW64_32KEY);
  uint32_t value = 0;
  int error = -1;

  EXPECT_FALSE(registry_.ReadDword(kBase, u"Written32", &value, &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  EXPECT_FALSE(registry_.KeyExists(kBase));

  // The flags apply to the calls that follow on the same object: the value that was missing a
  // moment ago is now found.
  registry_.SetViewFlags(KEY_WOW64_32KEY);
  EXPECT_TRUE(registry_.ReadDword(kBase, u"Written32", &value, &error));
  EXPECT_EQ(value, 32u);
}

// The build decides what view flags 0 mean, not the view the hosting process chose.
TEST_F(Flavour64RegistryTest, DefaultViewStays64BitInAProcessThatChoseThe32BitView) {
  // The same name holds 32 in one view and 64 in the other, so the number read back tells which
  // view was used.
  Put(kBase, u"Bits", REG_DWORD, {32, 0, 0, 0}, KEY_WOW64_32KEY);
  Put(kBase, u"Bits", REG_DWORD, {64, 0, 0, 0}, KEY_WOW64_64KEY);
  win32::registry::SetProcessView(win32::registry::View::k32);
  uint32_t value = 0;

  ASSERT_TRUE(registry_.ReadDword(kBase, u"Bits", &value));
  EXPECT_EQ(value, 64u);

  // Creating and writing must follow the build as well. The checks name their view explicitly,
  // because the raw helpers with view 0 would follow the process, which is set to the 32-bit view
  // here.
  ASSERT_TRUE(registry_.CreateKey(kBase + u"\\Created"));
  ASSERT_TRUE(registry_.WriteDword(kBase + u"\\Created", u"Mine", 7));
  DWORD type = 0;
  Bytes data;
  EXPECT_TRUE(Get(kBase + u"\\Created", u"Mine", &type, &data, KEY_WOW64_64KEY));
  EXPECT_FALSE(RawKeyExists(kBase + u"\\Created", KEY_WOW64_32KEY));
}

// ---- Reading odd values ------------------------------------------------------------------------

TEST_F(Flavour64RegistryTest, ExpandableStringIsReturnedUnexpandedAndADwordIsTheWrongType) {
  // The terminator is appended as a separate character because building the string from the
  // literal stops at its NUL. ReadString is expected to give the text back without it.
  Put(kBase, u"Expand", REG_EXPAND_SZ, Units(std::u16string(u"%SystemRoot%\\x") + u'\0'));
  Put(kBase, u"Number", REG_DWORD, {1, 0, 0, 0});
  std::u16string text = u"before";
  int error = -1;

  EXPECT_TRUE(registry_.ReadString(kBase, u"Expand", text, &error));
  EXPECT_EQ(text, u"%SystemRoot%\\x");

  // `text` still holds the string of the read before. A value of the wrong type must empty it, so
  // that no caller goes on with stale text.
  EXPECT_FALSE(registry_.ReadString(kBase, u"Number", text, &error));
  EXPECT_EQ(error, RegistryErrorWrongType);
  EXPECT_EQ(text, u"");
}

// A value without a type is accepted by its size. The bytes 78 56 34 12 are read in little-endian
// order and give 0x12345678.
TEST_F(Flavour64RegistryTest, NoneValueOfFourBytesReadsAsDword) {
  Put(kBase, u"None", REG_NONE, {0x78, 0x56, 0x34, 0x12});
  uint32_t value = 0;
  int error = -1;

  EXPECT_TRUE(registry_.ReadDword(kBase, u"None", &value, &error));
  EXPECT_EQ(error, RegistryErrorSuccess);
  EXPECT_EQ(value, 0x12345678u);
}

// ---- Key trees
// -----------------------------------------------------------------------------------

TEST_F(Flavour64RegistryTest, CreateKeyMakesEveryLevelAndALoneLevelNothing) {
  int error = -1;
  ASSERT_TRUE(registry_.CreateKey(std::u16string(u"Flavour64Top\\Second\\Third"), &error));
  EXPECT_TRUE(RawKeyExists(u"Flavour64Top"));
  EXPECT_TRUE(RawKeyExists(u"Flavour64Top\\Second"));
  EXPECT_TRUE(RawKeyExists(u"Flavour64Top\\Second\\Third"));

  // A path without a backslash reports success although no key appears, so a true result does not
  // prove that a single-level key exists.
  EXPECT_TRUE(registry_.CreateKey(std::u16string(u"Flavour64Alone"), &error));
  EXPECT_EQ(error, RegistryErrorSuccess);
  EXPECT_FALSE(RawKeyExists(u"Flavour64Alone"));
}

// SourceCopy starts with the same characters as Source, so a plain prefix comparison would refuse
// it too. The refusal must look at whole path components: Source\Copy lies inside the source,
// SourceCopy beside it.
TEST_F(Flavour64RegistryTest, CopyKeyIntoItsOwnSubkeyIsRefusedButIntoALookalikeSiblingWorks) {
  Put(kBase + u"\\Source\\Child", u"v", REG_SZ, Units(std::u16string(u"x") + u'\0'));
  int error = -1;

  EXPECT_FALSE(registry_.CopyKey(kBase + u"\\Source", kBase + u"\\Source\\Copy", &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_FALSE(RawKeyExists(kBase + u"\\Source\\Copy"));

  EXPECT_TRUE(registry_.CopyKey(kBase + u"\\Source", kBase + u"\\SourceCopy", &error));
  // The value sits one level below the copied key, which shows that the copy descends, and its
  // type and raw bytes, terminator included, must arrive unchanged.
  DWORD type = 0;
  Bytes data;
  ASSERT_TRUE(Get(kBase + u"\\SourceCopy\\Child", u"v", &type, &data));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(data, Units(std::u16string(u"x") + u'\0'));
}

TEST_F(Flavour64RegistryTest, DeleteKeyTreeRemovesNestedKeysWhereDeleteSubKeyRefuses) {
  // Two branches of different depth: the deletion has to come back up from C and still find D.
  Put(kBase + u"\\Tree\\A\\B\\C", u"v", REG_DWORD, {1, 0, 0, 0});
  Put(kBase + u"\\Tree\\D", u"v", REG_DWORD, {1, 0, 0, 0});
  int error = -1;

  // The test fixes no particular error, only that it is not success and that the deepest key
  // survives the refusal.
  EXPECT_FALSE(registry_.DeleteSubKey(kBase, std::u16string(u"Tree"), &error));
  EXPECT_NE(error, RegistryErrorSuccess);
  EXPECT_TRUE(RawKeyExists(kBase + u"\\Tree\\A\\B\\C"));

  EXPECT_TRUE(registry_.DeleteKeyTree(kBase, u"Tree", &error));
  EXPECT_FALSE(RawKeyExists(kBase + u"\\Tree"));
  // Only the named subkey goes; the parent passed as the first argument stays.
  EXPECT_TRUE(RawKeyExists(kBase));
}

// The name buffer holds the longest legal name and its terminator, as in the 32-bit build: a
// name of 255 characters enumerates (a buffer of 255 would end the enumeration with error 3).
TEST_F(Flavour64RegistryTest, SubkeyNameOf255CharactersStillEnumerates) {
  Put(kBase + u"\\Long\\short", u"v", REG_DWORD, {1, 0, 0, 0});
  std::u16string longest(255, u'k');
  Put(kBase + u"\\Long\\" + longest, u"v", REG_DWORD, {1, 0, 0, 0});
  std::vector<std::u16string> names;
  int error = -1;

  // The return value is the number of names. The long name is created second but comes first,
  // since "k" sorts before "short".
  EXPECT_EQ(registry_.EnumerateSubKeys(kBase + u"\\Long", names, &error), 2);
  EXPECT_EQ(error, RegistryErrorSuccess);
  EXPECT_EQ(names, (std::vector<std::u16string>{longest, u"short"}));
}

// ---- Multi-strings and the split helper
// ----------------------------------------------------------

TEST_F(Flavour64RegistryTest, EmptyListIsWrittenAsTwoNulsAndAListWithAnEmptyStringNotAtAll) {
  ASSERT_TRUE(registry_.CreateKey(kBase + u"\\Multi"));
  int error = -1;

  EXPECT_TRUE(registry_.WriteMultiString(kBase + u"\\Multi", u"Empty",
                                         std::vector<std::u16string>{}, &error));
  DWORD type = 0;
  Bytes data;
  ASSERT_TRUE(Get(kBase + u"\\Multi", u"Empty", &type, &data));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // Four zero bytes are two UTF-16 NULs, which is how an empty list is stored.
  EXPECT_EQ(data, Bytes(4, 0));

  // In a multi-string an empty entry reads as the end of the list, so {"a", ""} could not be read
  // back. The whole write is refused and no value is left behind.
  EXPECT_FALSE(registry_.WriteMultiString(kBase + u"\\Multi", u"Hole",
                                          std::vector<std::u16string>{u"a", u""}, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_FALSE(Get(kBase + u"\\Multi", u"Hole", &type, &data));
}

TEST(Flavour64TextTest, SplitKeepsEmptyFields) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  // The number of fields is the number of separators plus one: "a,,b" gives three, "," gives two
  // empty ones, and the empty text gives one empty field, not an empty list.
  const Case cases[] = {{"a,,b", {"a", "", "b"}}, {"", {""}}, {",", {"", ""}}, {"a", {"a"}}};
  for (const Case& c : cases) EXPECT_EQ(NorvString::Split(c.text, ','), c.parts) << c.text;
}

// ---- The object's table
// ----------------------------------------------------------------------------

// Overrides of UTF-16 operations change their UTF-8 forms too.
class CountingRegistry : public Win32Registry {
 public:
  using Win32Registry::EnumerateSubKeys;
  using Win32Registry::ReadString;
  // Declaring an override hides the other overloads of that name, which the using-declarations
  // above bring back. The qualified call to the base keeps the results unchanged and does not come
  // back here.
  int EnumerateSubKeys(const std::u16string& key, std::vector<std::u16string>& names,
                       int* error) override {
    ++enumerations;
    return Win32Registry::EnumerateSubKeys(key, names, error);
  }
  bool ReadString(const std::u16string& key, const std::u16string& name, std::u16string& value,
                  int* error) override {
    ++reads;
    return Win32Registry::ReadString(key, name, value, error);
  }
  // Both counters go up before the call is passed on, so failed calls count too.
  int enumerations = 0;
  int reads = 0;
};

TEST_F(Flavour64RegistryTest, Utf8OperationsReachTheirUtf16Overrides) {
  Put(kBase + u"\\Slots\\One", u"Text", REG_SZ, Units(std::u16string(u"\u00e9t\u00e9") + u'\0'));
  CountingRegistry counting;
  // Calling through the base reference means that the counters can move only if the UTF-8 forms
  // dispatch through the virtual UTF-16 ones.
  Registry& registry = counting;
  std::string key = "SOFTWARE\\Norvane\\Flavour64\\Slots";

  EXPECT_EQ(registry.GetSubKeyCount(key), 1);
  EXPECT_EQ(registry.GetSubKeyPath(key, 0), key + "\\One");
  std::vector<std::string> names;
  EXPECT_EQ(registry.EnumerateSubKeys(key, names), 1);
  // Three enumerations for the three calls above: names kept from an earlier call would make the
  // number smaller.
  EXPECT_EQ(counting.enumerations, 3);

  std::string utf8;
  EXPECT_TRUE(registry.ReadString(key + "\\One", "Text", utf8));
  EXPECT_EQ(utf8, "\xC3\xA9t\xC3\xA9");
  std::u16string wide;
  EXPECT_TRUE(registry.ReadString(key + "\\One", "Text", wide));
  // One read returned UTF-8 and the other UTF-16, both with UTF-8 key and name, and each passed
  // through the override once.
  EXPECT_EQ(counting.reads, 2);
}

}  // namespace
