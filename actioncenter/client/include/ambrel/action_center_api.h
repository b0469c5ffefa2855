/* The action-center client library Ambrel: builds action-center messages, posts, updates and
 * resolves them in an account's list in the settings store, asks whether one is live, cleans the
 * machine-wide list, blocks and unblocks automatic popups, and asks the action center of the
 * caller's session (or of every user session) to pop up or close. No state between calls; every
 * export may be called from any thread. Texts are null-terminated UTF-16.
 *
 * Results: 0 success; 1 failure (a library could not be loaded, the settings store failed, a send
 * failed); 2 access denied; 4 invalid argument or invalid message; 8 incomplete message (ShowUser).
 *
 * Records start with their size in bytes as the caller filled them. The size is the record's
 * version: a field is read only when its place in the original 32-bit layout (offsets below) lies
 * within that size, so an older, shorter record leaves the later fields unset. */
#ifndef AMBREL_ACTION_CENTER_API_H
#define AMBREL_ACTION_CENTER_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#define AMBREL_API __attribute__((visibility("default")))

enum {
  NORV_AC_SUCCESS = 0,
  NORV_AC_FAILED = 1,
  NORV_AC_ACCESS_DENIED = 2,
  NORV_AC_INVALID_ARGUMENT = 4,
  NORV_AC_INCOMPLETE_MESSAGE = 8
};

/* Requests of the per-session action-center channel ("ActionCenter.<session id>"). */
enum { NORV_AC_REQUEST_POPUP = 3501, NORV_AC_REQUEST_CLOSE = 3502 };

typedef void* NorvActionCenterMessage;

/* 32-bit layout: 0 size (24), 4 label, 8 action type, 12 action context, 16 flags, 20 params. */
typedef struct ActionCenterButton {
  uint32_t size;
  const char16_t* label;
  int32_t actionType;
  const char16_t* actionContext;
  int32_t flags;
  const char16_t* actionParams;
} ActionCenterButton;

/* No size: 0 icon path type, 4 icon path. */
typedef struct ActionCenterIcon {
  int32_t pathType;
  const char16_t* path;
} ActionCenterIcon;

/* 32-bit layout: 0 size (24), 4 title, 8 html content, 12 icon, 16 button added second, 20 button
 * added first. */
typedef struct ActionCenterStandardContent {
  uint32_t size;
  const char16_t* title;
  const char16_t* htmlContent;
  const ActionCenterIcon* icon;
  const ActionCenterButton* secondButton;
  const ActionCenterButton* firstButton;
} ActionCenterStandardContent;

/* 32-bit layout: 0 size (24), 4 type (must be 1; read whatever the size), 8 flags, 12 reserved
 * (8 bytes), 20 help id. */
typedef struct ActionCenterDescription {
  uint32_t size;
  uint32_t type;
  int32_t flags;
  uint32_t reserved[2];
  const char16_t* helpId;
} ActionCenterDescription;

/* ---- Building a message ---- */
/* A new message; null for a null or empty id or family 0. Freed with DeleteMessage. */
AMBREL_API NorvActionCenterMessage NorvTolmActionCenterApi_CreateStandardMessage(const char16_t* id,
                                                                                 int familyId);
AMBREL_API void NorvTolmActionCenterApi_DeleteMessage(NorvActionCenterMessage message);
AMBREL_API int NorvTolmActionCenterApi_MessageSetTitle(NorvActionCenterMessage message,
                                                       const char16_t* title);
AMBREL_API int NorvTolmActionCenterApi_MessageSetHtmlContent(NorvActionCenterMessage message,
                                                             const char16_t* html);
AMBREL_API int NorvTolmActionCenterApi_MessageSetHelpId(NorvActionCenterMessage message,
                                                        const char16_t* helpId);
AMBREL_API int NorvTolmActionCenterApi_MessageSetImportance(NorvActionCenterMessage message,
                                                            int importance);
AMBREL_API int NorvTolmActionCenterApi_MessageSetFlags(NorvActionCenterMessage message, int flags);
/* A path sets a custom icon; null removes it. */
AMBREL_API int NorvTolmActionCenterApi_MessageSetCustomIcon(NorvActionCenterMessage message,
                                                            const char16_t* iconPath);
/* 0 when a valid button was appended; 4 for a null handle, label or context, action type 0, an
 * invalid send-message context (type 5) or an invalid button. */
AMBREL_API int NorvTolmActionCenterApi_MessageAddButton(NorvActionCenterMessage message,
                                                        const char16_t* label, int flags,
                                                        int actionType,
                                                        const char16_t* actionContext,
                                                        const char16_t* actionParams);
AMBREL_API int NorvTolmActionCenterApi_MessageRemoveButtons(NorvActionCenterMessage message);

/* ---- Posting and querying ---- */
/* Posts into the account's list (null: the caller's own). */
AMBREL_API int NorvTolmActionCenterApi_ShowUser(const char16_t* account,
                                                NorvActionCenterMessage message);
AMBREL_API int NorvTolmActionCenterApi_ShowAll(NorvActionCenterMessage message);
/* Builds the message from the records and posts it (empty account: the caller's own). */
AMBREL_API int NorvTolmActionCenterApi_ShowMessageSID(const char16_t* account, const char16_t* id,
                                                      int importance, int familyId,
                                                      const ActionCenterDescription* description,
                                                      const ActionCenterStandardContent* content);
AMBREL_API int NorvTolmActionCenterApi_ShowMessageUser(const char16_t* id, int importance,
                                                       int familyId,
                                                       const ActionCenterDescription* description,
                                                       const ActionCenterStandardContent* content);
AMBREL_API int NorvTolmActionCenterApi_ShowMessageAll(const char16_t* id, int importance,
                                                      int familyId,
                                                      const ActionCenterDescription* description,
                                                      const ActionCenterStandardContent* content);
/* *exists: 1 when the account's list holds a live message of the id. */
AMBREL_API int NorvTolmActionCenterApi_DoesMessageExist(const char16_t* account, const char16_t* id,
                                                        int* exists, void* ignored);
AMBREL_API int NorvTolmActionCenterApi_DoesMessageExistAll(const char16_t* id, int* exists,
                                                           void* ignored);
/* Administrators: removes the resolved messages of the machine-wide list. */
AMBREL_API int NorvTolmActionCenterApi_Cleanup(void* ignored);
AMBREL_API int NorvTolmActionCenterApi_RemoveAllMessagesFromFamily(int familyId);

/* ---- Popup control ---- */
AMBREL_API int NorvTolmActionCenterApi_RequestPopup(const char16_t* id, void* ignored);
AMBREL_API int NorvTolmActionCenterApi_RequestClose(const char16_t* id, void* ignored);
/* Administrators: to every user session. */
AMBREL_API int NorvTolmActionCenterApi_RequestPopupAll(const char16_t* id, void* ignored);
AMBREL_API int NorvTolmActionCenterApi_RequestCloseAll(const char16_t* id, void* ignored);
AMBREL_API int NorvTolmActionCenterApi_DisablePopup(const char16_t* requester, void* ignored);
AMBREL_API int NorvTolmActionCenterApi_EnablePopup(const char16_t* requester, void* ignored);
AMBREL_API void NorvTolmActionCenterApi_InitializeDelayLoading(void);

#ifdef __cplusplus
}
#endif

#endif /* AMBREL_ACTION_CENTER_API_H */
