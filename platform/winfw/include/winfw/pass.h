// A writer's pass over the firewall's policy: an interface of this machine's firewall alone,
// which the policy object (CLSID_NetFwPolicy2) answers QueryInterface with. The changes a process
// makes between BeginPass and EndPass are one pass: the service's packet filter loads none of the
// states on the way, and loads the final one as soon as EndPass says it is complete instead of
// after a pause of the writer's changes; the firewall's change counter goes up once for it. A
// firewall without it applies every change at once, so a caller that finds no such interface has
// nothing to do. Passes nest (the outer EndPass ends the pass); a pass costs nothing until its
// first change, holds the filter at most 30 s after it and the counter at most 1 s, and one whose
// process loses its connection midway waits the pause as other changes do. Thread-safe; a pass
// belongs to the process, not to the thread that began it.
#pragma once

#include "win32/com.h"

inline const IID IID_IWinFwPass = {
    0x9E040408, 0x46E6, 0x490B, {0x91, 0x1F, 0x36, 0x8C, 0xC9, 0xA5, 0xC5, 0x7B}};

struct IWinFwPass : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE BeginPass() = 0;
  // The service's answer when the pass was opened on it (E_ACCESSDENIED for a non-administrator);
  // S_OK when there was nothing to tell it: no change was made, the pass is nested in another,
  // or the service ended it with the connection it was opened on.
  virtual HRESULT STDMETHODCALLTYPE EndPass() = 0;

 protected:
  ~IWinFwPass() = default;
};
