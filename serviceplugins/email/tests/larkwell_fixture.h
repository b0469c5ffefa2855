// Test support for the e-mail scanning plug-in: a fresh machine with the real store (Zorvel) and
// Larkwell registered in the service family's host, which runs from a folder of its own holding
// none of the libraries (so that the plug-in finds them only through the delay-load map, as on an
// installed machine), the real engine service, a settings handle of the test that writes as an
// administrator does, the engine's command log and the plug-in's log. Not thread-safe, except the
// settings writes, which any thread may make.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine_process.h"
#include "kavoapi/kavoapi.h"
#include "keltra/zendra_api.h"
#include "larkwell_imports.h"
#include "plugin_store_fixture.h"

namespace larkwell_test {

// Calls of the settings client that only the tests make.
namespace test_imports {
NORV_DELAY_IMPORT(larkwell::keltra::kLibrary, int(TolmZendraHandle, const char16_t*, int64_t),
                  TolmZendra_SetInt64);
NORV_DELAY_IMPORT(larkwell::keltra::kLibrary,
                  int(TolmZendraHandle, const char16_t*, const char16_t*), TolmZendra_SetString);
NORV_DELAY_IMPORT(larkwell::keltra::kLibrary, int(TolmZendraHandle, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(larkwell::keltra::kLibrary, int(TolmZendraHandle, const char16_t*),
                  TolmZendra_DeleteValue);
}  // namespace test_imports

// The plug-in's registration key and identity.
inline constexpr char16_t kPluginName[] = u"Larkwell";
inline constexpr char kIdentity[] = "100\\Larkwell";
// Host messages of the control channel.
inline constexpr unsigned kStartPlugin = 2;
inline constexpr unsigned kStopPlugin = 3;
inline constexpr unsigned kQueryPlugin = 4;

class LarkwellTest : public store_test::StoreTest {
 protected:
  // False: the host runs the store alone (the configuration is then driven in this process).
  virtual bool HostsPlugin() const { return true; }
  void SetUp() override;
  void TearDown() override;

  // Starts the host from its own folder and waits until the store has marked its start; the
  // store's and the plug-in's host (one process).
  pid_t StartHost();
  // Stops the host through its control channel; its exit code.
  int StopHost();
  // Opens the test's own settings handle (the store must run).
  void OpenWriter();

  // Settings writes and reads through the test's handle; 0 or the store's error code.
  int SetBool(const std::u16string& path, bool value);
  static int SetBool(TolmZendraHandle handle, const std::u16string& path, bool value);
  // The status value, empty when it cannot be read as a bool.
  std::optional<bool> Status();

  // The engine's UpdateChannelSubscription calls of a process, in order.
  std::vector<nlohmann::json> Subscriptions(pid_t pid) const;
  // Scripts a fault of the engine's UpdateChannelSubscription: `times` calls answered `status`
  // (0: answered as the engine would).
  void ScriptSubscriptionFault(uint32_t status, int times = 1);

  // The plug-in's log (of the host, or of this process's logger when it writes there) as UTF-8.
  static std::string Log();
  static size_t CountInLog(const std::string& text);
  static bool WaitForLog(const std::string& text, size_t count = 1, int timeoutMs = 30000);
  // The lines that hold the text.
  static std::vector<std::string> LinesWith(const std::string& text);
  // How many times Apply has written the status (successfully or not).
  static size_t StatusWrites();

  // The expected record text of a module on a channel.
  static std::string Record(const std::string& module, const std::string& channel);

  kavo_test::EngineProcess engine_;
  TolmZendraHandle writer_ = nullptr;
  pid_t host_ = -1;
};

}  // namespace larkwell_test
