/* Calls every export of the client-authentication library from C, with no service running: each
 * answers at once with ServiceUnavailable (3), or InvalidParameters (2) for a missing argument.
 * Returns the number of exports that answered otherwise. */
#include <stddef.h>

#include "quillet/client_auth.h"

int CallEveryClientAuthExportWithoutService(void) {
  static const char16_t kSid[] = {'S', '-', '1', '-', '5', '-', '1', '8', 0};
  static const char16_t kText[] = {'x', 0};
  char16_t* text = NULL;
  int child = -1;
  int wrong = 0;
  TolmClientAuth_DelayLoadInitialize();
  wrong += TolmClientAuth_GetBearerToken(kSid, &text) != 3;
  wrong += TolmClientAuth_GetUuid(kSid, &text) != 3;
  wrong += TolmClientAuth_GetProfileName(NULL, &text) != 3;
  wrong += TolmClientAuth_IsChild(kSid, &child) != 3;
  wrong += TolmClientAuth_Login(kSid, kText, kText, 1) != 3;
  wrong += TolmClientAuth_SetProfileName(kSid, kText) != 3;
  wrong += TolmClientAuth_RefreshToken(kSid) != 3;
  wrong += TolmClientAuth_SetPermanentToken(kSid, NULL) != 3;
  wrong += TolmClientAuth_GetBearerToken(kSid, NULL) != 2;
  wrong += text != NULL || child != -1;
  TolmClientAuth_FreeString(NULL);
  wrong += TolmClientAuth_ErrorAsString(3)[0] != 'S';
  return wrong;
}
