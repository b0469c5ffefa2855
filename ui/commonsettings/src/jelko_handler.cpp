/*
 * Owns one handle to the update agent's library and uses it to start update checks and to receive
 * progress notifications. Load binds the library, opens the handle and registers the callback;
 * CheckNow calls Load itself, and Release undoes the registration and the handle. A handle_ of 0
 * means that nothing is open. The callback is not owned and must stay valid until Release, because
 * the agent's threads call it through ProgressTrampoline.
 */
#include "jelko_handler.h"

#include "cadrel.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"

namespace {

NORV_DELAY_LOAD_LIBRARY(kJelko, "Jelkoapi.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kJelko, void(), NORVJELKO_DelayLoadInitialize);
NORV_DELAY_IMPORT(kJelko,
                  int(uint32_t, const char*, const char*, const char*, const char*, uintptr_t*),
                  NORVJELKO_Initialize_With_OperatorId);
using ProgressCallback = int (*)(uint32_t, uint32_t, uint32_t, const void*, void*);
NORV_DELAY_IMPORT(kJelko, int(uintptr_t, ProgressCallback, void*),
                  NORVJELKO_RegisterForProgressNotification);
NORV_DELAY_IMPORT(kJelko, int(uintptr_t), NORVJELKO_UnRegisterProgressNotification);
NORV_DELAY_IMPORT(kJelko, int(uintptr_t), NORVJELKO_ForceCheckNow);
NORV_DELAY_IMPORT(kJelko, int(uintptr_t), NORVJELKO_Uninitialize);

constexpr int kFamily = 100;

// Runs on an agent thread: hands the notification to the plug-in.
int ProgressTrampoline(uint32_t first, uint32_t second, uint32_t third, const void* record,
                       void* context) {
  if (context == nullptr) return 0;
  // The cast must name the exact pointer type that was registered as context. Cadrel has several
  // bases, so a Cadrel* passed as void* could point at the wrong one here.
  static_cast<IMossel2ProgressCallback*>(context)->OnProgress(first, second, third, record);
  return 0;
}

}  // namespace

JELKOHandler::JELKOHandler(uint32_t operatorId, IMossel2ProgressCallback* callback)
    : operatorId_(operatorId), callback_(callback) {}

JELKOHandler::~JELKOHandler() { Release(); }

bool JELKOHandler::Load() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "JELKOHandler::Load");
  // An open handle is reused, with no second binding or registration.
  if (handle_ != 0) return true;
  return DelayLoadDLL() && InitialiseJelko();
}

bool JELKOHandler::DelayLoadDLL() {
  DelayLoadErrorInfo error{};
  // Only codes 1 and 2 stop the load; each fills in the error fields that its message prints.
  const int code = DelayLoadLibrary(kFamily, NORVJELKO_DelayLoadInitialize, &error);
  if (code == 1) {
    NorvTolmLog_PrintA(kLevelError, "%s: Delay load: DLL not found:%s [%d]",
                       "JELKOHandler::DelayLoadDLL", error.library, static_cast<int>(error.code));
    return false;
  }
  if (code == 2) {
    NorvTolmLog_PrintA(kLevelError, "%s: Delay load: Proc not found:%s in %s [%d]",
                       "JELKOHandler::DelayLoadDLL", error.procedure, error.library,
                       static_cast<int>(error.code));
    return false;
  }
  return true;
}

bool JELKOHandler::InitialiseJelko() {
  const char* prefix = "JELKOHandler::InitialiseJelko";
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", prefix);
  uintptr_t handle = 0;
  if (NORVJELKO_Initialize_With_OperatorId(operatorId_, "commonsettings", "1.0", "commonsettings",
                                           "1.0", &handle) != 0) {
    // A failed call may still have set a handle, which is given back here because handle_ never
    // records it and Release would miss it.
    if (handle != 0) NORVJELKO_Uninitialize(handle);
    return false;
  }
  // Stored before the registration, so that Release also gives back a handle whose registration
  // was refused.
  handle_ = handle;
  if (callback_ != nullptr) {
    const int result =
        NORVJELKO_RegisterForProgressNotification(handle_, &ProgressTrampoline, callback_);
    if (result != 0) {
      NorvTolmLog_PrintA(kLevelError, "%s: Failed to register progress notifications %d", prefix,
                         result);
      return false;
    }
  }
  return true;
}

// Needs a handle from Load; the result is the agent's own code, where CheckNow takes 0 as success.
int JELKOHandler::ForceCheckNow() { return NORVJELKO_ForceCheckNow(handle_); }

bool JELKOHandler::CheckNow() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "JELKOHandler::CheckNow");
  if (!Load()) return false;
  if (ForceCheckNow() == 0) return true;
  // The refused handle is given back before a fresh one is taken: left open, each failed check
  // would hold one of the agent's handles (and its registration) for the process's lifetime.
  Release();
  // The second and last attempt, on a fresh handle; its failure is the caller's answer.
  return Load() && ForceCheckNow() == 0;
}

void JELKOHandler::Release() {
  if (handle_ == 0) return;
  // Unregistering takes the handle, so it comes before the handle is closed. Zeroing handle_
  // afterwards makes a repeated Release harmless and lets Load open a new one.
  NORVJELKO_UnRegisterProgressNotification(handle_);
  NORVJELKO_Uninitialize(handle_);
  handle_ = 0;
}
