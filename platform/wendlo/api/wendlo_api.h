// WendloApi, the client library of the user-interface framework: a data peer stands for the
// framework of the caller's session (its control channel "WENDLO_CONTROL"), and increasing a
// variable fires that trigger there. Each function is exported under the plain name of its
// decorated form (WendloApi_CreateDataPeer for _WendloApi_CreateDataPeer@12); callers load the
// library through the delay-load resolver ("WendloApi.dll"). Thread-safe; a peer may be used
// from any thread until it is deleted.
#pragma once

#include <cstdint>

#define WENDLO_API_EXPORT extern "C" __attribute__((visibility("default")))

// Nothing: the initialisation function for the delay-load resolver.
WENDLO_API_EXPORT void WendloApi_DelayLoadStub();
// A peer while the framework runs in the caller's session and answers, else null. The reserved
// pointer, the family and the flags are taken as given (callers pass null, 100, -1).
WENDLO_API_EXPORT void* WendloApi_CreateDataPeer(void* reserved, int32_t family, int32_t flags);
// Fires the trigger of the variable ("@Section:name", UTF-8) in the peer's framework: 0 when it
// was fired; the channel's code when the framework refused it (2: not a variable's name); 1 for
// a null or unknown peer or identifier; 100 + the messaging library's result when it could not
// be sent.
WENDLO_API_EXPORT int32_t WendloApi_IncreaseValueEx(void* peer, const char* identifier);
// Frees the peer; a null or unknown pointer is ignored.
WENDLO_API_EXPORT void WendloApi_DeleteDataPeer(void* peer);
