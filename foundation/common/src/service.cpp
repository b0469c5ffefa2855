/*
 * Opens a Windows service by name and reports its state, with a process-wide table that lets tests
 * replace the answer. The constructor settles which source applies: a listed name sets testName_
 * or an error, and other names get a real service handle. GetState then follows that choice, and
 * the mutex guards each access to the table.
 */
#include "norv/service.h"

#include <map>
#include <mutex>

#include "norv/string.h"

namespace {

// Services a test answers for in this process (upper-case name → state, or nullopt for "does not
// exist"); every other name goes to the service manager.
std::mutex tableMutex;  // guards testServices
std::map<std::u16string, std::optional<DWORD>> testServices;

// The outer nullopt means the name is not listed, the inner one that it is listed as missing. The
// result is a copy, so the lock ends here.
std::optional<std::optional<DWORD>> TestAnswer(const std::u16string& upperName) {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = testServices.find(upperName);
  if (it == testServices.end()) return std::nullopt;
  return it->second;
}

}  // namespace

NorvService::NorvService(const std::u16string& serviceName, bool readOnly) {
  DWORD access = readOnly ? GENERIC_READ : GENERIC_ALL;
  SC_HANDLE manager = OpenSCManagerW(nullptr, u"ServicesActive", access);
  if (manager == nullptr) {
    lastError_ = ::GetLastError();
    return;
  }
  // Upper case serves the table lookup only; the service manager receives the name as given.
  std::u16string upper = NorvString::ToUpper(serviceName);
  if (auto answer = TestAnswer(upper)) {
    CloseServiceHandle(manager);
    if (*answer) {
      testName_ = upper;
    } else {
      lastError_ = ERROR_SERVICE_DOES_NOT_EXIST;
    }
    return;
  }
  SC_HANDLE service = OpenServiceW(manager, serviceName.c_str(), access);
  // The error is read before CloseServiceHandle, which could overwrite it. The service handle
  // stays usable after the manager handle is closed.
  if (service == nullptr) lastError_ = ::GetLastError();
  CloseServiceHandle(manager);
  service_ = service;
}

NorvService::~NorvService() {
  if (service_ != nullptr) CloseServiceHandle(service_);
}

bool NorvService::IsOpen() const { return service_ != nullptr || !testName_.empty(); }

int32_t NorvService::GetState() {
  if (!testName_.empty()) {
    // The table is asked again on each call, so a state changed after opening is seen.
    auto answer = TestAnswer(testName_);
    if (answer && *answer) return static_cast<int32_t>(**answer);
    lastError_ = ERROR_SERVICE_DOES_NOT_EXIST;  // removed while open
    return -1;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                            sizeof status, &needed)) {
    lastError_ = ::GetLastError();
    return -1;
  }
  return static_cast<int32_t>(status.dwCurrentState);
}

void NorvService::SetServiceStateForTesting(const std::u16string& serviceName,
                                            std::optional<DWORD> state) {
  std::lock_guard<std::mutex> lock(tableMutex);
  // Passing nullopt stores the name as missing, which differs from clearing the table, where
  // lookups go back to the service manager.
  testServices[NorvString::ToUpper(serviceName)] = state;
}

void NorvService::ClearServicesForTesting() {
  std::lock_guard<std::mutex> lock(tableMutex);
  testServices.clear();
}
