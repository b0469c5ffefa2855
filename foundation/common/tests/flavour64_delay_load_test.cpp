// The 64-bit build of the delay-load resolver, binding the 64-bit messaging library: the search
// order (the host's folder, the registry map in the 64-bit and then the 32-bit view, the system
// folder), the result codes with the names filled in, the family that returns to 100, the 20-byte
// dependency block, and no unload or option operations.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "norv/delay_load.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

// Checks the 64-bit resolver end to end by placing real library files in a simulated Windows
// machine, writing registry entries and reading back what was opened and loaded. The fixture
// installs a HostCalls recorder between the resolver and the system; it also reports a fixed host
// path, so the executable's folder is the same in each test. A test places files and map entries
// first, then binds through DelayLoadLibrary or a direct import call, and last compares the code,
// the error record and the recorded calls. Bindings and the installed recorder are global state,
// so the fixture resets both after each test.
static_assert(TOLM_FLAVOUR_64, "these tests are for the 64-bit flavour");
static_assert(!NORV_DELAY_LOAD_HAS_UNLOAD);

// Neither an unload nor an option setter exists in this build. Each test is true exactly when the
// header declares the operation: the name is looked up where the template stands, and the
// argument types bring no namespace of their own to look in.
template <typename T>
constexpr bool kHasSetOption = requires(T option) {
  // The argument depends on T, so a missing function makes the requires expression false instead
  // of stopping the build.
  DelayLoadSetOption(option, 0);
};
template <typename T>
constexpr bool kHasUnload = requires(T address) {
  DelayUnloadLibrary(address);
};
static_assert(!kHasSetOption<int>);
static_assert(!kHasUnload<const void*>);

namespace bexlo64 {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Bexlo64.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), BexloDelayLoadInitialize);
// The library has no such export, so binding this import loads the file and then fails with code
// 2.
NORV_DELAY_IMPORT(kLibrary, void(), BexloNoSuchExport);
}  // namespace bexlo64

// A table without the relative-address attribute: a malformed descriptor.
namespace malformed {
// The first field is 0 where a valid table has DELAY_LOAD_ATTRIBUTE_RELATIVE. The library name is
// a real one, so the error record can still carry it.
inline constinit DelayLoadDescriptor kLibrary{0, "Bexlo64.dll", false};
NORV_DELAY_IMPORT(kLibrary, void(), BexloDelayLoadInitialize);
}  // namespace malformed

namespace deps {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "DelayTestDeps.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestDeps_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, int(DelayLoadDependencyInfo*), DelayTestDeps_Blocks);
}  // namespace deps

namespace {

namespace fs = std::filesystem;

const std::u16string kHostFolder = u"C:\\Program Files\\Norvane\\TOLM";
const std::u16string kMappedFolder = u"C:\\Program Files\\Norvane\\Messaging";
const std::u16string kMapKey = u"Software\\Norvane\\TOLM\\Delay Loading\\100";

// The resolver's calls, recorded; the process image is a host in the product's folder.
class HostCalls : public DelayLoadSystemCalls {
 public:
  struct KeyOpen {
    std::u16string key;
    REGSAM access;
  };

  // Records the key and access bits, then passes the call on unchanged. The lock covers the list
  // alone and is released before the real call, so a slow open does not hold up other threads.
  LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access,
                        PHKEY result) override {
    {
      std::lock_guard lock(mutex_);
      // A null subKey is stored as an empty string, because building a std::u16string from a null
      // pointer is undefined.
      keyOpens_.push_back({subKey != nullptr ? subKey : u"", access});
    }
    return DelayLoadSystemCalls::RegOpenKeyExW(root, subKey, options, access, result);
  }
  HMODULE LoadLibraryW(LPCWSTR fileName) override {
    {
      std::lock_guard lock(mutex_);
      loads_.push_back(fileName != nullptr ? fileName : u"");
    }
    return DelayLoadSystemCalls::LoadLibraryW(fileName);
  }
  // Answers for the process image, which is asked for with a null module; any other module gets 0.
  DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) override {
    std::u16string image = kHostFolder + u"\\Garrow.exe";
    if (module != nullptr || size == 0) return 0;
    size_t copied = std::min<size_t>(image.size(), size - 1);
    std::memcpy(fileName, image.data(), copied * sizeof(char16_t));
    fileName[copied] = u'\0';
    // Follows the Windows rule that a result equal to the buffer size means the path was cut. The
    // path has 40 characters: a buffer of 41 takes all of it and returns 40, while a buffer of 40
    // takes 39 and also returns 40, its own size.
    return copied < image.size() ? size : static_cast<DWORD>(copied);
  }

  // Returns a copy made under the lock, so the caller can walk through it while further calls are
  // recorded.
  std::vector<KeyOpen> KeyOpens() {
    std::lock_guard lock(mutex_);
    return keyOpens_;
  }
  std::vector<std::u16string> Loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  std::mutex mutex_;
  std::vector<KeyOpen> keyOpens_;
  std::vector<std::u16string> loads_;
};

class Flavour64DelayLoadTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Keeps the calls that were installed before, so that TearDown can put them back.
    previous_ = SetDelayLoadSystemCallsForTesting(&calls_);
  }
  void TearDown() override {
    // The reset comes first, while calls_ is still installed and the simulated machine still
    // exists; the machine is taken down last.
    DelayLoadResetForTesting();
    SetDelayLoadSystemCallsForTesting(previous_);
    MachineTest::TearDown();
  }

  static std::u16string SystemFolder() {
    char16_t buffer[MAX_PATH + 1] = {};
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    return std::u16string(buffer, length);
  }
  // Copies a built library into a Windows folder as <name>.so (the file of <name>.dll).
  static fs::path Place(const char* built, const std::u16string& folder, const char* name) {
    auto posix = win32::ToPosixPath(folder);
    // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
    // that returns a path.
    EXPECT_TRUE(posix.has_value());
    fs::create_directories(*posix);
    fs::path target = *posix / (std::string(name) + ".so");
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    return target;
  }
  static fs::path PlaceBexlo(const std::u16string& folder) {
    return Place(BEXLO64_PATH, folder, "Bexlo64");
  }
  // Writes the value "Bexlo64.dll" under the given key. view is added to the access bits, so
  // KEY_WOW64_32KEY puts the entry in the 32-bit view. A failed ASSERT here leaves this function
  // but not the test that called it.
  static void Map(const std::u16string& key, DWORD type, const std::u16string& text,
                  REGSAM view = 0) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                              nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    // A registry string is stored with its terminator, so the zero is added to the data and
    // counted in the byte size below.
    std::u16string data = text + u'\0';
    ASSERT_EQ(
        RegSetValueExW(opened, u"Bexlo64.dll", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(char16_t))),
        ERROR_SUCCESS);
    RegCloseKey(opened);
  }
  static bool IsLoaded(const fs::path& file) {
    // RTLD_NOLOAD never loads the file; it gives a handle if the file is already in the process.
    // That handle holds a reference, so it is closed again, or the query itself would keep the
    // library loaded.
    void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
  }

  HostCalls calls_;

 private:
  DelayLoadSystemCalls* previous_ = nullptr;
};

TEST_F(Flavour64DelayLoadTest, LibraryFoundNowhereIsCode1AfterTheHostFolderTheMapAndTheSystem) {
  // No file is placed in either round, so all loads fail and the list shows the complete search
  // order: two paths without the entry, three with it.
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "with a map entry" : "without a map entry");
    if (mapped) Map(kMapKey, REG_SZ, kMappedFolder + u"\\Bexlo64.dll");
    // A recorder of its own for the round, so the second list does not begin with the paths of the
    // first.
    HostCalls calls;
    SetDelayLoadSystemCallsForTesting(&calls);
    DelayLoadError error;
    std::memset(&error, 0x5A, sizeof error);

    EXPECT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, &error), 1);
    // Put back before calls goes out of scope at the end of the round.
    SetDelayLoadSystemCallsForTesting(&calls_);

    EXPECT_EQ(error.code, 1u);
    EXPECT_STREQ(error.library, "Bexlo64.dll");
    EXPECT_STREQ(error.procedure, "");
    std::vector<std::u16string> expected{kHostFolder + u"\\Bexlo64.dll"};
    if (mapped) expected.push_back(kMappedFolder + u"\\Bexlo64.dll");
    expected.push_back(SystemFolder() + u"\\Bexlo64.dll");
    EXPECT_EQ(calls.Loads(), expected);
  }
}

TEST_F(Flavour64DelayLoadTest, LibraryBesideTheHostWinsOverTheRegistryMap) {
  fs::path beside = PlaceBexlo(kHostFolder);
  fs::path mapped = PlaceBexlo(kMappedFolder);
  Map(kMapKey, REG_SZ, kMappedFolder + u"\\Bexlo64.dll");

  ASSERT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, nullptr), 0);

  EXPECT_TRUE(IsLoaded(beside));
  EXPECT_FALSE(IsLoaded(mapped));
  // One load means that the search stopped at the host's folder and never got as far as the map.
  EXPECT_EQ(calls_.Loads().size(), 1u);
}

TEST_F(Flavour64DelayLoadTest, MapIsReadInThe64BitViewAndThenInThe32BitView) {
  fs::path mapped = PlaceBexlo(kMappedFolder);
  Map(kMapKey, REG_SZ, kMappedFolder + u"\\Bexlo64.dll", KEY_WOW64_32KEY);

  ASSERT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, nullptr), 0);

  EXPECT_TRUE(IsLoaded(mapped));
  auto opens = calls_.KeyOpens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].key, kMapKey);
  // Masks out all but the two view bits: the first open must leave the view to the process, and
  // the second asks for the 32-bit view explicitly.
  EXPECT_EQ(opens[0].access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), 0u);
  EXPECT_EQ(opens[1].key, kMapKey);
  EXPECT_EQ(opens[1].access, static_cast<REGSAM>(KEY_READ | KEY_WOW64_32KEY));
}

TEST_F(Flavour64DelayLoadTest, MapEntryIn64BitViewIsUsedWithoutAskingThe32BitView) {
  fs::path mapped = PlaceBexlo(kMappedFolder);
  Map(kMapKey, REG_SZ, kMappedFolder + u"\\Bexlo64.dll");
  // Points to a folder where nothing is placed; the count of one open below shows that this entry
  // is not even looked up.
  Map(kMapKey, REG_SZ, u"C:\\Elsewhere\\Bexlo64.dll", KEY_WOW64_32KEY);

  ASSERT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, nullptr), 0);

  EXPECT_TRUE(IsLoaded(mapped));
  EXPECT_EQ(calls_.KeyOpens().size(), 1u);
}

TEST_F(Flavour64DelayLoadTest, ExpandableMapEntryIsNotExpandedAndTheSystemFolderIsNext) {
  fs::path system = PlaceBexlo(SystemFolder());
  fs::path mapped = PlaceBexlo(kMappedFolder);
  // Expanded, the entry would name the mapped copy.
  ::setenv("NORV_MESSAGING_FOLDER", "Messaging", 1);
  const std::u16string entry = u"C:\\Program Files\\Norvane\\%NORV_MESSAGING_FOLDER%\\Bexlo64.dll";
  Map(kMapKey, REG_EXPAND_SZ, entry);

  ASSERT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, nullptr), 0);
  ::unsetenv("NORV_MESSAGING_FOLDER");

  EXPECT_TRUE(IsLoaded(system));
  EXPECT_FALSE(IsLoaded(mapped));
  // The entry reaches the loader with its percent signs intact, fails there, and the system folder
  // is tried after it.
  EXPECT_EQ(calls_.Loads(), (std::vector<std::u16string>{kHostFolder + u"\\Bexlo64.dll", entry,
                                                         SystemFolder() + u"\\Bexlo64.dll"}));
}

TEST_F(Flavour64DelayLoadTest, MissingExportIsCode2WithBothNames) {
  PlaceBexlo(SystemFolder());
  DelayLoadError error{};

  EXPECT_EQ(DelayLoadLibrary(100, bexlo64::BexloNoSuchExport, &error), 2);

  EXPECT_EQ(error.code, 2u);
  EXPECT_STREQ(error.library, "Bexlo64.dll");
  EXPECT_STREQ(error.procedure, "BexloNoSuchExport");
}

TEST_F(Flavour64DelayLoadTest, MalformedDescriptorIsCode3WithTheLibraryName) {
  // The file lies where a search would find it, so code 3 and the empty load list show that the
  // descriptor is checked before the search begins.
  PlaceBexlo(SystemFolder());
  DelayLoadError error{};

  EXPECT_EQ(DelayLoadLibrary(100, malformed::BexloDelayLoadInitialize, &error), 3);

  EXPECT_EQ(error.code, 3u);
  EXPECT_STREQ(error.library, "Bexlo64.dll");
  EXPECT_STREQ(error.procedure, "");
  EXPECT_TRUE(calls_.Loads().empty());
}

TEST_F(Flavour64DelayLoadTest, SecondCallForABoundLibraryReturns0AtOnce) {
  PlaceBexlo(SystemFolder());
  ASSERT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, nullptr), 0);
  // Taken after the first bind; the same count after the second call shows that the loader was not
  // asked again.
  size_t loads = calls_.Loads().size();
  DelayLoadError error{};

  EXPECT_EQ(DelayLoadLibrary(100, bexlo64::BexloDelayLoadInitialize, &error), 0);

  EXPECT_EQ(error.code, 0u);
  EXPECT_EQ(calls_.Loads().size(), loads);
}

TEST_F(Flavour64DelayLoadTest, FamilyZeroReadsTheLegacyKey) {
  fs::path mapped = PlaceBexlo(kMappedFolder);
  // Family 0 has a key without a family number at its end, under a different path from kMapKey.
  Map(u"Software\\Vantorel\\Norvane\\Delay Loading", REG_SZ, kMappedFolder + u"\\Bexlo64.dll");

  ASSERT_EQ(DelayLoadLibrary(0, bexlo64::BexloDelayLoadInitialize, nullptr), 0);

  EXPECT_TRUE(IsLoaded(mapped));
  ASSERT_FALSE(calls_.KeyOpens().empty());
  EXPECT_EQ(calls_.KeyOpens()[0].key, u"Software\\Vantorel\\Norvane\\Delay Loading");
}

TEST_F(Flavour64DelayLoadTest, FamilyReturnsTo100AfterEveryCall) {
  // Nothing is placed yet, so this call fails. It shows that the family goes back to 100 after an
  // unsuccessful call as well.
  EXPECT_EQ(DelayLoadLibrary(1400, bexlo64::BexloDelayLoadInitialize, nullptr), 1);
  fs::path mapped = PlaceBexlo(kMappedFolder);
  Map(kMapKey, REG_SZ, kMappedFolder + u"\\Bexlo64.dll");

  // A first call outside DelayLoadLibrary searches with the family the context holds now.
  bexlo64::BexloDelayLoadInitialize();

  EXPECT_TRUE(IsLoaded(mapped));
  // Had 1400 stayed in force, the last key opened would end in 1400 and the entry under family 100
  // would not have been found.
  EXPECT_EQ(calls_.KeyOpens().back().key, kMapKey);
}

TEST_F(Flavour64DelayLoadTest, LoadedLibraryIsOfferedThe20ByteDependencyBlock) {
  Place(DELAY_TEST_DEPS_PATH, SystemFolder(), "DelayTestDeps");

  ASSERT_EQ(DelayLoadLibrary(1400, deps::DelayTestDeps_DelayLoadInitialize, nullptr), 0);

  DelayLoadDependencyInfo block{};
  EXPECT_EQ(deps::DelayTestDeps_Blocks(&block), 1);
  // The size is 20 in this build, against 16 in the test of the other flavour, so a library can
  // tell from it which layout it was given.
  EXPECT_EQ(block.size, 20u);
  EXPECT_EQ(block.family, 1400);
  EXPECT_EQ(block.searchExecutableFolder, 1u);
  const char16_t* folder = block.preferredFolder;  // a packed field: read, not referenced
  EXPECT_EQ(folder, nullptr);
}

}  // namespace
