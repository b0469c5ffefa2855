// The registry calls in one process: keys, values, enumeration, views, volatile keys, handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/machine.h"
#include "win32/owners.h"
#include "win32/registry.h"
#include "win32/registry_for_testing.h"
#include "win32_testing.h"

namespace {

using Bytes = std::vector<BYTE>;

// Copies the UTF-16 code units as raw bytes in host order, two per unit, and adds no terminator:
// u"ab" gives 4 bytes. A test that wants a stored NUL has to put it in the text and pass an
// explicit length, because a plain literal turned into a string_view ends at its first NUL.
Bytes Utf16Bytes(std::u16string_view text) {
  Bytes bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// Returns the raw status so that tests can expect failures as well as successes. The defaults ask
// for a non-volatile key with full access. Note that sam comes before options here, the reverse of
// their order in RegCreateKeyExW.
LSTATUS Create(HKEY root, const char16_t* path, win32::UniqueKey& key, REGSAM sam = KEY_ALL_ACCESS,
               DWORD options = 0, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path, 0, nullptr, options, sam, nullptr, key.out(), disposition);
}

// Passes the byte count exactly as given, so a string is stored without a terminator unless the
// caller included one, and an empty vector stores a value of size 0.
LSTATUS Set(HKEY key, const char16_t* name, DWORD type, const Bytes& bytes) {
  return RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// Reads a value of unknown size in two calls: the first, with no buffer, fetches type and size,
// and the second fills a buffer of that size. If the first call fails, the caller's bytes stay
// untouched.
LSTATUS Get(HKEY key, const char16_t* name, DWORD* type, Bytes* bytes) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  bytes->resize(size);
  rc = RegQueryValueExW(key, name, nullptr, type, bytes->data(), &size);
  // The second call writes size again, so the vector follows what that call reported rather than
  // the earlier answer.
  bytes->resize(size);
  return rc;
}

class RegistryTest : public win32::testing::MachineTest {
 protected:
  // The view belongs to the whole process and one test switches it to 32-bit. Resetting it here
  // rather than in that test also covers an ASSERT that leaves the test early; otherwise later
  // tests in this process would start in the wrong view.
  void TearDown() override {
    win32::registry::SetProcessView(win32::registry::View::k64);
    MachineTest::TearDown();
  }
};

// One call creates the whole path, missing parents included, which is why SOFTWARE\Norvane\A can
// be opened further down although no test line creates it by itself.
TEST_F(RegistryTest, CreateReportsNewThenExistingKey) {
  DWORD disposition = 0;
  {
    // The inner scope closes this handle first, so the second Create has to find the stored key
    // rather than one that is still open.
    win32::UniqueKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\A\\B", key, KEY_ALL_ACCESS, 0,
                     &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  }
  win32::UniqueKey again;
  // Every component below the root is spelled in another letter case, yet the call must open the
  // existing key and change the disposition from its earlier value.
  ASSERT_EQ(
      Create(HKEY_LOCAL_MACHINE, u"software\\NORVANE\\a\\b", again, KEY_READ, 0, &disposition),
      ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  win32::UniqueKey opened;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\A", 0, KEY_READ, opened.out()),
            ERROR_SUCCESS);
  win32::UniqueKey missing;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Nope", 0, KEY_READ, missing.out()),
      ERROR_FILE_NOT_FOUND);
  // A failed open must leave the owner empty, so that there is nothing to close when it goes out
  // of scope.
  EXPECT_EQ(missing.get(), nullptr);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MixedCase", key), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), u"ValueName", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  // The second spelling replaces the data of the first value instead of adding another. The name
  // keeps the spelling it was created with, as the enumeration below shows.
  ASSERT_EQ(Set(key.get(), u"VALUENAME", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes bytes;
  ASSERT_EQ(Get(key.get(), u"valuename", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, (Bytes{2, 0, 0, 0}));
  char16_t name[64];
  // On input this counts the buffer's characters, on return the name's characters without the
  // terminator. It therefore has to be set back to 64 before each further call.
  DWORD chars = 64;
  ASSERT_EQ(RegEnumValueW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, chars), u"ValueName");
  chars = 64;
  // No entry at index 1 proves that the two spellings made one value, not two.
  EXPECT_EQ(RegEnumValueW(key.get(), 1, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  win32::UniqueKey sub;
  // Ä and ä lie outside ASCII, so a comparison that folds only A to Z would fail to open this key
  // by its other spelling.
  ASSERT_EQ(Create(key.get(), u"ÄrgerSub", sub), ERROR_SUCCESS);
  win32::UniqueKey same;
  EXPECT_EQ(RegOpenKeyExW(key.get(), u"äRGERSUB", 0, KEY_READ, same.out()), ERROR_SUCCESS);
  chars = 64;
  ASSERT_EQ(RegEnumKeyExW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, chars), u"ÄrgerSub");
}

// The description serves twice: as the value's name in the registry and as the message when a
// check fails.
struct ValueCase {
  const char* what;
  DWORD type;
  Bytes bytes;
};

// Type and bytes must come back as written, even where they don't fit together: a one-byte
// REG_DWORD isn't padded, an unterminated string gains no NUL, a reference isn't expanded and an
// unknown type number is kept.
TEST_F(RegistryTest, ValueBytesAreKeptExactly) {
  // The explicit lengths carry the embedded NULs into the data. For the multi-string, a, NUL, b,
  // NUL, NUL make 5 units, hence 10 bytes. The count of 16 for the expandable string takes in the
  // literal's own terminator after the written one.
  const ValueCase cases[] = {
      {"unterminated string", REG_SZ, Utf16Bytes(u"abc")},
      {"two trailing NULs", REG_SZ, Utf16Bytes(std::u16string(u"ab\0\0", 4))},
      {"odd size", REG_SZ, {'a', 0, 'b'}},
      {"empty string", REG_SZ, {}},
      {"unexpanded reference", REG_EXPAND_SZ, Utf16Bytes(std::u16string(u"%SystemRoot%\\x\0", 16))},
      {"binary", REG_BINARY, {0, 1, 2, 0xFF}},
      {"dword", REG_DWORD, {5, 0, 0, 0}},
      {"short dword", REG_DWORD, {7}},
      {"multi", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0b\0\0", 5))},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"none", REG_NONE, {9, 9, 9, 9}},
      {"unknown type", 0x1234, {1}},
  };
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Values", key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    std::u16string name = win32::Utf8ToUtf16(c.what);
    ASSERT_EQ(Set(key.get(), name.c_str(), c.type, c.bytes), ERROR_SUCCESS) << c.what;
    DWORD type = 0;
    // Starts with a leftover byte so that the empty case passes only if Get really shrinks the
    // vector to nothing.
    Bytes bytes{0xAA};
    ASSERT_EQ(Get(key.get(), name.c_str(), &type, &bytes), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    EXPECT_EQ(bytes, c.bytes) << c.what;
  }
}

TEST_F(RegistryTest, QueryReportsSizeAndMoreData) {
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sizes", key), ERROR_SUCCESS);
  // The empty name is the key's default value, which the queries below address both as null and as
  // u"". Five letters and a NUL make 6 units, so the expected size is 12 bytes.
  ASSERT_EQ(Set(key.get(), u"", REG_SZ, Utf16Bytes(std::u16string(u"hello\0", 6))), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 12u);
  BYTE small[4];
  // The size is the buffer's capacity going in and the bytes needed coming out: 4 goes in, and 12
  // comes back together with ERROR_MORE_DATA, so a caller can allocate and try again.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key.get(), u"", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  // A buffer without a size pointer is refused, since the call could not know how much it may
  // write.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"", nullptr, &type, small, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key.get(), u"missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, WrongHandlesAreRefusedWithoutCrashing) {
  // A made-up number that no call in this test handed out; it must be answered with an error, not
  // dereferenced.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345678));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(bogus, u"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Closed", key), ERROR_SUCCESS);
  // Release takes the handle away from its owner, so the test can close it twice by hand without
  // the destructor closing it once more.
  HKEY raw = key.Release();
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  // No key is opened between the two closes, so the handle value cannot have been given out again
  // and has to be unknown by now.
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExW(raw, u"x", 0, REG_DWORD, nullptr, 0), ERROR_INVALID_HANDLE);
  win32::UniqueKey perf;
  EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, u"x", 0, KEY_READ, perf.out()),
            ERROR_INVALID_HANDLE);
  // A path is relative to its root, so a leading backslash is malformed and gets its own error
  // rather than "not found".
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, perf.out()),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  // A null pointer with a length of 4 promises bytes that aren't there; it is the pair that is
  // refused.
  EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

// A handle outlives the deletion of its key by path. Later calls on it report ERROR_KEY_DELETED,
// which tells this case apart from a closed handle (ERROR_INVALID_HANDLE).
TEST_F(RegistryTest, KeyDeletedWhileOpenReportsKeyDeleted) {
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Doomed", key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Doomed"), ERROR_SUCCESS);
  EXPECT_EQ(Set(key.get(), u"x", REG_DWORD, {1, 0, 0, 0}), ERROR_KEY_DELETED);
  DWORD size = 0;
  // The value x was never stored, as the Set above failed. The deleted key must still be reported
  // ahead of the missing value.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, DeleteKeyRefusesKeyWithSubkeysAndTreeDeletesAll) {
  win32::UniqueKey leaf;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\A\\B", leaf), ERROR_SUCCESS);
  ASSERT_EQ(Set(leaf.get(), u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  // A still holds B, and a plain delete does not remove subkeys. The refusal must leave the tree
  // as it was for the steps below.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Missing"), ERROR_FILE_NOT_FOUND);
  // 0x1 is not a view flag. The argument is rejected as such, although the key's subkeys would be
  // a reason to refuse as well.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\A", 0x1, 0),
            ERROR_INVALID_PARAMETER);
  win32::UniqueKey tree;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", 0, KEY_ALL_ACCESS, tree.out()),
            ERROR_SUCCESS);
  // Gives the top key a value of its own, so the count of 0 below shows that the tree delete
  // clears the key's own values and not just its subkeys.
  ASSERT_EQ(Set(tree.get(), u"own", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  // Without a subkey: everything below goes, the key stays.
  ASSERT_EQ(RegDeleteTreeW(tree.get(), nullptr), ERROR_SUCCESS);
  // Starting at 9 makes sure that the zeros come from the call and not from the initial values.
  DWORD subKeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(tree.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  win32::UniqueKey again;
  // The handle survived the tree delete and can still take new keys. The nested path gives
  // SHDeleteKeyW a subtree to remove, this time along with the top key.
  ASSERT_EQ(Create(tree.get(), u"X\\Y\\Z", again), ERROR_SUCCESS);
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), ERROR_SUCCESS);
  win32::UniqueKey gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", 0, KEY_READ, gone.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, EnumerationEndsAndReportsShortBuffers) {
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Enum", key), ERROR_SUCCESS);
  // Created out of alphabetical order on purpose, to tell sorting by name apart from order of
  // creation.
  for (const char16_t* name : {u"zeta", u"Alpha", u"beta"}) {
    win32::UniqueKey sub;
    ASSERT_EQ(Create(key.get(), name, sub), ERROR_SUCCESS);
  }
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[16];
    // Has to be set anew in each pass, because the call overwrites it with the length of the name
    // found.
    DWORD chars = 16;
    LSTATUS rc = RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, chars);
  }
  // Subkeys come back by name. The values further down come back in the order they were set:
  // second at index 0, first at index 1.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"zeta"}));
  char16_t tiny[5];
  DWORD chars = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  ASSERT_EQ(Set(key.get(), u"second", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), u"first", REG_BINARY, {1}), ERROR_SUCCESS);
  char16_t name[16];
  chars = 16;
  BYTE data[2];
  // Two bytes are too few for the three stored in "second", so the first call fails and reports
  // the 3 bytes needed.
  DWORD size = sizeof data;
  DWORD type = 0;
  EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &chars, nullptr, &type, data, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  // The failed call may have changed both in-out sizes, so they are reset to the buffers'
  // capacities before the next call.
  chars = 16;
  size = sizeof data;
  ASSERT_EQ(RegEnumValueW(key.get(), 1, name, &chars, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, chars), u"first");
  // The maxima are lengths without terminators: 5 characters for "Alpha", 6 for "second", and 3
  // bytes for the largest data.
  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr,
                             &values, &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(maxSub, 5u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 6u);
  EXPECT_EQ(maxData, 3u);
}

TEST_F(RegistryTest, ThirtyTwoBitViewIsASeparateCopyBelowWow6432Node) {
  // Writes to the same path twice, once in each view, with a different number. Were the views one
  // store, the second write would replace 64 with 32.
  for (auto [view, value] : {std::pair<REGSAM, BYTE>{KEY_WOW64_64KEY, 64}, {KEY_WOW64_32KEY, 32}}) {
    win32::UniqueKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\View", key, KEY_ALL_ACCESS | view),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"Bits", REG_DWORD, {value, 0, 0, 0}), ERROR_SUCCESS);
  }
  // Folds the outcome into one number: -1 when the key can't be opened, -2 when the value is
  // missing or empty, otherwise its first byte. The negative codes can't be mistaken for 64 or 32.
  auto read = [](const char16_t* path, REGSAM view) {
    win32::UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, key.out()) != ERROR_SUCCESS)
      return -1;
    DWORD type = 0;
    Bytes bytes;
    if (Get(key.get(), u"Bits", &type, &bytes) != ERROR_SUCCESS || bytes.empty()) return -2;
    return static_cast<int>(bytes[0]);
  };
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", KEY_WOW64_64KEY), 64);
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", KEY_WOW64_32KEY), 32);
  // The 32-bit copy is an ordinary subtree for a 64-bit reader, who reaches it by naming
  // WOW6432Node in the path.
  EXPECT_EQ(read(u"SOFTWARE\\WOW6432Node\\Norvane\\View", KEY_WOW64_64KEY), 32);
  // With no view flag the process view decides, which is 64-bit at this point.
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", 0), 64);
  // A 32-bit deliverable works in the 32-bit view by default.
  win32::registry::SetProcessView(win32::registry::View::k32);
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", 0), 32);
  // An explicit flag wins over the process view.
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", KEY_WOW64_64KEY), 64);
  // A key opened in a view keeps it for the keys opened below it.
  win32::UniqueKey software;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY, software.out()),
      ERROR_SUCCESS);
  // Back to 64-bit before the child is opened without a flag, so the 32 read below can only come
  // from the view of the parent handle.
  win32::registry::SetProcessView(win32::registry::View::k64);
  win32::UniqueKey child;
  ASSERT_EQ(RegOpenKeyExW(software.get(), u"Norvane\\View", 0, KEY_READ, child.out()),
            ERROR_SUCCESS);
  DWORD type = 0;
  Bytes bytes;
  ASSERT_EQ(Get(child.get(), u"Bits", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes[0], 32);
  // The delete names the 32-bit view, so the key of the same path in the 64-bit view must survive,
  // as the last two reads check.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\View", KEY_WOW64_32KEY, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", KEY_WOW64_32KEY), -1);
  EXPECT_EQ(read(u"SOFTWARE\\Norvane\\View", KEY_WOW64_64KEY), 64);
}

TEST_F(RegistryTest, VolatileKeysVanishWithARestart) {
  win32::UniqueKey norvane;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", norvane), ERROR_SUCCESS);
  win32::UniqueKey instance;
  // Only the options argument makes this key volatile; its parent was created as a lasting key and
  // must outlive it.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Instance", instance, KEY_ALL_ACCESS,
                   REG_OPTION_VOLATILE),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(instance.get(), u"StartTime", REG_DWORD, {1, 2, 3, 4}), ERROR_SUCCESS);
  win32::UniqueKey stable;
  // A lasting key below a volatile one would lose its parent at the restart, so the create is
  // refused.
  EXPECT_EQ(Create(instance.get(), u"Stable", stable), ERROR_CHILD_MUST_BE_VOLATILE);
  win32::UniqueKey child;
  ASSERT_EQ(Create(instance.get(), u"Child", child, KEY_ALL_ACCESS, REG_OPTION_VOLATILE),
            ERROR_SUCCESS);
  // The counterpart: a lasting sibling that shows the restart removes volatile keys rather than
  // everything below Norvane.
  win32::UniqueKey keeper;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Keeper", keeper), ERROR_SUCCESS);

  win32::machine::Restart();

  win32::UniqueKey after;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Instance", 0, KEY_READ, after.out()),
      ERROR_FILE_NOT_FOUND);
  // The failed open above left the owner empty, so it can be used again here.
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Keeper", 0, KEY_READ, after.out()),
      ERROR_SUCCESS);
  win32::UniqueKey parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", 0, KEY_READ, parent.out()),
            ERROR_SUCCESS);
  DWORD subKeys = 0;
  ASSERT_EQ(RegQueryInfoKeyW(parent.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Only Keeper is left. The count checks that the parent no longer lists Instance, beyond the
  // fact that it can't be opened.
  EXPECT_EQ(subKeys, 1u);
  // A new key of that name starts empty.
  DWORD disposition = 0;
  win32::UniqueKey fresh;
  // Uses the same path and option as before the restart. The disposition has to say "new", and the
  // old StartTime must not reappear.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Instance", fresh, KEY_ALL_ACCESS,
                   REG_OPTION_VOLATILE, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(fresh.get(), u"StartTime", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

// Each key is created through one root and opened through another, which succeeds only if both
// names lead to the same stored key.
TEST_F(RegistryTest, PredefinedRootsMapToTheirHives) {
  win32::UniqueKey classes;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"CLSID\\{X}", classes), ERROR_SUCCESS);
  win32::UniqueKey viaMachine;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{X}", 0, KEY_READ,
                          viaMachine.out()),
            ERROR_SUCCESS);
  // Tests run as root, whose own key is the SYSTEM account's.
  win32::UniqueKey user;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Norvane", user), ERROR_SUCCESS);
  win32::UniqueKey viaUsers;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Norvane", 0, KEY_READ, viaUsers.out()),
            ERROR_SUCCESS);
  win32::UniqueKey users;
  // A null subkey opens the root itself, which gives a handle to enumerate.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_READ, users.out()), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[128];
    DWORD chars = 128;
    // Any error ends this loop, not just the end of the list. The exact comparison below would
    // show a list cut short.
    if (RegEnumKeyExW(users.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, chars);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".DEFAULT", u"S-1-5-18"}));
  win32::UniqueKey unknown;
  // Asking for an account without a hive reports "not found" rather than creating one.
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-21-1-2-3-1000", 0, KEY_READ, unknown.out()),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, GetValueChecksTypesAndTerminatesStrings) {
  win32::UniqueKey key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Get", key), ERROR_SUCCESS);
  // Stored on purpose without a terminator, as 4 bytes, to show what RegGetValueW adds compared
  // with RegQueryValueExW.
  ASSERT_EQ(Set(key.get(), u"s", REG_SZ, Utf16Bytes(u"ab")), ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), u"d", REG_DWORD, {5, 0, 0, 0}), ERROR_SUCCESS);
  char16_t text[8] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Get", u"s", RRF_RT_REG_SZ, nullptr, text, &size),
      ERROR_SUCCESS);
  // The 4 stored bytes plus a 2-byte terminator supplied by the call.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::u16string(text), u"ab");
  DWORD value = 0;
  size = sizeof value;
  // With a null subkey the value is read from the handle's own key.
  EXPECT_EQ(RegGetValueW(key.get(), nullptr, u"d", RRF_RT_REG_DWORD, nullptr, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  size = sizeof text;
  // A number asked for as a string is refused with 1630, not converted to text.
  EXPECT_EQ(RegGetValueW(key.get(), nullptr, u"d", RRF_RT_REG_SZ, nullptr, text, &size), 1630);
}

// A value's name may hold line ends: the export escapes them, as the reader reads them, instead of
// ending the line inside the name.
TEST_F(RegistryTest, RegTextExportKeepsLineEndsInValueNames) {
  win32::UniqueKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Names", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  // The third name holds real backslashes followed by letters. It must not turn into a line end on
  // the way back, so the export has to escape the backslash too.
  const char16_t* names[] = {u"two\nlines", u"carriage\rreturn", u"back\\slash\\n"};
  DWORD number = 7;
  for (const char16_t* name : names)
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                             sizeof number),
              ERROR_SUCCESS);
  std::u16string exported;
  ASSERT_EQ(
      win32::registry::ExportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Names", 0, &exported),
      ERROR_SUCCESS);
  key.out();
  // Deletes the originals, so whatever is found below was made by the import.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Names"), ERROR_SUCCESS);
  ASSERT_EQ(win32::registry::ImportRegText(exported, 0), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Names", 0, KEY_READ, key.out()),
            ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // A count of three catches a name that was split, dropped or merged with another; the loop then
  // looks up each exact name.
  EXPECT_EQ(values, 3u);
  for (const char16_t* name : names) {
    DWORD type = 0;
    Bytes bytes;
    EXPECT_EQ(Get(key.get(), name, &type, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  }
}

TEST_F(RegistryTest, RegTextImportsAndExportsIdenticalValues) {
  // The seed covers the syntax the reader has to know: escaped quotes and backslashes, @ for the
  // default value, a hex list continued on the next line, typed hex lists, and a value that is set
  // and then removed with "=-".
  ASSERT_EQ(win32::registry::SeedRegistryForTesting(R"(
[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Seed]
"Text"="C:\\Program Files\\Norvane \"quoted\""
@="default"
"Number"=dword:0000002a
"Raw"=hex:00,01,02,\
  03,ff
"Expand"=hex(2):25,00,58,00,25,00,00,00
"Big"=hex(b):01,00,00,00,00,00,00,00
"Gone"="x"
"Gone"=-

[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Seed\Sub]
"Unterminated"=hex(1):61,00,62,00
)"),
            ERROR_SUCCESS);
  win32::UniqueKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seed", 0, KEY_READ, key.out()),
            ERROR_SUCCESS);
  DWORD type = 0;
  Bytes bytes;
  ASSERT_EQ(Get(key.get(), u"Text", &type, &bytes), ERROR_SUCCESS);
  // Counts 33 visible characters plus one NUL. A quoted string gains its terminator on import, and
  // the doubled backslashes and escaped quotes shrink to single characters.
  EXPECT_EQ(bytes, Utf16Bytes(std::u16string(u"C:\\Program Files\\Norvane \"quoted\"\0", 34)));
  ASSERT_EQ(Get(key.get(), u"Raw", &type, &bytes), ERROR_SUCCESS);
  // The two halves of the continued line join into one value of five bytes.
  EXPECT_EQ(bytes, (Bytes{0, 1, 2, 3, 0xFF}));
  EXPECT_EQ(Get(key.get(), u"Gone", &type, &bytes), ERROR_FILE_NOT_FOUND);

  std::u16string exported;
  ASSERT_EQ(
      win32::registry::ExportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seed", 0, &exported),
      ERROR_SUCCESS);
  // Without this delete the second export could simply show the old values, and the comparison
  // would prove nothing about the import.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seed"), ERROR_SUCCESS);
  ASSERT_EQ(win32::registry::ImportRegText(exported, 0), ERROR_SUCCESS);
  std::u16string again;
  ASSERT_EQ(
      win32::registry::ExportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seed", 0, &again),
      ERROR_SUCCESS);
  // Comparing the whole texts also covers values not checked one by one, such as Number, Expand
  // and Big.
  EXPECT_EQ(again, exported);
  win32::UniqueKey sub;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Seed\\Sub", 0, KEY_READ, sub.out()),
      ERROR_SUCCESS);
  // Read after the round trip: a string given as raw hex stays at 4 bytes with no terminator, so
  // the export must have kept the missing NUL as well.
  ASSERT_EQ(Get(sub.get(), u"Unterminated", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(bytes, Utf16Bytes(u"ab"));

  size_t line = 0;
  EXPECT_EQ(win32::registry::ImportRegText(
                u"Windows Registry Editor Version 5.00\n[HKLM\\X]\n\"a\"=dword:zz\n", 0, &line),
            ERROR_INVALID_DATA);
  EXPECT_EQ(line, 3u);
  // Text without the header is rejected as the wrong format, a different error from a bad line in
  // a proper file.
  EXPECT_EQ(win32::registry::ImportRegText(u"not a reg file", 0), ERROR_BAD_FORMAT);
}

}  // namespace
