// Sessions with the filtering engine (fwpuclnt.so): FwpmEngineOpen0 opens one on the local
// engine and fills the session record's sessionKey, FwpmEngineClose0 ends it, FwpmFreeMemory0
// hands back memory the engine's calls returned. The engine is part of the machine, not of the
// firewall service: a session opens whether "MpsSvc" runs or not. Thread-safe.
#pragma once

#include <cstdint>

#include "win32/base.h"
#include "win32/guid.h"

using UINT32 = uint32_t;

constexpr UINT32 RPC_C_AUTHN_NONE = 0;
constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
constexpr UINT32 RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;

constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;

struct FWPM_DISPLAY_DATA0 {
  char16_t* name;
  char16_t* description;
};

struct SEC_WINNT_AUTH_IDENTITY_W;

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  void* sid;
  char16_t* username;
  BOOL kernelMode;
};

extern "C" {

// serverName must be null (the local engine); authnService RPC_C_AUTHN_WINNT or
// RPC_C_AUTHN_DEFAULT; authIdentity null. ERROR_SUCCESS with *engineHandle set and, when a
// session record is given, its sessionKey drawn anew; ERROR_INVALID_PARAMETER otherwise
// (ERROR_NOT_SUPPORTED for a remote engine).
DWORD FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService,
                      SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                      HANDLE* engineHandle);
// ERROR_INVALID_HANDLE for a handle that names no open session of this process.
DWORD FwpmEngineClose0(HANDLE engineHandle);
// Frees *p and sets it to null; null pointers are accepted.
void FwpmFreeMemory0(void** p);

}  // extern "C"
