/* Marrick, the flyer library: small notices ("flyers") with a title, a text, buttons and actions,
 * shown to the users of the machine's active sessions. Each shown flyer is a record below the
 * machine root (<root>/flyers/<session>/<id>.json) that the `flyer` tool lists and whose buttons it
 * acts on through the shell. Every export may be called from any thread; a flyer object itself is
 * used by one thread at a time. Showing needs an administrator (the records are root's).
 * Ownership: a flyer made by NorvFlyer_CreateFlyer is freed by NorvFlyer_CloseFlyer; what it
 * shows stays shown. The library copies every text and action it is given. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NORV_FLYER_API __attribute__((visibility("default")))

typedef struct NorvFlyer* NorvFlyerHandle;

/* Results: 0 done, or a Windows error. */
#define NORV_FLYER_OK 0
#define NORV_FLYER_ACCESS_DENIED 5  /* showing needs an administrator */
#define NORV_FLYER_INVALID_HANDLE 6 /* not a flyer of this process, or closed */
#define NORV_FLYER_WRITE_FAULT 29   /* the record could not be written */
#define NORV_FLYER_INVALID_PARAMETER 87
#define NORV_FLYER_NO_USER_SESSION 1312 /* no active user session to show it in */

#define NORV_FLYER_MAX_BUTTONS 4
#define NORV_FLYER_MAX_TEXT 4096 /* characters of a title, text or button text */

/* What a click does. Kind 1 opens the link (a URL or a path) through the shell. */
#define NORV_FLYER_ACTION_OPEN_LINK 1
typedef struct NorvFlyerAction {
  uint32_t kind;
  const char* link;  /* UTF-8 */
  uint32_t reserved; /* 0 */
} NorvFlyerAction;

/* The delay-load entry: loading the library is all it needs. */
NORV_FLYER_API void NorvFlyerApiDelayLoadInitialize(void);

/* A new flyer of a type (0 the standard notice) and icon (1 error, 2 warning, 3 information).
 * 87 for null texts or out-handle, or a text over 4096 characters. */
NORV_FLYER_API int NorvFlyer_CreateFlyer(int type, const char16_t* title, const char16_t* text,
                                         int icon, NorvFlyerHandle* flyer);
/* A button with its text and action (copied); 87 past four buttons or for a bad action. */
NORV_FLYER_API int NorvFlyer_AddButton(NorvFlyerHandle flyer, const char16_t* text,
                                       const NorvFlyerAction* action, int flags);
/* The action of a click on the flyer itself. */
NORV_FLYER_API int NorvFlyer_SetAction(NorvFlyerHandle flyer, const NorvFlyerAction* action);
/* The id the flyer's clicks are counted under (ASCII, at most 128 characters). */
NORV_FLYER_API int NorvFlyer_SetTrackingId(NorvFlyerHandle flyer, const char* trackingId);
/* Shows the flyer in a session, or with session -1 in every active user session, for `seconds`
 * (0: until the user dismisses it). 1312 when no such session has a user logged on and active. */
NORV_FLYER_API int NorvFlyer_ShowFlyer(NorvFlyerHandle flyer, int session, int seconds);
/* Frees the flyer (what was shown stays); 6 for a handle that is not open. */
NORV_FLYER_API int NorvFlyer_CloseFlyer(NorvFlyerHandle flyer);

#ifdef __cplusplus
}
#endif
