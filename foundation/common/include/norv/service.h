// NorvService: a handle to one Windows service for state queries. Until the machine has a service
// manager, the services and their states are the ones a test sets with SetServiceStateForTesting
// (process-local); any other name does not exist. Not thread-safe: one object belongs to one
// caller; the testing hooks are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win32/base.h"

// Service states of QueryServiceStatusEx.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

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

  // The answer the service manager gives in this process: the service exists with that state, or
  // (nullopt) does not exist.
  static void SetServiceStateForTesting(const std::u16string& serviceName,
                                        std::optional<DWORD> state);
  static void ClearServicesForTesting();

 private:
  void* service_ = nullptr;  // the service handle (SC_HANDLE), owned; null when not open
  DWORD lastError_ = ERROR_SUCCESS;
};
