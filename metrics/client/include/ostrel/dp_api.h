/* The data-pipeline client library Ostrel (Ostrel_32 and Ostrel_64): hands telemetry, minor
 * events, application actions, user interactions and the uninstall event to the metrics service.
 * Every export checks its arguments, builds one compact JSON text and sends it as one message on
 * "NORV_GALW_METRICS_PLUGIN_SERVER"; the service answers whether it took the message (kept in its
 * intake journal and queued), nothing more is awaited. Every export is thread-safe. Texts are
 * UTF-16; the caller keeps ownership of every argument.
 *
 * Results (DpApiResult): 0 taken by the metrics service, 1 the messaging library could not be
 * loaded, 2 invalid arguments (nothing sent) or an event larger than the service takes, 3 not
 * taken (service not running, time-out, its queue or the caller's share of it full). */
#ifndef OSTREL_DP_API_H
#define OSTREL_DP_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#define TOLM_DP_API __attribute__((visibility("default")))

typedef int32_t DpApiResult;
#define DP_API_OK 0
#define DP_API_LOAD_FAILED 1
#define DP_API_INVALID_ARGUMENTS 2
#define DP_API_NOT_DELIVERED 3

/* Message types of the metrics channel. */
#define DP_MESSAGE_MINOR_EVENT 0u
#define DP_MESSAGE_TELEMETRY 1u
#define DP_MESSAGE_APPLICATION_ACTION 2u
#define DP_MESSAGE_USER_INTERACTION 3u
#define DP_MESSAGE_UNINSTALL 4u
#define DP_MESSAGE_APPLICATION_ACTION_AS_USER 5u

/* Bit 0 of the flags arguments: the event goes out whatever the user's consent. */
#define DP_FLAG_IGNORE_CONSENT 0x1u

/* The caller's error record, read only during the call. `size` is the record's version: 20 for
 * the 32-bit library, 40 for the 64-bit one (DP_API_ERROR_SIZE of the caller's build); a record
 * of another size is ignored. `category` is 0 when not given, else the category number plus 1
 * (1 other, 2 crash, 3 network, 4 memory, 5 disk, 6 permission, 7 user). */
typedef struct DpApiError {
  size_t size;
  const char16_t* reason; /* required */
  int32_t category;
  const char16_t* code;    /* optional */
  const char16_t* message; /* optional */
} DpApiError;

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
#define DP_API_ERROR_SIZE 40u
#else
#define DP_API_ERROR_SIZE 20u
#endif

TOLM_DP_API void TolmDpApi_DelayLoadInitialize(void);
TOLM_DP_API DpApiResult TolmDpApi_MetricsRecordEvent(int32_t familyId, const char16_t* name);
TOLM_DP_API DpApiResult TolmDpApi_MetricsRecordMajorEvent(int32_t familyId,
                                                          const char16_t* actionId,
                                                          const char16_t* data);
TOLM_DP_API DpApiResult TolmDpApi_Telemetry(const char16_t* name, const char16_t* version,
                                            const char16_t* details);
TOLM_DP_API DpApiResult TolmDpApi_TelemetrySendWithAgentID(const char16_t* name,
                                                           const char16_t* agentId,
                                                           const char16_t* details);
TOLM_DP_API DpApiResult TolmDpApi_TelemetrySendWithAgentIDAndToken(const char16_t* name,
                                                                   const char16_t* version,
                                                                   const char16_t* agentId,
                                                                   const char16_t* details,
                                                                   const char16_t* token);
TOLM_DP_API DpApiResult TolmDpApi_ApplicationAction(const char16_t* actionId, const char16_t* data,
                                                    const DpApiError* error, uint32_t flags);
TOLM_DP_API DpApiResult TolmDpApi_ApplicationActionAsUser(const char16_t* actionId,
                                                          const char16_t* data,
                                                          const DpApiError* error, uint32_t flags,
                                                          const char16_t* sid);
TOLM_DP_API DpApiResult TolmDpApi_UserInteractionView(const char16_t* viewId, const char16_t* data,
                                                      const DpApiError* error, uint32_t flags);
TOLM_DP_API DpApiResult TolmDpApi_UserInteractionClick(const char16_t* viewId,
                                                       const char16_t* elementId,
                                                       const char16_t* data,
                                                       const DpApiError* error, uint32_t flags);
TOLM_DP_API DpApiResult TolmDpApi_Uninstall(const DpApiError* error, uint32_t flags);
/* Note the order: the error record comes before the data. */
TOLM_DP_API DpApiResult TolmDpApi_TrackApplicationAction(const char16_t* actionId,
                                                         const DpApiError* error,
                                                         const char16_t* data);
TOLM_DP_API DpApiResult TolmDpApi_TrackUserInteractionView(const char16_t* viewId,
                                                           const char16_t* data,
                                                           const DpApiError* error);
TOLM_DP_API DpApiResult TolmDpApi_TrackUserInteractionClick(const char16_t* viewId,
                                                            const char16_t* elementId,
                                                            const char16_t* data,
                                                            const DpApiError* error);

#ifdef __cplusplus
}
#endif

#endif
