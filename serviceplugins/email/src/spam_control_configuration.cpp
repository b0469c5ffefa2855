/*
 * Turns two boolean settings into update-channel subscriptions at the engine and one published
 * status value. InitializeZendra and SetInitialized(true) must both come before Start, which
 * subscribes to the two paths and runs Apply once; after that each change notification runs Apply
 * again. Apply reads both settings afresh and ignores the value a notification carries. The handle
 * and the initialized flag share lock_, which is held for a whole Apply but released before
 * subscribing or closing, because callbacks need it too.
 */
#include "spam_control_configuration.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "kavo_api/kavoapi_imports.h"
#include "larkwell_imports.h"
#include "norv/logging/log_message.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace larkwell {

namespace {

using norv::logging::LogMessage;

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachineAccount[] = u"S-1-5-18";
constexpr char16_t kClientName[] = u"EmailScanningConfiguration";
constexpr char kAuthority[] = "norvc services publisher software fennick";
constexpr DWORD kRetryMs = 1000;

using IsWow64ProcessFunction = BOOL (*)(HANDLE, BOOL*);

// The fallback keeps a null pointer from reaching the log stream when the client has no text for a
// code.
const char16_t* ZendraErrorText(int code) {
  const char16_t* text = keltra::TolmZendra_ErrorAsString(code);
  return text != nullptr ? text : u"Unknown";
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The default case means the result is never null, so it can be streamed into a log line
// unchecked.
const char* KavoResultName(uint32_t code) {
  switch (code) {
    case NORVKAVO_OK:
      return "Ok";
    case NORVKAVO_REBOOT_REQUIRED:
      return "Reboot required";
    case NORVKAVO_FAILED:
      return "Failed";
    case NORVKAVO_WRONG_PARAMS:
      return "Wrong params";
    case NORVKAVO_SESSION_NOT_FOUND:
      return "Session not found";
    case NORVKAVO_NOT_IMPLEMENTED:
      return "Not implemented";
    case NORVKAVO_NO_OBJECT:
      return "No object";
    case NORVKAVO_CONNECTION_ERROR:
      return "Connection error";
    case NORVKAVO_ACCESS_DENIED:
      return "Access denied";
    case NORVKAVO_OPERATION_FAILED:
      return "Operation failed";
    default:
      return "Unexpected";
  }
}

// The WOW64 flag affects only the channel suffix: module "qelf2" with base "qelfcore" and wow64
// false gives channel "qelfcore-win32" and leaves the module as "qelf2".
std::string SubscriptionRecord(const std::string& module, const std::string& channelBase,
                               bool wow64) {
  // nlohmann's objects keep their keys sorted, and dump() without an indent is compact.
  nlohmann::json record = {{"sub",
                            {{"authority", kAuthority},
                             {"channel", channelBase + (wow64 ? "-win64" : "-win32")},
                             {"module", module}}}};
  return record.dump();
}

bool RunsUnderWow64() {
  HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
  if (kernel == nullptr) return false;
  // The function is looked up at run time, so a missing export gives false here instead of failing
  // the load of this module. The step through void* avoids a compiler warning about casting
  // between unlike function types.
  auto isWow64 = reinterpret_cast<IsWow64ProcessFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  if (isWow64 == nullptr) return false;
  BOOL wow64 = FALSE;
  // The return value tells only whether the call worked; the answer itself is in wow64.
  if (!isWow64(GetCurrentProcess(), &wow64)) return false;
  return wow64 != FALSE;
}

SpamControlConfiguration::~SpamControlConfiguration() { CloseZendra(); }

bool SpamControlConfiguration::WaitForKavoApiToInstall(HANDLE stopEvent) {
  constexpr const char16_t* kFunction = u"SpamControlConfiguration::WaitForKavoApiToInstall";
  // The library is tried before the event is looked at, so with the library present the result is
  // true even if a stop has already been signaled.
  for (;;) {
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(kavo_api::imports::kKavoFamily,
                         kavo_api::imports::NORVKAVO_DelayLoadInitialize, &error) == 0)
      return true;
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "DelayLoadLibrary failed: " << static_cast<unsigned>(error.code) << ";" << error.library
        << ";" << error.procedure << " Waiting for KAVOAPI to install...";
    // The stop event ends the pause at once; only the time-out goes round again.
    if (WaitForSingleObject(stopEvent, kRetryMs) != WAIT_TIMEOUT) return false;
  }
}

bool SpamControlConfiguration::InitializeZendra() {
  int error = 0;
  void* handle = keltra::TolmZendra_OpenHandle(kProduct, kMachineAccount, kClientName, &error);
  // A handle counts as open only when it is non-null and the error is 0. One that arrives together
  // with an error is closed here, since nobody else would own it.
  if (handle == nullptr || error != 0) {
    if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
    LogMessage(NORV_TOLM_LOG_ERROR, u"SpamControlConfiguration::InitializeZendra")
        << "Failed to open zendra handle: " << ZendraErrorText(error);
    return false;
  }
  void* previous = nullptr;
  {
    win32::MutexLock lock(lock_);
    // A second call replaces the handle. The old one is closed after the lock is released, for the
    // reason given in CloseZendra, and its subscriptions end with it, so Start must run again to
    // follow the settings on the new handle.
    previous = std::exchange(settings_, handle);
  }
  if (previous != nullptr) keltra::TolmZendra_CloseHandle(previous);
  return true;
}

// Start requires this flag as well as an open handle. CloseZendra clears it, so reopening the
// handle alone does not make Start succeed.
void SpamControlConfiguration::SetInitialized(bool initialized) {
  win32::MutexLock lock(lock_);
  initialized_ = initialized;
}

bool SpamControlConfiguration::Start() {
  {
    // The inner block gives the lock back before Subscribe and Apply, which each take it
    // themselves.
    win32::MutexLock lock(lock_);
    if (!initialized_ || settings_ == nullptr) {
      LogMessage(NORV_TOLM_LOG_ERROR, u"SpamControlConfiguration::Start")
          << "SpamControlConfiguration is not initialized";
      return false;
    }
  }
  // Subscribing comes before the first reading: a change made between the two still raises a
  // notification. In the other order, a change after the reading but before the subscription would
  // go unnoticed.
  Subscribe(kActivatedPath, &OnZendraActivatedSettingChanged);
  Subscribe(kEnabledPath, &OnZendraEnabledSettingChanged);
  Apply();
  return true;
}

void SpamControlConfiguration::Subscribe(const char16_t* path,
                                         void (*callback)(const char16_t*, int, const void*,
                                                          void*)) {
  // The copy is used after the lock is released, which holds only while Start and CloseZendra run
  // on the same thread.
  void* handle = nullptr;
  {
    win32::MutexLock lock(lock_);
    handle = settings_;
  }
  // Subscribing outside the lock: a notification may arrive at once and take it for Apply.
  int error = keltra::TolmZendra_Subscribe(handle, path, callback, this);
  // A failure is logged but not returned, so Start still goes on to its first Apply.
  if (error != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, u"Zendra::Subscribe")
        << "Failed to subscribe '" << path << "'. Error: " << ZendraErrorText(error);
}

void SpamControlConfiguration::Apply() {
  // One reading at a time: the status a later reading writes is never overwritten by an earlier
  // one that was still on its way.
  win32::MutexLock lock(lock_);
  // A notification that gets the lock after CloseZendra has emptied the handle ends here, without
  // writing a status.
  if (settings_ == nullptr) return;
  // Both settings are read before they are combined, so each Apply logs two readings in a fixed
  // order. Folding the calls into one && would skip the second whenever the first is false.
  bool activated = LoadBoolValue(kActivatedPath);
  bool enabled = LoadBoolValue(kEnabledPath);
  if (activated && enabled) EnableAntispamInKavoApi();
  // The status follows the settings, not the engine's answer: with both true it is written as true
  // even if a subscription was refused. When either turns false only the status changes; nothing
  // is unsubscribed.
  SetBoolValue(kStatusPath, activated && enabled);
}

void SpamControlConfiguration::CloseZendra() {
  void* handle = nullptr;
  {
    win32::MutexLock lock(lock_);
    // Taking the handle out under the lock lets only one caller close it; the destructor after an
    // explicit close finds null and does nothing.
    handle = std::exchange(settings_, nullptr);
    initialized_ = false;
  }
  // Closed outside the lock: the close waits for callbacks that are running, and those wait for
  // the lock in Apply.
  if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
}

// A setting that is missing or not a bool comes back as an error and counts as false, so spam
// control needs two readable true values.
bool SpamControlConfiguration::LoadBoolValue(const char16_t* path) {
  int error = 0;
  bool value = keltra::TolmZendra_GetBool(settings_, path, false, &error);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"Zendra::LoadBoolValue")
        << "Failed to load '" << path << "'. Error: " << ZendraErrorText(error);
    return false;
  }
  LogMessage(NORV_TOLM_LOG_INFO, u"Zendra::LoadBoolValue") << path << "=" << BoolText(value);
  return value;
}

// Success and failure log under the same prefix, one line per write, and the tests count those
// lines to know how many times Apply has run.
void SpamControlConfiguration::SetBoolValue(const char16_t* path, bool value) {
  int error = keltra::TolmZendra_SetBool(settings_, path, value);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"Zendra::SetBoolValue")
        << "Failed to set '" << path << "'. Error: :" << ZendraErrorText(error);
    return;
  }
  LogMessage(NORV_TOLM_LOG_INFO, u"Zendra::SetBoolValue") << path << "=" << BoolText(value);
}

void SpamControlConfiguration::EnableAntispamInKavoApi() {
  constexpr const char16_t* kFunction = u"SpamControlConfiguration::EnableAntispamInKavoApi";
  struct Module {
    const char* name;
    const char* channel;
  };
  // The order matters, because the first refusal ends the sending: if "qelf2" is refused,
  // "antispam" is not sent.
  constexpr Module kModules[] = {{"qelf2", "qelfcore"}, {"antispam", "antispam"}};
  // Both records are built before the first is sent.
  std::string records[2];
  for (size_t i = 0; i < 2; ++i)
    records[i] = SubscriptionRecord(kModules[i].name, kModules[i].channel, RunsUnderWow64());
  for (size_t i = 0; i < 2; ++i) {
    NORVKAVO_Status result =
        kavo_api::imports::NORVKAVO_UpdateChannelSubscription(records[i].c_str());
    if (result == NORVKAVO_OK) continue;
    // The code is logged as a signed number, so 0x80000006 appears as -2147483642.
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "NORVKAVO_UpdateChannelSubscription(" << kModules[i].name
        << ") error: " << static_cast<int32_t>(result) << " (" << KavoResultName(result) << ")";
    // There is no retry here; the records are sent again by the next Apply that reads both
    // settings as true.
    return;
  }
}

// The context is the object that Subscribe passed as this, so it must outlive the subscription;
// the destructor sees to that by closing the handle. Logging sits inside the try as well, so its
// exceptions are caught too.
void SpamControlConfiguration::OnZendraActivatedSettingChanged(const char16_t* path, int,
                                                               const void*, void* context) {
  try {
    LogMessage(NORV_TOLM_LOG_INFO, u"SpamControlConfiguration::OnZendraActivatedSettingChanged")
        << path;
    static_cast<SpamControlConfiguration*>(context)->Apply();
  } catch (const std::exception& error) {
    // Nothing may reach the settings client's notification thread.
    LogMessage(NORV_TOLM_LOG_ERROR, u"SpamControlConfiguration::OnZendraActivatedSettingChanged")
        << "Failed to apply: " << error.what();
  }
}

// Differs from the activated handler only in its log name; either change makes Apply read both
// settings.
void SpamControlConfiguration::OnZendraEnabledSettingChanged(const char16_t* path, int, const void*,
                                                             void* context) {
  try {
    LogMessage(NORV_TOLM_LOG_INFO, u"SpamControlConfiguration::OnZendraEnabledSettingChanged")
        << path;
    static_cast<SpamControlConfiguration*>(context)->Apply();
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"SpamControlConfiguration::OnZendraEnabledSettingChanged")
        << "Failed to apply: " << error.what();
  }
}

}  // namespace larkwell
