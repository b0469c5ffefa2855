/*
 * Binds one path of the settings store to a typed value that can be read, written and watched. The
 * base class keeps the shared client, the path and a single change function, and forwards the
 * client's change and removal notifications to that function. The typed classes choose the client
 * call for their type, and reads go through one helper that decides between value, fallback and
 * exception. Failed client calls become BaseException, carrying the function's name and the
 * client's last error text.
 */
#include "norv/quarantine/zendra_var.h"

#include <exception>
#include <utility>

#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"
#include "norv/quarantine/settings_holder.h"

namespace norv::quarantine_handler {

TolmZendraSettingsHolder::TolmZendraSettingsHolder()
    : TolmZendraSettings(u"vessa", u"S-1-5-18", u"NORV Quarantine Handler Settings") {}

}  // namespace norv::quarantine_handler

namespace norv::fennick {
namespace {

// The one read error for which readValue may return the caller's fallback.
constexpr int kValueNotFound = 10;

}  // namespace

ZendraVarBase::ZendraVarBase(std::shared_ptr<TolmZendraSettingsHolder> settings,
                             std::u16string path)
    : settings_(std::move(settings)), path_(std::move(path)) {}

// The client was given this object as its listener, so the subscription must end before the object
// does. When it has already been ended, the call returns at once.
ZendraVarBase::~ZendraVarBase() {
  try {
    unsubscribeOnChanged();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to unsubscribe: " << getExceptionText(error);
  }
}

// The function is copied under the lock and called after its release, so it may subscribe again on
// this value without deadlock. The type goes on as a pointer because a removal has none.
void ZendraVarBase::OnSettingChanged(const std::u16string& path, int type, const void* value) {
  ChangeFunction function;
  {
    std::lock_guard lock(changeLock_);
    function = onChanged_;
  }
  if (function) function(path, &type, value);
}

void ZendraVarBase::OnSettingRemoved(const std::u16string& path) {
  ChangeFunction function;
  {
    std::lock_guard lock(changeLock_);
    function = onChanged_;
  }
  if (function) function(path, nullptr, nullptr);
}

// The wrapping lambda is never empty itself, so an empty f would pass the check in
// OnSettingChanged; it has to be tested inside.
void ZendraVarBase::subscribeOnChangedEx(std::function<void()> f) {
  subscribeOnChanged([f = std::move(f)](const std::u16string&, const int*, const void*) {
    if (f) f();
  });
}

void ZendraVarBase::subscribeOnChanged(ChangeFunction function) {
  constexpr char16_t kFunction[] = u"norv::fennick::ZendraVarBase::subscribeOnChangedEx";
  // Throws on a null client before anything is changed.
  TolmZendraSettingsHolder& holder = settings(kFunction);
  {
    // The function is stored before Subscribe, so a notification that comes at once already finds
    // it.
    std::lock_guard lock(changeLock_);
    onChanged_ = std::move(function);
  }
  // One subscription per value: a second call only replaces the function.
  if (subscribed_) return;
  if (holder.Subscribe(path_, this) != 0) throwLastError(kFunction, __LINE__);
  // Set only after success, so a failed Subscribe can be tried again by the next call.
  subscribed_ = true;
}

void ZendraVarBase::unsubscribeOnChanged() {
  constexpr char16_t kFunction[] = u"norv::fennick::ZendraVarBase::unsubscribeOnChanged";
  if (!subscribed_) return;
  TolmZendraSettingsHolder& holder = settings(kFunction);
  // The client waits for a notification being delivered to this value, so once it returns the
  // function is no longer called.
  if (holder.Unsubscribe(path_, this) != 0) throwLastError(kFunction, __LINE__);
  subscribed_ = false;
  // Taken only after Unsubscribe has returned: a notification in delivery needs this lock too, so
  // holding it during that wait could deadlock.
  std::lock_guard lock(changeLock_);
  onChanged_ = nullptr;
}

// The function argument is the caller's name, so the exception points at the operation that was
// tried and not at this helper.
TolmZendraSettingsHolder& ZendraVarBase::settings(const char16_t* function) const {
  if (!settings_) throw BaseException(u"Zendra ptr is invalid", function, NORV_WIDE_FILE, __LINE__);
  return *settings_;
}

void ZendraVarBase::throwLastError(const char16_t* function, int line) const {
  const std::u16string reason = settings_ ? settings_->LastErrorAsString() : std::u16string();
  throw BaseException(reason.c_str(), function, NORV_WIDE_FILE, line);
}

namespace {

// The read of a bound value: the value, the fallback for a missing one, or the exception.
template <class T, class Read>
T readValue(TolmZendraSettingsHolder& holder, const T* fallback, Read read,
            const char16_t* valueFunction, const char16_t* getValueFunction) {
  T value{};
  const int error = read(holder, value);
  if (error == 0) return value;
  // The fallback covers a missing value only. With a fallback of -1, error 10 returns -1, while
  // another nonzero error throws with the client's text even though a fallback was given.
  if (error == kValueNotFound) {
    if (fallback != nullptr) return *fallback;
    throw BaseException(u"Failed reading zendra var: TolmZendraError_NotFound", valueFunction,
                        NORV_WIDE_FILE, __LINE__);
  }
  const std::u16string reason = holder.LastErrorAsString();
  throw BaseException(reason.c_str(), getValueFunction, NORV_WIDE_FILE, __LINE__);
}

}  // namespace

// Two function names are passed because the exceptions differ: a missing value without a fallback
// is reported under valueImpl, other read errors under getValueImpl.
int64_t ZendraVar<int64_t>::value(const int64_t* fallback) {
  constexpr char16_t kValue[] = u"norv::fennick::ZendraVar<__int64>::valueImpl";
  constexpr char16_t kGetValue[] = u"norv::fennick::ZendraVar<__int64>::getValueImpl";
  TolmZendraSettingsHolder& holder = settings(kValue);
  return readValue<int64_t>(
      holder, fallback,
      [this](TolmZendraSettingsHolder& h, int64_t& value) {
        value = 0;
        return h.GetInt64(path(), value);
      },
      kValue, kGetValue);
}

void ZendraVar<int64_t>::setValue(int64_t value) {
  constexpr char16_t kFunction[] = u"norv::fennick::ZendraVar<__int64>::setValueImpl";
  // settings() throws on a null client, so nothing is written in that case; a nonzero result of
  // the write throws with the client's text.
  if (settings(kFunction).SetInt64(path(), value) != 0) throwLastError(kFunction, __LINE__);
}

bool ZendraVar<bool>::value(const bool* fallback) {
  constexpr char16_t kValue[] = u"norv::fennick::ZendraVar<bool>::valueImpl";
  constexpr char16_t kGetValue[] = u"norv::fennick::ZendraVar<bool>::getValueImpl";
  TolmZendraSettingsHolder& holder = settings(kValue);
  return readValue<bool>(
      holder, fallback,
      [this](TolmZendraSettingsHolder& h, bool& value) {
        value = false;
        return h.GetBool(path(), value);
      },
      kValue, kGetValue);
}

void ZendraVar<bool>::setValue(bool value) {
  constexpr char16_t kFunction[] = u"norv::fennick::ZendraVar<bool>::setValueImpl";
  if (settings(kFunction).SetBool(path(), value) != 0) throwLastError(kFunction, __LINE__);
}

void ZendraVar<std::u16string>::setValue(const std::u16string& value) {
  constexpr char16_t kFunction[] = u"norv::fennick::ZendraVar<std::wstring>::setValueImpl";
  if (settings(kFunction).SetString(path(), value) != 0) throwLastError(kFunction, __LINE__);
}

}  // namespace norv::fennick
