// The protected-folder commands end to end: desktopui starts the real helper, whose editor works
// on the two lists of the user's in the real store (Zorvel in Garrow). The product's defaults are
// written into the store by the test and the folders are made on the machine's drive; the
// effective list that the protection publishes is set by the test and must stay as it is.
#include "protected_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "backend_process.h"
#include "gorvath_fixture.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using gorvath::testing::HelperLog;
using nlohmann::json;
using win32::testing::WaitFor;

constexpr char16_t kAdded[] = u"windows.access_control.protected_paths.add_paths";
constexpr char16_t kExcluded[] = u"windows.access_control.protected_paths.exclude_paths";
constexpr char16_t kDefaults[] = u"windows.access_control.internal.protected_path_defaults";
constexpr char16_t kEffective[] = u"status.windows.access_control.protected_paths.add_paths";

const json kEffectiveSet = json::array({"c:\\set\\by\\the\\protection"});

class ProtectedPathsTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
    // The helper needs the engine platform library to start; these commands never reach it.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", KAVOAPI32_PATH));
    // The editor's lines are written at level 5.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0, nullptr,
                                0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      DWORD level = 5;
      ASSERT_EQ(RegSetValueExW(key, u"LogLevel", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&level), sizeof(level)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend",
        std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    // The store marks its start before it answers; a handle opened earlier may miss it.
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ProtectedPathsTest", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    Store(kEffective, kEffectiveSet);
  }
  void TearDown() override {
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    if (store_ > 0) StopStore(store_);
    backend_.reset();
    StoreTest::TearDown();
  }

  json Stored(const char16_t* path) {
    int error = -1;
    char16_t* text = TolmZendra_GetObjectAsString(raw_, path, &error);
    std::string utf8 = text != nullptr ? NorvString::WideToUtf8(text) : std::string();
    TolmZendra_FreeString(text);
    if (error != 0) return json();
    return json::parse(utf8, nullptr, false);
  }
  void Store(const char16_t* path, const json& value) {
    ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(raw_, path, value.dump().c_str()), 0) << value;
  }

  // Makes the folder (a path below C:) on the machine's drive; its Windows path.
  std::string Folder(const std::string& below) {
    std::filesystem::path posix = root() / "drive_c";
    std::string windows = "C:";
    std::istringstream parts(below);
    std::string part;
    while (std::getline(parts, part, '\\')) {
      posix /= part;
      windows += "\\" + part;
    }
    std::filesystem::create_directories(posix);
    return windows;
  }
  void RemoveFolder(const std::string& below) {
    std::string posix = below;
    for (char& c : posix)
      if (c == '\\') c = '/';
    std::filesystem::remove_all(root() / "drive_c" / posix);
  }

  static std::string Request(const std::string& command, const json& items = nullptr) {
    json request = {{"command", command}, {"key", "k"}};
    if (!items.is_null()) request["items"] = items;
    return request.dump();
  }
  // desktopui sends the requests back to back to one helper; the results in order (it ends with
  // 1 after an error reply, so its code tells nothing more). The log lines the run added are kept
  // in newLog_.
  std::vector<std::string> Ui(const std::vector<std::string>& requests) {
    size_t before = HelperLog(root()).size();
    std::string input;
    for (const std::string& request : requests) input += request + "\n";
    auto run = win32::testing::RunProgram(DESKTOPUI_PATH,
                                          {"filecontrol", "--helper", GORVATH_PATH, "--key", "k",
                                           "--timeout-ms", "120000", "--stdin"},
                                          {}, input, 240000);
    newLog_ = HelperLog(root()).substr(before);
    std::vector<std::string> results;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      json reply = json::parse(line);
      results.push_back(reply.value("command", "") + " " + reply.value("result", ""));
    }
    EXPECT_EQ(results.size(), requests.size()) << run.err;
    return results;
  }
  bool Logged(const std::string& text) const { return newLog_.find(text) != std::string::npos; }

  // The test's handle goes with the store and comes back with it.
  void StopTheStore() {
    TolmZendra_CloseHandle(raw_);
    raw_ = nullptr;
    ASSERT_EQ(StopStore(store_), 0);
    store_ = -1;
  }
  void StartTheStore() {
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ProtectedPathsTest", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
  }

  std::unique_ptr<BackendProcess> backend_;
  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  std::string newLog_;
};

TEST_F(ProtectedPathsTest, DefaultsAreSwitchedOffAndOnAndFoldersAddedOnceNormalised) {
  const std::string documents = Folder("Users\\u\\Documents");
  const std::string pictures = Folder("Users\\u\\Pictures");
  const std::string project = Folder("Data\\Project");
  Store(kDefaults, json::array({documents, pictures}));
  Store(kExcluded, json::array({"c:\\users\\u\\pictures"}));

  // A removed default comes back once; the second time there is nothing to take out.
  EXPECT_EQ(Ui({Request("protected-paths-add", {pictures}),
                Request("protected-paths-add", {"C:\\USERS\\U\\PICTURES\\"})}),
            std::vector<std::string>({"protected-paths-add ok", "protected-paths-add error"}));
  EXPECT_TRUE(Logged("`anonymous-namespace'::UniqueErase: C:\\USERS\\U\\PICTURES already removed"))
      << newLog_;
  EXPECT_EQ(Stored(kExcluded), json::array());
  EXPECT_EQ(Stored(kAdded), json::array());

  // Written with a trailing backslash and in other letter cases, the folder is stored once.
  EXPECT_EQ(Ui({Request("protected-paths-add", {project + "\\"}),
                Request("protected-paths-add", {"C:\\DATA\\PROJECT\\"}),
                Request("protected-paths-add", {"c:\\data\\project\\"})}),
            std::vector<std::string>({"protected-paths-add ok", "protected-paths-add error",
                                      "protected-paths-add error"}));
  EXPECT_EQ(Stored(kAdded), json::array({"c:\\data\\project"}));
  EXPECT_TRUE(Logged("already added")) << newLog_;

  // Removing a default switches it off; removing an added folder takes it out.
  EXPECT_EQ(Ui({Request("protected-paths-delete", {documents + "\\", "C:\\DATA\\PROJECT"})}),
            std::vector<std::string>({"protected-paths-delete ok"}));
  EXPECT_EQ(Stored(kExcluded), json::array({"c:\\users\\u\\documents"}));
  EXPECT_EQ(Stored(kAdded), json::array());
  EXPECT_EQ(Stored(kDefaults), json::array({documents, pictures}));
  EXPECT_EQ(Stored(kEffective), kEffectiveSet);
}

TEST_F(ProtectedPathsTest, BothListsAreWrittenSorted) {
  std::vector<std::string> defaults = {Folder("Zed\\Default"), Folder("Alpha\\Default"),
                                       Folder("Mid\\Default")};
  Store(kDefaults, defaults);
  EXPECT_EQ(Ui({Request("protected-paths-add",
                        {Folder("Zeta"), Folder("alpha"), Folder("Mid"), Folder("Beta")}),
                Request("protected-paths-delete", defaults)}),
            std::vector<std::string>({"protected-paths-add ok", "protected-paths-delete ok"}));
  EXPECT_EQ(Stored(kAdded), json::array({"c:\\alpha", "c:\\beta", "c:\\mid", "c:\\zeta"}));
  // The drive's root is itself, not the drive's current folder.
  EXPECT_EQ(Ui({Request("protected-paths-add", {"C:\\"}), Request("protected-paths-add", {"c:"})}),
            std::vector<std::string>({"protected-paths-add ok", "protected-paths-add error"}));
  EXPECT_EQ(Stored(kAdded), json::array({"c:\\", "c:\\alpha", "c:\\beta", "c:\\mid", "c:\\zeta"}));
  EXPECT_EQ(Stored(kExcluded),
            json::array({"c:\\alpha\\default", "c:\\mid\\default", "c:\\zed\\default"}));
  EXPECT_EQ(Stored(kEffective), kEffectiveSet);
}

TEST_F(ProtectedPathsTest, RequestsThatChangeNothingWriteNothing) {
  const std::string kept = Folder("Kept");
  // Out of order, as no write of the helper's leaves it: any write would sort it.
  const json added = json::array({"c:\\zulu", "c:\\kept"});
  Store(kAdded, added);
  Store(kExcluded, json::array({"c:\\y", "c:\\x"}));
  EXPECT_EQ(Ui({Request("protected-paths-add", {"C:\\Nowhere"})}),
            std::vector<std::string>({"protected-paths-add error"}));
  EXPECT_TRUE(Logged("ProtectedPaths::AddRule: C:\\Nowhere doesn't exist")) << newLog_;

  // Paths no folder has: they are skipped or not found, and the helper answers the next request.
  // (The longest one fills the log past its rotation, so no lines are looked at here.)
  const std::string longPath = "C:\\" + std::string(32767, 'a');
  EXPECT_EQ(Ui({Request("protected-paths-add",
                        {kept, longPath, "relative\\folder", "C:\\a<b>|c?*", "C:\\Kept\\", ""}),
                Request("protected-paths-delete",
                        {"C:\\Nowhere", longPath, "relative\\folder", "C:\\a<b>|c?*", "", "\\"}),
                // A lone surrogate and bytes that are not UTF-8.
                R"({"command": "protected-paths-add", "key": "k", "items": ["C:\\\ud800x", "C:\\)"
                "\xff\xfe\xc3"
                R"("]})",
                R"({"command": "protected-paths-delete", "key": "k", "items": ["C:\\\udc00", "C:\\)"
                "\xff\xfe\xc3"
                R"("]})",
                Request("protected-paths-add", {"C:\\Nowhere"})}),
            std::vector<std::string>({"protected-paths-add error", "protected-paths-delete error",
                                      "protected-paths-add error", "protected-paths-delete error",
                                      "protected-paths-add error"}));
  EXPECT_EQ(Stored(kAdded), added);
  EXPECT_EQ(Stored(kExcluded), json::array({"c:\\y", "c:\\x"}));
  EXPECT_EQ(Stored(kEffective), kEffectiveSet);
}

TEST_F(ProtectedPathsTest, RestoreWithBothListsEmptyStillWritesThemAndSaves) {
  // Neither list was ever stored: the restore creates both, empty.
  ASSERT_TRUE(Stored(kAdded).is_null());
  EXPECT_EQ(Ui({Request("protected-paths-restore")}),
            std::vector<std::string>({"protected-paths-restore ok"}));
  EXPECT_EQ(Stored(kAdded), json::array());
  EXPECT_EQ(Stored(kExcluded), json::array());

  Store(kAdded, json::array({"c:\\a"}));
  Store(kExcluded, json::array({"c:\\b"}));
  EXPECT_EQ(Ui({Request("protected-paths-restore"), Request("protected-paths-restore")}),
            std::vector<std::string>({"protected-paths-restore ok", "protected-paths-restore ok"}));
  EXPECT_EQ(Stored(kAdded), json::array());
  EXPECT_EQ(Stored(kExcluded), json::array());
  EXPECT_EQ(Stored(kEffective), kEffectiveSet);
}

TEST_F(ProtectedPathsTest, AFolderGoneFromTheDiskIsFoundByItsTextAlone) {
  const std::string gone = Folder("Gone");
  const std::string other = Folder("AlsoGone");
  EXPECT_EQ(Ui({Request("protected-paths-add", {gone, other})}),
            std::vector<std::string>({"protected-paths-add ok"}));
  RemoveFolder("Gone");
  RemoveFolder("AlsoGone");
  // Two paths that cannot be normalised are not the same folder.
  EXPECT_EQ(Ui({Request("protected-paths-delete", {"C:\\GONE\\"}),
                Request("protected-paths-delete", {"C:\\Gone"}),
                Request("protected-paths-delete", {"C:\\Neither"})}),
            std::vector<std::string>({"protected-paths-delete ok", "protected-paths-delete error",
                                      "protected-paths-delete error"}));
  EXPECT_EQ(Stored(kAdded), json::array({"c:\\alsogone"}));
  EXPECT_EQ(Ui({Request("protected-paths-delete", {other})}),
            std::vector<std::string>({"protected-paths-delete ok"}));
  EXPECT_EQ(Stored(kAdded), json::array());
}

TEST_F(ProtectedPathsTest, WithTheStoreStoppedTheReplyIsAnErrorAndNothingIsWritten) {
  const std::string folder = Folder("Wanted");
  Store(kAdded, json::array({"c:\\zulu", "c:\\kept"}));
  StopTheStore();
  EXPECT_EQ(
      Ui({Request("protected-paths-add", {folder}), Request("protected-paths-restore")}),
      std::vector<std::string>({"protected-paths-add error", "protected-paths-restore error"}));

  StartTheStore();
  EXPECT_EQ(Stored(kAdded), json::array({"c:\\zulu", "c:\\kept"}));
  EXPECT_TRUE(Stored(kExcluded).is_null());
  EXPECT_EQ(Stored(kEffective), kEffectiveSet);
}

// The editor in the test's own process, on a controller of its own.
TEST_F(ProtectedPathsTest, AChangeThatFailedToSaveIsNotWrittenByALaterSave) {
  const std::string kept = Folder("Kept");
  const std::string wanted = Folder("Wanted");
  auto controller =
      std::make_shared<gorvath::SettingsController>(u"vessa", u"S-1-5-18", u"Gorvath", false);
  ASSERT_TRUE(controller->IsValid());
  gorvath::ProtectedPaths editor(controller);
  std::vector<std::u16string> paths = {NorvString::Utf8ToWide(kept + "\\")};
  ASSERT_TRUE(editor.Add(paths));
  // The caller's list loses the trailing backslash.
  EXPECT_EQ(paths, std::vector<std::u16string>({NorvString::Utf8ToWide(kept)}));

  StopTheStore();
  paths = {NorvString::Utf8ToWide(wanted)};
  EXPECT_FALSE(editor.Add(paths));
  StartTheStore();
  // The user removes the folder elsewhere meanwhile; the helper then saves its tree for another
  // list of its own.
  Store(kAdded, json::array());
  ASSERT_TRUE(WaitFor([&] { return controller->Save(); }, 30000));
  EXPECT_EQ(Stored(kAdded), json::array());
  EXPECT_EQ(Stored(kExcluded), json::array());

  // With the store back the same request succeeds.
  EXPECT_TRUE(editor.Add(paths));
  EXPECT_EQ(Stored(kAdded), json::array({"c:\\wanted"}));
}

TEST_F(ProtectedPathsTest, WithTheControllerGoneNothingIsWritten) {
  const std::string kept = Folder("Kept");
  auto controller =
      std::make_shared<gorvath::SettingsController>(u"vessa", u"S-1-5-18", u"Gorvath", false);
  gorvath::ProtectedPaths editor(controller);
  controller.reset();
  std::vector<std::u16string> paths = {NorvString::Utf8ToWide(kept)};
  EXPECT_FALSE(editor.Add(paths));
  EXPECT_FALSE(editor.Remove(paths));
  EXPECT_FALSE(editor.Restore());
  EXPECT_TRUE(Stored(kAdded).is_null());
  EXPECT_TRUE(Stored(kExcluded).is_null());
}

}  // namespace
