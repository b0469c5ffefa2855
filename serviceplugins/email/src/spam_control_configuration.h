// SpamControlConfiguration: the e-mail scanning plug-in's one job. It waits for the engine
// platform library, opens a settings handle, follows the two spam-control settings and, while
// both are true, subscribes the engine to the update channels of the anti-spam modules; it
// publishes whether spam control is in force as a status value.
// Threads: WaitForKavoApiToInstall, InitializeZendra, Start and CloseZendra on the plug-in's
// thread; the settings callbacks on the settings client's notification threads. Apply runs
// under the object's lock, so that two readings never write the status out of order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "win32/base.h"
#include "win32/thread_annotations.h"

namespace larkwell {

inline constexpr char16_t kActivatedPath[] = u"windows.email_scanning.spam_control.activated";
inline constexpr char16_t kEnabledPath[] = u"windows.email_scanning.spam_control.enabled";
inline constexpr char16_t kStatusPath[] = u"status.windows.email_scanning.spam_control.enabled";

// The engine's name of a result code ("Unexpected" for a code outside its list).
const char* KavoResultName(uint32_t code);

// The update-channel subscription record of one module, as the engine is handed it: compact
// JSON with sorted keys. `wow64` picks the "-win64" channel.
std::string SubscriptionRecord(const std::string& module, const std::string& channelBase,
                               bool wow64);

// Whether this process runs under WOW64, as IsWow64Process of "kernel32.dll" answers it; false
// when the module, the function or the call fails.
bool RunsUnderWow64();

class SpamControlConfiguration {
 public:
  SpamControlConfiguration() = default;
  // Closes the settings handle when one is still held.
  ~SpamControlConfiguration();
  SpamControlConfiguration(const SpamControlConfiguration&) = delete;
  SpamControlConfiguration& operator=(const SpamControlConfiguration&) = delete;

  // Binds the engine platform library, once a second until it loads; false when the stop event
  // ends a wait (or the wait fails).
  bool WaitForKavoApiToInstall(HANDLE stopEvent);
  // Opens the settings handle ("vessa", "S-1-5-18", "EmailScanningConfiguration").
  bool InitializeZendra();
  void SetInitialized(bool initialized);
  // Subscribes both settings and applies them once; false when not initialised.
  bool Start();
  // Reads both settings, sends the subscriptions when both are true and writes the status.
  void Apply();
  // Closes the settings handle (ending its subscriptions); a later Apply does nothing.
  void CloseZendra();

 private:
  static void OnZendraActivatedSettingChanged(const char16_t* path, int type, const void* value,
                                              void* context);
  static void OnZendraEnabledSettingChanged(const char16_t* path, int type, const void* value,
                                            void* context);
  void Subscribe(const char16_t* path, void (*callback)(const char16_t*, int, const void*, void*));
  bool LoadBoolValue(const char16_t* path) REQUIRES(lock_);
  void SetBoolValue(const char16_t* path, bool value) REQUIRES(lock_);
  void EnableAntispamInKavoApi() REQUIRES(lock_);

  win32::Mutex lock_;
  bool initialized_ GUARDED_BY(lock_) = false;
  void* settings_ GUARDED_BY(lock_) = nullptr;  // the settings handle; null until opened
};

}  // namespace larkwell
