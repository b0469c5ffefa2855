// kavoapi32, the scanning-engine platform library: a caller opens a platform context (connected to
// the machine's engine service kavoengine over its private socket, reconnecting on its own while
// the service is away), creates scanning sessions in it, launches and cancels engine tasks,
// subscribes to engine events and setting changes, and reads and writes the engine's settings.
// Thread-safe: every function may be called from any thread. Callbacks run on the library's own
// threads (one delivery thread per context), never inside a call on the caller's thread, and may
// call the library again; none runs after the dispose of its session or the uninitialisation of its
// context has returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A platform context; 0 is no context. Issued values fit 32 bits.
typedef uintptr_t NORVKAVO_HANDLE;

typedef uint32_t NORVKAVO_Status;
#define NORVKAVO_OK 0u
#define NORVKAVO_REBOOT_REQUIRED 1u
#define NORVKAVO_FAILED 0x80000000u
#define NORVKAVO_WRONG_PARAMS 0x80000001u
#define NORVKAVO_SESSION_NOT_FOUND 0x80000002u
#define NORVKAVO_NOT_IMPLEMENTED 0x80000003u
#define NORVKAVO_NO_OBJECT 0x80000004u
#define NORVKAVO_CONNECTION_ERROR 0x80000005u
#define NORVKAVO_ACCESS_DENIED 0x80000006u
#define NORVKAVO_OPERATION_FAILED 0x80000007u

// A task's completion: its meta text's "status" (0 done, 1 error, 2 cancelled).
typedef uint32_t NORVKAVO_TaskCompletionStatus;
// A task event's kind: 0 task event (detection, removal event), 1 progress, 2 error.
typedef uint32_t NORVKAVO_TaskNotificationType;

// Control ids of NORVKAVO_ExecuteCommand.
#define NORVKAVO_CMD_LAUNCH_TASK 0u
#define NORVKAVO_CMD_SET_SETTING 2u
#define NORVKAVO_CMD_SUBSCRIBE 3u
#define NORVKAVO_CMD_SET_SETTING_CALLBACK 4u
#define NORVKAVO_CMD_QUERY 5u
#define NORVKAVO_CMD_CANCEL_TASK 6u
#define NORVKAVO_CMD_SET_ALERT_CALLBACK 8u
#define NORVKAVO_CMD_QUERY_EX 9u
#define NORVKAVO_CMD_RESET_STATISTICS 10u

typedef void (*NORVKAVO_ConnectionCallback)(NORVKAVO_HANDLE handle);
typedef void (*NORVKAVO_TaskAcceptedCallback)(NORVKAVO_HANDLE handle, uint32_t taskId,
                                              void* userData);
typedef void (*NORVKAVO_TaskCompletedCallback)(NORVKAVO_HANDLE handle, uint32_t taskId,
                                               void* userData, NORVKAVO_TaskCompletionStatus status,
                                               const char* jsonMeta);
typedef void (*NORVKAVO_TaskEventCallback)(NORVKAVO_HANDLE handle, uint32_t taskId,
                                           NORVKAVO_TaskNotificationType type, const char* jsonMeta,
                                           void* userData, uint32_t value1, uint32_t value2);
// An engine event of a subscribed topic: its text as published (may be null), the user data of
// the registration, then 0 and the size of extra data (0).
typedef void (*NORVKAVO_AlertCallback)(NORVKAVO_HANDLE handle, const char* jsonText, void* userData,
                                       uint32_t value, uint32_t extraDataSize);
// A change of a subscribed setting: the user data of the registration, then the changed key as
// nested objects with the new value at the leaf.
typedef void (*NORVKAVO_SettingCallback)(NORVKAVO_HANDLE handle, void* userData, const char* json);

// Records begin with their contract size, which stays the number given here whatever the width
// of the fields that follow.
typedef struct NORVKAVO_PlatformParameters {
  uint32_t size;        // 24
  uint32_t version;     // 2
  const char* options;  // "ASYNC=1" (callbacks), "ASYNC=0" (no callbacks), or a client name
  void* userData;
  NORVKAVO_ConnectionCallback connected;     // or null
  NORVKAVO_ConnectionCallback disconnected;  // or null
} NORVKAVO_PlatformParameters;

typedef struct NORVKAVO_SessionParameters {
  uint32_t size;  // 20
  const char* sessionName;
  NORVKAVO_TaskAcceptedCallback taskAccepted;
  NORVKAVO_TaskCompletedCallback taskCompleted;
  NORVKAVO_TaskEventCallback taskEvent;
} NORVKAVO_SessionParameters;

// Commands 0 (launch) and 6 (cancel).
typedef struct NORVKAVO_TaskCommand {
  uint32_t size;  // 20
  const char* json;
  uint32_t reserved1;  // 0
  uint32_t reserved2;  // 0
  void* userData;      // echoed in the task's callbacks
} NORVKAVO_TaskCommand;

// Commands 2 (set a setting) and 3 (subscribe).
typedef struct NORVKAVO_TextCommand {
  uint32_t size;  // 8
  const char* json;
} NORVKAVO_TextCommand;

// Commands 5 and 9: on success `result` is replaced by the engine's text, released with
// NORVKAVO_FreeMemory.
typedef struct NORVKAVO_QueryCommand {
  uint32_t size;  // 12
  const char* json;
  char* result;
} NORVKAVO_QueryCommand;

// Commands 4 (setting callback) and 8 (alert callback); a null callback removes the registration.
typedef struct NORVKAVO_CallbackCommand {
  uint32_t size;  // 12
  void* callback;
  void* userData;
} NORVKAVO_CallbackCommand;

// A list of UTF-16 strings: size 16, recordSize 12 + 4 per string, count, then the pointers.
typedef struct NORVKAVO_MultiString {
  uint32_t size;
  uint32_t recordSize;
  uint32_t count;
  const char16_t* strings[1];
} NORVKAVO_MultiString;
// Bytes to allocate for a record of `count` strings.
#define NORVKAVO_MULTISTRING_BYTES(count) \
  (offsetof(NORVKAVO_MultiString, strings) + sizeof(const char16_t*) * ((count) > 0 ? (count) : 1))

// Called by the delay-load resolver once the library is bound; does nothing.
void NORVKAVO_DelayLoadInitialize(void);
uint32_t NORVKAVO_QueryApiVersion(void);

NORVKAVO_Status NORVKAVO_InitializeScanningPlatformContext(
    const NORVKAVO_PlatformParameters* parameters, NORVKAVO_HANDLE* handle);
NORVKAVO_Status NORVKAVO_UninitializeScanningPlatformContext(NORVKAVO_HANDLE handle);
// The user data given at initialisation; null for an unknown handle.
void* NORVKAVO_QueryUserData(NORVKAVO_HANDLE handle);

NORVKAVO_Status NORVKAVO_CreateScanningSession(NORVKAVO_HANDLE handle,
                                               const NORVKAVO_SessionParameters* parameters);
NORVKAVO_Status NORVKAVO_DisposeScanningSession(NORVKAVO_HANDLE handle, const char* sessionName);

NORVKAVO_Status NORVKAVO_ExecuteCommand(NORVKAVO_HANDLE handle, uint32_t controlId, void* data,
                                        uint32_t dataSize);

// Frees what a get, query or command handed out; `handle` is 0 or a context.
NORVKAVO_Status NORVKAVO_FreeMemory(NORVKAVO_HANDLE handle, void* pointer);

// Typed settings of the engine by key; results are released with NORVKAVO_FreeMemory(0, ...).
NORVKAVO_Status NORVKAVO_GetSettingInt(const char* key, int32_t* value);
NORVKAVO_Status NORVKAVO_SetSettingInt(const char* key, int32_t value);
NORVKAVO_Status NORVKAVO_GetSettingString(const char* key, char16_t** value);
NORVKAVO_Status NORVKAVO_SetSettingString(const char* key, const char16_t* value);
NORVKAVO_Status NORVKAVO_QuerySettingValue(const char* key, char** json);
NORVKAVO_Status NORVKAVO_SetSettingArray(const char* key, const char* json);
NORVKAVO_Status NORVKAVO_GetSettingMultiString(const char* key, NORVKAVO_MultiString** value);
NORVKAVO_Status NORVKAVO_SetSettingMultiString(const char* key, const NORVKAVO_MultiString* value);

// The update channel the engine follows: {"sub": {"authority", "channel", "module"}}.
NORVKAVO_Status NORVKAVO_UpdateChannelSubscription(const char* json);

#ifdef __cplusplus
}
#endif
