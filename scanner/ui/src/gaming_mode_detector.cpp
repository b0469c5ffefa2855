/*
 * Binds the library once, in the constructor, and asks it for the state on each later call.
 */
#include "scanner/ui/gaming_mode_detector.h"

#include "norv/delay_load.h"
#include "scanner/client_libraries.h"

namespace tavrel::gaming {

NORV_DELAY_LOAD_LIBRARY(kTressick, "Tressick.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kTressick, void(), NORVGamingMode_Initialize);
NORV_DELAY_IMPORT(kTressick, int(), NORVGamingMode_GetState);

}  // namespace tavrel::gaming

GamingModeDetector::GamingModeDetector() {
  // Only 0 counts as bound.
  available_ = DelayLoadLibrary(tavrel::kClientLibraryFamily,
                                tavrel::gaming::NORVGamingMode_Initialize, nullptr) == 0;
}

int GamingModeDetector::GetState() { return tavrel::gaming::NORVGamingMode_GetState(); }

// Testing the flag first keeps GetState from calling an import that was not bound.
bool GamingModeDetector::IsGamingModeOn() { return available_ && GetState() == 1; }
