// Test support for everything that talks to the settings store: a fresh machine with the store
// plug-in Zorvel registered in the service family's host (with the messaging library, the push
// client and the client-authentication library in the delay-load map), a real Garrow process that
// hosts it, and a raw-record client for the store channel. Not thread-safe, except `Request`,
// which any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "zendra/ipc_message.h"

namespace store_test {

// The store's data folder on the test machine.
constexpr char16_t kDataPath[] = u"C:\\ProgramData\\Norvane\\Zendra";
// The channel of the host that runs the store (family 100, host id 0, session 0).
constexpr char kHostChannel[] = "TOLMHoster_100_0_0";

// A request record.
zendra::IpcMessage MakeRequest(zendra::IpcMessageType type, const std::u16string& product,
                               const std::u16string& hive, const std::string& path,
                               zendra::IpcValueType valueType = zendra::IpcValueType::None,
                               std::vector<uint8_t> payload = {});

// One record sent to "ZENDRA_SERVICE" (messaging type 1) and its answer: the callback's return
// code, or -1000 - the send result when the send failed; `response` is empty when no response
// record came.
struct Answer {
  int returnCode = -1;
  std::optional<zendra::IpcMessage> response;
  int32_t result() const { return response ? response->result : -1; }
};
Answer Request(const zendra::IpcMessage& request, unsigned messagingType = 1);
Answer RequestBytes(const std::vector<uint8_t>& bytes, unsigned messagingType = 1);

// A client with a callback channel of its own (a messaging server with a library-chosen name):
// its requests carry that channel as their sender channel, so it can subscribe, and the store's
// notifications to it are collected. Thread-safe.
class CallbackChannel {
 public:
  // `name` given: a server of that name instead, a channel the client named itself.
  explicit CallbackChannel(const char* name = nullptr);
  ~CallbackChannel();
  CallbackChannel(const CallbackChannel&) = delete;
  CallbackChannel& operator=(const CallbackChannel&) = delete;

  bool running() const { return server_ != nullptr; }
  Answer Request(const zendra::IpcMessage& request);
  // The records received so far, in order.
  std::vector<zendra::IpcMessage> Received();
  // Waits until at least `count` records arrived; false after timeoutMs.
  bool WaitForRecords(size_t count, int timeoutMs = 10000);

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context);
  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards received_
  std::vector<zendra::IpcMessage> received_;
};

class StoreTest : public host_test::HostTest {
 protected:
  void SetUp() override;

  // Registers the store plug-in ("Zendra") in family 100 with the data folder and the products;
  // `extra` adds configuration values (ImportPath, ...). An empty data path leaves it out.
  void RegisterStore(const std::u16string& products = u"vessa",
                     const std::map<std::u16string, std::u16string>& extra = {},
                     const std::u16string& dataPath = kDataPath,
                     const std::map<std::u16string, uint32_t>& dwords = {});
  // Starts Garrow as the service family's host and waits until the store's channel runs; the pid.
  pid_t StartStore();
  // Stops the host through its control channel; its exit code.
  int StopStore(pid_t pid);

  // The store's log as UTF-8.
  static std::string StoreLog() { return ReadLog(u"ZendraPlugin"); }

 public:
  // The POSIX path of a file in the store's data folder.
  static std::string DataFile(const std::string& name);
  static std::string ReadFile(const std::string& posixPath);
  // Creates the parent folders as needed.
  static void WriteFile(const std::string& posixPath, const std::string& text);
};

}  // namespace store_test
