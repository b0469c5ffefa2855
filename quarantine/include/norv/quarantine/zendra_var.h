// Bound settings values: one settings path on the plug-in's settings holder, read and written
// through the store on every call (nothing is cached), with the store's error codes turned into
// norv::BaseException, and a function called when the value changes or is removed.
// Threads: reads, writes, subscribing and unsubscribing on the plug-in's executor thread; the
// change function runs on the settings client's notification thread. The destructor
// unsubscribes first, so no notification reaches a destroyed value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "norv/quarantine/settings_holder.h"

namespace norv::fennick {

using norv::quarantine_handler::TolmZendraSettingsHolder;

class ZendraVarBase : public TolmZendraSettingsListener {
 public:
  // Called with the path and, for a change, the client's value type and value (both null for a
  // removal); valid only during the call.
  using ChangeFunction =
      std::function<void(const std::u16string& path, const int* type, const void* value)>;

  ZendraVarBase(std::shared_ptr<TolmZendraSettingsHolder> settings, std::u16string path);
  // Unsubscribes; a failure is logged ("Failed to unsubscribe: ...") and swallowed.
  ~ZendraVarBase() override;
  ZendraVarBase(const ZendraVarBase&) = delete;
  ZendraVarBase& operator=(const ZendraVarBase&) = delete;

  void OnSettingChanged(const std::u16string& path, int type, const void* value) override;
  void OnSettingRemoved(const std::u16string& path) override;

  // Subscribes the path; function is called for every change and removal. Replaces an earlier
  // function. Throws norv::BaseException with the store's error text.
  void subscribeOnChanged(ChangeFunction function);
  // The same with a function that takes no arguments.
  void subscribeOnChangedEx(std::function<void()> f);
  // Ends the subscription when there is one. Throws norv::BaseException with the store's error
  // text, and the subscription then stays.
  void unsubscribeOnChanged();

  const std::u16string& path() const { return path_; }

 protected:
  // The holder; throws norv::BaseException "Zendra ptr is invalid" when there is none.
  TolmZendraSettingsHolder& settings(const char16_t* function) const;
  // Throws norv::BaseException with the text of the holder's last error, naming function.
  [[noreturn]] void throwLastError(const char16_t* function, int line) const;

 private:
  std::shared_ptr<TolmZendraSettingsHolder> settings_;
  std::u16string path_;
  std::mutex changeLock_;  // guards onChanged_, read on the notification thread
  ChangeFunction onChanged_;
  bool subscribed_ = false;
};

template <class T>
class ZendraVar;

template <>
class ZendraVar<int64_t> : public ZendraVarBase {
 public:
  using ZendraVarBase::ZendraVarBase;
  // The stored value. Missing (10): *fallback, or with no fallback norv::BaseException "Failed
  // reading zendra var: TolmZendraError_NotFound". Any other error: norv::BaseException with
  // the error's text.
  int64_t value(const int64_t* fallback = nullptr);
  // Throws norv::BaseException with the error's text when the store refuses it.
  void setValue(int64_t value);
};

template <>
class ZendraVar<bool> : public ZendraVarBase {
 public:
  using ZendraVarBase::ZendraVarBase;
  // As ZendraVar<int64_t>::value.
  bool value(const bool* fallback = nullptr);
  void setValue(bool value);
};

template <>
class ZendraVar<std::u16string> : public ZendraVarBase {
 public:
  using ZendraVarBase::ZendraVarBase;
  // Throws norv::BaseException with the error's text when the store refuses it.
  void setValue(const std::u16string& value);
};

}  // namespace norv::fennick
