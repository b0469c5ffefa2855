// The settings client library against the real store: Zorvel hosted by a real Garrow on a test
// machine. Every handle export from C, 32 threads on one handle, the store down, a store that does
// not answer, an ordinary account's refusals, notifications from other processes, and
// subscribers that follow the store through kill -9 and restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "keltra_c_calls.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "zendra/ipc_message.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class KeltraStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterStore();
  }
  // Starts the store's host and waits until the store has marked its start in the instance key,
  // the moment from which subscribers notice a restart.
  pid_t StartStore() {
    std::optional<uint32_t> before = InstanceMark();
    pid_t pid = StoreTest::StartStore();
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          std::optional<uint32_t> now = InstanceMark();
          return now && now != before;
        },
        30000))
        << StoreLog();
    return pid;
  }
  static std::optional<uint32_t> InstanceMark() {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    uint32_t value = 0;
    if (!registry.ReadDword(std::u16string(kInstanceKey), u"StartTime", &value))
      return std::nullopt;
    return value;
  }
  // Kills the store's host the hard way and waits for it to be gone.
  void KillStore(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(WaitGarrow(pid, 10000), 128 + SIGKILL);
  }
};

// ---- Requests ---------------------------------------------------------------------------------

TEST_F(KeltraStoreTest, EveryHandleExportFromC) {
  // One more account's document in the data folder, for the list of accounts.
  WriteFile(DataFile("vessa.S-1-5-21-1-2-3-1001.local.zendra"), "{}");
  pid_t pid = StartStore();
  EXPECT_EQ(KeltraCOpenRules(), 0);
  EXPECT_EQ(KeltraCEveryExport(), 0) << StoreLog();
  StopStore(pid);
}

TEST_F(KeltraStoreTest, ThirtyTwoThreadsShareOneHandle) {
  pid_t pid = StartStore();
  EXPECT_EQ(KeltraCThreads(), 0);
  StopStore(pid);
}

TEST_F(KeltraStoreTest, WithTheStoreDownOpensAndRequestsGiveServerUnreachable) {
  EXPECT_EQ(KeltraCStoreDownAtOpen(), 0);
  pid_t pid = StartStore();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"", &error);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(TolmZendra_SetBool(handle, u"keltra.x", true), 0);
  KillStore(pid);
  EXPECT_EQ(KeltraCStoreDown(handle), 0);
  // The same handle works again once the store is back.
  pid = StartStore();
  EXPECT_EQ(TolmZendra_SetBool(handle, u"keltra.x", true), 0);
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

TEST_F(KeltraStoreTest, AStoreThatDoesNotAnswerInTimeGivesGenericFailure) {
  pid_t pid = StartStore();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"", &error);
  ASSERT_NE(handle, nullptr);
  // A stopped host accepts the connection and never answers: the messaging library's time-out.
  ASSERT_TRUE(win32::testing::StopProcess(pid));
  EXPECT_EQ(KeltraCTimeOut(handle), 0);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Once the store answers again, each request of the handle gets its own answer: the store's
  // late answer to the request that timed out is taken for none of them.
  EXPECT_EQ(TolmZendra_SetInt64(handle, u"keltra.x", 5), 0) << StoreLog();
  EXPECT_EQ(TolmZendra_GetInt64(handle, u"keltra.x", 77, &error), 5);
  EXPECT_EQ(error, 0);
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

// An ordinary account's refusals, with the other account's hive as the argument.
TOLM_TEST_CHILD(KeltraOrdinaryAccount) { return KeltraCAccessDenied(Wide(args.at(0)).c_str()); }

TEST_F(KeltraStoreTest, TheStoresAccessDeniedReachesTheCaller) {
  pid_t pid = StartStore();
  std::string other = win32::Utf16ToUtf8(win32::identity::SidStringForUid(kUser - 1));
  pid_t child =
      win32::testing::SpawnChild("KeltraOrdinaryAccount", {other}, {.uid = kUser, .gid = kUser});
  EXPECT_EQ(win32::testing::WaitChild(child, 30000), 0) << StoreLog();
  StopStore(pid);
}

// ---- Subscriptions ------------------------------------------------------------------------

// Writes one value through a handle of its own (another process): product "vessa", the machine's
// hive, the path and the JSON kind given.
TOLM_TEST_CHILD(KeltraWriter) {
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"S-1-5-18", &error);
  if (handle == nullptr) return 100 + error;
  std::u16string path = Wide(args.at(0));
  const std::string& kind = args.at(1);
  const std::string& value = args.at(2);
  int result;
  if (kind == "int")
    result = TolmZendra_SetInt64(handle, path.c_str(), std::stoll(value));
  else if (kind == "string")
    result = TolmZendra_SetStringUtf8(handle, path.c_str(), value.c_str());
  else if (kind == "delete")
    result = TolmZendra_DeleteValue(handle, path.c_str());
  else
    result = TolmZendra_SetObjectFromStringUtf8(handle, path.c_str(), value.c_str());
  TolmZendra_CloseHandle(handle);
  return result;
}

struct Seen {
  std::u16string path;
  int type;
  std::string value;
};

// Keeps what the callbacks of one subscriber saw.
class SeenLog {
 public:
  static void Callback(const char16_t* path, int type, const void* value, void* context) {
    auto* self = static_cast<SeenLog*>(context);
    Seen seen{path, type, {}};
    if ((type == 4 || type == 100) && value != nullptr)
      seen.value = std::to_string(*static_cast<const int64_t*>(value));
    if ((type == 3 || type == 1) && value != nullptr)
      seen.value = win32::Utf16ToUtf8(static_cast<const char16_t*>(value));
    std::lock_guard lock(self->mutex_);
    self->seen_.push_back(seen);
  }
  std::vector<Seen> Get() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(KeltraStoreTest, ACallbackFiresForAChangeMadeInAnotherProcess) {
  pid_t pid = StartStore();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(handle, nullptr);
  SeenLog log;
  ASSERT_EQ(TolmZendra_Subscribe(handle, u"keltra.watch", &SeenLog::Callback, &log), 0);
  // The prefix rule: a path that only starts with the same letters is not covered.
  auto write = [](const std::string& path, const std::string& kind, const std::string& value) {
    pid_t child = win32::testing::SpawnChild("KeltraWriter", {path, kind, value});
    EXPECT_EQ(win32::testing::WaitChild(child, 30000), 0) << path;
  };
  write("keltra.watchers", "int", "1");
  write("keltra.watch.count", "int", "42");
  write("keltra.watch.name", "string", "\xf0\x9f\x98\x80");
  write("keltra.watch.rule", "json", R"({"a":[1]})");
  write("keltra.watch.count", "delete", "");
  ASSERT_TRUE(win32::testing::WaitFor([&] { return log.Get().size() >= 4; }, 15000)) << StoreLog();
  std::vector<Seen> seen = log.Get();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, u"keltra.watch.count");
  EXPECT_EQ(seen[0].type, 4);
  EXPECT_EQ(seen[0].value, "42");
  EXPECT_EQ(seen[1].path, u"keltra.watch.name");
  EXPECT_EQ(seen[1].type, 3);
  EXPECT_EQ(seen[1].value, "\xf0\x9f\x98\x80");
  // The store notifies the changed values below a written object one by one.
  EXPECT_EQ(seen[2].path, u"keltra.watch.rule.a");
  EXPECT_EQ(seen[2].type, 1);
  EXPECT_EQ(seen[2].value, "[1]");
  EXPECT_EQ(seen[3].path, u"keltra.watch.count");
  EXPECT_EQ(seen[3].type, 0);  // removed
  // A change of constraints, made through a handle without subscriptions, arrives as type 100.
  TolmZendraHandle admin = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(TolmZendra_SetConstraints(admin, u"keltra.watch.name", 2), 0);
  TolmZendra_CloseHandle(admin);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return log.Get().size() >= 5; }, 15000));
  EXPECT_EQ(log.Get()[4].path, u"keltra.watch.name");
  EXPECT_EQ(log.Get()[4].type, 100);
  EXPECT_EQ(log.Get()[4].value, "2");
  // After the unsubscription nothing more arrives.
  ASSERT_EQ(TolmZendra_Unsubscribe(handle, u"keltra.watch", &SeenLog::Callback, &log), 0);
  write("keltra.watch.count", "int", "7");
  SeenLog probe;
  ASSERT_EQ(TolmZendra_Subscribe(handle, u"keltra.probe", &SeenLog::Callback, &probe), 0);
  write("keltra.probe", "int", "1");
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !probe.Get().empty(); }, 15000));
  EXPECT_EQ(log.Get().size(), 5u);
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

// Another account's forgery: sends a change notification of args[1] = args[2] (an integer) to the
// callback channel args[0]. Exit code: the send's result.
TOLM_TEST_CHILD(KeltraForger) {
  zendra::IpcMessage record;
  record.messageType = static_cast<uint8_t>(zendra::IpcMessageType::Notification);
  record.path = args.at(1);
  if (!zendra::EncodeValuePayload(nlohmann::json(std::stoll(args.at(2))), record.valueType,
                                  record.payload))
    return 100;
  size_t length = 0;
  const uint8_t* data = record.Serialize(&length);
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  return BexloSend(args.at(0).c_str(), BEXLO_SCOPE_CALLBACK, 1, data, length, nullptr, &options);
}

// The name of this process's callback server.
std::string OwnCallbackChannel() {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "bexlo-%x-", static_cast<unsigned>(::getpid()));
  std::string found;
  for (const auto& e :
       std::filesystem::directory_iterator(win32::machine::Root() / "bexlo" / "callback")) {
    std::string leaf = e.path().filename().string();
    if (leaf.rfind(prefix, 0) == 0 && leaf.find('.') == std::string::npos) found = leaf;
  }
  return found;
}

TEST_F(KeltraStoreTest, ANotificationFromAnotherAccountNeverReachesTheCallback) {
  pid_t pid = StartStore();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(handle, nullptr);
  SeenLog log;
  ASSERT_EQ(TolmZendra_Subscribe(handle, u"keltra.forged", &SeenLog::Callback, &log), 0);
  std::string channel = OwnCallbackChannel();
  ASSERT_FALSE(channel.empty());
  // The message reaches the handle's server (the library delivers it), which drops it.
  pid_t forger = win32::testing::SpawnChild("KeltraForger", {channel, "keltra.forged", "666"},
                                            {.uid = kUser, .gid = kUser});
  EXPECT_EQ(win32::testing::WaitChild(forger, 30000), 0);
  // The store's own notification of a real change is the first and only one the callback sees.
  pid_t writer = win32::testing::SpawnChild("KeltraWriter", {"keltra.forged", "int", "1"});
  EXPECT_EQ(win32::testing::WaitChild(writer, 30000), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !log.Get().empty(); }, 15000)) << StoreLog();
  std::vector<Seen> seen = log.Get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value, "1");
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

// A subscriber process: subscribes to keltra.restart on the machine's hive and appends every
// notified "path=value" line to its file, until the stop file exists.
TOLM_TEST_CHILD(KeltraSubscriber) {
  const std::string file = args.at(0), stop = args.at(1), ready = args.at(2);
  struct Out {
    std::mutex mutex;
    std::ofstream stream;
  } out;
  out.stream.open(file, std::ios::app);
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"S-1-5-18", &error);
  if (handle == nullptr) return 100 + error;
  auto callback = [](const char16_t* path, int type, const void* value, void* context) {
    auto* o = static_cast<Out*>(context);
    std::lock_guard lock(o->mutex);
    o->stream << win32::Utf16ToUtf8(path) << '='
              << (type == 4 && value ? *static_cast<const int64_t*>(value) : -1) << '\n';
    o->stream.flush();
  };
  if (int result = TolmZendra_Subscribe(handle, u"keltra.restart", callback, &out); result != 0)
    return 100 + result;
  std::ofstream(ready).put('1');
  while (!std::filesystem::exists(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TolmZendra_CloseHandle(handle);
  return 0;
}

// Another account's server of the name args[0] in its own session: appends a line to args[1] for
// every message it gets; writes args[2] once it serves.
TOLM_TEST_CHILD(KeltraChannelSquatter) {
  static std::string got;
  got = args.at(1);
  auto record = [](unsigned, const void*, size_t, HANDLE, void*) {
    std::ofstream(got, std::ios::app) << "message\n";
    return 0;
  };
  HANDLE server = nullptr;
  if (int r = BexloRunServer(&server, args.at(0).c_str(), BEXLO_SERVER_CLIENT_CALLBACK, record,
                             nullptr, 0);
      r != 0)
    return r;
  std::ofstream(args.at(2)).put('1');
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A subscriber of one account was killed; another account serves the subscriber's channel name in
// its own session. The store's next change notification for that channel reaches nobody, and the
// subscription goes.
TEST_F(KeltraStoreTest, AKilledSubscribersChannelServedByAnotherAccountGetsNoChange) {
  constexpr uid_t kOther = 65533;
  ::chmod(root().c_str(), 0755);  // the other accounts reach the machine, as on a real one
  // The callback servers' folder exists, as it does once a service of the machine subscribed.
  HANDLE warm = nullptr;
  ASSERT_EQ(BexloRunServer(
                &warm, nullptr, BEXLO_SERVER_CLIENT_CALLBACK,
                [](unsigned, const void*, size_t, HANDLE, void*) { return 0; }, nullptr, 0),
            0);
  BexloStopServer(warm);
  pid_t pid = StartStore();
  const std::string folder = (root() / "squat").string();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const std::string ready = folder + "/ready", got = folder + "/got", up = folder + "/up";
  pid_t subscriber =
      win32::testing::SpawnChild("KeltraSubscriber", {folder + "/seen", folder + "/stop", ready},
                                 {.uid = kUser, .gid = kUser});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return std::filesystem::exists(ready); }, 30000));
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "bexlo-%x-", static_cast<unsigned>(subscriber));
  std::string channel;
  for (const auto& e :
       std::filesystem::directory_iterator(win32::machine::Root() / "bexlo" / "callback")) {
    std::string leaf = e.path().filename().string();
    if (leaf.rfind(prefix, 0) == 0 && leaf.find('.') == std::string::npos) channel = leaf;
  }
  ASSERT_FALSE(channel.empty());
  ASSERT_EQ(::kill(subscriber, SIGKILL), 0);
  EXPECT_EQ(win32::testing::WaitChild(subscriber, 10000), 128 + SIGKILL);

  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kOther, 7, &session), static_cast<DWORD>(ERROR_SUCCESS));
  pid_t squatter =
      win32::testing::SpawnChild("KeltraChannelSquatter", {channel, got, up},
                                 {.uid = kOther, .gid = kOther, .extraEnv = {"TOLM_SESSION_ID=7"}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return std::filesystem::exists(up); }, 30000));
  pid_t writer = win32::testing::SpawnChild("KeltraWriter", {"keltra.restart", "int", "5"});
  EXPECT_EQ(win32::testing::WaitChild(writer, 30000), 0);
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Sending notification to '" + channel + "' failed"))
      << StoreLog();
  EXPECT_EQ(ReadText(got), "");
  win32::testing::EndChild(squatter);
  StopStore(pid);
}

TEST_F(KeltraStoreTest, SubscribersFollowTheStoreThroughKillAndRestart) {
  constexpr int kClients = 10, kRestarts = 5, kChanges = 20;
  pid_t pid = StartStore();
  const std::string folder = (root() / "subscribers").string();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const std::string stop = folder + "/stop";
  std::vector<pid_t> clients;
  std::vector<std::string> files;
  for (int i = 0; i < kClients; ++i) {
    files.push_back(folder + "/client" + std::to_string(i));
    std::string ready = files.back() + ".ready";
    clients.push_back(win32::testing::SpawnChild("KeltraSubscriber", {files.back(), stop, ready}));
    ASSERT_TRUE(win32::testing::WaitFor([&] { return std::filesystem::exists(ready); }, 30000));
  }
  int error = -1;
  TolmZendraHandle writer = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(writer, nullptr);
  auto everyoneSaw = [&](const std::string& line) {
    for (const std::string& file : files)
      if (ReadText(file).find(line + "\n") == std::string::npos) return false;
    return true;
  };
  for (int restart = 1; restart <= kRestarts; ++restart) {
    KillStore(pid);
    pid = StartStore();
    // Each client subscribes again once the store has marked its start; probe until all have.
    int64_t probe = restart * 1000;
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          ++probe;
          TolmZendra_SetInt64(writer, u"keltra.restart.probe", probe);
          return win32::testing::WaitFor(
              [&] { return everyoneSaw("keltra.restart.probe=" + std::to_string(probe)); }, 200);
        },
        30000))
        << "restart " << restart << "\n"
        << StoreLog();
  }
  // After the last restart no change is missed by anyone.
  for (int change = 1; change <= kChanges; ++change)
    ASSERT_EQ(TolmZendra_SetInt64(writer, u"keltra.restart.value", change), 0);
  for (int change = 1; change <= kChanges; ++change)
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return everyoneSaw("keltra.restart.value=" + std::to_string(change)); }, 15000))
        << change;
  TolmZendra_CloseHandle(writer);
  std::ofstream(stop).put('1');
  for (pid_t client : clients) EXPECT_EQ(win32::testing::WaitChild(client, 30000), 0);
  StopStore(pid);
}

TEST_F(KeltraStoreTest, AMarkWrittenAfterTheSubscriptionLosesNoChange) {
  pid_t pid = StartStore();
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(handle, nullptr);
  // The store does not notify a handle of its own changes.
  TolmZendraHandle writer = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(writer, nullptr);
  SeenLog log;
  ASSERT_EQ(TolmZendra_Subscribe(handle, u"keltra.mark", &SeenLog::Callback, &log), 0);
  // The store writes its mark once its channel is open, so a client may subscribe to a run
  // before that run's mark appears; the subscribing again that the new mark causes must not
  // open a window in which changes go unnotified.
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  constexpr int kChanges = 20;
  for (int change = 1; change <= kChanges; ++change) {
    ASSERT_TRUE(registry.WriteDword(std::u16string(kInstanceKey), u"StartTime",
                                    0x40000000u + static_cast<uint32_t>(change)));
    ASSERT_EQ(TolmZendra_SetInt64(writer, u"keltra.mark.value", change), 0);
  }
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        std::vector<Seen> seen = log.Get();
        return !seen.empty() && seen.back().value == std::to_string(kChanges);
      },
      15000));
  std::vector<std::string> values;
  for (const Seen& seen : log.Get()) values.push_back(seen.value);
  std::vector<std::string> expected;
  for (int change = 1; change <= kChanges; ++change) expected.push_back(std::to_string(change));
  EXPECT_EQ(values, expected);
  TolmZendra_CloseHandle(writer);
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

TEST_F(KeltraStoreTest, ASubscriberThatFoundNoInstanceKeyStillFollowsTheNextStart) {
  pid_t pid = StartStore();
  // As if the store had not written its mark yet: the key is gone when the client subscribes.
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(registry.DeleteKey(std::u16string(kInstanceKey)));
  int error = -1;
  TolmZendraHandle handle = KeltraCOpen(u"S-1-5-18", &error);
  ASSERT_NE(handle, nullptr);
  SeenLog log;
  ASSERT_EQ(TolmZendra_Subscribe(handle, u"keltra.early", &SeenLog::Callback, &log), 0);
  KillStore(pid);
  pid = StartStore();
  int64_t value = 0;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        pid_t child = win32::testing::SpawnChild("KeltraWriter",
                                                 {"keltra.early", "int", std::to_string(++value)});
        win32::testing::WaitChild(child, 30000);
        return win32::testing::WaitFor([&] { return !log.Get().empty(); }, 300);
      },
      30000))
      << StoreLog();
  TolmZendra_CloseHandle(handle);
  StopStore(pid);
}

}  // namespace
