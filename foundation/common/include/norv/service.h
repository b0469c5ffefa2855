// NorvService: a handle to one Windows service for state queries, through the machine's service
// manager (win32/service.h). Tests may answer for a service in this process with
// SetServiceStateForTesting; every other name is asked of the manager. Not thread-safe: one object
// belongs to one caller; the testing hooks are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win32/base.h"
#include "win32/service.h"  // SC_HANDLE, SERVICE_STOPPED ... SERVICE_PAUSED

class NorvService {
 public:
  // Opens the service for reading (readOnly) or for every access. A failure keeps its Win32
  // error (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_ACCESS_DENIED for full access without
  // administrator rights) and leaves the service closed.
  NorvService(const std::u16string& serviceName, bool readOnly);
  virtual ~NorvService();
  NorvService(const NorvService&) = delete;
  NorvService& operator=(const NorvService&) = delete;

  bool IsOpen() const;
  // SERVICE_STOPPED (1) ... SERVICE_PAUSED (7); -1 on failure with the error kept.
  int32_t GetState();
  // The Win32 error of the last failed call; 0 when none failed.
  DWORD GetLastError() const { return lastError_; }

  // The answer given in this process in place of the manager's: the service exists with that
  // state, or (nullopt) does not exist. ClearServicesForTesting returns every name to the manager.
  static void SetServiceStateForTesting(const std::u16string& serviceName,
                                        std::optional<DWORD> state);
  static void ClearServicesForTesting();

 private:
  SC_HANDLE service_ = nullptr;  // owned; null when not open
  std::u16string testName_;      // set when a test answers for the service instead of the manager
  DWORD lastError_ = ERROR_SUCCESS;
};
