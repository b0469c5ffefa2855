// The settings store in a real Garrow synchronising with the back-end simulator: the late-bound
// base points the store at the simulator, whose certificate the machine pins, and the simulator's
// stand-in for the client-authentication service hands out the token it expects. What the server
// holds reaches the store's readers; what a client writes reaches the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend_process.h"
#include "plugin_store_fixture.h"

namespace store_test {
namespace {

using backend::testing::BackendProcess;
using nlohmann::json;
using zendra::IpcMessageType;
using zendra::IpcValueType;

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

}  // namespace
}  // namespace store_test
