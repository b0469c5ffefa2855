// A writer's pass over the firewall's policy: an interface of this machine's firewall alone,
// which the policy object (CLSID_NetFwPolicy2) answers QueryInterface with. The changes a caller
// makes between BeginPass and EndPass are one pass: the service's packet filter loads none of the
// states on the way, and loads the final one as soon as EndPass says it is complete instead of
// after a pause of the caller's changes. A firewall without it applies every change at once, so a
// caller that finds no such interface has nothing to do. Passes nest (the load follows the outer
// EndPass); a pass left open holds the filter at most 30 s after its first change, and one whose
// caller goes midway waits the pause as other changes do. Administrators only (E_ACCESSDENIED
// otherwise). Thread-safe; a pass belongs to the process, not to the thread that began it.
#pragma once

#include "win32/com.h"

inline const IID IID_IWinFwPass = {
    0x9E040408, 0x46E6, 0x490B, {0x91, 0x1F, 0x36, 0x8C, 0xC9, 0xA5, 0xC5, 0x7B}};

struct IWinFwPass : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE BeginPass() = 0;
  // E_INVALIDARG when no pass is open on the process's connection (the service restarted since
  // BeginPass, so the pass ended with it).
  virtual HRESULT STDMETHODCALLTYPE EndPass() = 0;

 protected:
  ~IWinFwPass() = default;
};
