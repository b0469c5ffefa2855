// The settings the client-authentication service reads: the token endpoint's host and port and
// the proxy, asked of the settings store anew on every call (nothing is cached), so that a
// change made by the back end or an administrator applies to the next login.
// Thread-safe: the settings client serialises the requests of one handle.
#pragma once

#include <cstdint>
#include <string>

#include "norv/delay_load.h"

namespace clientauth {

class ISettings {
 public:
  virtual ~ISettings() = default;
  // Host name of the token endpoint; empty when unset or on any error.
  virtual std::u16string GetServer() = 0;
  // Port of the token endpoint; 443 when unset or on any error.
  virtual int32_t GetPort() = 0;
  virtual std::u16string GetProxy() = 0;
  virtual std::u16string GetProxyBypassList() = 0;
};

// The settings names.
constexpr char16_t kServerSetting[] = u"windows.client_auth.dumra.server";
constexpr char16_t kPortSetting[] = u"windows.client_auth.dumra.port";
constexpr char16_t kProxySetting[] = u"windows.mossel2.current_proxy";
constexpr char16_t kProxyBypassSetting[] = u"windows.mossel2.proxy_bypass_list";
constexpr int32_t kDefaultPort = 443;

// ISettings over one handle of the settings client (Keltra_32, bound at first use through the
// delay-load resolver). Owns the handle and closes it when destroyed.
class SettingsImpl : public ISettings {
 public:
  // Opens the service's handle: product "vessa", the machine account "S-1-5-18", client name
  // "client_auth_plugin", binding the settings client first (under family 100). Null with *error
  // the settings client's code when it cannot be opened (1 with *loadError, which may be null,
  // filled when the library cannot be bound).
  static void* OpenHandle(int* error, DelayLoadErrorInfo* loadError);
  // Binds the settings client (under family 100); 0, else the resolver's code with *loadError
  // (may be null) filled.
  static int BindLibrary(DelayLoadErrorInfo* loadError);
  // The settings client's name of an error code.
  static std::u16string ErrorAsString(int code);

  explicit SettingsImpl(void* handle);
  ~SettingsImpl() override;
  SettingsImpl(const SettingsImpl&) = delete;
  SettingsImpl& operator=(const SettingsImpl&) = delete;

  std::u16string GetServer() override;
  int32_t GetPort() override;
  std::u16string GetProxy() override;
  std::u16string GetProxyBypassList() override;

 private:
  std::u16string GetString(const char16_t* path);
  void* handle_;
};

}  // namespace clientauth
