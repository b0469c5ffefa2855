// Win32Registry over a fresh machine registry: every operation's outcome codes and the edge cases
// of reading odd values, creating and deleting levels, copying trees and the two views.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "norv/win32_registry.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The same key in narrow and wide form, because the wrapper has overloads for both and they differ
// in some failure cases.
const std::string kBase = "SOFTWARE\\T";
const std::u16string kBaseW = u"SOFTWARE\\T";

// Copies the code units as they lie in memory and adds no terminator. A test that wants NULs
// stored must include them and pass an explicit length, as in u16string(u"ab\0\0", 4).
Bytes Units(std::u16string_view text) {
  Bytes bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// Writes a value with exactly these bytes, creating the key.
void Put(const std::u16string& key, const std::u16string& name, DWORD type, const Bytes& bytes,
         REGSAM view = 0) {
  // Calls the registry API directly, because the wrapper's writes refuse to create keys and tests
  // need values the wrapper would not produce.
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                            nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The byte count is passed exactly as given, so a string can be stored without a terminator or
  // with half a code unit.
  ASSERT_EQ(
      RegSetValueExW(handle, name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
      ERROR_SUCCESS);
  RegCloseKey(handle);
}

// Looks in the default view, and counts every failure to open as absence, not just a missing key.
bool Exists(const std::u16string& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return false;
  RegCloseKey(handle);
  return true;
}

class Win32RegistryTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Makes the base key exist before each test, since wrapper writes need an existing key. It
    // also accounts for the single value that the count test expects.
    Put(kBaseW, u"seed", REG_DWORD, {0, 0, 0, 0});
  }
  Win32Registry registry;
  // Starts at a value that is not success, so a 0 after a call shows that the call stored it.
  int error = -1;
};

struct StringCase {
  const char* what;
  DWORD type;
  Bytes stored;
  std::u16string expected;
};

TEST_F(Win32RegistryTest, ReadStringKeepsWhatIsStored) {
  // At most one trailing NUL is taken off: four units ab\0\0 come back as three, ab\0. Three
  // stored bytes hold one whole unit, so the odd last byte is dropped. Environment references stay
  // unexpanded.
  const StringCase cases[] = {
      {"no terminator", REG_SZ, Units(u"abc"), u"abc"},
      {"two trailing NULs", REG_SZ, Units(std::u16string(u"ab\0\0", 4)),
       std::u16string(u"ab\0", 3)},
      {"zero bytes", REG_SZ, {}, u""},
      {"odd byte dropped", REG_SZ, {'a', 0, 'b'}, u"a"},
      {"unexpanded", REG_EXPAND_SZ, Units(std::u16string(u"%TEMP%\\x\0", 9)), u"%TEMP%\\x"},
  };
  for (const auto& c : cases) {
    Put(kBaseW, u"s", c.type, c.stored);
    // The old content must vanish even when the stored value has zero bytes.
    std::u16string wide = u"junk";
    EXPECT_TRUE(registry.ReadString(kBaseW, u"s", wide, &error)) << c.what;
    EXPECT_EQ(error, 0) << c.what;
    EXPECT_EQ(wide, c.expected) << c.what;
    std::string narrow = "junk";
    EXPECT_TRUE(registry.ReadString(kBase, "s", narrow, &error)) << c.what;
  }
}

// What a failed read leaves behind depends on how far it got. Once the key is open, a wrong type
// or a missing value empties the wide output. If the key cannot be opened, the wide output keeps
// its old text, whether the key was given wide or narrow. The narrow output is emptied in that
// case too.
TEST_F(Win32RegistryTest, ReadStringFailuresAndWhatTheOutputHolds) {
  Put(kBaseW, u"d", REG_DWORD, {1, 0, 0, 0});
  std::u16string wide = u"keep";
  EXPECT_FALSE(registry.ReadString(kBaseW, u"d", wide, &error));
  EXPECT_EQ(error, RegistryErrorWrongType);
  EXPECT_EQ(wide, u"");
  wide = u"keep";
  EXPECT_FALSE(registry.ReadString(kBaseW, u"missing", wide, &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  EXPECT_EQ(wide, u"");
  wide = u"keep";
  EXPECT_FALSE(registry.ReadString(u"SOFTWARE\\Missing", u"x", wide, &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  EXPECT_EQ(wide, u"keep");
  std::u16string viaNarrowKey = u"keep";
  EXPECT_FALSE(registry.ReadString(std::string("SOFTWARE\\Missing"), "x", viaNarrowKey, &error));
  EXPECT_EQ(viaNarrowKey, u"keep");
  std::string narrow = "keep";
  EXPECT_FALSE(registry.ReadString(std::string("SOFTWARE\\Missing"), "x", narrow, &error));
  EXPECT_EQ(narrow, "");
}

TEST_F(Win32RegistryTest, NumbersAcceptTheirTypeOrNone) {
  // Four bytes without a type are accepted as a number, low byte first, so 7, 0, 0, 0 reads as 7.
  Put(kBaseW, u"none", REG_NONE, {7, 0, 0, 0});
  uint32_t value = 0;
  EXPECT_TRUE(registry.ReadDword(kBase, "none", &value, &error));
  EXPECT_EQ(value, 7u);
  // Twelve units make 24 bytes, far more than a DWORD holds. The wrong type must still be what is
  // reported, not the size.
  Put(kBaseW, u"text", REG_SZ, Units(std::u16string(u"a long text\0", 12)));
  EXPECT_FALSE(registry.ReadDword(kBase, "text", &value, &error));
  EXPECT_EQ(error, RegistryErrorWrongType);
  EXPECT_FALSE(registry.ReadDword(kBase, "missing", &value, &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  // The value exists and was readable above, so the null output pointer alone causes this refusal.
  EXPECT_FALSE(registry.ReadDword(kBase, "none", nullptr, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  // Eight different bytes, so swapped or cut halves would show in the value read back.
  ASSERT_TRUE(registry.WriteQword(kBase, "q", 0x0102030405060708ull, &error));
  uint64_t q = 0;
  EXPECT_TRUE(registry.ReadQword(kBaseW, u"q", &q, &error));
  EXPECT_EQ(q, 0x0102030405060708ull);
  EXPECT_EQ(registry.GetValueType(kBase, "q", &error), REG_QWORD);
  EXPECT_FALSE(registry.ReadQword(kBase, "text", &q, &error));
  EXPECT_EQ(error, RegistryErrorWrongType);
}

TEST_F(Win32RegistryTest, WritesNeverCreateKeys) {
  EXPECT_FALSE(registry.WriteDword("SOFTWARE\\New\\Key", "v", 1, &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  EXPECT_FALSE(registry.WriteString("SOFTWARE\\New\\Key", "v", std::string("x"), &error));
  EXPECT_FALSE(registry.WriteBinary("SOFTWARE\\New\\Key", "v", Bytes{1}, &error));
  // Checks the upper level, to show that a refused write does not leave part of the path behind.
  EXPECT_FALSE(Exists(u"SOFTWARE\\New"));
  ASSERT_TRUE(registry.CreateKey("SOFTWARE\\New\\Key", &error));
  // The same write now succeeds, so the missing key was the only reason for the failures above.
  EXPECT_TRUE(registry.WriteDword("SOFTWARE\\New\\Key", "v", 1, &error));
  EXPECT_EQ(error, 0);
}

TEST_F(Win32RegistryTest, CreateKeyMakesLevelsTopDown) {
  EXPECT_TRUE(registry.CreateKey(kBase + "\\A\\B\\C", &error));
  EXPECT_TRUE(Exists(kBaseW + u"\\A\\B\\C"));
  // A path without a backslash reports success but creates no key, so true alone does not prove
  // that such a key exists.
  EXPECT_TRUE(registry.CreateKey("OnlyOneLevel", &error));
  EXPECT_FALSE(Exists(u"OnlyOneLevel"));
  // The trailing backslash leaves an empty last name, which is refused. D and E were created
  // before that point and stay, because a failure does not roll back earlier levels.
  EXPECT_FALSE(registry.CreateKey(kBase + "\\D\\E\\", &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_TRUE(Exists(kBaseW + u"\\D\\E"));
  EXPECT_FALSE(registry.CreateSubKey(kBase, "", &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
}

TEST_F(Win32RegistryTest, DeleteKeyOnlyDeletesLeaves) {
  ASSERT_TRUE(registry.CreateKey(kBase + "\\A\\B", &error));
  // The path is split at a backslash into parent and leaf, so a name without one is invalid.
  EXPECT_FALSE(registry.DeleteKey("NoBackslash", &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  // A still holds B, and a key with subkeys is reported as access denied. Once B is gone, the same
  // key can be deleted.
  EXPECT_FALSE(registry.DeleteKey(kBase + "\\A", &error));
  EXPECT_EQ(error, RegistryErrorAccessDenied);
  EXPECT_TRUE(registry.DeleteKey(kBase + "\\A\\B", &error));
  EXPECT_FALSE(Exists(kBaseW + u"\\A\\B"));
  EXPECT_TRUE(registry.DeleteSubKey(kBase, "A", &error));
}

TEST_F(Win32RegistryTest, DeleteKeyTreeRemovesEveryLevel) {
  ASSERT_TRUE(registry.CreateKey(kBase + "\\A\\B\\C", &error));
  ASSERT_TRUE(registry.CreateKey(kBase + "\\A\\D", &error));
  ASSERT_TRUE(registry.WriteDword(kBase + "\\A\\B\\C", "v", 1, &error));
  EXPECT_TRUE(registry.DeleteKeyTree(kBase, "A", &error));
  EXPECT_FALSE(Exists(kBaseW + u"\\A"));
  // A second call finds nothing, so the first removed the top key as well as the levels below it.
  EXPECT_FALSE(registry.DeleteKeyTree(kBase, "A", &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  // An empty name is refused instead of being read as the parent key itself.
  EXPECT_FALSE(registry.DeleteKeyTree(kBase, "", &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
}

TEST_F(Win32RegistryTest, CopyKeyRecreatesTheTree) {
  Put(kBaseW + u"\\A", u"s", REG_SZ, Units(u"x"));  // no terminator: copied as stored
  Put(kBaseW + u"\\A\\Sub\\Deep", u"b", REG_BINARY, {1, 2, 3});
  // The empty name is the key's default value, which has to be copied like a named one, type
  // included.
  Put(kBaseW + u"\\A", u"", REG_EXPAND_SZ, Units(std::u16string(u"%X%\0", 4)));
  ASSERT_TRUE(registry.CopyKey(kBase + "\\A", kBase + "\\B", &error));
  std::vector<uint8_t> data;
  DWORD type = 0;
  // ReadValue returns the raw type and bytes, so an added terminator would show here: the two
  // bytes of x must stay two.
  ASSERT_TRUE(registry.ReadValue(kBase + "\\B", "s", data, &type, &error));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, Units(u"x"));
  ASSERT_TRUE(registry.ReadValue(kBase + "\\B", "", data, &type, &error));
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // Sub holds no values of its own, so reaching Deep shows that the copy goes down through such
  // keys.
  ASSERT_TRUE(registry.ReadBinary(kBase + "\\B\\Sub\\Deep", "b", data, &error));
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
}

// A target below the source would make the copy meet its own output. Registry names ignore case,
// so the lower-case target is the same place and must be refused too.
TEST_F(Win32RegistryTest, CopyKeyRefusesATargetInsideTheSourceInAnyCase) {
  ASSERT_TRUE(registry.CreateKey(kBase + "\\A\\Sub", &error));
  for (const std::string& target : std::vector<std::string>{
           kBase + "\\A\\Copy", "software\\t\\a\\Copy", "SOFTWARE\\T\\A\\Sub\\Copy"}) {
    EXPECT_FALSE(registry.CopyKey(kBase + "\\A", target, &error)) << target;
    EXPECT_EQ(error, RegistryErrorInvalidParameter) << target;
  }
  // The refusal comes before anything is created.
  EXPECT_FALSE(Exists(kBaseW + u"\\A\\Copy"));
  EXPECT_FALSE(Exists(kBaseW + u"\\A\\Sub\\Copy"));
  EXPECT_FALSE(registry.CopyKey("", kBase, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
}

// Values are copied in turn: first arrives, the untyped one stops the copy with a wrong type, and
// last is never reached. What was already copied stays in the target, so a failed copy can leave a
// partial key.
TEST_F(Win32RegistryTest, CopyKeyStopsAtANoneValueAfterEarlierValues) {
  Put(kBaseW + u"\\A", u"first", REG_DWORD, {1, 0, 0, 0});
  Put(kBaseW + u"\\A", u"none", REG_NONE, {1});
  Put(kBaseW + u"\\A", u"last", REG_DWORD, {3, 0, 0, 0});
  EXPECT_FALSE(registry.CopyKey(kBase + "\\A", kBase + "\\B", &error));
  EXPECT_EQ(error, RegistryErrorWrongType);
  uint32_t value = 0;
  EXPECT_TRUE(registry.ReadDword(kBase + "\\B", "first", &value, &error));
  EXPECT_FALSE(registry.ReadDword(kBase + "\\B", "last", &value, &error));
}

TEST_F(Win32RegistryTest, MultiStringsWriteAndReadTheirLayout) {
  struct WriteCase {
    std::vector<std::u16string> items;
    Bytes bytes;
  };
  // Each item ends with a NUL and one more ends the list. An empty list is therefore two NUL
  // units, or four bytes, and a, b takes five units, or ten bytes.
  const WriteCase writes[] = {
      {{}, Bytes(4, 0)},
      {{u"a", u"b"}, Units(std::u16string(u"a\0b\0\0", 5))},
  };
  for (const auto& w : writes) {
    ASSERT_TRUE(registry.WriteMultiString(kBaseW, u"m", w.items, &error));
    std::vector<uint8_t> data;
    DWORD type = 0;
    ASSERT_TRUE(registry.ReadValue(kBaseW, u"m", data, &type, &error));
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(data, w.bytes);
  }
  // An empty item would look like the end of the list, so the whole write is refused. Type 0
  // afterwards shows that no value was stored.
  EXPECT_FALSE(registry.WriteMultiString(kBaseW, u"bad", {u"a", u""}, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_EQ(registry.GetValueType(kBaseW, u"bad", &error), 0u);

  // Only items that end in a NUL count, so the unterminated b is lost in the first value. In the
  // second, the empty string after a ends the list and the later b is ignored.
  const std::pair<std::u16string, std::vector<std::u16string>> reads[] = {
      {std::u16string(u"a\0b", 3), {u"a"}},
      {std::u16string(u"a\0\0b\0\0", 6), {u"a"}},
  };
  for (const auto& [stored, expected] : reads) {
    Put(kBaseW, u"r", REG_MULTI_SZ, Units(stored));
    std::vector<std::u16string> items{u"old"};
    EXPECT_TRUE(registry.ReadMultiString(kBaseW, u"r", items, &error));
    EXPECT_EQ(items, expected);
    std::vector<std::string> narrow;
    EXPECT_TRUE(registry.ReadMultiString(kBase, "r", narrow, &error));
    EXPECT_EQ(narrow, std::vector<std::string>{"a"});
  }
  // A value of zero bytes reads successfully, but the overloads differ: the wide list keeps its
  // old items and the narrow list is emptied.
  Put(kBaseW, u"empty", REG_MULTI_SZ, {});
  std::vector<std::u16string> kept{u"old"};
  EXPECT_TRUE(registry.ReadMultiString(kBaseW, u"empty", kept, &error));
  EXPECT_EQ(kept, std::vector<std::u16string>{u"old"});
  std::vector<std::string> narrowKept{"old"};
  EXPECT_TRUE(registry.ReadMultiString(kBase, "empty", narrowKept, &error));
  EXPECT_TRUE(narrowKept.empty());
}

TEST_F(Win32RegistryTest, EnumerationsAndCounts) {
  ASSERT_TRUE(registry.CreateKey(kBase + "\\K\\first", &error));
  ASSERT_TRUE(registry.CreateKey(kBase + "\\K\\second", &error));
  std::vector<std::string> names{"old"};
  // A key without subkeys returns 0 with no error and clears the list. A key that cannot be opened
  // also returns 0 but leaves the list alone, so callers need the error code to tell them apart.
  EXPECT_EQ(registry.EnumerateSubKeys(kBase + "\\K\\first", names, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(names.empty());
  names = {"old"};
  EXPECT_EQ(registry.EnumerateSubKeys("SOFTWARE\\Missing", names, &error), 0);
  EXPECT_EQ(error, RegistryErrorNotFound);
  EXPECT_EQ(names, std::vector<std::string>{"old"});
  EXPECT_EQ(registry.GetSubKeyCount(kBase + "\\K", &error), 2);
  // Indexes start at zero: with two subkeys, 1 names the second and 2 is already out of range,
  // which gives an empty path.
  EXPECT_EQ(registry.GetSubKeyPath(kBase + "\\K", 1, &error), kBase + "\\K\\second");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(registry.GetSubKeyPath(kBase + "\\K", 2, &error), "");
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_EQ(registry.GetValueCount(kBase, &error), 1);
  // The longest legal key name still enumerates.
  std::string longest(255, 'n');
  ASSERT_TRUE(registry.CreateSubKey(kBase + "\\K", longest, &error));
  EXPECT_EQ(registry.EnumerateSubKeys(kBase + "\\K", names, &error), 3);
  EXPECT_EQ(error, 0);
}

TEST_F(Win32RegistryTest, OneObjectReadsBothViews) {
  // The same path is stored once per view, with the view's width as its data, so the number read
  // back tells which copy was reached.
  Put(u"SOFTWARE\\Norvane\\Redirected", u"bits", REG_DWORD, {32, 0, 0, 0}, KEY_WOW64_32KEY);
  Put(u"SOFTWARE\\Norvane\\Redirected", u"bits", REG_DWORD, {64, 0, 0, 0}, KEY_WOW64_64KEY);
  uint32_t value = 0;
  // The flags apply to later calls on the same object, so one wrapper can switch views between
  // reads.
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(registry.ReadDword("SOFTWARE\\Norvane\\Redirected", "bits", &value, &error));
  EXPECT_EQ(value, 32u);
  registry.SetViewFlags(KEY_WOW64_64KEY);
  ASSERT_TRUE(registry.ReadDword("SOFTWARE\\Norvane\\Redirected", "bits", &value, &error));
  EXPECT_EQ(value, 64u);
}

TEST_F(Win32RegistryTest, InvalidUtf8ArgumentsAreRefusedNotTakenAsTheRoot) {
  // Gives the empty name a readable value. If a failed conversion were treated as an empty name,
  // the read below would succeed and expose it.
  Put(kBaseW, u"", REG_SZ, Units(std::u16string(u"default\0", 8)));
  // The first byte opens a two-byte UTF-8 sequence, but the second is not a continuation byte, so
  // conversion fails.
  const std::string invalid = "\xC3\x28";
  std::string text = "keep";
  EXPECT_FALSE(registry.ReadString(kBase, invalid, text, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_EQ(text, "");
  std::vector<std::string> names{"keep"};
  EXPECT_EQ(registry.EnumerateSubKeys(invalid, names, &error), 0);
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
  EXPECT_FALSE(registry.KeyExists(invalid, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_FALSE(registry.WriteString(kBase, "v", invalid, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  // Read as an empty name, this would aim at the base key itself, so the test also checks that the
  // key survives.
  EXPECT_FALSE(registry.DeleteKeyTree(kBase, invalid, &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  EXPECT_TRUE(Exists(kBaseW));
}

TEST_F(Win32RegistryTest, ErrorOutParameterMayBeNull) {
  // Without an error pointer the outcome is still kept in the object. A later success sets it back
  // to 0.
  EXPECT_FALSE(registry.KeyExists("SOFTWARE\\Missing"));
  EXPECT_EQ(registry.GetLastError(), RegistryErrorNotFound);
  EXPECT_TRUE(registry.KeyExists(kBase));
  EXPECT_EQ(registry.GetLastError(), 0);
  EXPECT_TRUE(registry.SubKeyExists("SOFTWARE", "T"));
  registry.SetViewFlags(0);  // leaves the last error alone
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(registry.GetLastError(), 0);
  EXPECT_FALSE(registry.DeleteValue(kBase, "missing"));
  EXPECT_EQ(registry.GetLastError(), RegistryErrorNotFound);
}

TEST_F(Win32RegistryTest, CopyValueNeedsAnExistingTarget) {
  Put(kBaseW, u"v", REG_BINARY, {4, 5});
  EXPECT_FALSE(registry.CopyValue(kBase, "v", "SOFTWARE\\Missing", "v", &error));
  EXPECT_EQ(error, RegistryErrorNotFound);
  // Source and target may be the same key when the value names differ.
  EXPECT_TRUE(registry.CopyValue(kBase, "v", kBase, "w", &error));
  std::vector<uint8_t> data;
  EXPECT_TRUE(registry.ReadBinary(kBase, "w", data, &error));
  EXPECT_EQ(data, (Bytes{4, 5}));
  EXPECT_FALSE(registry.CopyValue("", "v", kBase, "w", &error));
  EXPECT_EQ(error, RegistryErrorInvalidParameter);
  // A wrong type leaves the binary output as it was, unlike the string reads, which empty theirs.
  data = {9};
  EXPECT_FALSE(registry.ReadBinary(kBase, "seed", data, &error));
  EXPECT_EQ(error, RegistryErrorWrongType);
  EXPECT_EQ(data, Bytes{9});
}

// Runs as a child process under another uid and hands the wrapper's error back as its result. The
// key already exists from SetUp, so a refusal concerns rights and not a missing key.
TOLM_TEST_CHILD(WrapperWriteAsUser) {
  Win32Registry registry;
  int error = -1;
  registry.WriteDword("SOFTWARE\\T", "seed", 5, &error);
  return error;
}

TEST_F(Win32RegistryTest, NonAdministratorGetsAccessDenied) {
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild(
          "WrapperWriteAsUser", {}, win32::testing::ChildOptions{.uid = 65534, .gid = 65534})),
      RegistryErrorAccessDenied);
}

}  // namespace
