#include "norv/service.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "norv/string.h"
#include "win32/identity.h"

namespace {

// The service-manager calls NorvService makes, over a process-local table of services until the
// machine has a service manager. Names compare without regard to case, as the manager's do.
constexpr DWORD GENERIC_READ_ACCESS = 0x80000000;
constexpr DWORD GENERIC_ALL_ACCESS = 0x10000000;
constexpr int SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

struct ScHandle {
  bool manager = false;
  std::u16string name;  // the service, upper case
};
using SC_HANDLE = ScHandle*;

std::mutex tableMutex;  // guards services
std::map<std::u16string, DWORD> services;

SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access) {
  if (machine != nullptr ||
      (database != nullptr && NorvString::ToUpper(database) != u"SERVICESACTIVE")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Everything beyond reading the manager is for administrators.
  if ((access & ~GENERIC_READ_ACCESS) != 0 && !win32::identity::IsAdministratorUid(geteuid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new ScHandle{true, {}};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const std::u16string& name, DWORD access) {
  if (manager == nullptr || !manager->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::u16string key = NorvString::ToUpper(name);
  std::lock_guard<std::mutex> lock(tableMutex);
  if (services.count(key) == 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return new ScHandle{false, key};
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete handle;
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, int level, SERVICE_STATUS_PROCESS* status) {
  if (service == nullptr || service->manager || level != SC_STATUS_PROCESS_INFO ||
      status == nullptr) {
    SetLastError(service == nullptr || service->manager ? ERROR_INVALID_HANDLE
                                                        : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = services.find(service->name);
  if (it == services.end()) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);  // removed while open
    return FALSE;
  }
  *status = SERVICE_STATUS_PROCESS{};
  status->dwServiceType = 0x10;  // own process
  status->dwCurrentState = it->second;
  return TRUE;
}

}  // namespace

NorvService::NorvService(const std::u16string& serviceName, bool readOnly) {
  DWORD access = readOnly ? GENERIC_READ_ACCESS : GENERIC_ALL_ACCESS;
  SC_HANDLE manager = OpenSCManagerW(nullptr, u"ServicesActive", access);
  if (manager == nullptr) {
    lastError_ = ::GetLastError();
    return;
  }
  SC_HANDLE service = OpenServiceW(manager, serviceName, access);
  if (service == nullptr) lastError_ = ::GetLastError();
  CloseServiceHandle(manager);
  service_ = service;
}

NorvService::~NorvService() {
  if (service_ != nullptr) CloseServiceHandle(static_cast<SC_HANDLE>(service_));
}

bool NorvService::IsOpen() const { return service_ != nullptr; }

int32_t NorvService::GetState() {
  SERVICE_STATUS_PROCESS status{};
  if (!QueryServiceStatusEx(static_cast<SC_HANDLE>(service_), SC_STATUS_PROCESS_INFO, &status)) {
    lastError_ = ::GetLastError();
    return -1;
  }
  return static_cast<int32_t>(status.dwCurrentState);
}

void NorvService::SetServiceStateForTesting(const std::u16string& serviceName,
                                            std::optional<DWORD> state) {
  std::lock_guard<std::mutex> lock(tableMutex);
  std::u16string key = NorvString::ToUpper(serviceName);
  if (state) {
    services[key] = *state;
  } else {
    services.erase(key);
  }
}

void NorvService::ClearServicesForTesting() {
  std::lock_guard<std::mutex> lock(tableMutex);
  services.clear();
}
