/* The alert client library Amberlin: queues one alert record for the alert service under
 * `windows.alerts.pending` of the machine's settings. Every export is thread-safe; the caller
 * keeps ownership of the argument texts (UTF-8), nothing is retained after a call.
 *
 * Results: 0 Success, 1 Failed, 2 InvalidParameter, 3 ServerUnreachable, 4 AccessDenied,
 * 5 TooMuchData. The alert plug-in carries the same send compiled in. */
#ifndef AMBERLIN_ALERT_API_H
#define AMBERLIN_ALERT_API_H

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#define NORV_ALERT_API __attribute__((visibility("default")))

#define NORV_ALERT_SUCCESS 0
#define NORV_ALERT_FAILED 1
#define NORV_ALERT_INVALID_PARAMETER 2
#define NORV_ALERT_SERVER_UNREACHABLE 3
#define NORV_ALERT_ACCESS_DENIED 4
#define NORV_ALERT_TOO_MUCH_DATA 5

/* alertType: 1 to 512 bytes, dotted ("on_access_scanner.engine.updates.outdated"); alertData:
 * the text of a JSON object, or null or empty for none. */
NORV_ALERT_API int NorvAlertApi_SendAlert(const char* alertType, const char* alertData);
/* The constant name of a code ("Unknown" for others); never freed. */
NORV_ALERT_API const char16_t* NorvAlertApi_ErrorAsString(int code);
NORV_ALERT_API void NorvAlertApi_DelayLoadInitialize(void);

#ifdef __cplusplus
}
#endif

#endif
