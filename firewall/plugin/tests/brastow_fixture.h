// Test support of Brastow's tests: a fresh machine with the store (Zorvel) in a real Garrow and
// the settings client Keltra_32 in the delay-load map, optionally the back-end simulator that the
// store synchronises with, the plug-in's registrations, a settings handle of the test's own, and
// the firewall's log files read back. Not thread-safe, except the recording subscription.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend_process.h"
#include "plugin_store_fixture.h"

namespace brastow_test {

// Every change the store notifies below a path, in order: a subscription of the test's own.
class Recorder {
 public:
  Recorder(void* handle, const std::u16string& path);
  ~Recorder();
  std::vector<std::string> Paths();
  bool WaitForCount(size_t count, int timeoutMs = 30000);

 private:
  static void OnChange(const char16_t* path, int type, const void* value, void* context);
  void* handle_;
  std::u16string path_;
  std::mutex lock_;  // guards paths_
  std::vector<std::string> paths_;
};

class FirewallTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator, entered into the machine as the store's server.
  void StartBackend();
  // Waits until the store has synchronised with the simulator once.
  void WaitForSynchronisedStore();
  // Registers a plug-in library in family 100 under the name, in host 1 (so that the store runs
  // before it in host 0); starts that host.
  void RegisterFirewall(const std::u16string& name, const std::string& path);
  pid_t StartFirewallHost();
  // Asks host 1 to stop the plug-in; the messaging result.
  int StopFirewall(const std::u16string& name);

  // The test's own handle on the machine's settings (opened at the first use).
  void* Handle();
  void SetJson(const std::u16string& path, const std::string& json);

  // C:\ProgramData\Norvane\Log\Firewall\<component>.log as UTF-8.
  static std::string FirewallLog(const std::u16string& component = u"FirewallPlugin");
  static size_t CountInFirewallLog(const std::string& text,
                                   const std::u16string& component = u"FirewallPlugin");
  static bool WaitForFirewallLog(const std::string& text, size_t count = 1,
                                 const std::u16string& component = u"FirewallPlugin",
                                 int timeoutMs = 30000);

  std::unique_ptr<backend::testing::BackendProcess> backend_;

 private:
  void* handle_ = nullptr;
};

}  // namespace brastow_test
