// Test support for everything that needs the client-authentication service running: on top of the
// store's fixture (a fresh machine, Zorvel registered, a real Garrow), the back-end simulator
// (started first, with --install, so that the store's late-bound base document points both the
// store and the token endpoint client at it), the plug-in Quessa registered in the same host with
// its data folder, and a raw-record client for "CLIENT_AUTH_SERVICE".
//
// Use: link `quessa_testing`, add_dependencies on `quessa_testing_programs`, derive the fixture
// from quessa_test::QuessaTest, call RegisterQuessa() (and RegisterStore(), which SetUp does not
// do) and StartServices(); then Login() an account the simulator knows (AddAccount) and ask for
// its token with the client library (Quillet_32 and Quillet_64 are in the delay-load map) or with
// Request().
// Not thread-safe, except Request, which any thread may call.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client_auth_message.h"
#include "backend_process.h"
#include "plugin_store_fixture.h"

namespace quessa_test {

// Quessa's data folder on the test machine.
constexpr char16_t kQuessaDataPath[] = u"C:\\ProgramData\\Norvane\\ClientAuth";

// One record sent to "CLIENT_AUTH_SERVICE" and its answer: the callback's return code, or
// -1000 - the send result when the send failed; `response` is empty when no valid record came.
struct AuthAnswer {
  int returnCode = -1;
  std::optional<clientauth::ClientAuthMessage> response;
  int32_t value() const { return response ? response->value : -1; }
};
AuthAnswer AuthRequest(clientauth::ClientAuthMessage request, unsigned messagingType = 1);
AuthAnswer AuthRequestBytes(const std::vector<uint8_t>& bytes, unsigned messagingType = 1);
// A request record of the type for the SID (empty: the sender's own account).
clientauth::ClientAuthMessage MakeAuthRequest(clientauth::ClientAuthRequestType type,
                                              const std::string& sid = "");

class QuessaTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Extra arguments of the simulator (before SetUp runs it), e.g. --issued-tokens.
  virtual std::vector<std::string> BackendArguments() const { return {"--install"}; }

  // Registers Quessa ("ClientAuth") in family 100; `extra` adds configuration values. An empty
  // data path leaves it out.
  void RegisterQuessa(const std::map<std::u16string, std::u16string>& extra = {},
                      const std::u16string& dataPath = kQuessaDataPath);
  // Starts Garrow hosting the store and Quessa and waits until both channels run; the pid.
  pid_t StartServices();
  // Stops the host through its control channel; its exit code.
  int StopServices(pid_t pid) { return StopStore(pid); }

  // Registers the metrics plug-in Dulvane (the shared object at `path`) in family 100 after the
  // store. With an account logged in, it posts to the simulator's ingestion with the account's
  // bearer token, once the data pipeline points there (PointDataPipelineAtBackend).
  void RegisterDulvane(const std::string& path);
  // Registers the plug-in host at `garrowPath` as the machine's service "hosterservice", started
  // automatically by a service manager.
  static void RegisterHosterService(const std::string& garrowPath);
  // Enables the machine's data pipeline and its telemetry and points them at the simulator's
  // ingestion, with a back-off of 2 seconds at most; the store must be running.
  void PointDataPipelineAtBackend();

  // An account of the simulator's token endpoint.
  void AddAccount(const std::string& uuid, const std::string& password, bool revoked = false);
  // A Login record for the SID, sent as this process (root: an administrator); the value.
  int32_t Login(const std::string& sid, const std::string& uuid, const std::string& password,
                bool child = false);

  backend::testing::BackendProcess& Backend() { return *backend_; }

 public:
  // Quessa's log as UTF-8.
  static std::string QuessaLog() { return ReadLog(u"ClientAuthPlugin"); }
  // The POSIX path of a file in Quessa's data folder.
  static std::string QuessaFile(const std::string& name);

 private:
  std::unique_ptr<backend::testing::BackendProcess> backend_;
};

}  // namespace quessa_test
