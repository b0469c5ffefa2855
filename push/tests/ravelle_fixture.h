// The push plug-in's test fixture: a fresh machine with the settings store and the push plug-in
// registered in the service family's host (a real Garrow), the back-end simulator as a child
// process whose certificate the machine trusts (and pins), the push settings pointing at it, and
// client processes of several accounts that hold Skarn sessions and report what they receive.
// Not thread-safe; used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend_process.h"
#include "plugin_store_fixture.h"
#include "push_test_support.h"

namespace push_test {

inline constexpr uid_t kUserA = 65534;
inline constexpr uid_t kUserB = 65533;
inline constexpr char kPushChannel[] = "PushService";
inline constexpr char16_t kKeyPath[] = u"C:\\ProgramData\\Norvane\\Push\\push-key.pem";
inline constexpr char kTenant[] = "tenant-1";
inline constexpr char kApplication[] = "vessa-app";
inline constexpr char16_t kMachineGuid[] = u"5f0c3c1e-8d1b-4c8e-9f6a-2b7d9e4a1c30";

// A messaging client with a server of its own, for raw "PushService" requests.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // The service's return code, or -1000 - the send result.
  int Send(unsigned type, const std::u16string& text, bool nameServer = true);

 private:
  static int Answer(unsigned, const void*, size_t, void*, void*) { return 0; }
  void* server_ = nullptr;
};

class RavelleTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator (extra arguments) with the test's signing key, and enters its certificate.
  void StartBackend(std::vector<std::string> arguments = {}, bool pin = true);
  // Writes the machine's push settings with the store alone; a null value leaves one out.
  void WriteSettings(const std::map<std::u16string, nlohmann::json>& changes = {});
  void WriteKeyFile(const std::string& bytes);
  // Registers the plug-in ("Ravelle") beside the store, with short back-offs.
  void RegisterRavelle(const std::map<std::u16string, uint32_t>& dwords = {},
                       bool dependsOnStore = true);
  void SetDeviceIdentity(bool machineGuid, bool installationId);
  // All of the above with the defaults.
  void Prepare(std::vector<std::string> backendArguments = {});

  pid_t StartPush();
  void StopPush(pid_t pid);
  static std::string PushLog() { return ReadLog(u"PushPlugin"); }
  std::string Logs() const;

  // A client process of `uid` holding `count` Skarn sessions for `sid` ("-": its own account);
  // mode "accept", "refuse" or "slow:MS". Waits until every session registered (or one failed).
  pid_t StartSessions(const std::string& name, int count, uid_t uid, const std::string& sid = "-",
                      const std::string& mode = "accept", bool wait = true);
  std::vector<Mark> Marks(const std::string& name) const;
  // The texts of one kind ("message", "pns") that a session (-1: any) received.
  std::vector<std::string> Received(const std::string& name, const std::string& what,
                                    int session = -1) const;
  bool WaitReceived(const std::string& name, const std::string& what, size_t count,
                    int session = -1, int timeoutMs = 30000) const;
  // Lets the process unregister its sessions and end; its exit code.
  int StopSessions(const std::string& name, pid_t pid);

  std::vector<nlohmann::json> Requests(const std::string& endpoint) const;
  nlohmann::json PushState() const;
  // The PNS id the simulator gave the device token.
  std::string PnsIdOf(const std::string& key) const;
  // Queues a message for a PNS id; its message id.
  std::string QueueMessage(const std::string& pnsId, const nlohmann::json& payload,
                           const std::string& alg = "RS256", const std::string& id = "") const;
  // The subscription key the plug-in makes for the account on this machine.
  static std::string KeyFor(const std::u16string& deviceId, const std::u16string& sid);
  static std::u16string DeviceId(bool machineGuid = true, bool installationId = true);

  std::unique_ptr<backend::testing::BackendProcess> backend_;
  KeyPair keys_;
  std::string marks_;
};

}  // namespace push_test
