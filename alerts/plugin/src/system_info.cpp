// The system-information helpers: sessions, names, versions, addresses and directory identity.
#include "system_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "brenlow_imports.h"
#include "cust_loc_provider.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/adsi.h"
#include "win32/shell.h"
#include "win32/system.h"

namespace Helpers {

namespace {

using norv::logging::LogMessage;

constexpr char kHalvrinKey[] = "SOFTWARE\\Norvane\\Halvrin";
constexpr char kTraboKey[] = "SOFTWARE\\Norvane\\trabo";
constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr int kTraboProductId = 1700;
constexpr DWORD kErrorMoreData = 234;

std::atomic<IWinAPI*> g_winApiForTesting{nullptr};
std::atomic<SessionQueryFunction> g_sessionQuery{nullptr};

// The plug-in's own registry view (32-bit) unless the caller names another.
bool ReadRegistryText(const char* key, const char* name, std::u16string& value, int* error,
                      REGSAM view = KEY_WOW64_32KEY) {
  Win32Registry registry;
  registry.SetViewFlags(view);
  return registry.ReadString(std::string(key), std::string(name), value, error);
}

std::string Narrow(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// A text the system gave with its length: up to the first NUL.
std::u16string TextOf(const char16_t* text) { return text == nullptr ? u"" : text; }

// A BSTR owned until the end of the scope.
class ScopedBstr {
 public:
  ~ScopedBstr() { SysFreeString(value_); }
  BSTR* out() { return &value_; }
  std::u16string text() const {
    return value_ == nullptr ? u"" : std::u16string(value_, SysStringLen(value_));
  }

 private:
  BSTR value_ = nullptr;
};

// Releases a COM object at the end of the scope.
template <typename Interface>
class ScopedComPtr {
 public:
  ~ScopedComPtr() {
    if (value_ != nullptr) value_->Release();
  }
  void** out() { return reinterpret_cast<void**>(&value_); }
  Interface* operator->() const { return value_; }

 private:
  Interface* value_ = nullptr;
};

// The directory lookup proper, on a thread that has COM initialised.
bool ReadDirectoryIdentity(std::string& distinguishedName, std::string& guid) {
  constexpr const char16_t* kFunction = u"Helpers::Platform::getAdHostNameAndGuid";
  ScopedComPtr<IADsADSystemInfo> systemInfo;
  HRESULT hr = CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_ALL, IID_IADsADSystemInfo,
                                systemInfo.out());
  if (FAILED(hr)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to create ADSystemInfo: " << hr;
    return false;
  }
  ScopedBstr computerDn;
  hr = systemInfo->get_ComputerName(computerDn.out());
  if (FAILED(hr)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to get computer DN: " << hr;
    return false;
  }
  std::u16string dn = computerDn.text();
  std::u16string path = u"LDAP://" + NorvString::ReplaceAll(dn, u"/", u"\\/");
  ScopedComPtr<IADs> object;
  hr = ADsGetObject(path.c_str(), IID_IADs, object.out());
  if (FAILED(hr)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to get AD object: " << hr;
    return false;
  }
  ScopedBstr objectGuid;
  hr = object->get_GUID(objectGuid.out());
  if (FAILED(hr)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to get computer's GUID: " << hr;
    return false;
  }
  distinguishedName = Narrow(dn);
  guid = Narrow(objectGuid.text());
  return !distinguishedName.empty();
}

}  // namespace

IWinAPI& winAPI() {
  static WinAPI_Win32 system;
  IWinAPI* forTesting = g_winApiForTesting.load();
  return forTesting != nullptr ? *forTesting : system;
}

void SetWinAPIForTesting(IWinAPI* api) { g_winApiForTesting.store(api); }

void SetSessionQueryForTesting(SessionQueryFunction query) { g_sessionQuery.store(query); }

std::string getUserName() {
  constexpr const char16_t* kFunction = u"Helpers::getUserName";
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) || count == 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "WTSEnumerateSessions failed with " << GetLastError();
    if (sessions != nullptr) WTSFreeMemory(sessions);
    return "unknown_user";
  }
  std::string name;
  for (DWORD i = 0; i < count && name.empty(); ++i) name = getSessionUser(sessions[i]);
  WTSFreeMemory(sessions);
  if (name.empty()) name = "unknown_user_name";
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Got user name: " << name;
  return name;
}

bool IsInteractiveSession(DWORD sessionId, const char16_t* stationName,
                          WTS_CONNECTSTATE_CLASS state) {
  constexpr const char16_t* kFunction = u"Helpers::IsInteractiveSession";
  if (NorvString::EqualsIgnoreCase(TextOf(stationName), u"Services")) {
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction)
        << "Session is the isolated System session: " << sessionId;
    return false;
  }
  if (state == WTSActive || state == WTSDisconnected) return true;
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Session is not active: " << sessionId;
  return false;
}

std::string getSessionUser(const WTS_SESSION_INFOW& session) {
  if (!IsInteractiveSession(session.SessionId, session.pWinStationName, session.State)) return {};
  std::string user = getWTSInfo(session, WTSUserName);
  std::string domain = getWTSInfo(session, WTSDomainName);
  if (domain.empty()) return user;
  return domain + "\\" + user;
}

std::string getWTSInfo(const WTS_SESSION_INFOW& session, WTS_INFO_CLASS infoClass) {
  SessionQueryFunction query = g_sessionQuery.load();
  if (query == nullptr) query = &WTSQuerySessionInformationW;
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  BOOL ok = query(WTS_CURRENT_SERVER_HANDLE, session.SessionId, infoClass, &buffer, &bytes);
  std::string text;
  bool got = ok && bytes > 1 && buffer != nullptr && buffer[0] != 0;
  DWORD error = GetLastError();
  if (got) {
    // The size is the system's; the text never reaches past it.
    size_t units = bytes / sizeof(char16_t);
    std::u16string value(buffer, units);
    value.resize(value.find(u'\0') == std::u16string::npos ? value.size() : value.find(u'\0'));
    text = Narrow(value);
  }
  if (buffer != nullptr && bytes != 0) WTSFreeMemory(buffer);
  if (!got) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"Helpers::getWTSInfo")
        << "Error getting domain name for session " << session.SessionId << ", err: " << error;
  }
  return text;
}

std::string getComputerName() {
  char16_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size)) return "computer_name_unknown";
  return Narrow(std::u16string(buffer, std::min<DWORD>(size, MAX_COMPUTERNAME_LENGTH)));
}

std::string getProductVersion() {
  std::u16string registryText;
  int error = 0;
  if (!ReadRegistryText(kHalvrinKey, "FriendlyVersion", registryText, &error)) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"Helpers::getProductVersion")
        << "Cannot get version from registry! Err: " << error;
    registryText.clear();
  }
  std::u16string text = registryText;
  {
    CustLocProvider customization;
    if (TOLMCustomizationReaderHandle handle = customization.GetHandle(); handle != nullptr) {
      const char16_t* value = norv::alerts::brenlow::TOLMCustomizationReader_GetString(
          handle, u"Product\\Customization", u"FriendlyVersion");
      if (value != nullptr) text = value;
    }
  }
  return Narrow(text);
}

std::string getClientVersion() {
  std::u16string value;
  int error = 0;
  if (!ReadRegistryText(kHalvrinKey, "Version", value, &error)) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"Helpers::getClientVersion")
        << "Cannot get version! Err:" << error;
    return {};
  }
  return Narrow(value);
}

std::string getClientConfiguration() {
  std::u16string value;
  int error = 0;
  if (!ReadRegistryText(kHalvrinKey, "Config", value, &error)) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"Helpers::getClientConfiguration")
        << "Cannot get config! Err: " << error;
    return {};
  }
  return Narrow(value);
}

std::string getInstallerVersion(int productId) {
  if (productId != kTraboProductId) return getClientVersion();
  std::u16string value;
  if (!ReadRegistryText(kTraboKey, "InstallerVersion", value, nullptr)) return {};
  return Narrow(value);
}

namespace Platform {

bool getOsVersionInfo(OSVERSIONINFOEXW& info) {
  info = OSVERSIONINFOEXW{};
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  return winAPI().GetVersionEx(&info) == 1;
}

std::string getOsVersion() {
  OSVERSIONINFOEXW info;
  if (!getOsVersionInfo(info)) return "6.1";
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

std::string getServicePackVersion() {
  OSVERSIONINFOEXW info;
  if (!getOsVersionInfo(info)) return {};
  return std::to_string(info.wServicePackMajor) + "." + std::to_string(info.wServicePackMinor);
}

int getPlatformTypeExtended() {
  OSVERSIONINFOEXW info;
  if (!getOsVersionInfo(info)) return 2;
  DWORD type = 0;
  if (!winAPI().GetProductInfo(info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor,
                               info.wServicePackMinor, &type)) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"Helpers::Platform::getPlatformTypeExtended")
        << "Failed to get product info";
    return 0;
  }
  return static_cast<int>(type);
}

std::string getComputerName(int format) {
  constexpr const char16_t* kFunction = u"Helpers::Platform::getComputerName";
  auto nameType = static_cast<COMPUTER_NAME_FORMAT>(format);
  DWORD size = 0;
  if (!winAPI().GetComputerNameEx(nameType, nullptr, &size)) {
    DWORD error = GetLastError();
    if (error != kErrorMoreData) {
      LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Getting computer name failed with " << error;
      return {};
    }
  }
  if (size <= 1) return {};
  std::u16string buffer(size, u'\0');
  DWORD capacity = size;
  if (!winAPI().GetComputerNameEx(nameType, buffer.data(), &capacity)) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction)
        << "Getting computer name failed with " << GetLastError();
    return {};
  }
  for (char16_t& c : buffer)
    if (c == u'\0') c = u' ';
  size_t end = buffer.find_last_not_of(u" \t\n\r");
  buffer.resize(end == std::u16string::npos ? 0 : end + 1);
  return Narrow(buffer);
}

std::string getIPAddresses() {
  constexpr const char16_t* kFunction = u"Helpers::Platform::getIPAddresses";
  WSADATA data{};
  if (int error = WSAStartup(0x0202, &data); error != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "WSAStartup failed: " << error;
    return {};
  }
  std::string text;
  char host[1024] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "gethostname failed: " << WSAGetLastError();
  } else if (hostent* entry = ::gethostbyname(host); entry == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "gethostbyname failed: " << WSAGetLastError();
  } else if (entry->h_addrtype == AF_INET && entry->h_length == sizeof(in_addr)) {
    std::vector<std::string> addresses;
    for (char** address = entry->h_addr_list; address != nullptr && *address != nullptr;
         ++address) {
      char dotted[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, *address, dotted, sizeof dotted) == nullptr) continue;
      if (std::string(dotted) != "127.0.0.1") addresses.emplace_back(dotted);
    }
    text = NorvString::Join(addresses, ' ');
  }
  WSACleanup();
  return text;
}

bool isDomainJoined() {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  NET_API_STATUS result = NetGetJoinInformation(nullptr, &name, &status);
  if (name != nullptr) NetApiBufferFree(name);
  return result == NERR_Success && status == NetSetupDomainName;
}

bool getAdHostNameAndGuid(std::string& distinguishedName, std::string& guid) {
  distinguishedName.clear();
  guid.clear();
  if (!isDomainJoined()) return true;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"Helpers::Platform::getAdHostNameAndGuid")
        << "Failed to initialize COM library: " << hr;
    return false;
  }
  bool found = ReadDirectoryIdentity(distinguishedName, guid);
  CoUninitialize();
  return found;
}

std::string getReleaseId() {
  std::u16string value;
  if (!ReadRegistryText(kCurrentVersionKey, "ReleaseId", value, nullptr, KEY_WOW64_64KEY))
    return {};
  return Narrow(value);
}

}  // namespace Platform

}  // namespace Helpers
