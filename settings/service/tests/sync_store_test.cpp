// The settings store in a real Garrow synchronising with the back-end simulator: the late-bound
// base points the store at the simulator, whose certificate the machine pins, and the simulator's
// stand-in for the client-authentication service hands out the token it expects. What the server
// holds reaches the store's readers; what a client writes reaches the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend_process.h"
#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "win32/registry.h"

namespace store_test {
namespace {

using backend::testing::BackendProcess;
using nlohmann::json;
using zendra::IpcMessageType;
using zendra::IpcValueType;

constexpr uid_t kOtherAccount = 65534;

// Makes products "<prefix>0" to "<prefix><count - 1>" in the caller's own hive, one value each.
// Exit code: 0, or 1 when a write was not answered 0.
TOLM_TEST_CHILD(MakeProducts) {
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    const std::string product = args.at(0) + std::to_string(i);
    Answer answer = Request(MakeRequest(IpcMessageType::SetValue, NorvString::Utf8ToWide(product),
                                        u"", "windows.v", IpcValueType::String, {'x'}));
    if (answer.result() != 0) return 1;
  }
  return 0;
}

// A logging value of the store's log (32-bit view, as the store reads it).
void SetStoreLogValue(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging\\TOLM\\ZendraPlugin",
                      0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

class SyncStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend",
        std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
  }
  void TearDown() override {
    backend_.reset();
    StoreTest::TearDown();
  }

  // A value of the machine's "vessa" document as the store answers it, or null.
  json Read(const std::string& path) {
    Answer answer = Request(MakeRequest(IpcMessageType::GetValue, u"vessa", u"", path));
    if (!answer.response || answer.result() != 0) return nullptr;
    const auto& bytes = answer.response->payload;
    std::string text(bytes.begin(), bytes.end());
    switch (static_cast<IpcValueType>(answer.response->valueType)) {
      case IpcValueType::Bool:
        return !bytes.empty() && bytes[0] != 0;
      case IpcValueType::String:
        return text;
      default:
        return json::parse(text, nullptr, false);
    }
  }
  bool ServerSaw(const std::string& method, int status) {
    for (const json& entry : backend_->Requests())
      if (entry["method"] == method && entry["status"] == status && entry["auth"] == "ok")
        return true;
    return false;
  }

  // Connects the store to the simulator and has it take a change that the administrators made on
  // the server (the firewall switched off): the document as the server then holds it.
  json TakeAServerChange() {
    // The first request creates the machine document, which is due at once.
    Read("windows");
    EXPECT_TRUE(win32::testing::WaitFor([&] { return ServerSaw("GET", 200); }, 30000))
        << StoreLog();
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return Read("status.windows.zendra.connected") == json(true); }, 30000))
        << StoreLog();
    json document = backend_->Record("vessa")["document"];
    document["data"]["values"]["windows"]["firewall"]["enabled"] = false;
    backend_->PutDocument("vessa", document);
    Request(MakeRequest(IpcMessageType::Synchronize, u"vessa", u"", ""));
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return Read("windows.firewall.enabled") == json(false); }, 30000))
        << StoreLog();
    return document;
  }

  // The products whose settings the simulator was asked for with the status, each once.
  std::set<std::string> ProductsFetched(const std::string& prefix, int status) {
    std::set<std::string> products;
    const std::string start = "/zendra/client-api/v3/clients/me/products/" + prefix;
    for (const json& entry : backend_->Requests()) {
      const std::string path = entry.value("path", "");
      if (entry["method"] == "GET" && entry["status"] == status && path.rfind(start, 0) == 0)
        products.insert(path.substr(0, path.find('/', start.size())));
    }
    return products;
  }

  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(SyncStoreTest, TheStoreTakesTheServersValuesAndSendsItsOwnChanges) {
  RegisterStore();
  pid_t pid = StartStore();
  // The administrators change a value on the server; a synchronisation request brings it.
  TakeAServerChange();
  ASSERT_FALSE(HasFailure());

  // A local change of a schema value goes to the server as a patch.
  Answer set = Request(MakeRequest(IpcMessageType::SetValue, u"vessa", u"",
                                   "windows.firewall.enabled", IpcValueType::Bool, {1}));
  ASSERT_TRUE(set.response);
  EXPECT_EQ(set.result(), 0);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return backend_->Record(
                   "vessa")["document"]["data"]["values"]["windows"]["firewall"]["enabled"] ==
               json(true);
      },
      30000))
      << StoreLog();
  EXPECT_TRUE(ServerSaw("PATCH", 200));
  EXPECT_EQ(StopStore(pid), 0);
}

// A request to synchronise that comes while a fetch is under way, after the back end made its
// answer, is not answered by that fetch: another follows it, and brings what changed meanwhile.
TEST_F(SyncStoreTest, ARequestToSynchroniseWhileAFetchRunsBringsWhatChangedMeanwhile) {
  RegisterStore();
  pid_t pid = StartStore();
  json document = TakeAServerChange();
  ASSERT_FALSE(HasFailure());

  // The next fetch's answer holds one change of the administrators and is held back.
  document["data"]["values"]["windows"]["firewall"]["enabled"] = true;
  backend_->PutDocument("vessa", document);
  backend_->Fault("settings.get times=1 hold=3000");
  const size_t seen = backend_->Requests().size();
  Request(MakeRequest(IpcMessageType::Synchronize, u"vessa", u"", ""));
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        std::vector<json> requests = backend_->Requests();
        for (size_t i = seen; i < requests.size(); ++i)
          if (requests[i].value("fault", "").find("hold=") != std::string::npos) return true;
        return false;
      },
      30000))
      << StoreLog();

  // A second change and a request to synchronise while the store waits for that answer.
  document["data"]["values"]["windows"]["firewall"]["activated"] = false;
  backend_->PutDocument("vessa", document);
  Request(MakeRequest(IpcMessageType::Synchronize, u"vessa", u"", ""));
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return Read("windows.firewall.activated") == json(false); }, 30000))
      << StoreLog();
  EXPECT_EQ(Read("windows.firewall.enabled"), json(true));
  EXPECT_EQ(StopStore(pid), 0);
}

// A store killed in its save of a new base, after the base file became its backup and before the
// new file took the base file's name, starts again on the backup: the installation's late-bound
// file, which seeds only a machine that never had a base, does not take the base file's place
// (the stored tag would then keep the installation's values in force while the back end answers
// that they are current), and the next new base is saved as usual.
TEST_F(SyncStoreTest, AStoreKilledInTheSaveOfABaseStartsAgainOnItsBackup) {
  const std::string base = DataFile("vessa.S-1-5-18.base.zendra");
  RegisterStore();
  pid_t pid = StartStore();
  json document = TakeAServerChange();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(StopStore(pid), 0);

  // What the kill left: the base file moved to its backup, the new text complete beside it.
  std::filesystem::rename(base, base + ".bck");
  WriteFile(base + ".tmp", ReadFile(base + ".bck"));
  pid = StartStore();
  EXPECT_EQ(Read("windows.firewall.enabled"), json(false)) << StoreLog();
  EXPECT_FALSE(std::filesystem::exists(base));
  // The next base from the back end is saved in the base file's place.
  document["data"]["values"]["windows"]["firewall"]["activated"] = false;
  backend_->PutDocument("vessa", document);
  Request(MakeRequest(IpcMessageType::Synchronize, u"vessa", u"", ""));
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return Read("windows.firewall.activated") == json(false); }, 30000))
      << StoreLog();
  EXPECT_EQ(Read("windows.firewall.enabled"), json(false));
  const json saved = json::parse(ReadFile(base), nullptr, false);
  EXPECT_EQ(saved.value(json::json_pointer("/data/values/windows/firewall/activated"), json()),
            json(false));
  EXPECT_FALSE(std::filesystem::exists(base + ".tmp"));
  EXPECT_EQ(StopStore(pid), 0);
}

// An account that makes many products (each synchronised, each answered "no node") is held to its
// share of the store's log: the lines of root's work before it stay in the log's files.
TEST_F(SyncStoreTest, AnAccountsManyProductsDoNotRotateAwayTheLogsHistory) {
  SetStoreLogValue(u"LogLevel", 5);
  SetStoreLogValue(u"LogMaxSizeKB", 128);
  SetStoreLogValue(u"LogRotateCount", 1);
  RegisterStore();
  pid_t pid = StartStore();
  zendra::IpcMessage first = MakeRequest(IpcMessageType::GetValue, u"vessa", u"", "windows");
  first.client = u"history-of-root";
  ASSERT_EQ(Request(first).result(), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ServerSaw("GET", 200); }, 30000)) << StoreLog();

  constexpr int kProducts = 200;
  win32::testing::ChildOptions options;
  options.uid = options.gid = kOtherAccount;
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "MakeProducts", {"many", std::to_string(kProducts)}, options)),
            0);
  // Every product was synchronised: the simulator knows none of them.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return ProductsFetched("many", 404).size() == kProducts; }, 60000))
      << ProductsFetched("many", 404).size();
  EXPECT_EQ(StopStore(pid), 0);
  const std::string log = ReadLog(u"ZendraPlugin.1") + ReadLog(u"ZendraPlugin");
  EXPECT_NE(log.find("hive is created by client history-of-root"), std::string::npos)
      << log.substr(0, 3000);
}

}  // namespace
}  // namespace store_test
