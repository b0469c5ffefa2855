/*
 * Exports the C functions, which pass each query on to the session walk and return plain integers.
 */
#include "gaming_state.h"
#include "tressick/tressick.h"

extern "C" {

void NORVGamingMode_Initialize() {}

int NORVGamingMode_GetState() { return tressick::IsOnInAnActiveSession() ? 1 : 0; }

unsigned NORVGamingMode_GetActiveFullScreenApplicationPID() {
  return tressick::FullScreenPidInAnActiveSession();
}

}  // extern "C"
