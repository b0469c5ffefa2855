// Module entries (DllMain) and module resources, with a library of the tests' own; the thread
// locale and the network-path test beside them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/machine.h"
#include "win32/module.h"
#include "win32/resource.h"
#include "win32/shellext.h"
#include "win32/system.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

// Loads a small test library to check when its entry is called and how its resources are found;
// further tests cover damaged resource tables, the thread locale and network paths. The fixture
// names a log file and a refusal switch in environment variables, and the library's entry, running
// in this process, appends a line per call to that log. Tests compare the whole log after each
// load or free, so the order of their steps matters.
class ModuleEntryTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();
    log_ = root() / "entry.log";
    setenv("TOLM_TEST_ENTRY_LOG", log_.c_str(), 1);
    // A value inherited from the environment would make every load in these tests fail.
    unsetenv("TOLM_TEST_ENTRY_REFUSE");
  }
  void TearDown() override {
    unsetenv("TOLM_TEST_ENTRY_LOG");
    unsetenv("TOLM_TEST_ENTRY_REFUSE");
    MachineTest::TearDown();
  }
  // Reads the file anew at each call; a log not yet written gives an empty string.
  std::string EntryLog() {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::u16string Path() { return win32::Utf8ToUtf16(ENTRY_MODULE_PATH); }
  fs::path log_;
};

TEST_F(ModuleEntryTest, AttachAtTheFirstLoadAndDetachAtTheLastFree) {
  HMODULE first = LoadLibraryW(Path().c_str());
  ASSERT_NE(first, nullptr) << GetLastError();
  EXPECT_EQ(EntryLog(), "attach\n");
  HMODULE second = LoadLibraryW(Path().c_str());
  ASSERT_EQ(second, first);
  EXPECT_EQ(EntryLog(), "attach\n");
  // Two loads of one path share a handle and are counted, so the first free leaves one load and
  // calls no detach.
  ASSERT_TRUE(FreeLibrary(second));
  EXPECT_EQ(EntryLog(), "attach\n");
  // Turns off thread notifications only: the detach at the last free is still logged.
  EXPECT_TRUE(DisableThreadLibraryCalls(first));
  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(EntryLog(), "attach\ndetach\n");
  // Loaded again, it is attached again.
  HMODULE again = LoadLibraryW(Path().c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(EntryLog(), "attach\ndetach\nattach\n");
  FreeLibrary(again);
}

TEST_F(ModuleEntryTest, AnEntryThatRefusesTheAttachRefusesTheLoad) {
  setenv("TOLM_TEST_ENTRY_REFUSE", "1", 1);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(Path().c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  // The refused module is not left behind as loaded. The log shows one attach and no detach for
  // it.
  EXPECT_EQ(GetModuleHandleW(Path().c_str()), nullptr);
  EXPECT_EQ(EntryLog(), "attach\n");
  unsetenv("TOLM_TEST_ENTRY_REFUSE");
  HMODULE module = LoadLibraryW(Path().c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  // The failed load is not remembered: the next one calls the entry again, hence the second
  // attach.
  EXPECT_EQ(EntryLog(), "attach\nattach\n");
  FreeLibrary(module);
  // The address of a member of the fixture is not null, yet it is no module handle.
  EXPECT_FALSE(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(&log_)));
}

TEST_F(ModuleEntryTest, ResourcesByNumberAndByNameWithTheirBytes) {
  HMODULE module = LoadLibraryW(Path().c_str());
  ASSERT_NE(module, nullptr);
  // The length comes from SizeofResource, not from a terminator, because the data may hold zero
  // bytes; the bitmap below begins with one.
  auto bytesOf = [&](HRSRC resource) {
    const void* data = LockResource(LoadResource(module, resource));
    return std::string(static_cast<const char*>(data), SizeofResource(module, resource));
  };
  HRSRC script = FindResourceW(module, MAKEINTRESOURCEW(152), u"REGISTRY");
  ASSERT_NE(script, nullptr) << GetLastError();
  EXPECT_EQ(bytesOf(script), "HKCR { NoRemove A }\n");
  // Type names match without regard to case, and the same resource gives the same handle.
  EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(152), u"registry"), script);
  HRSRC bitmap = FindResourceW(module, MAKEINTRESOURCEW(1), RT_BITMAP);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bytesOf(bitmap), std::string("\x00\x01\x02\xff", 4));
  HRSRC named = FindResourceW(module, u"NAMED", u"custom");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(bytesOf(named), bytesOf(script));

  // The error tells which part was missing. REGISTRY exists but has no 153, so the name is not
  // found; no group icon exists at all, so the type is not found. "#1" would mean number 1, but
  // "#1x" is not a number and does not match bitmap 1.
  struct Missing {
    const char16_t* name;
    const char16_t* type;
    DWORD error;
  } missing[] = {
      {MAKEINTRESOURCEW(153), u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEW(1), RT_GROUP_ICON, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {u"#1x", RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const auto& m : missing) {
    SetLastError(0);
    EXPECT_EQ(FindResourceW(module, m.name, m.type), nullptr);
    EXPECT_EQ(GetLastError(), m.error);
  }
  // A module without a table, and a handle that names no module.
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_BITMAP), nullptr);
  EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(&log_), MAKEINTRESOURCEW(1), RT_BITMAP),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  FreeLibrary(module);
}

TEST(ResourceTableTest, DamagedTablesStopAtTheDamage) {
  // Builds one entry: a two-byte length and the type, the same for the name, then a four-byte
  // length and the data. The zero byte is the high half of a length, so type and name must stay
  // under 256 bytes. For "#2", "#1", "abc" that makes 4 + 4 + 4 + 3 = 15 bytes.
  auto entry = [](const std::string& type, const std::string& name, const std::string& data) {
    std::string out;
    out += static_cast<char>(type.size());
    out += '\0';
    out += type;
    out += static_cast<char>(name.size());
    out += '\0';
    out += name;
    uint32_t size = static_cast<uint32_t>(data.size());
    out.append(reinterpret_cast<const char*>(&size), 4);
    return out + data;
  };
  auto count = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  std::string good = "RSC1" + count(2) + entry("#2", "#1", "abc") + entry("T", "N", "");
  // Here entries is how many the reader hands over before it stops, even when it rejects the
  // table. The second entry of the good table takes 10 bytes, so cutting 2 ends inside its data
  // length and only the first is seen. A count of 0xFFFFFFFF must end with the bytes, after one
  // entry.
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
    size_t entries;
  } cases[] = {
      {"whole", good, true, 2},
      {"cut in the second entry", good.substr(0, good.size() - 2), false, 1},
      {"bytes left over", good + "x", false, 2},
      {"count larger than the entries", "RSC1" + count(0xFFFFFFFF) + entry("a", "b", "c"), false,
       1},
      {"data length past the end",
       "RSC1" + count(1) + std::string("\1\0a\1\0b\xff\xff\xff\x7f", 10), false, 0},
      {"wrong magic", "RSC2" + count(0), false, 0},
      {"too short", "RSC", false, 0},
  };
  for (const auto& c : cases) {
    size_t seen = 0;
    bool accepted = win32::resources::ReadTable(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
        [&](std::string_view, std::string_view, const unsigned char*, std::size_t) { ++seen; });
    EXPECT_EQ(accepted, c.accepted) << c.what;
    EXPECT_EQ(seen, c.entries) << c.what;
  }
}

std::vector<LCID> g_seenLocales;

TEST(ThreadLocaleTest, EachThreadKeepsItsOwnLocale) {
  LCID initial = GetThreadLocale();
  EXPECT_EQ(initial, GetUserDefaultLCID());
  win32::system::SetThreadLocaleObserverForTesting(
      [](LCID locale) { g_seenLocales.push_back(locale); });
  ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
  // LOCALE_SYSTEM_DEFAULT is 0x0800, that is 2048; it is kept as given, not resolved to a concrete
  // locale.
  EXPECT_EQ(GetThreadLocale(), 2048u);
  LCID other = 0;
  // A new thread starts from the user default, not from the locale its creator has set.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, initial);
  SetLastError(0);
  EXPECT_FALSE(SetThreadLocale(0x7777));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadLocale(), 2048u);
  ASSERT_TRUE(SetThreadLocale(initial));
  // Removed only after the initial locale is restored, so the list below holds that change too.
  // The refused 0x7777 never reached the observer.
  win32::system::SetThreadLocaleObserverForTesting(nullptr);
  EXPECT_EQ(GetThreadLocale(), initial);
  EXPECT_EQ(g_seenLocales, (std::vector<LCID>{2048, initial}));
}

class NetworkPathTest : public win32::testing::MachineTest {};

TEST_F(NetworkPathTest, SharesAndTheConfiguredNetworkDrives) {
  win32::machine::Root();
  fs::create_directories(root() / "machine");
  // Appended, so that settings already in the file stay. The temporary stream is closed at the end
  // of the statement, before the first query reads the setting.
  std::ofstream(root() / "machine/system", std::ios::app) << "network_drives=N,z\n";
  struct Case {
    const char16_t* path;
    BOOL network;
  } cases[] = {
      {u"\\\\server\\share\\x.txt", TRUE},
      {u"\\\\", TRUE},
      {u"N:\\folder", TRUE},
      {u"n:\\folder", TRUE},
      {u"Z:", TRUE},
      {u"C:\\Users\\A", FALSE},
      {u"N", FALSE},
      {u"\\single", FALSE},
      {u"", FALSE},
      {u"relative\\N:", FALSE},
  };
  // Drive letters match in either case: "N,z" covers n: and Z:. A letter counts only with its
  // colon and at the start of the path, so "N" and "relative\N:" are not network paths, while two
  // leading backslashes are enough.
  for (const auto& c : cases)
    EXPECT_EQ(PathIsNetworkPathW(c.path), c.network) << win32::Utf16ToUtf8(c.path);
  EXPECT_FALSE(PathIsNetworkPathW(nullptr));
}

}  // namespace
