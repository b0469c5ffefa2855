/* The events client library Hollin (Hollin_32 and Hollin_64): builds product events, adds, updates
 * and loads them through the events store, opens lists of events and is called back when events
 * change. Every export may be called from any thread and returns the events result codes (0
 * Success, 1 GenericError, 2 InvalidParameter, 3 ServiceUnavailable, 4 AccessDenied, 5 InvalidId).
 * A list's callback runs on a thread of the messaging library.
 * Ownership: events are freed with NorvEvent_Free, records with NorvEvent_FreeRecord, lists with
 * NorvEvent_CloseList, page texts with NorvEvent_FreeString. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NORV_EVENT_API __attribute__((visibility("default")))

typedef void* NorvEventHandle;
typedef void* NorvEventRecordHandle;
typedef void* NorvEventListHandle;
/* ref id (-1 for a deletion), event text (zero-terminated, valid during the call), its length,
 * the hint, the context given to NorvEvent_OpenList. */
typedef void (*NorvEventListCallback)(int64_t refId, const char* eventText, size_t length,
                                      unsigned hint, void* context);

NORV_EVENT_API void NorvEvent_DelayLoadInitialize(void);
/* Static text; "Unknown" for a code without a name. */
NORV_EVENT_API const char16_t* NorvEvent_ErrorAsString(unsigned code);

NORV_EVENT_API NorvEventHandle NorvEvent_Create(const char16_t* type, int importance, int category,
                                                int* error);
NORV_EVENT_API int NorvEvent_Free(NorvEventHandle event);
/* A null value removes the parameter; a parameter already set keeps its first value. */
NORV_EVENT_API int NorvEvent_SetProperty(NorvEventHandle event, const char16_t* name,
                                         const char16_t* value);
NORV_EVENT_API int NorvEvent_SetTimestamps(NorvEventHandle event, int64_t begin, int64_t end);
NORV_EVENT_API int NorvEvent_SetExpiration(NorvEventHandle event, int64_t time);
NORV_EVENT_API int NorvEvent_SetAction(NorvEventHandle event, unsigned kind, int flags,
                                       const char* context, const char* parameters);

NORV_EVENT_API NorvEventRecordHandle NorvEvent_CreateRecord(void);
NORV_EVENT_API int NorvEventRecord_SetProperty(NorvEventRecordHandle record, const char16_t* name,
                                               const char16_t* value);
/* Copies the row; the caller still frees the record. */
NORV_EVENT_API int NorvEvent_AddRecord(NorvEventHandle event, NorvEventRecordHandle record);
NORV_EVENT_API int NorvEvent_FreeRecord(NorvEventRecordHandle record);

/* A null or empty SID adds the event for the process's own user. */
NORV_EVENT_API int NorvEvent_AddEvent(NorvEventHandle event, const char16_t* sid, int64_t* refId);
NORV_EVENT_API int NorvEvent_AddEventAll(NorvEventHandle event, int64_t* refId);
NORV_EVENT_API int NorvEvent_UpdateEvent(NorvEventHandle event, int64_t refId);
/* 0 with a null *event for an id the store does not know; the send failure (3, 4, 1) when the
 * store could not be asked. */
NORV_EVENT_API int NorvEvent_LoadEvent(int64_t refId, NorvEventHandle* event);
NORV_EVENT_API int NorvEvent_DeleteAllEvents(void);

NORV_EVENT_API NorvEventListHandle NorvEvent_OpenList(void* filter, NorvEventListCallback callback,
                                                      void* context, int* error);
/* One page (count 0: every event from the first); *text is the page object, *length one more than
 * its length (the terminating zero). */
NORV_EVENT_API int NorvEvent_GetEvents(NorvEventListHandle list, size_t offset, size_t count,
                                       char** text, size_t* length);
NORV_EVENT_API int NorvEvent_CloseList(NorvEventListHandle list);
NORV_EVENT_API void NorvEvent_FreeString(char* text);

#ifdef __cplusplus
}
#endif
