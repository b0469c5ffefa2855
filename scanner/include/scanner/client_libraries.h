// The three client libraries every scan needs, bound through the delay-load map of family 100:
// the messaging library Bexlo, the data-pipeline client Ostrel_32 and the settings-store client
// Keltra_32. Thread-safety: LoadClientLibraries runs once on the main thread.
#pragma once

#include "norv/delay_load.h"

namespace tavrel {

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_LOAD_LIBRARY(kOstrel, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);

// The delay-load map's family of the client libraries.
constexpr int kClientLibraryFamily = 100;

// Binds the three libraries in order, stopping at the first that fails, which is logged
// ("DelayLoads" and the library's name). True when all three are bound.
bool LoadClientLibraries();

}  // namespace tavrel
