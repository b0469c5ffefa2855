// Scripted faults of the firewall's calls, kept in <root>/winfw/faults.json (root's, 0644):
// `winfw fault` writes them, the service and the client libraries read them before each call
// they make. A fault names a call as the callers know it ("put_FirewallEnabled", "Item",
// "FwpmEngineOpen0", "MpsSvc.Stop", ...), the result to give and how many times (-1: until
// cleared). Thread-safe; the file is locked while it is read and changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"

namespace winfw::faults {

struct Fault {
  std::string call;
  HRESULT code = E_FAIL;
  long times = -1;
};

// The scripted result of the call, S_OK when no fault names it. A fault with a count loses one;
// an account that cannot write the file (not an administrator) sees the fault without using it.
HRESULT Take(std::string_view call);
// Whether a fault names the call, without using it.
bool Active(std::string_view call);

// Adds a fault (a later one for the same call replaces it); clears every fault. ERROR_SUCCESS,
// ERROR_ACCESS_DENIED for an account that may not change the file, or the system's error.
DWORD Add(const Fault& fault);
DWORD Clear();
std::vector<Fault> List();

}  // namespace winfw::faults
