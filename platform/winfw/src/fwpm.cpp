// fwpuclnt.so: sessions with the filtering engine, kept in this process.
#include "winfw/fwpm.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "faults.h"
#include "win32/rpc.h"

namespace {

std::mutex g_sessionsMutex;
std::set<uintptr_t> g_sessions;        // open session handles; guarded by g_sessionsMutex
uintptr_t g_nextSession = 0x46570000;  // guarded by g_sessionsMutex

DWORD ScriptedError(const char* call) {
  HRESULT scripted = winfw::faults::Take(call);
  if (SUCCEEDED(scripted)) return ERROR_SUCCESS;
  // A Win32-based result stands for its error; any other is passed as it is.
  uint32_t code = static_cast<uint32_t>(scripted);
  return (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD FwpmEngineOpen0(
    const char16_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
    const FWPM_SESSION0* session, HANDLE* engineHandle) {
  if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
  *engineHandle = nullptr;
  if (serverName != nullptr) return ERROR_NOT_SUPPORTED;
  if ((authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) ||
      authIdentity != nullptr)
    return ERROR_INVALID_PARAMETER;
  if (DWORD scripted = ScriptedError("FwpmEngineOpen0"); scripted != ERROR_SUCCESS) return scripted;
  if (session != nullptr) {
    // The engine gives each session its key in the caller's record.
    UUID key{};
    if (UuidCreate(&key) != RPC_S_OK) return ERROR_GEN_FAILURE;
    const_cast<FWPM_SESSION0*>(session)->sessionKey = key;
  }
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  uintptr_t handle = ++g_nextSession;
  g_sessions.insert(handle);
  *engineHandle = reinterpret_cast<HANDLE>(handle);
  return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) DWORD FwpmEngineClose0(HANDLE engineHandle) {
  if (DWORD scripted = ScriptedError("FwpmEngineClose0"); scripted != ERROR_SUCCESS)
    return scripted;
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  return g_sessions.erase(reinterpret_cast<uintptr_t>(engineHandle)) == 1 ? ERROR_SUCCESS
                                                                          : ERROR_INVALID_HANDLE;
}

extern "C" __attribute__((visibility("default"))) void FwpmFreeMemory0(void** p) {
  if (p == nullptr) return;
  std::free(*p);
  *p = nullptr;
}
