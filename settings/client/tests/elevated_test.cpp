// The elevated handle against the real store hosted by Garrow: it starts the admin relay through
// the shell's elevated start, its requests go through the relay with the relay's rights, a
// declined prompt gives 20, subscriptions are not allowed, the launch code is never on the
// relay's command line, closing the handle ends the relay, and a stop that cannot be sent leaves
// it at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "picked_kill.h"
#include "plugin_store_fixture.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/wts.h"

namespace {

constexpr uid_t kUser = 65534;

using win32::testing::ReadProcFile;

// The command lines (arguments joined by blanks) of the running relays of this machine's tests.
std::vector<std::string> RelayCommandLines() {
  std::vector<std::string> lines;
  const char* root = std::getenv("TOLM_ROOT");
  // Other tests run their own relays at the same time, each on its own machine root.
  const std::string ours = std::string("TOLM_ROOT=") + (root != nullptr ? root : "");
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return lines;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string raw = ReadProcFile("/proc/" + pid + "/cmdline");
    for (char& c : raw)
      if (c == 0) c = ' ';
    // The shell starts the program by its Windows name, which ends in the program's name.
    if (raw.find("Wardel --") == std::string::npos) continue;
    std::string env = ReadProcFile("/proc/" + pid + "/environ");
    // Each variable ends in a null character.
    if (env.find(ours + '\0') == 0 || env.find('\0' + ours + '\0') != std::string::npos)
      lines.push_back(raw);
  }
  ::closedir(proc);
  return lines;
}

// The process ids of the running relays of this machine's tests.
// Whether the process is an admin relay of this machine (its TOLM_ROOT).
bool IsRelay(pid_t pid) {
  const char* root = std::getenv("TOLM_ROOT");
  const std::string ours = std::string("TOLM_ROOT=") + (root != nullptr ? root : "");
  const std::string name = "/proc/" + std::to_string(pid);
  std::string raw = ReadProcFile(name + "/cmdline");
  for (char& c : raw)
    if (c == 0) c = ' ';
  if (raw.find("Wardel --") == std::string::npos) return false;
  std::string env = ReadProcFile(name + "/environ");
  return env.find(ours + '\0') == 0 || env.find('\0' + ours + '\0') != std::string::npos;
}

std::vector<pid_t> RelayPids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (IsRelay(static_cast<pid_t>(std::stol(pid))))
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  ::closedir(proc);
  return pids;
}

// Opens an elevated handle of the machine's hive as this process and, when it opened, writes a
// value to another account's hive through it and closes it. Exit code: the open's error, or 100
// + the write's result when the write failed.
TOLM_TEST_CHILD(ElevatedCaller) {
  int error = -1;
  TolmZendraHandle handle =
      TolmZendra_OpenElevatedHandle(u"vessa", u"S-1-5-18", u"elevated-test", &error);
  if (handle == nullptr) return error;
  std::u16string path = NorvString::Utf8ToWide(args.at(0));
  int result = TolmZendra_SetString(handle, path.c_str(), u"through the relay");
  TolmZendra_CloseHandle(handle);
  return result == 0 ? 0 : 100 + result;
}

class ElevatedHandleTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      std::u16string key = u"Software\\Norvane\\TOLM\\Zendra";
      registry.CreateKey(key);
      registry.WriteString(key, std::u16string(u"WardelPath"), WindowsPath(WARDEL_PATH));
    }
    RegisterStore();
    store_ = StartStore();
  }
  void TearDown() override {
    StopStore(store_);
    StoreTest::TearDown();
  }
  // Runs the caller as the account; an ordinary account in a session it is logged on to, as a
  // program of the user interface runs (only the services name channels in session 0).
  static int RunCaller(uid_t uid, const std::string& path) {
    win32::testing::ChildOptions options;
    if (uid != 0) {
      options.uid = options.gid = uid;
      DWORD session = 0;
      EXPECT_EQ(win32::wts::Logon(uid, std::nullopt, &session), ERROR_SUCCESS);
      options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(session)};
    }
    return win32::testing::WaitChild(win32::testing::SpawnChild("ElevatedCaller", {path}, options),
                                     60000);
  }
  static std::string ReadMachineValue(const std::string& path) {
    store_test::Answer answer = store_test::Request(
        store_test::MakeRequest(zendra::IpcMessageType::GetValue, u"vessa", u"S-1-5-18", path));
    return answer.response && answer.result() == 0
               ? std::string(answer.response->payload.begin(), answer.response->payload.end())
               : std::string();
  }

  pid_t store_ = -1;
};

TEST_F(ElevatedHandleTest, AnAdministratorsRequestsGoThroughTheRelay) {
  int error = -1;
  TolmZendraHandle handle =
      TolmZendra_OpenElevatedHandle(u"vessa", u"S-1-5-18", u"elevated-test", &error);
  ASSERT_NE(handle, nullptr) << error << ReadLog(u"Wardel");
  EXPECT_EQ(error, 0);
  // One relay runs; its command line names its channel and the code channel, never the code.
  std::vector<std::string> relays = RelayCommandLines();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_NE(relays[0].find(" --name wardel_"), std::string::npos) << relays[0];
  EXPECT_NE(relays[0].find(" --code-channel wardel_code_"), std::string::npos) << relays[0];
  EXPECT_EQ(relays[0].find("--code "), std::string::npos) << relays[0];

  ASSERT_EQ(TolmZendra_SetString(handle, u"windows.test.elevated", u"admin"), 0);
  EXPECT_EQ(ReadMachineValue("windows.test.elevated"), "admin");
  int readError = -1;
  char16_t* text = TolmZendra_GetString(handle, u"windows.test.elevated", nullptr, &readError);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"admin");
  TolmZendra_FreeString(text);
  // No subscriptions through a relay.
  TolmZendraCallback callback = [](const char16_t*, int, const void*, void*) {};
  EXPECT_EQ(TolmZendra_Subscribe(handle, u"windows.test", callback, nullptr), 12);

  // Closing the handle stops the relay.
  TolmZendra_CloseHandle(handle);
  EXPECT_TRUE(win32::testing::WaitFor([] { return RelayCommandLines().empty(); }));
  EXPECT_TRUE(WaitForLog(u"Wardel", "Wardel::IpcCallback: Stopping"));
  // Another process of the administrator does the same.
  EXPECT_EQ(RunCaller(0, "windows.test.child"), 0);
  EXPECT_EQ(ReadMachineValue("windows.test.child"), "through the relay");
}

TEST_F(ElevatedHandleTest, ADeclinedPromptGivesTwentyAndStartsNoRelay) {
  EXPECT_EQ(RunCaller(kUser, "windows.test.user"), 20);
  EXPECT_TRUE(RelayCommandLines().empty());
  EXPECT_EQ(ReadMachineValue("windows.test.user"), "");
}

TEST_F(ElevatedHandleTest, AGrantedPromptRunsTheRelayWithTheCallersOwnRights) {
  // This machine has no other credentials to elevate with: a granted prompt starts the relay as
  // the caller, whose rights the store then applies.
  std::ofstream(root() / "machine/accounts", std::ios::app) << "elevation_grant=1\n";
  EXPECT_EQ(RunCaller(kUser, "windows.test.user"), 100 + 5) << ReadLog(u"Wardel");
  EXPECT_EQ(ReadMachineValue("windows.test.user"), "");
  EXPECT_TRUE(win32::testing::WaitFor([] { return RelayCommandLines().empty(); }));
}

TEST_F(ElevatedHandleTest, AMissingRelayPathGivesOne) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry registry;
    registry.SetViewFlags(view);
    registry.DeleteValue(u"Software\\Norvane\\TOLM\\Zendra", u"WardelPath");
  }
  int error = -1;
  EXPECT_EQ(TolmZendra_OpenElevatedHandle(u"vessa", u"S-1-5-18", u"elevated-test", &error),
            nullptr);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(TolmZendra_OpenElevatedHandle(nullptr, u"S-1-5-18", u"elevated-test", &error), nullptr);
  EXPECT_EQ(error, 2);
  // The handle that could not start its relay says so when it goes.
  EXPECT_TRUE(WaitForLog(u"Zendra",
                         "ZendraAdminHandle::StopHandler: [elevated-test] Handler is "
                         "not running"))
      << ReadLog(u"Zendra");
}

TEST_F(ElevatedHandleTest, AStopMessageThatCannotBeSentLeavesTheRelayAtOnce) {
  // Opened on a thread of its own, whose connection to the relay the closing thread cannot reuse.
  int error = -1;
  TolmZendraHandle handle = nullptr;
  std::thread([&] {
    handle = TolmZendra_OpenElevatedHandle(u"vessa", u"S-1-5-18", u"elevated-test", &error);
  }).join();
  ASSERT_NE(handle, nullptr) << error << ReadLog(u"Wardel");
  std::vector<pid_t> relays = RelayPids();
  ASSERT_EQ(relays.size(), 1u);
  // The relay's channel vanishes while it runs: nothing can reach it any more.
  size_t removed = 0;
  for (const auto& session : std::filesystem::directory_iterator(root() / "bexlo"))
    if (session.is_directory())
      for (const auto& endpoint : std::filesystem::directory_iterator(session.path())) {
        std::string name = endpoint.path().filename().string();
        // The socket, not the lock file its server holds beside it.
        if (name.rfind("wardel_", 0) == 0 && name.rfind("wardel_code_", 0) != 0 &&
            name.find('.') == std::string::npos)
          removed += std::filesystem::remove(endpoint.path());
      }
  ASSERT_EQ(removed, 1u);
  TolmZendra_CloseHandle(handle);
  std::string log = ReadLog(u"Zendra");
  EXPECT_NE(log.find("ZendraAdminHandle::StopHandler: [elevated-test] Failed to send stop message"),
            std::string::npos)
      << log;
  // No wait for a relay that cannot have been told: it is left running, not terminated.
  EXPECT_EQ(log.find("Wait timed out"), std::string::npos) << log;
  EXPECT_EQ(RelayPids(), relays);
  EXPECT_TRUE(win32::testing::KillIfPicked(relays[0], IsRelay));
  EXPECT_TRUE(win32::testing::WaitFor([] { return RelayPids().empty(); }));
}

}  // namespace
