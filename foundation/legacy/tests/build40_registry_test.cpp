// The registry layer of build 4.0 over a fresh machine registry: full names, keys, typed values
// and the exceptions it throws.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "norv/legacy/registry.h"
#include "win32/registry.h"
#include "win32/registry_for_testing.h"
#include "win32_testing.h"

namespace {

using norv::registry::Registry;
using norv::registry::Strings;
using norv::registry::details::parseKeyName;
using Bytes = std::vector<uint8_t>;

// Put and StoredSize spell out the same path below the root as literals, so a change here has to
// be made there too.
const std::u16string kKey = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Drovik\\Patches";

// Put, PutUnits and StoredSize go straight to the Win32 calls, so tests can store shapes that the
// layer's own setters do not write and can see the size really stored. Key() goes through the
// layer under test.
class Registry40Test : public win32::testing::MachineTest {
 protected:
  // Writes a value with exactly these bytes in the 32-bit view, creating the key.
  void Put(const std::u16string& name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // The 32-bit view is asked for explicitly because that is where the layer creates and opens
    // its keys by default. A failed ASSERT here leaves only this helper, not the test that called
    // it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Drovik\\Patches", 0, nullptr,
                              0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is passed on untouched: nothing is terminated, padded or checked against the type,
    // so malformed values can be stored.
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void PutUnits(const std::u16string& name, DWORD type, const std::u16string& units) {
    // Two bytes per UTF-16 unit. Only the units in the string count, so a terminator is stored
    // only if the caller includes one.
    Put(name, type, units.data(), static_cast<DWORD>(units.size() * 2));
  }
  DWORD StoredSize(const std::u16string& name) {
    HKEY key = nullptr;
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Drovik\\Patches", 0,
                            KEY_READ | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    // A start value that no test expects: if the query left the size untouched, the result would
    // be visibly wrong, even where 0 is expected.
    DWORD size = 12345;
    // With a null data pointer the call reports only the size needed, in bytes.
    EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    return size;
  }
  norv::registry::RegistryKey Key() { return registry.createKey(kKey); }

  Registry registry;
};

// Runs the call and returns the reason of an exception of the norv family; other exceptions pass
// through. If nothing is thrown, the marker text makes the comparison fail with a readable
// message.
template <class F>
std::u16string ReasonOf(F&& call) {
  try {
    call();
  } catch (const norv::BaseException& error) {
    return error.reason();
  }
  return u"(no exception)";
}

// The name is split at its first backslash, and the rest is kept as it is, inner backslashes
// included. A trailing backslash gives the same empty path as none.
// HKEY_CURRENT_USER_LOCAL_SETTINGS begins with the name of another root, HKEY_CURRENT_USER, so the
// match must cover the whole first part.
TEST_F(Registry40Test, FullNamesSplitIntoRootAndPath) {
  struct Case {
    std::u16string name;
    HKEY root;
    std::u16string path;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, u""},
      {u"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE, u""},
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane"},
      {u"HKEY_CURRENT_USER\\Software", HKEY_CURRENT_USER, u"Software"},
      {u"HKEY_USERS\\S-1-5-18", HKEY_USERS, u"S-1-5-18"},
      {u"HKEY_CLASSES_ROOT\\.txt", HKEY_CLASSES_ROOT, u".txt"},
      {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG, u""},
      {u"HKEY_CURRENT_USER_LOCAL_SETTINGS\\x", HKEY_CURRENT_USER_LOCAL_SETTINGS, u"x"},
      {u"HKEY_PERFORMANCE_NLSTEXT", HKEY_PERFORMANCE_NLSTEXT, u""},
      {u"HKEY_DYN_DATA\\a\\b", HKEY_DYN_DATA, u"a\\b"},
  };
  for (const auto& c : cases) {
    auto [root, path] = parseKeyName(c.name);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(path, c.path);
  }
}

// Root names must match exactly, in upper case and in full. HKEY_LOCAL_MACHINEX begins with a
// valid name, but neither a backslash nor the end follows it, so it is refused.
TEST_F(Registry40Test, LowerCaseShortOrUnknownRootNamesThrow) {
  for (std::u16string name :
       {u"hkey_local_machine\\SOFTWARE", u"HKLM\\SOFTWARE", u"HKLM", u"HKEY_LOCAL_MACHINEX\\a",
        u"HKEY_LOCAL", u"", u"\\SOFTWARE", u"Hkey_Local_Machine\\SOFTWARE"}) {
    try {
      parseKeyName(name);
      ADD_FAILURE() << "no exception";
    } catch (const norv::BaseException& error) {
      EXPECT_EQ(error.reason(),
                u"Root registry prefix is not found in the full registry key name.");
      EXPECT_EQ(error.function(), u"norv::registry::details::parseKeyName");
    }
  }
  // The same refusal must reach callers of the public methods, not only those who call the parser.
  EXPECT_THROW(registry.openKey(u"hkey_local_machine\\SOFTWARE"), norv::BaseException);
  EXPECT_THROW(registry.createKey(u"HKLM\\SOFTWARE\\X"), norv::BaseException);
}

// A root with an empty path gives a usable key, from which subkeys can be looked up, and it never
// counts as newly created.
TEST_F(Registry40Test, RootNameAloneOpensTheRootKey) {
  for (std::u16string name : {u"HKEY_LOCAL_MACHINE", u"HKEY_LOCAL_MACHINE\\"}) {
    auto root = registry.openKey(name);
    EXPECT_TRUE(root.doesKeyExist(u"SOFTWARE", norv::registry::kDefaultView));
    EXPECT_FALSE(root.wasCreated());
  }
  EXPECT_TRUE(registry.doesKeyExist(u"HKEY_LOCAL_MACHINE", 0));
  EXPECT_TRUE(registry.doesKeyExist(u"HKEY_DYN_DATA", 0));  // no system call for a root alone
}

// Both spellings parse to an empty path, and it is the empty path that is refused, for a single
// key and for a tree alike.
TEST_F(Registry40Test, RootKeysCannotBeDeleted) {
  EXPECT_EQ(ReasonOf([&] { registry.deleteKey(u"HKEY_LOCAL_MACHINE", 0); }),
            u"Cannot delete root registry key");
  EXPECT_EQ(ReasonOf([&] { registry.deleteTree(u"HKEY_LOCAL_MACHINE\\"); }),
            u"Cannot delete root registry key");
}

// The first call creates the key, the second finds it and opens it. openKey reports false as well,
// since it only opens.
TEST_F(Registry40Test, CreateTellsWhetherTheKeyIsNew) {
  EXPECT_TRUE(registry.createKey(kKey).wasCreated());
  EXPECT_FALSE(registry.createKey(kKey).wasCreated());
  EXPECT_FALSE(registry.openKey(kKey).wasCreated());
  EXPECT_TRUE(registry.doesKeyExist(kKey, norv::registry::kView32));
  EXPECT_FALSE(registry.doesKeyExist(kKey, norv::registry::kView64));  // 32-bit view only
}

// In the fresh registry the parent does not exist either; the result is still
// ERROR_FILE_NOT_FOUND. The expected ending has 16 characters: 15 of fixed text and the digit 2.
TEST_F(Registry40Test, OpeningAMissingKeyThrowsTheCodeOfTheCall) {
  try {
    registry.openKey(kKey + u"\\Missing");
    FAIL() << "no exception";
  } catch (const norv::Win32Exception& error) {
    EXPECT_EQ(error.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.function(), u"norv::registry::details::Win32RegistryKey::openKey");
    EXPECT_FALSE(error.reason().empty());
    const std::u16string description = error.getDescription();
    EXPECT_EQ(description.substr(description.size() - 16), u", Error Code : 2");
  }
}

TEST_F(Registry40Test, SeededValuesReadThroughTheThirtyTwoBitView) {
  // The seed is in the text form of registry files, where a backslash inside a quoted value is
  // doubled. The raw string literal leaves both in place, and the stored path has single ones.
  ASSERT_EQ(win32::registry::SeedRegistryForTesting(
                R"([HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Drovik\Patches]
"Storage"="C:\\ProgramData\\Norvane\\Patches"
"Count"=dword:00000007
)",
                KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  auto key = registry.openKey(kKey);
  EXPECT_EQ(key.getStringValue(u"Storage"), u"C:\\ProgramData\\Norvane\\Patches");
  EXPECT_EQ(key.getInt32Value(u"Count"), 7u);
  EXPECT_TRUE(key.doesValueExist(u"Count"));
  EXPECT_FALSE(key.doesValueExist(u"Other"));
  // The names come back in the order in which they were stored; sorted, Count would be first.
  EXPECT_EQ(key.getValues(), (Strings{u"Storage", u"Count"}));
}

// The numbers have their high bits set or all their bytes different, so a sign error, a truncation
// or a swapped byte order would show. An empty binary value is a real value and must be told from
// a missing one.
TEST_F(Registry40Test, TypedValuesRoundTrip) {
  auto key = Key();
  key.setInt32Value(u"d", 0xFFFFFFFEu);
  key.setInt64Value(u"q", 0x1122334455667788ull);
  key.setStringValue(u"s", u"text \u00E9");
  key.setBinaryValue(u"b", Bytes{0, 1, 255});
  key.setBinaryValue(u"empty", Bytes{});
  EXPECT_EQ(key.getInt32Value(u"d"), 0xFFFFFFFEu);
  EXPECT_EQ(key.getInt64Value(u"q"), 0x1122334455667788ull);
  EXPECT_EQ(key.getStringValue(u"s"), u"text \u00E9");
  // Six characters and the NUL are 7 units of two bytes each, 14 bytes.
  EXPECT_EQ(StoredSize(u"s"), 14u);  // with its NUL
  EXPECT_EQ(key.getBinaryValue(u"b"), (Bytes{0, 1, 255}));
  EXPECT_EQ(key.getBinaryValue(u"empty"), Bytes{});
  key.deleteValue(u"d");
  EXPECT_FALSE(key.doesValueExist(u"d"));
  // Deleting a value that is already gone is an error, not a silent success.
  EXPECT_THROW(key.deleteValue(u"d"), norv::Win32Exception);
}

// Registry strings need not be terminated, and their size need not be even. The values are stored
// through the raw helpers, and each reading must stay within the bytes that are there.
TEST_F(Registry40Test, StringReadsTakeTheTextUpToItsFirstNul) {
  auto key = Key();
  PutUnits(u"bare", REG_SZ, u"no terminator");
  PutUnits(u"inner", REG_SZ, std::u16string(u"ab\0cd\0", 6));
  // An expandable string is returned as stored: the variable in it is not replaced.
  PutUnits(u"expand", REG_EXPAND_SZ, std::u16string(u"%SystemRoot%\\x\0", 15));
  Put(u"empty", REG_SZ, "", 0);
  // Three bytes: the first two form the unit "a", the third has no partner.
  Put(u"odd", REG_SZ, "a\0b", 3);
  Put(u"one", REG_SZ, "a", 1);
  EXPECT_EQ(key.getStringValue(u"bare"), u"no terminator");
  EXPECT_EQ(key.getStringValue(u"inner"), u"ab");
  EXPECT_EQ(key.getStringValue(u"expand"), u"%SystemRoot%\\x");
  EXPECT_EQ(key.getStringValue(u"empty"), u"");
  EXPECT_EQ(key.getStringValue(u"odd"), u"a");  // the odd byte is dropped
  EXPECT_EQ(key.getStringValue(u"one"), u"");   // no whole character
}

// The type is checked against the method called, then the size against the type. Both failures
// have a fixed reason of their own, while a missing value throws the Win32 exception with the
// system's code.
TEST_F(Registry40Test, WrongTypesAndSizesThrowTheirMessages) {
  auto key = Key();
  key.setInt32Value(u"d", 1);
  key.setStringValue(u"s", u"x");
  uint64_t eight = 5;
  // The type is right and the size wrong: 8 bytes under REG_DWORD and 4 under REG_QWORD, which the
  // typed setters would not produce.
  Put(u"wide dword", REG_DWORD, &eight, 8);
  Put(u"short qword", REG_QWORD, &eight, 4);
  EXPECT_EQ(ReasonOf([&] { key.getStringValue(u"d"); }),
            u"Invalid type of registry value: REG_SZ or REG_EXPAND_SZ is expected");
  EXPECT_EQ(ReasonOf([&] { key.getInt32Value(u"s"); }),
            u"Invalid type of registry value: REG_DWORD is expected");
  EXPECT_EQ(ReasonOf([&] { key.getInt64Value(u"d"); }),
            u"Invalid type of registry value: REG_QWORD is expected");
  EXPECT_EQ(ReasonOf([&] { key.getMultiStringValue(u"s"); }),
            u"Invalid type of registry value: REG_MULTI_SZ is expected");
  EXPECT_EQ(ReasonOf([&] { key.getBinaryValue(u"s"); }),
            u"Invalid type of registry value: REG_BINARY is expected");
  EXPECT_EQ(
      ReasonOf([&] { key.getInt32Value(u"wide dword"); }),
      u"Invalid registry value size of REG_DWORD type: 4 bytes are expected, actual is 8 bytes");
  EXPECT_EQ(
      ReasonOf([&] { key.getInt64Value(u"short qword"); }),
      u"Invalid registry value size of REG_QWORD type: 8 bytes are expected, actual is 4 bytes");
  // Caught here directly instead of through ReasonOf, because the code and the function name
  // matter and the reason is the system's text.
  try {
    key.getInt32Value(u"missing");
    FAIL() << "no exception";
  } catch (const norv::Win32Exception& error) {
    EXPECT_EQ(error.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.function(), u"norv::registry::details::Win32RegistryKey::getInt32Value");
  }
}

// Empty strings at the start, in the middle and at the end must survive, and an empty list must
// stay distinct from a list of one empty string. The same value is overwritten each time, so
// nothing of a longer list may remain.
TEST_F(Registry40Test, MultiStringsKeepEmptyInnerStrings) {
  auto key = Key();
  const std::vector<Strings> lists = {{},          {u""},       {u"a", u"b"},    {u"a", u"", u"b"},
                                      {u"", u"x"}, {u"a", u""}, {u"a", u"", u""}};
  for (const auto& list : lists) {
    key.setMultiStringValue(u"list", list);
    EXPECT_EQ(key.getMultiStringValue(u"list"), list) << list.size();
  }
  // An empty list is stored as no bytes at all, not as a lone terminator.
  key.setMultiStringValue(u"empty", {});
  EXPECT_EQ(StoredSize(u"empty"), 0u);
  key.setMultiStringValue(u"ab", {u"a", u"b"});
  EXPECT_EQ(StoredSize(u"ab"), 10u);  // a NUL b NUL NUL
}

// The expected lists follow from splitting at each NUL and dropping up to two empty strings from
// the end. "a", NUL, "b", NUL, NUL splits into a, b and two empties, which leaves a and b. Two
// NULs alone split into three empties, which leaves one. "a" and four NULs leave a and two
// empties.
TEST_F(Registry40Test, MultiStringsStoredInOddShapesRead) {
  struct Case {
    std::u16string stored;
    Strings expected;
  } cases[] = {
      {std::u16string(u"a\0b\0\0", 5), {u"a", u"b"}},
      {std::u16string(u"a\0b", 3), {u"a", u"b"}},    // no terminators
      {std::u16string(u"a\0b\0", 4), {u"a", u"b"}},  // one terminator
      {std::u16string(u"\0\0", 2), {u""}},           // one empty string
      {std::u16string(u"a\0\0b\0\0", 6), {u"a", u"", u"b"}},
      {std::u16string(u"a\0\0\0\0", 5), {u"a", u"", u""}},  // at most two empties dropped
      {std::u16string(u"\0", 1), {}},
  };
  auto key = Key();
  for (const auto& c : cases) {
    PutUnits(u"m", REG_MULTI_SZ, c.stored);
    EXPECT_EQ(key.getMultiStringValue(u"m"), c.expected) << c.stored.size();
  }
  // These are narrow characters: the bytes "a", 0 and "b", 0 form two neighbouring units with no
  // NUL unit between them, so the result is one string and not two.
  Put(u"odd", REG_MULTI_SZ, "a\0b\0\0", 5);  // units a, b and a last one padded with a zero byte
  EXPECT_EQ(key.getMultiStringValue(u"odd"), (Strings{u"ab"}));
  // A value shorter than one unit reads as an empty list.
  Put(u"tiny", REG_MULTI_SZ, "a", 1);
  EXPECT_EQ(key.getMultiStringValue(u"tiny"), Strings{});
}

// The listing names direct children only, so creating a\deep adds just "a", the parent made along
// the way. "b" was created first, yet "a" is listed first.
TEST_F(Registry40Test, SubkeysAreListedCreatedAndDeleted) {
  auto key = Key();
  EXPECT_EQ(key.getKeys(), Strings{});
  EXPECT_TRUE(key.createKey(u"b", KEY_ALL_ACCESS, 0, norv::registry::kView32).wasCreated());
  auto a = key.createKey(u"a\\deep", KEY_ALL_ACCESS, 0, norv::registry::kView32);
  a.setStringValue(u"v", u"x");
  EXPECT_EQ(key.getKeys(), (Strings{u"a", u"b"}));
  EXPECT_TRUE(key.doesKeyExist(u"a\\deep", norv::registry::kView32));
  EXPECT_FALSE(key.doesKeyExist(u"c", norv::registry::kView32));
  key.deleteKey(u"b", norv::registry::kView32);
  // A second deletion of the same key fails, so the first one really removed it.
  EXPECT_THROW(key.deleteKey(u"b", norv::registry::kView32), norv::Win32Exception);
  // Deleting by full name works in the process's own view, where this key does not exist.
  EXPECT_THROW(registry.deleteTree(kKey + u"\\a"), norv::Win32Exception);
  // Deleting relative to the open key works in that key's view. The tree call is needed because
  // "a" still has the subkey "deep".
  key.deleteTree(u"a");
  EXPECT_EQ(key.getKeys(), Strings{});
  // With the view given, deletion by full name does reach the key. Its subkeys are gone by now,
  // which matters because deleteKey, unlike deleteTree, is meant for a single key.
  registry.deleteKey(kKey, norv::registry::kView32);
  EXPECT_FALSE(registry.doesKeyExist(kKey, norv::registry::kView32));
}

// The constructor itself throws, so no key object with a null handle can come into being and reach
// the system calls.
TEST_F(Registry40Test, NullKeyHandleIsRefused) {
  EXPECT_EQ(ReasonOf([] { norv::registry::details::Win32RegistryKey key(nullptr, false); }),
            u"Null registry key value");
}

}  // namespace
