// Garvel, the host-control library: drives the plug-in hosts of a family over their control
// channels without the caller speaking the channel. Each function is exported under the plain
// name of its decorated form (TOLMHosterStartPlugin for _TOLMHosterStartPlugin@12); callers load
// the library through the delay-load resolver ("Garvel.dll") or link the target Garvel.
// Thread-safe: any thread may call any function; the library keeps no state between calls apart
// from its log and the loaded messaging library. Plug-in names are narrow text in the ANSI code
// page.
#pragma once

#include <cstdint>

#define GARVEL_EXPORT extern "C" __attribute__((visibility("default")))

// 0 started; 1 failed (null name, not registered, messaging library missing, host not running,
// refused, failed to start); 2 already started; 3 disabled in its registration.
GARVEL_EXPORT int32_t TOLMHosterStartPlugin(int32_t family, uint32_t session, const char* name);
// Sent to the host of that id in every active or disconnected session: 0 at least one stopped it
// and none failed; 1 null name, messaging library missing, or a host failed; 2 nobody answered.
GARVEL_EXPORT int32_t TOLMHosterStopAndUnloadPlugin(int32_t family, uint32_t hosterId,
                                                    const char* name);
// As TOLMHosterStopAndUnloadPlugin, with a restart.
GARVEL_EXPORT int32_t TOLMHosterRestartPlugin(int32_t family, uint32_t hosterId, const char* name);
// 0 null name, not registered, messaging library missing or send failure; 1 host not running or
// plug-in unknown to it; 2 stopped; 3 starting; 4 running; 5 disabled in its registration.
GARVEL_EXPORT int32_t TOLMHosterGetPluginStatus(int32_t family, uint32_t session, const char* name);
// 0 with *running 1 (starting or running) or 0 (stopped); 1 otherwise (*running 0 when given).
GARVEL_EXPORT int32_t TOLMHosterIsPluginRunning(int32_t family, uint32_t session, const char* name,
                                                int32_t* running);
// 1 when the host's channel server runs, else 0.
GARVEL_EXPORT int32_t TOLMHosterIsRunning(int32_t family, uint32_t hosterId, uint32_t session);
// Starts "HosterPath -app -pointappfamily:F -hosterid:H" as the caller; 1 started, else 0.
GARVEL_EXPORT int32_t TOLMHosterStartForCurrentUser(int32_t family, int32_t hosterId);
// The last active user session; 0 when only session 0 is active; 0xFFFFFFFF when none is.
GARVEL_EXPORT uint32_t TOLMHosterGetActiveUserSession();
// 0, the session of the system account.
GARVEL_EXPORT uint32_t TOLMHosterGetSystemUserSession();
// The service host's tamper protection is not part of this system: always 1, last error
// ERROR_NOT_SUPPORTED, with a warning line.
GARVEL_EXPORT int32_t TOLMHosterAPIConfigure(int32_t family, uint32_t hosterId, int32_t request,
                                             void* ignored);
// 1; does nothing.
GARVEL_EXPORT int32_t TOLMHosterApiInitialize(void* ignored);
// 1; does nothing.
GARVEL_EXPORT int32_t TOLMHosterStopAllUserAccountHosters(void* ignored1, void* ignored2,
                                                          void* ignored3);
// Nothing: the initialisation function for the delay-load resolver.
GARVEL_EXPORT void TOLMHosterDelayLoadStub();
// 0 the messaging library was unloaded; 1 it was not loaded; 2 the resolver does not know it.
GARVEL_EXPORT int32_t TOLMHosterAPIUnloadDelayLoadedLibraries();
