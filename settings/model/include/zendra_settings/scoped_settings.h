// One open view of the settings store: a product, an account and a client name, the store handle
// opened for them, the root model read and written through it, and the listener of the model's
// notifications; it can be raised to a handle opened through the elevated relay and dropped again.
// Thread-safety: Load and Save may run on several threads (the properties lock themselves);
// ResetHandle, ElevateHandle and ReleaseElevatedHandle are serialised by the scope's own mutex.
// The settings client calls the listener on its notification thread while the scope lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "zendra_settings/listener.h"
#include "zendra_settings/model.h"

namespace ZendraSettings {

using OpenHandleFunction = TolmZendraHandle (*)(const char16_t* product, const char16_t* hive,
                                                const char16_t* client, int* error);
// The open of the elevated relay (TolmZendra_OpenElevatedHandle unless a test replaced it).
OpenHandleFunction ElevatedOpen();
// Puts `open` in place of the elevated relay's open; null restores the client's own.
void SetElevatedOpenForTesting(OpenHandleFunction open);

// "class <T's name>", as the log lines spell a model's type.
template <typename T>
std::u16string ModelTypeText() {
  return std::u16string(u"class ") + T::kClassName;
}

template <typename T>
class ScopedSettings {
 public:
  ScopedSettings(const std::u16string& product, const std::u16string& sid,
                 const std::u16string& clientName, bool elevated)
      : sid_(NorvString::WideToUtf8(sid)),
        listener_(this),
        lastError_(0),
        handle_(Open(elevated, product, sid, clientName, &lastError_)),
        product_(product),
        clientName_(clientName),
        elevated_(elevated) {
    if (lastError_ != 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: Failed with error %d, zendra handle not available",
                         FunctionName(u"ScopedSettings").c_str(), lastError_);
    if (model_.parent == nullptr) model_.handle = handle_;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %hs/%p", FunctionName(u"ScopedSettings").c_str(),
                       sid_.c_str(), handle_);
  }

  ~ScopedSettings() {
    ReleaseElevatedHandle();
    if (handle_ != nullptr) {
      // No notification reaches the listener once the close has returned.
      TolmZendra_CloseHandle(handle_);
      handle_ = nullptr;
    }
    if (model_.parent == nullptr) model_.handle = nullptr;
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  // Reads the tree through the normal handle; false when there is none.
  bool Load() {
    if (handle_ == nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Cannot load null handle. SID='%hs'",
                         FunctionName(u"Load").c_str(), sid_.c_str());
      return false;
    }
    model_.Load(handle_);
    if (elevated_ || elevatedHandle_ != nullptr)
      model_.OnElevatedLoad(elevatedHandle_ != nullptr ? elevatedHandle_ : handle_);
    return true;
  }

  // Writes the modified properties through the elevated handle when one is open; false when
  // there is no handle or a property's write failed (the property logged it).
  bool Save() {
    if (handle_ == nullptr && elevatedHandle_ == nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Cannot save null handle. SID='%hs'",
                         FunctionName(u"Save").c_str(), sid_.c_str());
      return false;
    }
    return model_.Save(elevatedHandle_ != nullptr ? elevatedHandle_ : handle_);
  }

  // Reopens the normal handle after its open failed; refused while a handle is set.
  bool ResetHandle() {
    ReleaseElevatedHandle();
    std::lock_guard lock(mutex_);
    if (handle_ != nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Reseting non-null handle not allowed!",
                         FunctionName(u"ResetHandle").c_str());
      return false;
    }
    handle_ = Open(elevated_, product_, NorvString::Utf8ToWide(sid_), clientName_, &lastError_);
    if (lastError_ != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: Failed with error %d, zendra handle not available",
                         FunctionName(u"ResetHandle").c_str(), lastError_);
      return false;
    }
    if (model_.parent == nullptr && elevatedHandle_ == nullptr) model_.handle = handle_;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %hs/%p", FunctionName(u"ResetHandle").c_str(),
                       sid_.c_str(), handle_);
    return true;
  }

  // Makes the scope write through a handle of the elevated relay; counts nested elevations.
  bool ElevateHandle() {
    std::lock_guard lock(mutex_);
    if (!elevated_ && elevatedHandle_ == nullptr) {
      elevatedHandle_ = ElevatedOpen()(product_.c_str(), NorvString::Utf8ToWide(sid_).c_str(),
                                       clientName_.c_str(), &lastError_);
      if (lastError_ != 0 || elevatedHandle_ == nullptr) {
        if (lastError_ == 0) lastError_ = TolmZendraError_GenericFailure;
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                           u"%s: Failed with error %d, zendra handle not available",
                           FunctionName(u"ElevateHandle").c_str(), lastError_);
        TolmZendra_CloseHandle(elevatedHandle_);
        elevatedHandle_ = nullptr;
        return false;
      }
      if (model_.parent == nullptr) model_.handle = elevatedHandle_;
    }
    elevationCount_.fetch_add(1);
    return true;
  }

  // Drops one elevation; the last one closes the elevated handle. False when none is held.
  bool ReleaseElevatedHandle() {
    std::lock_guard lock(mutex_);
    if (elevationCount_.load() == 0) return false;
    if (elevationCount_.fetch_sub(1) - 1 == 0 && elevatedHandle_ != nullptr) {
      TolmZendra_CloseHandle(elevatedHandle_);
      elevatedHandle_ = nullptr;
      if (model_.parent == nullptr) model_.handle = handle_;
    }
    return true;
  }

  T& model() { return model_; }
  const T& model() const { return model_; }
  Listener<ScopedSettings>& listener() { return listener_; }
  TolmZendraHandle handle() const { return handle_; }
  TolmZendraHandle elevatedHandle() const { return elevatedHandle_; }
  bool elevated() const { return elevated_; }
  const std::string& sid() const { return sid_; }
  int lastError() const { return lastError_; }
  int elevationCount() const { return elevationCount_.load(); }

  // "class ZendraSettings::ScopedSettings<class T> ", as the listener's log lines spell it.
  static std::u16string TypeText() {
    return u"class ZendraSettings::ScopedSettings<" + ModelTypeText<T>() + u"> ";
  }

 private:
  static TolmZendraHandle Open(bool elevated, const std::u16string& product,
                               const std::u16string& sid, const std::u16string& clientName,
                               int* error) {
    *error = 0;
    OpenHandleFunction open = elevated ? ElevatedOpen() : &TolmZendra_OpenHandle;
    TolmZendraHandle handle = open(product.c_str(), sid.c_str(), clientName.c_str(), error);
    if (handle == nullptr && *error == 0) *error = TolmZendraError_GenericFailure;
    return handle;
  }
  static std::u16string FunctionName(const char16_t* method) {
    return u"ZendraSettings::ScopedSettings<" + ModelTypeText<T>() + u">::" + method;
  }

  // Declaration order is destruction order reversed: the handles are closed in the destructor's
  // body, then the names, the model, the listener and the SID go.
  std::string sid_;
  Listener<ScopedSettings> listener_;
  T model_;
  int32_t lastError_;
  TolmZendraHandle handle_;
  TolmZendraHandle elevatedHandle_ = nullptr;
  std::u16string product_;
  std::u16string clientName_;
  bool elevated_;
  std::atomic<int32_t> elevationCount_{0};
  std::mutex mutex_;  // serialises ResetHandle, ElevateHandle and ReleaseElevatedHandle
};

}  // namespace ZendraSettings
