// The software updater's status-handler interface as the handler library Drovik serves it: a
// COM-style interface whose slots after IUnknown's are the nine status calls, and the library's
// one export that hands it out. The updater (or its stand-in) loads the library by path and
// looks up kCreateDeployStatusHandlerName.
// Threads: the object may be called from any thread, several at once.
#pragma once

#include "trabo/deploy_status.h"
#include "win32/com.h"

namespace STDeployment::DeploymentStatusHandler {

// {C3FF7B8C-54C8-43F4-A1D4-B46108946556}
inline constexpr IID IID_IDeployStatus92 = {
    0xC3FF7B8C, 0x54C8, 0x43F4, {0xA1, 0xD4, 0xB4, 0x61, 0x08, 0x94, 0x65, 0x56}};

// The structures are the updater's packed records (trabo/deploy_status.h), passed by address; a
// tracking URI is NUL-terminated UTF-16, null for none. Every status call returns S_OK.
struct IDeployStatus92 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OfflinePatchStatus(const PatchStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  OfflinePatchStatusReturnCode(const PatchStatusReturnCode* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE OfflineMachineStatus(const MachineStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  OfflineMachineStatusReturnCode(const MachineStatusReturnCode* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnlinePatchStatus(const char16_t* trackingUri,
                                                      const PatchStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  OnlinePatchStatusReturnCode(const char16_t* trackingUri, const PatchStatusReturnCode* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnlineMachineStatus(const char16_t* trackingUri,
                                                        const MachineStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnlineMachineStatusReturnCode(
      const char16_t* trackingUri, const MachineStatusReturnCode* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExternalRebootRequest() = 0;

 protected:
  ~IDeployStatus92() = default;
};

}  // namespace STDeployment::DeploymentStatusHandler

// The export: E_INVALIDARG for a null out-pointer, E_NOINTERFACE (out-pointer null) for an
// identifier other than IID_IDeployStatus92 or IID_IUnknown; S_OK with one reference otherwise.
using CreateDeployStatusHandlerFunction = HRESULT (*)(REFIID iid, void** object);
inline constexpr char kCreateDeployStatusHandlerName[] = "CreateDeployStatusHandler";
