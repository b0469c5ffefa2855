/*
 * Keeps a copy of the push settings in memory, so readers get them under a mutex without going to
 * the store. Initialize opens the store, reads the values once and then subscribes; from there a
 * notification leads through OnSettingChanged and RereadChanged to a fresh read of the affected
 * servers, ports and proxy values. Calls into the store are made with the mutex released: they
 * work on a copy of the handle, and results are written back under a second, short lock. The key
 * file path and the device id are read anew on each call.
 */
#include "settings.h"

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/registry.h"

namespace ravelle {

namespace {

// Setting names are dotted paths, and a change may be reported for a branch above a setting.
// kPushBranch is the parent of the server, port, tenant and application settings; the two proxy
// settings lie elsewhere and need subscriptions of their own.
constexpr char16_t kPollServer[] = u"windows.push.server_poll";
constexpr char16_t kPollPort[] = u"windows.push.server_poll_port";
constexpr char16_t kRegisterServer[] = u"windows.push.server_register";
constexpr char16_t kRegisterPort[] = u"windows.push.server_register_port";
constexpr char16_t kTenant[] = u"windows.push.tenant";
constexpr char16_t kApplication[] = u"windows.push.application";
constexpr char16_t kProxy[] = u"windows.mossel2.current_proxy";
constexpr char16_t kProxyBypass[] = u"windows.mossel2.proxy_bypass_list";
constexpr char16_t kPushBranch[] = u"windows.push";
// Used both as the default passed to the store and as the result of GetZendraIntValue when the
// read fails.
constexpr int64_t kDefaultPort = 443;

}  // namespace

Settings::~Settings() { CloseHandle(); }

// Can be called repeatedly and from several threads: the handle is taken out under the lock, so
// one caller gets it and the others find null. PluginUninitialize calls it, and the destructor
// calls it again.
void Settings::CloseHandle() {
  void* open = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    open = handle;
    handle = nullptr;
  }
  // Closing ends the subscriptions, whose callback takes the lock: not under it.
  if (open != nullptr) ravelle_imports::TolmZendra_CloseHandle(open);
}

bool Settings::Initialize(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(lock);
    // With an open handle nothing is read again and the given path is ignored; after CloseHandle
    // the next call starts afresh.
    if (handle != nullptr) return true;
    configurationPath = path;
  }
  int error = 0;
  // S-1-5-18 is the well-known SID of the Local System account.
  void* opened =
      ravelle_imports::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"PushPlugin", &error);
  if (opened == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open Zendra handle: %s",
                       u"Settings::Initialize", ravelle_imports::TolmZendra_ErrorAsString(error));
    return false;
  }
  {
    // The handle has to be in its field before the reads below, because the Get functions take it
    // from there rather than from `opened`.
    std::lock_guard<std::mutex> guard(lock);
    handle = opened;
  }
  // Read into locals with the mutex free: the Get functions lock it themselves, and locking a
  // std::mutex twice on one thread is undefined behaviour, usually a deadlock.
  std::u16string readPollServer = GetZendraStringValue(kPollServer, true);
  int64_t readPollPort = GetZendraIntValue(kPollPort);
  std::u16string readRegisterServer = GetZendraStringValue(kRegisterServer, true);
  int64_t readRegisterPort = GetZendraIntValue(kRegisterPort);
  std::u16string readProxy = GetZendraStringValue(kProxy, false);
  std::u16string readBypass = GetZendraStringValue(kProxyBypass, false);
  std::string readTenant = NorvString::WideToUtf8(GetZendraStringValue(kTenant, true));
  std::string readApplication = NorvString::WideToUtf8(GetZendraStringValue(kApplication, true));
  {
    // Stored in one locked step, so GetPollServer and GetRegisterServer cannot return a host from
    // before this point with a port from after it.
    std::lock_guard<std::mutex> guard(lock);
    pollServer = readPollServer;
    pollPort = static_cast<uint16_t>(readPollPort);
    registerServer = readRegisterServer;
    registerPort = static_cast<uint16_t>(readRegisterPort);
    proxy = readProxy;
    proxyBypass = readBypass;
    tenant = readTenant;
    application = readApplication;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Tenant: %hs, application: %hs",
                       u"Settings::Initialize", tenant.c_str(), application.c_str());
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Server-poll: %s:%u", u"Settings::Initialize",
                       pollServer.c_str(), static_cast<unsigned>(pollPort));
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Server-register: %s:%u", u"Settings::Initialize",
                       registerServer.c_str(), static_cast<unsigned>(registerPort));
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Proxy: %s", u"Settings::Initialize",
                       proxy.c_str());
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Proxy bypass list: %s", u"Settings::Initialize",
                       proxyBypass.c_str());
  }
  // Only these two are required. An empty server name merely gave a warning above, and an empty
  // proxy gave none.
  if (readApplication.empty() || readTenant.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid configuration", u"Settings::Initialize");
    return false;
  }
  // Subscribed after the fields are filled, so a value fetched by a callback is not overwritten by
  // the older ones read above. `this` is the callback's context, which is why the destructor
  // closes the handle.
  ravelle_imports::TolmZendra_Subscribe(opened, kPushBranch, &Settings::OnSettingChanged, this);
  ravelle_imports::TolmZendra_Subscribe(opened, kProxy, &Settings::OnSettingChanged, this);
  ravelle_imports::TolmZendra_Subscribe(opened, kProxyBypass, &Settings::OnSettingChanged, this);
  return true;
}

// A failed read and an empty setting both give an empty string; ReadString is the variant that
// tells them apart.
std::u16string Settings::GetZendraStringValue(const char16_t* path, bool warnWhenEmpty) {
  void* open = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    open = handle;
  }
  int error = 0;
  char16_t* text = ravelle_imports::TolmZendra_GetString(open, path, u"", &error);
  std::u16string value = text != nullptr ? std::u16string(text) : std::u16string();
  // Freed before the error is looked at, so the early return below does not leak a string
  // delivered along with an error.
  if (text != nullptr) ravelle_imports::TolmZendra_FreeString(text);
  if (error != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read '%s': %s",
                       u"Settings::GetZendraStringValue", path,
                       ravelle_imports::TolmZendra_ErrorAsString(error));
    return {};
  }
  if (value.empty() && warnWhenEmpty)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Setting '%s' has empty value",
                       u"Settings::GetZendraStringValue", path);
  return value;
}

int64_t Settings::GetZendraIntValue(const char16_t* path) {
  void* open = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    open = handle;
  }
  int error = 0;
  int64_t value = ravelle_imports::TolmZendra_GetInt64(open, path, kDefaultPort, &error);
  if (error != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read '%s': %s",
                       u"Settings::GetZendraIntValue", path,
                       ravelle_imports::TolmZendra_ErrorAsString(error));
    return kDefaultPort;
  }
  return value;
}

// The value sits in the plug-in's registry key, not in the settings store, so it needs no store
// handle, only the path saved by Initialize. An empty result means that the read failed or that
// the value is empty.
std::u16string Settings::GetConfigStringValue() {
  std::lock_guard<std::mutex> guard(lock);
  Win32Registry registry;
  std::u16string value;
  int error = 0;
  if (!registry.ReadString(NorvString::AnsiToWide(configurationPath), u"KeyFilePath", value,
                           &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read plugin config value '%S': %d",
                       u"Settings::GetConfigStringValue", "KeyFilePath", error);
    return {};
  }
  return value;
}

// Joins the machine's GUID, the product's installation id if there is one, and the application
// name, without separators: "G", "I" and "A" give "GIA". Subscriptions hashes the device id it is
// given into its keys, so a change in any part gives the same account a different key.
std::u16string Settings::GetDeviceId() {
  std::u16string id;
  Win32Registry machine;
  // Without this flag a 32-bit process would be redirected to the 32-bit view of SOFTWARE.
  machine.SetViewFlags(KEY_WOW64_64KEY);
  int error = 0;
  if (!machine.ReadString(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", id, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read Windows device id: %d",
                       u"Settings::GetDeviceId", error);
    id = u"UNKNOWN-DEVICE";
  }
  Win32Registry product;
  std::u16string installation;
  if (product.ReadString(u"SOFTWARE\\Norvane\\Halvrin", u"InstallationId", installation))
    id += installation;
  // Taken from the store, not from the `application` field, so the handle has to be open at this
  // point.
  id += GetZendraStringValue(kApplication, true);
  return id;
}

// Returns a copy made under one lock, so host, port and proxy belong together and later changes do
// not reach a caller already using them.
Settings::Server Settings::GetPollServer() {
  std::lock_guard<std::mutex> guard(lock);
  return {pollServer, pollPort, proxy, proxyBypass};
}

Settings::Server Settings::GetRegisterServer() {
  std::lock_guard<std::mutex> guard(lock);
  return {registerServer, registerPort, proxy, proxyBypass};
}

std::string Settings::GetTenant() {
  std::lock_guard<std::mutex> guard(lock);
  return tenant;
}

std::string Settings::GetApplication() {
  std::lock_guard<std::mutex> guard(lock);
  return application;
}

void Settings::OnSettingChanged(const char16_t* path, int, const void*, void* context) {
  auto* self = static_cast<Settings*>(context);
  if (path == nullptr) return;
  // A notification only says that something changed: the servers and the proxy this service
  // connects to are what the store holds, read back from it, never the value that came with the
  // message.
  self->RereadChanged(path);
}

namespace {

// True when a change at `changed` may have changed `setting` (the setting itself, or a branch
// above it).
bool Covers(const std::u16string& changed, const std::u16string& setting) {
  // The character after the prefix must be a dot, so that only whole path parts match.
  // "windows.push" covers "windows.push.server_poll", but "windows.push.server_poll" does not
  // cover "windows.push.server_poll_port", where an underscore follows.
  return changed == setting ||
         (setting.size() > changed.size() && setting.compare(0, changed.size(), changed) == 0 &&
          setting[changed.size()] == u'.');
}

}  // namespace

// Reports failure separately from the value, so that RereadChanged keeps the previous setting when
// the store cannot be read instead of replacing it with an empty one.
bool Settings::ReadString(const char16_t* path, std::u16string* value) {
  void* open = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    open = handle;
  }
  // The handle may have been closed since the notification was sent; the stored value then stays
  // as it is.
  if (open == nullptr) return false;
  int error = 0;
  char16_t* text = ravelle_imports::TolmZendra_GetString(open, path, u"", &error);
  if (text != nullptr) {
    *value = text;
    ravelle_imports::TolmZendra_FreeString(text);
  }
  if (error == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read '%s': %s",
                     u"Settings::GetZendraStringValue", path,
                     ravelle_imports::TolmZendra_ErrorAsString(error));
  return false;
}

// On failure *value may already have been overwritten, so it counts only when the result is true.
bool Settings::ReadInt(const char16_t* path, int64_t* value) {
  void* open = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    open = handle;
  }
  if (open == nullptr) return false;
  int error = 0;
  *value = ravelle_imports::TolmZendra_GetInt64(open, path, kDefaultPort, &error);
  if (error == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read '%s': %s",
                     u"Settings::GetZendraIntValue", path,
                     ravelle_imports::TolmZendra_ErrorAsString(error));
  return false;
}

// A change at "windows.push" reads both servers and both ports again but neither proxy value.
// Tenant and application are in neither list, so their fields keep what Initialize read.
void Settings::RereadChanged(const std::u16string& changed) {
  for (const char16_t* path : {kProxy, kProxyBypass, kRegisterServer, kPollServer}) {
    std::u16string value;
    if (Covers(changed, path) && ReadString(path, &value)) OnUpdateZendraStringValue(path, value);
  }
  for (const char16_t* path : {kRegisterPort, kPollPort}) {
    int64_t value = 0;
    if (Covers(changed, path) && ReadInt(path, &value)) OnUpdateZendraIntValue(path, value);
  }
}

void Settings::OnUpdateZendraStringValue(const std::u16string& path, const std::u16string& value) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: %s: %s", u"Settings::OnUpdateZendraStringValue",
                     path.c_str(), value.c_str());
  std::lock_guard<std::mutex> guard(lock);
  // These comparisons are by content, since `path` is a u16string. A path that matches none of the
  // four changes nothing.
  if (path == kProxy)
    proxy = value;
  else if (path == kProxyBypass)
    proxyBypass = value;
  else if (path == kRegisterServer)
    registerServer = value;
  else if (path == kPollServer)
    pollServer = value;
}

void Settings::OnUpdateZendraIntValue(const std::u16string& path, int64_t value) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: %s: %I64d", u"Settings::OnUpdateZendraIntValue",
                     path.c_str(), static_cast<long long>(value));
  std::lock_guard<std::mutex> guard(lock);
  if (path == kRegisterPort)
    registerPort = static_cast<uint16_t>(value);
  else if (path == kPollPort)
    pollPort = static_cast<uint16_t>(value);
}

}  // namespace ravelle
