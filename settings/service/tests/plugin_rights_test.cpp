// The store's access rules over the real channel, with real processes of different accounts: an
// account reads and writes its own hive, reads the machine's, gets nothing of another's; an
// administrator may do everything. Also many clients at once, and a store killed in the middle of
// a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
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
#include "win32/wts.h"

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

void AppendLine(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n" << std::flush;
}

// A client with a callback channel: the library's name for it when args[1] is "-", else the name
// args[1]. With args[2] "subscribe" it subscribes to the machine's "windows" and writes "result
// <code>" to the file args[0], else it writes "up"; then one "notified <path>" line per record
// that reaches the channel, until it is ended.
TOLM_TEST_CHILD(StoreChannelClient) {
  const std::string& file = args.at(0);
  CallbackChannel channel(args.at(1) == "-" ? nullptr : args.at(1).c_str());
  if (!channel.running()) return 2;
  if (args.at(2) == "subscribe")
    AppendLine(file,
               "result " + std::to_string(channel
                                              .Request(MakeRequest(IpcMessageType::Subscribe,
                                                                   u"vessa", kMachine, "windows"))
                                              .result()));
  else
    AppendLine(file, "up");
  for (size_t told = 0;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::vector<zendra::IpcMessage> received = channel.Received();
    for (; told < received.size(); ++told) AppendLine(file, "notified " + received[told].path);
  }
}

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

// A subscriber's channel that its server named itself may be served under the same name by
// another account in a session that a notification looks in first: the store takes
// subscriptions only from channels the messaging library named for the subscribing process.
TEST_F(StoreRightsTest, ASubscriptionFromAChannelTheClientNamedItselfIsRefused) {
  RegisterStore();
  pid_t store = StartStore();
  CallbackChannel warm;  // root makes the callback servers' folder, as the machine's check does
  ASSERT_TRUE(warm.running());
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUserA, 1, &session), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logon(kUserB, 2, &session), ERROR_SUCCESS);
  const fs::path out = root() / "out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  std::vector<pid_t> clients;
  auto start = [&](uid_t uid, DWORD in, const std::string& file, const std::string& channel,
                   const std::string& mode) {
    win32::testing::ChildOptions options;
    options.uid = options.gid = uid;
    options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(in)};
    clients.push_back(win32::testing::SpawnChild("StoreChannelClient",
                                                 {(out / file).string(), channel, mode}, options));
  };
  auto lines = [&](const std::string& file) {
    std::vector<std::string> read;
    std::ifstream in(out / file);
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  };
  auto firstLine = [&](const std::string& file) {
    EXPECT_TRUE(win32::testing::WaitFor([&] { return !lines(file).empty(); }, 20000)) << file;
    std::vector<std::string> read = lines(file);
    return read.empty() ? std::string() : read.front();
  };

  start(kUserA, 1, "squatter", "VICTIM_CB", "listen");
  ASSERT_EQ(firstLine("squatter"), "up");
  start(kUserB, 2, "named", "VICTIM_CB", "subscribe");
  EXPECT_EQ(firstLine("named"), "result 5");
  start(kUserB, 2, "own", "-", "subscribe");
  EXPECT_EQ(firstLine("own"), "result 0");

  EXPECT_EQ(Request(MakeRequest(IpcMessageType::SetValue, u"vessa", kMachine, "windows.watched",
                                IpcValueType::String, {'x'}))
                .result(),
            0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return lines("own").size() >= 2; }, 20000));
  EXPECT_EQ(lines("own"), (std::vector<std::string>{"result 0", "notified windows.watched"}));
  EXPECT_EQ(lines("squatter"), std::vector<std::string>{"up"});
  EXPECT_EQ(lines("named"), std::vector<std::string>{"result 5"});
  for (pid_t pid : clients) win32::testing::EndChild(pid);
  EXPECT_EQ(StopStore(store), 0);
}

constexpr char kStoredForm[] = "pbkdf2-sha256$1000$c2FsdA$00112233445566778899aabbccddeeff";
constexpr char kPasswordPath[] = "windows.general_settings.uninstallation_password";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// An account that is no administrator asks the machine's document for the uninstallation
// password's stored form in every way a reader may: 0 when it learns nothing of it and still
// reads the rest; another code names the way it did learn something.
TOLM_TEST_CHILD(AsksForTheStoredPassword) {
  auto call = [](IpcMessageType type, const std::string& path) {
    return Request(MakeRequest(type, u"vessa", kMachine, path));
  };
  for (IpcMessageType type : {IpcMessageType::GetValue, IpcMessageType::GetMetaData,
                              IpcMessageType::GetValueAndConstraints, IpcMessageType::Enumerate})
    if (call(type, kPasswordPath).result() != zendra::TolmZendraAccessDenied) return 10;
  for (const std::string path : {"windows.general_settings", "windows", ""}) {
    Answer answer = call(IpcMessageType::GetValue, path);
    if (answer.result() != 0) return 20;
    const std::string text(answer.response->payload.begin(), answer.response->payload.end());
    if (text.find("uninstallation_password") != std::string::npos ||
        text.find(kStoredForm) != std::string::npos)
      return 21;
    if (text.find("kept") == std::string::npos) return 22;
  }
  Answer names = call(IpcMessageType::Enumerate, "windows.general_settings");
  if (names.result() != 0) return 30;
  const std::string listed(names.response->payload.begin(), names.response->payload.end());
  if (listed.find("uninstallation_password") != std::string::npos) return 31;
  return 0;
}

// The stored form of the uninstallation password could be attacked offline: accounts that are
// no administrators do not read it, alone or inside the objects that hold it; administrators do.
TEST_F(StoreRightsTest, TheUninstallationPasswordIsReadByAdministratorsAlone) {
  RegisterStore();
  pid_t pid = StartStore();
  auto set = [](const std::string& path, const std::string& value) {
    return Request(MakeRequest(IpcMessageType::SetValue, u"vessa", kMachine, path,
                               IpcValueType::String, Bytes(value)))
        .result();
  };
  ASSERT_EQ(set(kPasswordPath, kStoredForm), 0);
  ASSERT_EQ(set("windows.general_settings.kept", "kept"), 0);
  Answer own = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", kMachine, kPasswordPath));
  ASSERT_EQ(own.result(), 0);
  EXPECT_EQ(std::string(own.response->payload.begin(), own.response->payload.end()), kStoredForm);

  win32::testing::ChildOptions account;
  account.uid = account.gid = kUserA;
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("AsksForTheStoredPassword", {}, account), 60000),
            0)
      << StoreLog();
  EXPECT_EQ(StopStore(pid), 0);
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
