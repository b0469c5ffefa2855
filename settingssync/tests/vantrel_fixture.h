// Test support of Vantrel's tests: a fresh machine with the store plug-in Zorvel and the converter
// plug-in registered in one real Garrow (the converter after the store), the real engine service,
// the installation's product facts in the registry, a raw store handle of the test's own, the
// engine's command log by the host's process and the plug-in's log read back. A host can also run
// from a copy of Garrow in a folder of its own, so that only the delay-load map decides whether
// the client libraries are found. Not thread-safe; used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_process.h"
#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"

namespace vantrel_test {

constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char16_t kTolmKey[] = u"SOFTWARE\\Norvane\\TOLM";

class VantrelTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers the plug-in ("Vantrel") in the store's host, after the store.
  void RegisterVantrel(const std::string& path = VANTREL_PATH);
  // Starts the host (from the build's folder, or from a copy of Garrow in a folder of its own)
  // with the extra environment, waits for the store's channel and opens the raw handle.
  void StartHost(bool lone = false, const std::vector<std::string>& environment = {});
  // Stops the host through its control channel; its exit code.
  int StopHost();
  // Asks the host to stop the plug-in; the messaging result.
  int StopPlugin();
  pid_t hostPid() const { return host_; }

  // The installation's facts in the host's registry view.
  static void SetRegistryString(const std::u16string& key, const std::u16string& name,
                                const std::u16string& value);
  static void SetRegistryDword(const std::u16string& key, const std::u16string& name,
                               uint32_t value);
  static void DeleteRegistryValue(const std::u16string& key, const std::u16string& name);
  static std::u16string RegistryString(const std::u16string& key, const std::u16string& name);

  // Raw store access; JSON texts in UTF-8.
  void SetBool(const std::u16string& path, bool value);
  void SetInt(const std::u16string& path, int64_t value);
  void SetString(const std::u16string& path, const std::u16string& value);
  void SetJson(const std::u16string& path, const std::string& json);
  // The stored value as parsed JSON (null when missing).
  nlohmann::json StoreValue(const std::u16string& path);
  bool WaitStore(const std::u16string& path, const nlohmann::json& expected);

  // Engine access: writes through the tool, reads by the library's query (scalars unwrapped).
  void EngineSet(const std::string& key, const nlohmann::json& value);
  nlohmann::json EngineValue(const std::string& key);
  bool WaitEngine(const std::string& key, const nlohmann::json& expected);
  // The host's calls of a typed set of that key so far, from the engine's command log; with
  // refusedToo false only those answered 0.
  size_t HostEngineWrites(const std::string& key, bool refusedToo = true) const;

  // The plug-in's log, its lines holding a text, and waits for a count of them.
  static std::string Log() { return ReadLog(u"SettingsConverterPlugin"); }
  static std::vector<std::string> LinesWith(const std::string& text);
  static size_t Count(const std::string& text) { return LinesWith(text).size(); }
  static bool WaitLog(const std::string& text, size_t count = 1);
  // The level of a line written by that function (from the tag before its name), or -1.
  static int LevelOf(const std::string& line, const std::string& function);
  // Waits until the converter's start has run its first synchronisation and stored the product
  // information.
  bool WaitStarted();

  kavo_test::EngineProcess engine;
  TolmZendraHandle raw_ = nullptr;

 private:
  pid_t host_ = -1;
  pid_t lone_ = -1;
};

}  // namespace vantrel_test
