/*
 * Loads one flavour of the client library and fills the function pointers by export name. The
 * constructor does all the work and reports the outcome in ok, which callers test before using any
 * pointer.
 */
#include "hollin_api.h"

#include <dlfcn.h>

namespace events_test {

namespace {
// The pointer type is deduced from the member passed in, so the cast follows the declaration in
// the API header.
template <typename F>
bool Bind(void* module, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(module, name));
  return out != nullptr;
}
}  // namespace

HollinApi::HollinApi(const std::string& path) {
  // RTLD_LOCAL keeps the equally named exports of the two flavours apart; RTLD_NOW makes an
  // unresolved function fail here, not at its first call.
  module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return;
  // Binding stops at the first missing export, leaving the later pointers null.
  ok = Bind(module, "NorvEvent_ErrorAsString", ErrorAsString) &&
       Bind(module, "NorvEvent_Create", Create) && Bind(module, "NorvEvent_Free", Free) &&
       Bind(module, "NorvEvent_SetProperty", SetProperty) &&
       Bind(module, "NorvEvent_SetTimestamps", SetTimestamps) &&
       Bind(module, "NorvEvent_SetExpiration", SetExpiration) &&
       Bind(module, "NorvEvent_SetAction", SetAction) &&
       Bind(module, "NorvEvent_CreateRecord", CreateRecord) &&
       Bind(module, "NorvEventRecord_SetProperty", RecordSetProperty) &&
       Bind(module, "NorvEvent_AddRecord", AddRecord) &&
       Bind(module, "NorvEvent_FreeRecord", FreeRecord) &&
       Bind(module, "NorvEvent_AddEvent", AddEvent) &&
       Bind(module, "NorvEvent_AddEventAll", AddEventAll) &&
       Bind(module, "NorvEvent_UpdateEvent", UpdateEvent) &&
       Bind(module, "NorvEvent_LoadEvent", LoadEvent) &&
       Bind(module, "NorvEvent_DeleteAllEvents", DeleteAllEvents) &&
       Bind(module, "NorvEvent_OpenList", OpenList) &&
       Bind(module, "NorvEvent_GetEvents", GetEvents) &&
       Bind(module, "NorvEvent_CloseList", CloseList) &&
       Bind(module, "NorvEvent_FreeString", FreeString);
}

// The library stays loaded: its messaging threads may outlive the test's last call.
HollinApi::~HollinApi() = default;

}  // namespace events_test
