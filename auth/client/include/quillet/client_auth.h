/* The client-authentication library Quillet: asks the client-authentication service for bearer
 * tokens, account uuids, profile names and child flags, logs an account in with its client
 * credentials, forces a refresh and sets a permanent token. Every export sends one record to the
 * service's channel and waits for the answer (at most the messaging library's 5-second time-out);
 * it keeps no state between calls. Every export is thread-safe.
 *
 * Results are TolmClientAuthError codes (0 Success … 8 AccessDenied). Strings returned belong to
 * the caller and are freed with TolmClientAuth_FreeString; on a result other than 0 the out
 * arguments are left untouched. A null SID names the caller's own account. */
#ifndef QUILLET_CLIENT_AUTH_H
#define QUILLET_CLIENT_AUTH_H

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#define TOLM_CLIENT_AUTH_API __attribute__((visibility("default")))

TOLM_CLIENT_AUTH_API void TolmClientAuth_DelayLoadInitialize(void);
TOLM_CLIENT_AUTH_API int TolmClientAuth_GetBearerToken(const char16_t* sid, char16_t** token);
TOLM_CLIENT_AUTH_API int TolmClientAuth_GetUuid(const char16_t* sid, char16_t** uuid);
TOLM_CLIENT_AUTH_API int TolmClientAuth_GetProfileName(const char16_t* sid, char16_t** name);
TOLM_CLIENT_AUTH_API int TolmClientAuth_IsChild(const char16_t* sid, int* child);
TOLM_CLIENT_AUTH_API int TolmClientAuth_Login(const char16_t* sid, const char16_t* uuid,
                                              const char16_t* password, int child);
TOLM_CLIENT_AUTH_API int TolmClientAuth_SetProfileName(const char16_t* sid, const char16_t* name);
TOLM_CLIENT_AUTH_API int TolmClientAuth_RefreshToken(const char16_t* sid);
/* A null or empty token removes the account's permanent token. */
TOLM_CLIENT_AUTH_API int TolmClientAuth_SetPermanentToken(const char16_t* sid,
                                                          const char16_t* token);
TOLM_CLIENT_AUTH_API void TolmClientAuth_FreeString(void* text);
/* The constant name of a code; "<unknown>" for any other value. Not to be freed. */
TOLM_CLIENT_AUTH_API const char16_t* TolmClientAuth_ErrorAsString(unsigned code);

#ifdef __cplusplus
}
#endif

#endif
