// Typed properties: one setting of the store held as a typed value, with its path, the constraint
// flags the store reports, its change state and a mutex that guards value and state.
// Thread-safe: program threads call Get, Set, Load and Save while the settings client's
// notification thread calls OnValueChanged and SetConstraints. Load and Save hold the property's
// mutex across their store request; no property operation takes another lock of the model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norv/logging/log.h"
#include "zendra_settings/model.h"

namespace ZendraSettings {

enum class PropertyState : int32_t { Synced = 0, Default = 1, Modified = 2 };

// Constraint bit 0: the path is read-only for this process.
constexpr uint32_t kConstraintReadOnly = 1;

// The store's time: 100-nanosecond ticks since 1970-01-01 00:00:00 UTC, stored as whole seconds.
using TimePoint = std::chrono::time_point<std::chrono::system_clock,
                                          std::chrono::duration<int64_t, std::ratio<1, 10000000>>>;
constexpr int64_t kTicksPerSecond = 10000000;

using StringList = std::vector<std::u16string>;

// The store type and the type text of the log lines, per value type.
template <typename T>
struct PropertyTraits;

template <>
struct PropertyTraits<bool> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_Bool;
  static std::u16string Name() { return u"bool"; }
};
template <>
struct PropertyTraits<int> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_Integer;
  static std::u16string Name() { return u"int"; }
};
template <>
struct PropertyTraits<int64_t> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_Integer;
  static std::u16string Name() { return u"__int64"; }
};
template <>
struct PropertyTraits<std::string> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_String;
  static std::u16string Name() {
    return u"class std::basic_string<char,struct std::char_traits<char>,class "
           u"std::allocator<char> > ";
  }
};
template <>
struct PropertyTraits<std::u16string> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_String;
  static std::u16string Name() {
    return u"class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
           u"std::allocator<wchar_t> > ";
  }
};
template <>
struct PropertyTraits<TimePoint> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_Integer;
  static std::u16string Name() {
    return u"class std::chrono::time_point<struct std::chrono::system_clock,class "
           u"std::chrono::duration<__int64,struct std::ratio<1,10000000> > > ";
  }
};
template <>
struct PropertyTraits<StringList> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_Object;
  static std::u16string Name() {
    return u"class std::vector<class std::basic_string<wchar_t,struct "
           u"std::char_traits<wchar_t>,class std::allocator<wchar_t> >,class std::allocator<class "
           u"std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
           u"std::allocator<wchar_t> > > > ";
  }
};
// Sets of array item records (the record class names itself with kClassName).
template <typename R>
struct PropertyTraits<std::set<R>> {
  static constexpr TolmZendraType_enum kType = TolmZendraType_Object;
  static std::u16string Name() {
    const std::u16string record = std::u16string(u"class ") + R::kClassName;
    return u"class std::set<" + record + u",struct std::less<" + record +
           u">,class std::allocator<" + record + u"> > ";
  }
};

template <typename T>
class Property : public PropertyBase {
 public:
  Property(std::u16string&& path, const T& defaultValue)
      : PropertyBase(std::move(path), PropertyTraits<T>::kType), value_(defaultValue) {}
  ~Property() override = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  using PropertyBase::Load;
  using PropertyBase::Save;
  void Load(TolmZendraHandle handle) override;
  // Reads the value alone, under the property's lock, for a reader that never sets or saves the
  // property: its constraint flags, which only guard writes, are not asked again. 0, or the read's
  // error (InvalidParameters for a null handle), the value then being what it held before.
  int ReloadValue(TolmZendraHandle handle);
  bool Save(TolmZendraHandle handle) override;
  // Load and Get through the root's handle as one step under the property's lock, and Set and
  // Save as one step, for a read-modify-write of a list: a change notification of an earlier
  // write that arrives in between could otherwise stand in for the value just read, or be
  // written in place of the value just set. SetAndSave always writes (the value is the caller's
  // whole new one), except while constraint bit 0 is set (true, as Save); false only when the
  // write failed.
  T LoadAndGet();
  bool SetAndSave(T value);
  // The key's constraint flags as the store holds them now, asked under the property's lock and
  // kept: for a decision that a late notification of older flags must not sway (a list that
  // another key's lock makes read-only). 0 for a key the store does not know; the last known
  // flags when the store cannot be asked.
  uint32_t LoadConstraints();
  void OnValueChanged(const void* value) override;
  void SetConstraints(const void* value) override;
  int Read(TolmZendraHandle handle) override;
  int Write(TolmZendraHandle handle) override;

  // Ignored while constraint bit 0 is set; marks the property Modified when the value differs or
  // the property still holds its default.
  void Set(T value);
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  PropertyState GetState() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  uint32_t GetConstraints() const { return constraints_.load(); }

 protected:
  // "ZendraSettings::Property<type text>::method".
  static std::u16string FunctionName(const char16_t* method) {
    return u"ZendraSettings::Property<" + PropertyTraits<T>::Name() + u">::" + method;
  }
  bool ReadOnly() const { return (constraints_.load() & kConstraintReadOnly) != 0; }
  // Load, Save and LoadConstraints with the lock held.
  void LoadLocked(TolmZendraHandle handle);
  bool SaveLocked(TolmZendraHandle handle);
  uint32_t LoadConstraintsLocked(TolmZendraHandle handle);

  T value_;
  std::atomic<uint32_t> constraints_{0};
  PropertyState state_ = PropertyState::Default;  // guarded by mutex_
  mutable std::mutex mutex_;                      // guards value_ and state_
};

template <typename T>
void Property<T>::Load(TolmZendraHandle handle) {
  if (handle == nullptr) return;
  std::lock_guard lock(mutex_);
  LoadLocked(handle);
}

template <typename T>
T Property<T>::LoadAndGet() {
  TolmZendraHandle handle = RootHandle();
  std::lock_guard lock(mutex_);
  if (handle != nullptr) LoadLocked(handle);
  return value_;
}

template <typename T>
void Property<T>::LoadLocked(TolmZendraHandle handle) {
  int result = Read(handle);
  if (result == TolmZendraError_NotFound) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: '%ls' not found, ok if not yet created.",
                       FunctionName(u"Load").c_str(), path.c_str());
  } else if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: '%ls' reading failed, error %u",
                       FunctionName(u"Load").c_str(), path.c_str(), result);
  } else {
    int error = 0;
    int flags = TolmZendra_GetConstraints(handle, path.c_str(), &error);
    // A read that failed says nothing of the key's lock: the last known constraints hold.
    if (error == 0)
      constraints_.store(static_cast<uint32_t>(flags));
    else
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Getting constraints for '%ls' failed, error %u",
                         FunctionName(u"Load").c_str(), path.c_str(), error);
  }
}

template <typename T>
int Property<T>::ReloadValue(TolmZendraHandle handle) {
  if (handle == nullptr) return TolmZendraError_InvalidParameters;
  std::lock_guard lock(mutex_);
  return Read(handle);
}

template <typename T>
bool Property<T>::Save(TolmZendraHandle handle) {
  if (handle == nullptr) return true;
  if (ReadOnly()) return true;
  std::lock_guard lock(mutex_);
  return SaveLocked(handle);
}

template <typename T>
bool Property<T>::SetAndSave(T value) {
  TolmZendraHandle handle = RootHandle();
  std::lock_guard lock(mutex_);
  // The store's constraints as of this write: a late notification of older ones (from before an
  // administrator locked the key) may have left them unset here.
  uint32_t constraints = handle != nullptr ? LoadConstraintsLocked(handle) : constraints_.load();
  if ((constraints & kConstraintReadOnly) != 0) return true;
  value_ = std::move(value);
  state_ = PropertyState::Modified;
  return handle == nullptr || SaveLocked(handle);
}

template <typename T>
uint32_t Property<T>::LoadConstraints() {
  TolmZendraHandle handle = RootHandle();
  std::lock_guard lock(mutex_);
  return handle != nullptr ? LoadConstraintsLocked(handle) : constraints_.load();
}

template <typename T>
uint32_t Property<T>::LoadConstraintsLocked(TolmZendraHandle handle) {
  int error = 0;
  int flags = TolmZendra_GetConstraints(handle, path.c_str(), &error);
  // A key the store does not know yet has no constraints; on any other error the last known ones
  // hold. What the store said is returned, not the copy, which a notification may change at once.
  if (error != 0 && error != TolmZendraError_NotFound) return constraints_.load();
  const uint32_t constraints = error == 0 ? static_cast<uint32_t>(flags) : 0u;
  constraints_.store(constraints);
  return constraints;
}

template <typename T>
bool Property<T>::SaveLocked(TolmZendraHandle handle) {
  if (state_ != PropertyState::Modified) return true;
  int result = Write(handle);
  if (result == 0) {
    state_ = PropertyState::Synced;
    return true;
  }
  if (result == TolmZendraError_AccessDenied)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: '%ls' saving failed, access denied",
                       FunctionName(u"Save").c_str(), path.c_str());
  else
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: '%ls' saving failed, result %u",
                       FunctionName(u"Save").c_str(), path.c_str(), result);
  return false;
}

template <typename T>
void Property<T>::SetConstraints(const void* value) {
  if (value == nullptr) return;
  constraints_.store(*static_cast<const uint32_t*>(value));
}

template <typename T>
void Property<T>::Set(T value) {
  if (ReadOnly()) return;
  std::lock_guard lock(mutex_);
  if (state_ == PropertyState::Default || !(value == value_)) state_ = PropertyState::Modified;
  value_ = std::move(value);
}

// The generic forms serve only a property of a set of records while its PropertySet is being
// built or destroyed: the value arrives as a set, and there is nothing to read or write.
template <typename T>
void Property<T>::OnValueChanged(const void* value) {
  if (value == nullptr) return;
  std::lock_guard lock(mutex_);
  value_ = *static_cast<const T*>(value);
  state_ = PropertyState::Synced;
}
template <typename T>
int Property<T>::Read(TolmZendraHandle) {
  return TolmZendraError_GenericFailure;
}
template <typename T>
int Property<T>::Write(TolmZendraHandle) {
  return TolmZendraError_GenericFailure;
}

// The seven value types: their store calls and conversions (property.cpp).
#define ZENDRA_SETTINGS_PROPERTY_SPECIALISE(T)         \
  template <>                                          \
  void Property<T>::OnValueChanged(const void* value); \
  template <>                                          \
  int Property<T>::Read(TolmZendraHandle handle);      \
  template <>                                          \
  int Property<T>::Write(TolmZendraHandle handle);
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(bool)
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(int)
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(int64_t)
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(std::string)
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(std::u16string)
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(TimePoint)
ZENDRA_SETTINGS_PROPERTY_SPECIALISE(StringList)
#undef ZENDRA_SETTINGS_PROPERTY_SPECIALISE

// Whether a list read's answer says what the path holds (an array, nothing, or a value of another
// kind), rather than that the store could not be asked.
constexpr bool IsListAnswer(int error) {
  return error == 0 || error == TolmZendraError_NotFound || error == TolmZendraError_InvalidType;
}

// The strings of an array object, in order; elements that are not strings are skipped.
StringList ReadStringList(TolmZendraObject array);

// The strings of a JSON text that is an array of strings and nothing else, read straight from the
// text; false, with *list untouched, for any other text (another kind of value, an element that
// is not a string, an escape of a surrogate, anything that does not parse), which the caller then
// gives to the settings client's parser.
bool ParseStringArray(const char16_t* text, StringList* list);

}  // namespace ZendraSettings
