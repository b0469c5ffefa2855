// The client-core library as a delay-loading caller binds it: through the delay-load map of family
// 100, at the first call or at DelayLoadLibrary (family 100, istrel::NorvHalvrin_DelayLoad). The
// 32-bit flavour of the caller binds Istrel_32, the 64-bit one Istrel_64. Declarations only;
// nothing is loaded before. Thread-safe. The caller links the foundation library (norv_common or
// norv_common64) that holds the resolver.
#pragma once

#include "norv/delay_load.h"

namespace istrel {
#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Istrel_64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Istrel_32.dll", DelayUnload::kNotSupported);
#endif
NORV_DELAY_IMPORT(kLibrary, void(), NorvHalvrin_DelayLoad);
NORV_DELAY_IMPORT(kLibrary, int(), NorvHalvrin_Synchronize);
NORV_DELAY_IMPORT(kLibrary, int(char**), NorvHalvrin_GetAgentId);
NORV_DELAY_IMPORT(kLibrary, void(char*), NorvHalvrin_FreeString);
NORV_DELAY_IMPORT(kLibrary, int(), NorvHalvrin_IsSystemLoggedIn);
NORV_DELAY_IMPORT(kLibrary, int(), NorvHalvrin_SetKinwardInitialized);
}  // namespace istrel
