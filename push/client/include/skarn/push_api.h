/* The push client library Skarn: a process registers a callback for a user account with the push
 * service; the library runs a messaging server of its own on which the service delivers push
 * messages and the PNS id, and registers again by itself when the service ends its sessions or is
 * replaced. Every export is thread-safe. A callback runs on the messaging library's threads, one
 * call at a time per session; unregistering a session from inside its own callback deadlocks. */
#ifndef SKARN_PUSH_API_H
#define SKARN_PUSH_API_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#include <uchar.h>
#endif

#define TOLM_PUSH_API __attribute__((visibility("default")))

/* Result codes of every export. */
enum TolmPushApiError {
  TolmPushApiSuccess = 0,
  TolmPushApiGeneric = 1,            /* no SID, the session's server did not start, refused */
  TolmPushApiServiceUnavailable = 2, /* no messaging library, no "PushService", send failed */
  TolmPushApiNotRegistered = 3,
  TolmPushApiInvalidParameter = 4,
  TolmPushApiAccessDenied = 5
};

/* Callback kinds. */
#define TOLM_PUSH_KIND_MESSAGE 0u /* text: the payload of one push message (JSON text) */
#define TOLM_PUSH_KIND_PNS_ID 1u  /* text: the PNS id of the account's subscription */

/* Non-zero: the session took the text (the service counts it delivered); 0: not taken. */
typedef int (*TolmPushApiCallback)(unsigned kind, const char16_t* text, void* context);

TOLM_PUSH_API void TolmPushApi_DelayLoadInitialize(void);
/* Registers for the calling process's own account. */
TOLM_PUSH_API int TolmPushApi_RegisterCallback(void** session, const char16_t* clientId,
                                               TolmPushApiCallback callback, void* context);
/* Registers for the account `sid` ("S-1-..."; null: the calling process's account). *session is
 * written only on success; it is freed by TolmPushApi_UnregisterCallback. */
TOLM_PUSH_API int TolmPushApi_RegisterCallbackUser(void** session, const char16_t* clientId,
                                                   const char16_t* sid,
                                                   TolmPushApiCallback callback, void* context);
/* Ends the registration and frees the session, whatever the code; once it returns the callback
 * is never called again and no thread of the session runs. An unknown session gives 4. */
TOLM_PUSH_API int TolmPushApi_UnregisterCallback(void* session);
/* The constant name of a code ("Success" … "AccessDenied"; "<Unknown>" otherwise); never null. */
TOLM_PUSH_API const char16_t* TolmPushApi_ErrorAsString(unsigned code);

#ifdef __cplusplus
}
#endif

#endif
