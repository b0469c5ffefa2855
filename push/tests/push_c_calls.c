/* Calls every export of the push client library from C with no push service running: registering
 * answers ServiceUnavailable (2) at once, a missing argument InvalidParameter (4). Returns the
 * number of exports that answered otherwise. */
#include <stddef.h>

#include "skarn/push_api.h"

static int Ignore(unsigned kind, const char16_t* text, void* context) {
  (void)kind;
  (void)text;
  (void)context;
  return 1;
}

int CallEveryPushExportWithoutService(void) {
  static const char16_t kClient[] = {'c', 0};
  static const char16_t kSid[] = {'S', '-', '1', '-', '5', '-', '1', '8', 0};
  void* session = NULL;
  int wrong = 0;
  TolmPushApi_DelayLoadInitialize();
  wrong += TolmPushApi_RegisterCallback(&session, kClient, Ignore, NULL) != 2;
  wrong += TolmPushApi_RegisterCallbackUser(&session, kClient, kSid, Ignore, NULL) != 2;
  wrong += TolmPushApi_RegisterCallbackUser(&session, kClient, kSid, NULL, NULL) != 4;
  wrong += session != NULL;
  wrong += TolmPushApi_UnregisterCallback(NULL) != 4;
  wrong += TolmPushApi_ErrorAsString(2)[0] != 'S';
  return wrong;
}
