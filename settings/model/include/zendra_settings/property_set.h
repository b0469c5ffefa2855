// Property sets: one list setting (a JSON array of objects) held as a std::set of array item
// records ordered by the record's key. Reading builds the set aside and swaps it in; writing
// stores the whole array, sorted by key and free of duplicate keys.
// Thread-safe as Property<T>: the property's mutex guards the set and the state.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "norv/logging/log.h"
#include "zendra_settings/property.h"

namespace ZendraSettings {

// The base of every array item record: a record writes its fields into one store object.
class SettingArrayItem {
 public:
  virtual ~SettingArrayItem() = default;
  virtual void Store(ZendraObject& object) const = 0;

 protected:
  SettingArrayItem() = default;
  SettingArrayItem(const SettingArrayItem&) = default;
  SettingArrayItem& operator=(const SettingArrayItem&) = default;
};

// The records of the array's elements; of several elements with the same key the first wins.
// Elements that cannot be reached are skipped with an error line.
template <typename T>
std::set<T> GetSet(const ZendraObject& array) {
  std::set<T> records;
  TolmZendraIterator begin = TolmZendra_ArrayBegin(array.object);
  if (!(begin < TolmZendra_ArrayEnd(array.object))) return records;
  for (TolmZendraIterator slot = begin; slot < TolmZendra_ArrayEnd(array.object); ++slot) {
    ZendraObject element(TolmZendra_CreateObject());
    int result = TolmZendra_IteratorGetAssociatedObject(slot, element.object);
    if (result != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to extract an item, error: %du",
                         u"ZendraSettings::GetSet", result);
      continue;
    }
    records.insert(T(element));
  }
  return records;
}

template <typename T>
class PropertySet : public Property<std::set<T>> {
  using Base = Property<std::set<T>>;

 public:
  PropertySet(std::u16string&& path, const std::set<T>& defaultValue)
      : Base(std::move(path), defaultValue) {}

  // The stored array's records; a missing value or one that is not an array gives an empty set.
  // Any other failure (the store unreachable, access denied, ...) keeps the records and returns
  // the code, so that a later save cannot wipe the stored list.
  int Read(TolmZendraHandle handle) override {
    int error = 0;
    ZendraObject object(TolmZendra_GetObject(handle, this->path.c_str(), &error));
    if (!IsListAnswer(error)) return error;
    std::set<T> records;
    if (error == 0 && TolmZendra_ObjectIsArray(object.object)) records = GetSet<T>(object);
    this->value_.swap(records);
    return 0;
  }

  int Write(TolmZendraHandle handle) override {
    ZendraObject array(TolmZendra_CreateArray());
    for (const T& record : this->value_) {
      ZendraObject element(TolmZendra_CreateObject());
      record.Store(element);
      TolmZendra_ArrayPushBack(array.object, element.object);
    }
    return TolmZendra_SetObject(handle, this->path.c_str(), array.object);
  }

  // The notified JSON text replaces the records (text that is no array gives an empty set); the
  // state stays, so a local change not yet saved is still written by the next Save.
  void OnValueChanged(const void* value) override {
    std::lock_guard lock(this->mutex_);
    int error = 0;
    ZendraObject object(
        TolmZendra_CreateObjectFromString(static_cast<const char16_t*>(value), &error));
    std::set<T> records = GetSet<T>(object);
    this->value_.swap(records);
  }

  // Empties the set; ignored while constraint bit 0 is set.
  void Clear() {
    if (this->ReadOnly()) return;
    std::lock_guard lock(this->mutex_);
    if (this->value_.empty()) return;
    this->value_.clear();
    this->state_ = PropertyState::Modified;
  }

  // Adds a copy unless a record with the same key is present; ignored while bit 0 is set.
  void Insert(const T& record) {
    if (this->ReadOnly()) return;
    std::lock_guard lock(this->mutex_);
    if (this->value_.insert(record).second) this->state_ = PropertyState::Modified;
  }
};

}  // namespace ZendraSettings
