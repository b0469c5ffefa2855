/* The client-core library Istrel: asks the client-core service on its channel to synchronise now,
 * for the device's agent id, whether the machine account is logged in to client authentication,
 * and to mark the parental-control feature as initialised. Every export sends one request and
 * waits for the answer (at most 10 seconds); the library keeps no state between calls. Every
 * export is thread-safe and never throws.
 *
 * Results are NorvHalvrinError codes; any other code the service sets is passed through. The agent
 * id belongs to the caller and is freed with NorvHalvrin_FreeString; on a result other than 0 the
 * out argument is left untouched. Istrel_32 and Istrel_64 export the same functions. */
#ifndef ISTREL_HALVRIN_API_H
#define ISTREL_HALVRIN_API_H

#ifdef __cplusplus
extern "C" {
#endif

#define NORV_HALVRIN_API __attribute__((visibility("default")))

typedef enum {
  NorvHalvrinSuccess = 0,
  /* the messaging library cannot be loaded, the send or the service failed, or the answer cannot
   * be read */
  NorvHalvrinGenericError = 1,
  NorvHalvrinInvalidParameter = 2,
  /* the service cannot be reached or did not answer in time */
  NorvHalvrinServiceUnavailable = 3,
  NorvHalvrinAccessDenied = 5
} NorvHalvrinError_enum;

/* Does nothing; delay-loading callers resolve it to load the library. */
NORV_HALVRIN_API void NorvHalvrin_DelayLoad(void);
/* Queues a synchronisation of everything the client core keeps up to date; returns at once. */
NORV_HALVRIN_API int NorvHalvrin_Synchronize(void);
/* On 0, *agentId is a new UTF-8 text (empty when the device has none); 2 for a null agentId. */
NORV_HALVRIN_API int NorvHalvrin_GetAgentId(char** agentId);
/* Frees a text of NorvHalvrin_GetAgentId; null is ignored. */
NORV_HALVRIN_API void NorvHalvrin_FreeString(char* text);
/* Non-zero when the machine account is logged in; 0 otherwise and on any error. */
NORV_HALVRIN_API int NorvHalvrin_IsSystemLoggedIn(void);
/* Administrators only (5 for other callers). */
NORV_HALVRIN_API int NorvHalvrin_SetKinwardInitialized(void);

#ifdef __cplusplus
}
#endif

#endif
