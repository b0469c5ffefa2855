/*
 * Builds the machine that the shell extension's tests run on and lets them act on it. Setting up
 * maps the client libraries, starts the store, opens a handle once the store answers and logs a
 * user on; the resulting handle, process and session are shared by the helpers. Settings go in
 * through the handle, programs run in the user's session unless started as administrator, and logs
 * are gathered from below the machine's root folder.
 */
#include "corvash_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "norv/string.h"
#include "win32/registry.h"
#include "win32/wts.h"

namespace corvash::testing {

namespace {
// The same user id that SetUp logs on, so programs started with it belong to the session's owner.
const win32::testing::ChildOptions kUser{.uid = 65534, .gid = 65534};
}  // namespace

void CorvashTest::SetUp() {
  StoreTest::SetUp();
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  RegisterStore();
  store_ = StartStore();
  ASSERT_GT(store_, 0);
  int error = -1;
  // The store marks its start before it answers; a handle opened earlier may miss it.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"CorvashTest", &error);
        return raw_ != nullptr;
      },
      30000))
      << error;
  ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &session_), ERROR_SUCCESS);
}

void CorvashTest::TearDown() {
  // The handle is closed while the store still runs. Both checks matter: SetUp may have failed
  // early, and a test that stopped the store itself sets store_ to -1.
  if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
  if (store_ > 0) StopStore(store_);
  StoreTest::TearDown();
}

win32::testing::ChildOptions CorvashTest::UserOptions() {
  // The user's own folder for its logs.
  std::filesystem::path local = root() / "drive_c/UserLocal";
  std::filesystem::create_directories(local);
  // The test creates the folder under its own user, so it is opened to all for user 65534 to write
  // logs there.
  std::filesystem::permissions(local, std::filesystem::perms::all);
  win32::testing::ChildOptions options = kUser;
  options.extraEnv.push_back("LOCALAPPDATA=C:\\UserLocal");
  // The user's programs run in the user's session.
  options.extraEnv.push_back("TOLM_SESSION_ID=" + std::to_string(session_));
  return options;
}

void CorvashTest::Store(const char16_t* path, const std::string& json) {
  ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(raw_, path, json.c_str()), 0) << json;
}

win32::testing::ProgramRun CorvashTest::Shell(const std::vector<std::string>& args, bool asAdmin) {
  return win32::testing::RunProgram(DESKSHELL_PATH, args,
                                    asAdmin ? win32::testing::ChildOptions{} : UserOptions());
}

std::string CorvashTest::ExtensionLog() {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
    if (entry.path().filename() != "ShellExtension.log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Joins two bytes, low byte first: 0x41 0x00 gives A. The uint8_t casts keep bytes from 0x80
    // up from being sign-extended, and an odd last byte is left out.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    if (!text.empty() && text[0] == u'\xFEFF') text.erase(0, 1);
    all += NorvString::WideToUtf8(text);
  }
  return all;
}

void CorvashTest::SetLogLevel(DWORD level) {
  // Writes both registry views, so 32-bit and 64-bit modules find the same level.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0, nullptr,
                              0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                             sizeof(level)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

}  // namespace corvash::testing
