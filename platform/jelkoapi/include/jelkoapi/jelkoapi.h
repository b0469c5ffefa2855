// Jelkoapi, the update agent's library: a client registers with the agent, subscribes series
// versions, learns which versions the agent has downloaded (or is told on an agent thread when a
// download of a series completes), locks a downloaded version while it installs it, reads its
// folder and reports the installation's state. The agent's state is shared by every process of
// the machine; only administrators change it.
// Thread-safe: every function may be called from any thread; callbacks run on the agent's threads
// of the calling process and may call the library again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A client's registration with the agent; 0 is no handle.
typedef uintptr_t NORVJELKO_HANDLE;

// Results of every function.
enum NorvJelkoResult {
  NORVJELKO_OK = 0,
  NORVJELKO_ERROR = 1,             // the agent's state could not be read or written
  NORVJELKO_INVALID_ARGUMENT = 2,  // a null or malformed argument
  NORVJELKO_INVALID_HANDLE = 3,    // 0, closed or never issued
  NORVJELKO_NOT_FOUND = 4,         // no such series version, download or lock
  NORVJELKO_ACCESS_DENIED = 5,     // the caller is not an administrator
  NORVJELKO_TOO_MANY = 6,          // a per-process bound (handles, registrations) is reached
  NORVJELKO_BUFFER_TOO_SMALL = 7,  // the size needed is in the size argument
};

// Installation states a client reports for a locked version. The agent keeps each per series
// version; 7 lasts until the machine's next boot.
enum NorvJelkoInstallationStatus {
  NORVJELKO_STATUS_NONE = 0,
  NORVJELKO_STATUS_INSTALLED = 1,
  NORVJELKO_STATUS_FAILED = 2,
  NORVJELKO_STATUS_OTHER = 3,
  NORVJELKO_STATUS_INSTALLING = 4,
  NORVJELKO_STATUS_REBOOT_PENDING = 7,
  NORVJELKO_STATUS_NOT_SUPPORTED = 20,
};

// Called on an agent thread once for every completed download of a registered series: the series
// and its version, then the registration's context. The result is ignored.
typedef int (*NORVJELKO_UPDATE_CALLBACK)(const char* series, uint32_t version, void* context);

// The agent's progress of a check, handed to progress callbacks; the callback copies it.
typedef struct NORVJELKO_PROGRESS {
  uint32_t size;  // 112
  uint32_t reserved;
  int32_t status;          // 5 checking, 6 downloading, 0 done
  uint32_t versionsFound;  // series versions the check found to download
  uint8_t reserved2[80];
  int32_t percentage;  // of the current download, 0 to 100
  uint32_t reserved3[3];
} NORVJELKO_PROGRESS;

// Called on an agent thread as a check of this process goes on: the event (1), the handle's low
// and high 32 bits, the progress record, then the registration's context. The result is ignored.
typedef int (*NORVJELKO_PROGRESS_CALLBACK)(uint32_t event, uint32_t handleLow, uint32_t handleHigh,
                                           const NORVJELKO_PROGRESS* progress, void* context);

// The delay-load entry; does nothing.
void NORVJELKO_DelayLoadInitialize(void);

// Registers a client: its name and version (narrow texts, not empty); the other arguments are
// reserved. At most 256 handles per process.
int NORVJELKO_Initialize(const char* client, const char* clientVersion, uint32_t reserved1,
                         uint32_t reserved2, NORVJELKO_HANDLE* handle);
int NORVJELKO_Initialize_With_FamilyId(int32_t family, const char* client,
                                       const char* clientVersion, uint32_t reserved1,
                                       uint32_t reserved2, NORVJELKO_HANDLE* handle);
int NORVJELKO_Initialize_With_OperatorId(uint32_t operatorId, const char* client,
                                         const char* clientVersion, const char* product,
                                         const char* productVersion, NORVJELKO_HANDLE* handle);
// Ends the registration: its notifications (waiting for one that runs on another thread) and its
// locks.
int NORVJELKO_Uninitialize(NORVJELKO_HANDLE handle);

// Administrators: the agent fetches that version of the series (with the cookie, which may be
// null) from its server on a thread of its own, at once and at every later check.
int NORVJELKO_SubscribeForCertainUpdate(NORVJELKO_HANDLE handle, const char* series,
                                        uint32_t version, const char* cookie, uint32_t flags);
// The last status reported for the series version (NORVJELKO_STATUS_NONE when none).
int NORVJELKO_GetInstallationStatus(NORVJELKO_HANDLE handle, const char* series, uint32_t version,
                                    uint32_t reserved, uint32_t* status, void* reserved2,
                                    void* reserved3);
// The newest downloaded version of the series; NORVJELKO_NOT_FOUND when there is none.
int NORVJELKO_GetLatestUpdateVersion2(NORVJELKO_HANDLE handle, const char* series,
                                      uint32_t* version);
// One registration per handle and series (a second one replaces the first); it sees downloads
// completed after it was made. At most 64 per process.
int NORVJELKO_RegisterForUpdateNotification(NORVJELKO_HANDLE handle, const char* series,
                                            NORVJELKO_UPDATE_CALLBACK callback, void* context);
// Waits for a call of the registration that runs on another thread.
int NORVJELKO_UnRegisterUpdateNotification(NORVJELKO_HANDLE handle, const char* series);
int NORVJELKO_RegisterForProgressNotification(NORVJELKO_HANDLE handle,
                                              NORVJELKO_PROGRESS_CALLBACK callback, void* context);
int NORVJELKO_UnRegisterProgressNotification(NORVJELKO_HANDLE handle);
// Administrators: records the check and makes the agent look for every subscribed version on its
// server now, on a thread of its own.
int NORVJELKO_ForceCheckNow(NORVJELKO_HANDLE handle);

// Administrators: locks a downloaded version; while any lock holds it, its files stay even when a
// newer version arrives. The lock belongs to the calling process and ends with it.
int NORVJELKO_LockUpdate(NORVJELKO_HANDLE handle, const char* series, uint32_t version,
                         uint32_t reserved, uint32_t* lockId);
int NORVJELKO_UnLockUpdate(NORVJELKO_HANDLE handle, uint32_t lockId);
// The locked version's folder as a null-terminated UTF-16 Windows path. *size is the buffer's
// size in bytes; NORVJELKO_BUFFER_TOO_SMALL sets it to the size needed, terminator included.
int NORVJELKO_GetUpdateLocationW(NORVJELKO_HANDLE handle, uint32_t lockId, char16_t* buffer,
                                 uint32_t* size);
// Administrators: the installation's state of the locked version.
int NORVJELKO_SetInstallationStatus(NORVJELKO_HANDLE handle, uint32_t lockId, uint32_t reserved,
                                    uint32_t status, uint32_t reserved2);

#ifdef __cplusplus
}  // extern "C"
#endif
