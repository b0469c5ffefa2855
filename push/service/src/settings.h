// The push configuration: the back end's poll and register servers, tenant and application, the
// proxy, read from the settings store and followed through its change notifications; the plug-in's
// registry value "KeyFilePath"; and the device id the subscription keys are made from.
// Thread-safe: every field is guarded by `lock`; the settings-change callback runs on the settings
// client's notification thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace ravelle {

class Settings {
 public:
  Settings() = default;
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Opens the settings handle and reads the configuration; false (logged) when the store cannot
  // be reached or the tenant or the application is empty.
  bool Initialize(const std::string& configurationPath);
  void CloseHandle();

  std::u16string GetConfigStringValue();
  std::u16string GetDeviceId();

  struct Server {
    std::u16string host;
    uint16_t port = 0;
    std::u16string proxy;
    std::u16string proxyBypass;
  };
  Server GetPollServer();
  Server GetRegisterServer();
  std::string GetTenant();
  std::string GetApplication();

  // The settings subscription's callback; `context` is the Settings object. What changed is read
  // back from the store; the notified value is not used.
  static void OnSettingChanged(const char16_t* path, int type, const void* value, void* context);

 private:
  std::u16string GetZendraStringValue(const char16_t* path, bool warnWhenEmpty);
  int64_t GetZendraIntValue(const char16_t* path);
  // Reads a value from the store; false (logged) when it cannot, or the handle is closed.
  bool ReadString(const char16_t* path, std::u16string* value);
  bool ReadInt(const char16_t* path, int64_t* value);
  // Reads again every server, port and proxy value that a change at `changed` may have changed.
  void RereadChanged(const std::u16string& changed);
  void OnUpdateZendraStringValue(const std::u16string& path, const std::u16string& value);
  void OnUpdateZendraIntValue(const std::u16string& path, int64_t value);

  std::mutex lock;  // guards every field below
  std::u16string pollServer;
  uint16_t pollPort = 0;
  std::u16string registerServer;
  uint16_t registerPort = 0;
  std::string tenant;
  std::string application;
  std::u16string proxy;
  std::u16string proxyBypass;
  std::string configurationPath;
  void* handle = nullptr;
};

}  // namespace ravelle
