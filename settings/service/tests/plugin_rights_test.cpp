// The store's access rules over the real channel, with real processes of different accounts: an
// account reads and writes its own hive, reads the machine's, gets nothing of another's; an
// administrator may do everything. Also many clients at once, and a store killed in the middle of
// a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "change_notifier.h"
#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "settings_manager.h"
#include "storage.h"
#include "win32/file_for_testing.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;
using zendra::IpcMessageType;
using zendra::IpcValueType;

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;
constexpr uid_t kAdmin = 0;
constexpr char16_t kMachine[] = u"S-1-5-18";

// One request to the store: the answer's result code as the exit code; 100 when no response
// came, 101 when the send failed. Arguments: type, product, hive, path, value type, payload.
TOLM_TEST_CHILD(StoreCall) {
  std::vector<uint8_t> payload(args.at(5).begin(), args.at(5).end());
  zendra::IpcMessage request =
      MakeRequest(static_cast<IpcMessageType>(std::stoi(args.at(0))),
                  NorvString::Utf8ToWide(args.at(1)), NorvString::Utf8ToWide(args.at(2)),
                  args.at(3), static_cast<IpcValueType>(std::stoi(args.at(4))), payload);
  Answer answer = Request(request);
  if (answer.returnCode <= -1000) return 101;
  return answer.response ? answer.result() : 100;
}

struct Call {
  const char* name;
  uid_t caller;
  IpcMessageType type;
  std::u16string hive;
  std::string path;
  IpcValueType valueType = IpcValueType::None;
  std::string payload;
  int expected = 0;
};

int RunCall(const Call& call) {
  std::vector<std::string> args = {std::to_string(static_cast<int>(call.type)),
                                   "vessa",
                                   NorvString::WideToUtf8(call.hive),
                                   call.path,
                                   std::to_string(static_cast<int>(call.valueType)),
                                   call.payload};
  win32::testing::ChildOptions options;
  if (call.caller != kAdmin) options.uid = options.gid = call.caller;
  return win32::testing::WaitChild(win32::testing::SpawnChild("StoreCall", args, options));
}

class StoreRightsTest : public StoreTest {};

// Another account that came before the product: makes the store's data folder, with a machine
// document of its own, in C:\ProgramData\Norvane, and that folder too (open to all) when it is
// missing.
TOLM_TEST_CHILD(StoreFolderSquatter) {
  fs::path norvane = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane");
  if (!fs::exists(norvane) &&
      (::mkdir(norvane.c_str(), 0777) != 0 || ::chmod(norvane.c_str(), 0777) != 0))
    return 2;
  if (::mkdir((norvane / "Zendra").c_str(), 0777) != 0) return 3;
  std::ofstream((norvane / "Zendra" / "vessa.S-1-5-18.local.zendra").string())
      << R"({"planted":{"by":"squatter"}})";
  return 0;
}

// Another account came first: it won the race for the product folder (which the machine's check
// then moves aside whole), or the product folder was open to every account for a while (its data
// folder in it is left over once it is closed). Either way the store serves from a data folder
// of its own, and nothing the other account put there is read.
TEST_F(StoreRightsTest, ADataFolderAnotherAccountMadeIsMovedAsideAndNothingInItIsServed) {
  fs::path norvane = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane");
  ::chmod(root().c_str(), 0755);
  for (bool productFolderWasOpen : {false, true}) {
    SCOPED_TRACE(productFolderWasOpen ? "product folder open for a while" : "race won");
    std::error_code ec;
    fs::remove_all(norvane, ec);
    if (productFolderWasOpen) {
      ASSERT_EQ(::mkdir(norvane.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(norvane.c_str(), 01777), 0);
    }
    pid_t squatter =
        win32::testing::SpawnChild("StoreFolderSquatter", {}, {.uid = kUserA, .gid = kUserA});
    ASSERT_EQ(win32::testing::WaitChild(squatter, 20000), 0);
    if (productFolderWasOpen) {
      ASSERT_EQ(::chmod(norvane.c_str(), 0755), 0);
    }
    int taken = win32::machine::OpenOwnedFolder("drive_c/ProgramData/Norvane", 0755);
    ASSERT_GE(taken, 0);
    ::close(taken);
    RegisterStore();
    pid_t pid = StartStore();
    ASSERT_TRUE(HostTest::WaitForChannel(zendra::kZendraServiceChannel)) << StoreLog();
    Answer answer = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", kMachine, "planted.by",
                                        IpcValueType::None, {}));
    EXPECT_NE(answer.result(), 0) << StoreLog();
    EXPECT_EQ(StopStore(pid), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(DataFile("").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(DataFile("vessa.S-1-5-18.local.zendra")).find("squatter"),
              std::string::npos);
    if (productFolderWasOpen) {
      EXPECT_TRUE(LogContains(u"ZendraPlugin", "was not the service's")) << StoreLog();
    }
  }
}

TEST_F(StoreRightsTest, DocumentsAreTheServicesAloneAndOlderOnesAreNarrowedAtStart) {
  const std::string older = DataFile("vessa.S-1-5-21-1-2-3-4.local.zendra");
  WriteFile(older, R"({"windows":{"x":1}})");
  ::chmod(older.c_str(), 0644);
  ::chmod(DataFile("").c_str(), 0755);
  RegisterStore();
  pid_t pid = StartStore();
  struct stat st {};
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(DataFile("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A document the store writes is readable by the service alone.
  std::vector<uint8_t> payload;
  uint8_t type = 0;
  ASSERT_TRUE(zendra::EncodeValuePayload(nlohmann::json(5), type, payload));
  Answer answer = Request(MakeRequest(IpcMessageType::SetValue, u"vessa", kMachine,
                                      "windows.written", static_cast<IpcValueType>(type), payload));
  ASSERT_EQ(answer.result(), 0);
  EXPECT_EQ(StopStore(pid), 0);
  const std::string written = DataFile("vessa.S-1-5-18.local.zendra");
  ASSERT_EQ(::stat(written.c_str(), &st), 0) << StoreLog();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreRightsTest, AccountsReachTheirOwnHiveTheMachinesForReadingAndNoOthers) {
  const std::u16string a = win32::identity::SidStringForUid(kUserA);
  const std::u16string b = win32::identity::SidStringForUid(kUserB);
  const std::u16string never = win32::identity::SidStringForUid(65000);
  // An account with a local file already, so that the user list has something to list.
  WriteFile(DataFile("vessa.S-1-5-21-1-2-3-4000.local.zendra"), "{}");
  RegisterStore();
  pid_t pid = StartStore();

  const auto S = IpcValueType::String;
  const std::vector<Call> calls = {
      {"admin writes the machine", kAdmin, IpcMessageType::SetValue, kMachine, "windows.test.m", S,
       "m", 0},
      {"admin writes B", kAdmin, IpcMessageType::SetValue, b, "windows.test.b", S, "b", 0},
      {"A writes its own", kUserA, IpcMessageType::SetValue, u"", "windows.test.a", S, "a", 0},
      {"A reads its own", kUserA, IpcMessageType::GetValue, u"", "windows.test.a"},
      {"A names its own in lower case", kUserA, IpcMessageType::GetValue, NorvString::ToLower(a),
       "windows.test.a"},
      {"A enumerates its own", kUserA, IpcMessageType::Enumerate, a, "windows.test"},
      {"A reads its own metadata", kUserA, IpcMessageType::GetMetaData, a, "windows.test.a"},
      {"A reads the machine", kUserA, IpcMessageType::GetValue, kMachine, "windows.test.m"},
      {"A enumerates the machine", kUserA, IpcMessageType::Enumerate, kMachine, "windows.test"},
      {"A reads machine metadata", kUserA, IpcMessageType::GetMetaData, kMachine, "windows.test.m"},
      {"A reads a machine value with its constraints", kUserA,
       IpcMessageType::GetValueAndConstraints, kMachine, "windows.test.m"},
      {"A reads its own value with its constraints", kUserA, IpcMessageType::GetValueAndConstraints,
       u"", "windows.test.a"},
      {"A writes the machine", kUserA, IpcMessageType::SetValue, kMachine, "windows.test.m", S, "x",
       5},
      {"A deletes in the machine", kUserA, IpcMessageType::DeleteValue, kMachine, "windows.test.m",
       IpcValueType::None, "", 5},
      {"A changes machine metadata", kUserA, IpcMessageType::SetMetaData, kMachine,
       "windows.test.m", IpcValueType::None, "", 5},
      {"A changes its own metadata", kUserA, IpcMessageType::SetMetaData, a, "windows.test.a",
       IpcValueType::None, "", 5},
      {"A reads B", kUserA, IpcMessageType::GetValue, b, "windows.test.b", IpcValueType::None, "",
       5},
      {"A writes B", kUserA, IpcMessageType::SetValue, b, "windows.test.b", S, "x", 5},
      {"A deletes in B", kUserA, IpcMessageType::DeleteValue, b, "windows.test.b",
       IpcValueType::None, "", 5},
      {"A enumerates B", kUserA, IpcMessageType::Enumerate, b, "windows", IpcValueType::None, "",
       5},
      {"A reads B's metadata", kUserA, IpcMessageType::GetMetaData, b, "windows.test.b",
       IpcValueType::None, "", 5},
      {"A reads B's value with its constraints", kUserA, IpcMessageType::GetValueAndConstraints, b,
       "windows.test.b", IpcValueType::None, "", 5},
      {"admin reads B's value with its constraints", kAdmin, IpcMessageType::GetValueAndConstraints,
       b, "windows.test.b"},
      {"A asks for an unused account", kUserA, IpcMessageType::AccessCheck, never, "",
       IpcValueType::None, "", 5},
      {"A subscribes to B", kUserA, IpcMessageType::Subscribe, b, "windows", IpcValueType::None, "",
       5},
      // Past the rights test (read) to the subscription's own check: no callback channel.
      {"A subscribes to the machine without a channel", kUserA, IpcMessageType::Subscribe, kMachine,
       "windows", IpcValueType::None, "", 2},
      {"A lists the users", kUserA, IpcMessageType::EnumerateUsers, u"", "", IpcValueType::None, "",
       5},
      {"B reads its own", kUserB, IpcMessageType::GetValue, u"", "windows.test.b"},
      {"B reads A", kUserB, IpcMessageType::GetValue, a, "windows.test.a", IpcValueType::None, "",
       5},
      {"admin reads A", kAdmin, IpcMessageType::GetValue, a, "windows.test.a"},
      {"admin changes A's metadata", kAdmin, IpcMessageType::SetMetaData, a, "windows.test.a"},
      {"admin lists the users", kAdmin, IpcMessageType::EnumerateUsers, u"", ""},
      {"A deletes its own", kUserA, IpcMessageType::DeleteValue, u"", "windows.test.a"},
      {"A's value is gone", kUserA, IpcMessageType::GetValue, u"", "windows.test.a",
       IpcValueType::None, "", 10},
      {"the machine's value is untouched", kUserB, IpcMessageType::GetValue, kMachine,
       "windows.test.m"},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(RunCall(call), call.expected);
  }
  EXPECT_EQ(StopStore(pid), 0);
  // Documents were made only for the accounts that may be addressed.
  EXPECT_TRUE(
      std::filesystem::exists(DataFile("vessa." + NorvString::WideToUtf8(a) + ".local.zendra")));
  for (const auto& entry : std::filesystem::directory_iterator(DataFile("")))
    EXPECT_EQ(entry.path().filename().string().find(NorvString::WideToUtf8(never)),
              std::string::npos)
        << entry.path();
}

TEST_F(StoreRightsTest, AThousandConcurrentClientsAreAllAnswered) {
  RegisterStore();
  pid_t pid = StartStore();
  ASSERT_EQ(Request(MakeRequest(IpcMessageType::SetValue, u"vessa", u"", "windows.load",
                                IpcValueType::Int64, zendra::EncodeInt64(7)))
                .result(),
            0);
  constexpr int kClients = 1000;
  std::atomic<int> answered{0};
  std::atomic<int> correct{0};
  std::atomic<bool> go{false};
  // What the clients without an answer got from the messaging library, with how many got it.
  std::mutex mutex;
  std::map<int, int> failures;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      Answer answer = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows.load"));
      if (answer.response) {
        answered.fetch_add(1);
        if (answer.result() == 0 && zendra::ReadInt64(answer.response->payload) == 7)
          correct.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> guard(mutex);
        ++failures[answer.returnCode];
      }
    });
  }
  go = true;
  for (std::thread& client : clients) client.join();
  std::string seen;
  for (const auto& [code, count] : failures)
    seen += " " + std::to_string(code) + " (" + std::to_string(count) + " times)";
  EXPECT_EQ(answered.load(), kClients) << "unanswered:" << seen;
  EXPECT_EQ(correct.load(), kClients);
  EXPECT_EQ(StopStore(pid), 0);
}

// A store whose save of the local file ends between moving the previous file to the backup and
// putting the new one in place, and which is then killed: it flushes version 1, then fails the
// last step of saving version 2 (which its journal holds), says so in a marker file and waits for
// its kill.
TOLM_TEST_CHILD(StoreKilledMidSave) {
  zendra::Storage storage(kDataPath);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  zendra::SettingsManager manager(&storage, new zendra::ChangeNotifier(stop), stop);
  auto set = [&](const char* value) {
    zendra::IpcMessage response;
    std::vector<uint8_t> payload(value, value + std::strlen(value));
    return manager.HandleRequest(MakeRequest(IpcMessageType::SetValue, u"vessa", kMachine,
                                             "windows.saved", IpcValueType::String, payload),
                                 response, kMachine, true, "") &&
           response.result == 0;
  };
  if (!set("one")) return 2;
  manager.DoPeriodicWork();
  const std::u16string local = storage.GetFileName(u"vessa", kMachine, u"local");
  win32::testing_hooks::InjectFileFailureForTesting(
      local + u".tmp", win32::testing_hooks::FileOperation::kMove, ERROR_ACCESS_DENIED);
  if (!set("two")) return 3;
  manager.DoPeriodicWork();
  StoreTest::WriteFile(args.at(0), "saved");
  for (;;) ::pause();
}

TEST_F(StoreRightsTest, StoreKilledBetweenBackupAndWriteLoadsTheBackupAndItsJournalAfterRestart) {
  const std::string marker = (root() / "mid-save").string();
  pid_t child = win32::testing::SpawnChild("StoreKilledMidSave", {marker});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return std::filesystem::exists(marker); }, 30000));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  // The state the kill left: no local file, its backup holding version 1, the journal the change
  // to version 2 that was acknowledged.
  EXPECT_FALSE(std::filesystem::exists(DataFile("vessa.S-1-5-18.local.zendra")));
  ASSERT_TRUE(std::filesystem::exists(DataFile("vessa.S-1-5-18.local.zendra.bck")));
  ASSERT_TRUE(std::filesystem::exists(DataFile("vessa.S-1-5-18.local.zendra.jnl")));

  RegisterStore(u"");
  pid_t pid = StartStore();
  Answer answer =
      Request(MakeRequest(IpcMessageType::GetValue, u"vessa", kMachine, "windows.saved"));
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.result(), 0);
  EXPECT_EQ(std::string(answer.response->payload.begin(), answer.response->payload.end()), "two");
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "Backup of file"));
  EXPECT_TRUE(WaitForLog(u"ZendraPlugin", "some changes may be lost"));
  EXPECT_EQ(StopStore(pid), 0);
}

}  // namespace
}  // namespace store_test
