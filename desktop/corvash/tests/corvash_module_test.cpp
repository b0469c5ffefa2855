// The shell extension Corvash: its exports loaded into the test's own process, and its
// registration and overlay driven through deskshell, run by a user of a session, against the
// real settings store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "corvash_fixture.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/shellext.h"
#include "win32/system.h"
#include "win32/utf.h"

namespace {
namespace fs = std::filesystem;
using corvash::testing::CorvashTest;
using corvash::testing::kEffective;
using corvash::testing::kShowOverlay;

// The binary form of kOverlayClsid: the first three groups are numbers, the last eight bytes stand
// in written order.
constexpr CLSID kOverlay = {
    0x6A4C1F32, 0x8E0B, 0x4D7A, {0x9C, 0x51, 0x2B, 0x3E, 0x8F, 0x0D, 0x7A, 0x14}};
// An id the module has no class for.
constexpr CLSID kUnknown = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using NoArguments = HRESULT (*)();

template <typename F>
F Export(HMODULE module, const char* name) {
  // The step through void (*)() avoids the compiler's warning about casting between unlike
  // function types. A missing export stays null, so callers check the result before the call.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The keys the two scripts make, below their roots (32-bit view), with their default values.
struct ExpectedKey {
  HKEY root;
  std::u16string key;
  std::u16string value;  // the default value; "%MODULE%" for the module's path
};

// The order counts: the registration test uses entry 0 as the sign that keys exist and entry 1 for
// the module's path. Five fixed keys and three menu handlers make eight.
std::vector<ExpectedKey> ScriptKeys() {
  std::u16string overlay = u"CLSID\\{6A4C1F32-8E0B-4D7A-9C51-2B3E8F0D7A14}";
  std::u16string menu = u"CLSID\\{3D9B7E21-5C4A-4F86-A0E3-91C2B4D6E858}";
  std::vector<ExpectedKey> keys = {
      {HKEY_CLASSES_ROOT, overlay, u"KelvaneIconOverlay Class"},
      {HKEY_CLASSES_ROOT, overlay + u"\\InprocServer32", u"%MODULE%"},
      {HKEY_CLASSES_ROOT, menu, u"FileContextMenu Class"},
      {HKEY_CLASSES_ROOT, menu + u"\\InprocServer32", u"%MODULE%"},
      {HKEY_LOCAL_MACHINE,
       std::u16string(kShellIconOverlayIdentifiersKey) + u"\\Norvane Kelvane Icon Overlay",
       u"{6A4C1F32-8E0B-4D7A-9C51-2B3E8F0D7A14}"},
  };
  for (const char16_t* kind : {u"AllFilesystemObjects", u"Directory", u"Drive"})
    keys.push_back({HKEY_CLASSES_ROOT,
                    std::u16string(kind) +
                        u"\\shellex\\ContextMenuHandlers\\{3D9B7E21-5C4A-4F86-A0E3-91C2B4D6E858}",
                    u"Corvash.FileContextMenuExt"});
  return keys;
}

std::optional<std::u16string> DefaultValue(HKEY root, const std::u16string& key,
                                           const char16_t* name = nullptr) {
  char16_t text[2048] = {};
  // The size is in bytes, not characters: 2048 characters are 4096 bytes. A longer value or one of
  // another type makes the call fail, which gives nullopt like a missing one.
  DWORD size = sizeof text;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, text,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::u16string(text);
}

// Looks in the 32-bit view, as DefaultValue and MakeKey do; any failure to open counts as not
// there.
bool KeyExists(HKEY root, const std::u16string& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS)
    return false;
  RegCloseKey(opened);
  return true;
}

// Missing parent keys are created too, and an existing key is just opened. A failed ASSERT leaves
// only this function, not the calling test.
void MakeKey(HKEY root, const std::u16string& key) {
  HKEY created = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                            nullptr, &created, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);
}

class CorvashModuleTest : public CorvashTest {
 protected:
  void TearDown() override {
    // The module is unloaded while the store and the machine's folder still exist, so a test must
    // release its objects before it ends.
    if (module_ != nullptr) FreeLibrary(module_);
    CorvashTest::TearDown();
  }
  void Load() {
    module_ = LoadLibraryA(CORVASH_PATH);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  HMODULE module_ = nullptr;
};

TEST_F(CorvashModuleTest, ClassObjectsAndTheModuleLock) {
  Load();
  auto get = Export<GetClassObject>(module_, "DllGetClassObject");
  auto canUnload = Export<NoArguments>(module_, "DllCanUnloadNow");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(get(kOverlay, IID_IClassFactory, nullptr), E_POINTER);
  // Starts as a non-null dummy, so the null check below proves that a failed call clears the
  // caller's pointer.
  void* factory = reinterpret_cast<void*>(1);
  EXPECT_EQ(get(kUnknown, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(get(kOverlay, IID_IClassFactory, &first), S_OK);
  ASSERT_EQ(get(kOverlay, IID_IClassFactory, &second), S_OK);
  // Both calls hand out the same factory, each with a reference of its own, which is why the test
  // ends with two releases.
  EXPECT_EQ(first, second);
  auto* classFactory = static_cast<IClassFactory*>(first);

  void* object = reinterpret_cast<void*>(1);
  // Any non-null outer object will do, as aggregation is refused; this one is only passed along.
  IUnknown* outer = reinterpret_cast<IUnknown*>(classFactory);
  EXPECT_EQ(classFactory->CreateInstance(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  // Two factory references are held here and the module may still unload: only created objects and
  // LockServer keep it loaded.
  EXPECT_EQ(canUnload(), S_OK);
  ASSERT_EQ(classFactory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, &object), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  // A locked factory holds the module too.
  classFactory->LockServer(TRUE);
  // The object goes while the lock stays, so the S_FALSE that follows can come from the lock
  // alone.
  static_cast<IUnknown*>(object)->Release();
  EXPECT_EQ(canUnload(), S_FALSE);
  classFactory->LockServer(FALSE);
  EXPECT_EQ(canUnload(), S_OK);
  classFactory->Release();
  classFactory->Release();
}

// One overlay object answers every membership test from the store as it is at that test: the
// list replaced between tests, lists the settings client parses itself (an element that is not a
// string, an escaped surrogate pair), the store stopped (no folder, never the list read before)
// and started again.
TEST_F(CorvashModuleTest, OneOverlayFollowsTheListAndTheStore) {
  // Written before the object is created, because the overlay reads this setting once, when it is
  // made; the list is read at each membership test.
  Store(kShowOverlay, "true");
  Store(kEffective, R"(["C:\\Users\\A\\Documents"])");
  Load();
  auto get = Export<GetClassObject>(module_, "DllGetClassObject");
  ASSERT_NE(get, nullptr);
  void* factory = nullptr;
  ASSERT_EQ(get(kOverlay, IID_IClassFactory, &factory), S_OK);
  void* object = nullptr;
  ASSERT_EQ(static_cast<IClassFactory*>(factory)->CreateInstance(
                nullptr, IID_IShellIconOverlayIdentifier, &object),
            S_OK);
  static_cast<IClassFactory*>(factory)->Release();
  auto* overlay = static_cast<IShellIconOverlayIdentifier*>(object);
  const char16_t* documents = u"C:\\Users\\A\\Documents\\x.txt";
  const char16_t* music = u"C:\\Users\\A\\Music\\y.mp3";
  const char16_t* smile = u"C:\\Users\\A\\\U0001F600\\z";
  struct Step {
    std::string list;
    HRESULT documents, music, smile;
  };
  const std::vector<Step> steps = {
      {R"(["C:\\Users\\A\\Documents"])", S_OK, S_FALSE, S_FALSE},
      {R"(["C:\\Users\\A\\Music"])", S_FALSE, S_OK, S_FALSE},
      {R"([7, "C:\\Users\\A\\Documents", {"a": 1}])", S_OK, S_FALSE, S_FALSE},
      {R"(["C:\\Users\\A\\\ud83d\ude00", "C:\\Users\\A\\Mus\u0069c"])", S_FALSE, S_OK, S_OK},
      {"[]", S_FALSE, S_FALSE, S_FALSE},
  };
  // The same overlay object serves every step, so an answer kept from the list before would show
  // as a mismatch.
  for (const Step& step : steps) {
    Store(kEffective, step.list);
    EXPECT_EQ(overlay->IsMemberOf(documents, 0), step.documents) << step.list;
    EXPECT_EQ(overlay->IsMemberOf(music, 0), step.music) << step.list;
    EXPECT_EQ(overlay->IsMemberOf(smile, 0), step.smile) << step.list;
  }
  Store(kEffective, R"(["C:\\Users\\A\\Documents"])");
  ASSERT_EQ(overlay->IsMemberOf(documents, 0), S_OK);
  ASSERT_EQ(StopStore(store_), 0);
  // Keeps TearDown from stopping the store a second time if the test fails before the restart.
  store_ = -1;
  EXPECT_EQ(overlay->IsMemberOf(documents, 0), S_FALSE);
  store_ = StartStore();
  ASSERT_GT(store_, 0);
  // The store answers once it has marked its start; the object's handle serves again then.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        // The probe is also the write: once it succeeds, the store answers and holds the Music
        // list that the next two checks expect. It uses the handle opened before the stop.
        return TolmZendra_SetObjectFromStringUtf8(raw_, kEffective, R"(["C:\\Users\\A\\Music"])") ==
               0;
      },
      30000));
  EXPECT_EQ(overlay->IsMemberOf(music, 0), S_OK);
  EXPECT_EQ(overlay->IsMemberOf(documents, 0), S_FALSE);
  overlay->Release();
}

// The observers are lambdas without captures, so they leave what they see in these globals, which
// each use must clear first.
std::vector<LCID> g_locales;
std::vector<bool> g_keysAtLocale;

TEST_F(CorvashModuleTest, RegistrationWritesExactlyTheScriptsKeysInTheSystemLocale) {
  // Keys that others own below the kept keys stay.
  std::u16string otherHandler = u"Directory\\shellex\\ContextMenuHandlers\\OtherHandler";
  // These keys lie beside the script's own, below parents that it shares with others, and must
  // outlive the removal.
  MakeKey(HKEY_CLASSES_ROOT, otherHandler);
  MakeKey(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}");
  MakeKey(HKEY_LOCAL_MACHINE, std::u16string(kShellIconOverlayIdentifiersKey) + u"\\Other");
  Load();
  char16_t path[1024];
  DWORD length = GetModuleFileNameW(module_, path, 1024);
  ASSERT_GT(length, 0u);
  std::u16string modulePath(path, length);
  auto reg = Export<NoArguments>(module_, "DllRegisterServer");
  auto unreg = Export<NoArguments>(module_, "DllUnregisterServer");

  // A known starting locale, so that the return to it can be told from the change to the system
  // locale.
  ASSERT_TRUE(SetThreadLocale(1033));
  g_locales.clear();
  g_keysAtLocale.clear();
  // At each locale change the observer also notes whether the first script key exists, which shows
  // where the registry work falls between the two changes.
  win32::system::SetThreadLocaleObserverForTesting([](LCID locale) {
    g_locales.push_back(locale);
    g_keysAtLocale.push_back(KeyExists(HKEY_CLASSES_ROOT, ScriptKeys()[0].key));
  });
  EXPECT_EQ(reg(), S_OK);
  win32::system::SetThreadLocaleObserverForTesting(nullptr);
  EXPECT_EQ(g_locales, (std::vector<LCID>{2048, 1033}));
  // Two calls are expected: 2048, the system default locale, before the first key is written, then
  // 1033 again once the keys are there. So the script runs wholly between them.
  EXPECT_EQ(g_keysAtLocale, (std::vector<bool>{false, true}));
  EXPECT_EQ(GetThreadLocale(), 1033u);

  for (const auto& key : ScriptKeys()) {
    std::u16string expected = key.value == u"%MODULE%" ? modulePath : key.value;
    EXPECT_EQ(DefaultValue(key.root, key.key), expected) << win32::Utf16ToUtf8(key.key);
    if (key.value == u"%MODULE%") {
      EXPECT_EQ(DefaultValue(key.root, key.key, u"ThreadingModel"), u"Apartment");
    }
  }
  // Registering again leaves one set of the same keys.
  EXPECT_EQ(reg(), S_OK);
  EXPECT_EQ(DefaultValue(HKEY_CLASSES_ROOT, ScriptKeys()[1].key), modulePath);

  // Cleared so that only the removal's two locale changes are compared; this observer does not
  // look at the keys.
  g_locales.clear();
  win32::system::SetThreadLocaleObserverForTesting(
      [](LCID locale) { g_locales.push_back(locale); });
  EXPECT_EQ(unreg(), S_OK);
  win32::system::SetThreadLocaleObserverForTesting(nullptr);
  EXPECT_EQ(g_locales, (std::vector<LCID>{2048, 1033}));
  // The script's eight keys must be gone, while the parents checked next stay, even those left
  // with nothing in them.
  for (const auto& key : ScriptKeys())
    EXPECT_FALSE(KeyExists(key.root, key.key)) << win32::Utf16ToUtf8(key.key);
  for (const char16_t* kept :
       {u"CLSID", u"AllFilesystemObjects\\shellex\\ContextMenuHandlers",
        u"Drive\\shellex\\ContextMenuHandlers", u"CLSID\\{00000000-1111-2222-3333-444444444444}"})
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kept)) << win32::Utf16ToUtf8(kept);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, otherHandler));
  EXPECT_TRUE(
      KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kShellIconOverlayIdentifiersKey) + u"\\Other"));
  // Removing what is not there is no failure.
  EXPECT_EQ(unreg(), S_OK);
}

TEST_F(CorvashModuleTest, AModuleWhoseLockCannotBeSetUpRefusesTheLoad) {
  // Cleared first, so that the error checked below must come from this load.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(LOCKLESS_MODULE_PATH), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  // The same refusal through deskshell: it cannot load the module, so it exits with 1.
  auto run = Shell({"register", LOCKLESS_MODULE_PATH}, true);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot load"), std::string::npos) << run.err;
}

TEST_F(CorvashModuleTest, ADamagedScriptFailsTheRegistrationAndWritesNothing) {
  auto run = Shell({"register", DAMAGED_MODULE_PATH}, true);
  EXPECT_EQ(run.exitCode, 1);
  // 0x8007000B is ERROR_BAD_FORMAT (11) as an HRESULT. The script is parsed whole before any key
  // is touched, so none of the keys may exist afterwards.
  EXPECT_EQ(run.out, "DllRegisterServer 0x8007000B\n");
  EXPECT_NE(run.err.find("failed with 0x8007000B"), std::string::npos) << run.err;
  for (const auto& key : ScriptKeys()) EXPECT_FALSE(KeyExists(key.root, key.key));
}

// The overlay as a user's deskshell asks it, after an administrator registered the module.
class OverlayTest : public CorvashTest {
 protected:
  void SetUp() override {
    CorvashTest::SetUp();
    if (HasFatalFailure()) return;
    // Registration runs as administrator, the later overlay queries as the logged-on user, so they
    // also show that the user can read what was registered.
    auto run = Shell({"register", CORVASH_PATH}, true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The member lines of one deskshell run, "0x00000000 path" each.
  std::vector<std::string> Members(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"overlays"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = Shell(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Keeps the whole output for failure messages and for checks of lines other than the member
    // lines.
    last_ = run.out;
    std::vector<std::string> members;
    // Two groups, the result code and the path. Only the code is returned, in the order of the
    // output; (.*) also accepts the line of an empty path.
    std::regex member("^member (0x[0-9A-F]{8}) (.*)$");
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (std::regex_match(line, match, member)) members.push_back(match[1].str());
    }
    return members;
  }
  std::string last_;
};

TEST_F(OverlayTest, ProtectedFoldersAndEverythingInsideThem) {
  Store(kShowOverlay, "true");
  Store(kEffective, R"(["C:\\Users\\A\\Documents", "D:\\Data\\"])");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\A\\Documents", "0x00000000"},
      {"C:\\Users\\A\\Documents\\x.txt", "0x00000000"},
      {"c:\\users\\a\\documents", "0x00000000"},
      {"C:\\Users\\A\\Documents\\", "0x00000000"},
      {"C:\\Users\\A\\DocumentsOld", "0x00000001"},
      {"C:\\Users\\A", "0x00000001"},
      {"D:\\Data", "0x00000000"},
      {"D:\\Data\\deep\\file", "0x00000000"},
      {"Users\\A\\Documents", "0x00000001"},
      {"\\\\server\\Users\\A\\Documents", "0x00000001"},
      {"", "0x00000001"},
  };
  std::vector<std::string> paths, expected;
  for (const auto& [path, answer] : cases) {
    paths.push_back(path);
    expected.push_back(answer);
  }
  EXPECT_EQ(Members(paths), expected) << last_;
  EXPECT_NE(last_.find("priority 0x00000000 0\n"), std::string::npos) << last_;
}

TEST_F(OverlayTest, ANetworkDriveGetsNoOverlay) {
  Store(kShowOverlay, "true");
  // Both folders are on the list, so only the kind of drive can make the two answers differ.
  Store(kEffective, R"(["N:\\Shared", "C:\\Local"])");
  fs::create_directories(root() / "machine");
  // Appended before the shell starts; it marks N: as a network drive.
  std::ofstream(root() / "machine/system", std::ios::app) << "network_drives=N\n";
  EXPECT_EQ(Members({"N:\\Shared\\x", "C:\\Local\\x"}),
            (std::vector<std::string>{"0x00000001", "0x00000000"}))
      << last_;
}

TEST_F(OverlayTest, SwitchedOffTheListIsNeverRead) {
  SetLogLevel(5);
  Store(kShowOverlay, "false");
  Store(kEffective, R"(["C:\\Users\\A\\Documents"])");
  EXPECT_EQ(Members({"C:\\Users\\A\\Documents", "C:\\Users\\A\\Documents\\x.txt"}),
            (std::vector<std::string>{"0x00000001", "0x00000001"}));
  std::string log = ExtensionLog();
  // Finding this line proves that the log works at this level, which gives the missing checkPath
  // line its meaning.
  EXPECT_NE(log.find("KelvaneIconOverlay::IsMemberOf: "), std::string::npos) << log;
  EXPECT_EQ(log.find("KelvaneIconOverlay::checkPath"), std::string::npos) << log;
  // The setting is read when an object is made: switched on, the next shell sees the overlay.
  Store(kShowOverlay, "true");
  EXPECT_EQ(Members({"C:\\Users\\A\\Documents"}), (std::vector<std::string>{"0x00000000"}));
  EXPECT_NE(ExtensionLog().find("KelvaneIconOverlay::checkPath"), std::string::npos);
}

TEST_F(OverlayTest, TheStoreStoppedMeansNoOverlay) {
  Store(kShowOverlay, "true");
  Store(kEffective, R"(["C:\\Users\\A\\Documents"])");
  // Here the store is already down when the shell creates its overlay, unlike the module test,
  // where an existing object lives through the stop.
  ASSERT_EQ(StopStore(store_), 0);
  store_ = -1;
  EXPECT_EQ(Members({"C:\\Users\\A\\Documents"}), (std::vector<std::string>{"0x00000001"}));
}

TEST_F(OverlayTest, OverlayInfoNeedsRoomForTheModulePathAndItsEnd) {
  // A roomy buffer first, to learn the module's path, which the two runs at the limit are measured
  // against.
  auto run = Shell({"overlays", "--capacity", "32768"});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(run.out, match,
                                std::regex("info 0x00000000 file=(.*) index=-3 "
                                           "flags=3\n")))
      << run.out;
  std::string file = match[1].str();
  // The capacity counts UTF-16 units while deskshell prints UTF-8, so the path is converted before
  // it is measured; a letter such as ü is two bytes but one unit.
  size_t length = win32::Utf8ToUtf16(file).size();
  // A buffer of exactly the path's length has no room for the closing NUL and is refused with
  // 0x80070057; one unit more is enough.
  auto exact = Shell({"overlays", "--capacity", std::to_string(length)});
  EXPECT_NE(exact.out.find("info 0x80070057\n"), std::string::npos) << exact.out;
  auto oneMore = Shell({"overlays", "--capacity", std::to_string(length + 1)});
  EXPECT_NE(oneMore.out.find("info 0x00000000 file=" + file + " index=-3 flags=3\n"),
            std::string::npos)
      << oneMore.out;
}

TEST_F(OverlayTest, WithoutTheSettingsClientMappedCreationFails) {
  // A shell in a folder of its own, so that the settings client is found only through the map.
  fs::path folder = root() / "explorer";
  fs::create_directories(folder);
  fs::path bin = fs::path(DESKSHELL_PATH).parent_path();
  fs::copy_file(DESKSHELL_PATH, folder / "deskshell");
  // The copied deskshell gets its win32.so beside it; the settings client is left out on purpose.
  fs::copy_file(bin / "win32.so", folder / "win32.so");
  // The shell runs as user 65534, who needs search permission on the root folder to reach the
  // copy.
  fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
  HKEY key = nullptr;
  // The entry is removed from both views, so neither a 32-bit nor a 64-bit lookup finds the
  // client. The result of the delete is not checked, only that the key opens.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Norvane\\TOLM\\Delay Loading\\100", 0,
                            KEY_SET_VALUE | view, &key),
              ERROR_SUCCESS);
    RegDeleteValueW(key, u"Keltra_32.dll");
    RegCloseKey(key);
  }
  // Shell would start the deskshell in its usual folder, so the copy is run directly, with the
  // same user options.
  auto run = win32::testing::RunProgram((folder / "deskshell").string(), {"overlays", "C:\\Users"},
                                        UserOptions());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Only the creation of the overlay fails (E_FAIL); the shell carries on and exits with 0, and
  // the log names the failed load.
  EXPECT_NE(run.out.find("create 0x80004005\n"), std::string::npos) << run.out << run.err;
  EXPECT_NE(ExtensionLog().find("Helpers::DelayLoads: Failed to delay load library 1"),
            std::string::npos)
      << ExtensionLog();
}

}  // namespace
