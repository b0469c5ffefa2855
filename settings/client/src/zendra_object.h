// Detached JSON values behind TolmZendraObject: read, changed and written locally through dotted
// paths, with the slot table that array iteration steps through. Not thread-safe: an object, its
// iterators and the objects associated with its elements belong to one thread at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "live_objects.h"
#include "zendra/zendra_path.h"

namespace keltra {

class ZendraObject : public ZendraOwned {
 public:
  explicit ZendraObject(nlohmann::json value);
  ~ZendraObject() override;

  nlohmann::json& value() { return *value_; }
  // Makes the object refer to a value it does not own (an array element).
  void Associate(nlohmann::json* element);
  // The array exports' slot table: one pointer per element, then a null end slot.
  void** Begin();
  void** End();
  // Rebuilds the slot table at once (after the array changed through this object).
  void Rebuild();
  // The table must be built again before the next Begin or End (the value changed).
  void Invalidate() { built_ = false; }
  // The position of an iterator: the index of the slot holding its pointer, the size for the
  // end slot, beyond the size for a pointer found in no slot.
  size_t Position(void** iterator) const;

 private:
  void EnsureBuilt();

  nlohmann::json* value_;
  bool owns_ = true;
  std::vector<void*> slots_;
  bool built_ = false;
};

// The kind of a JSON value as TolmZendraType_enum.
int32_t KindOf(const nlohmann::json& value);
// The value at the path, or null (10) when the walk ends before it.
const nlohmann::json* FindAt(const nlohmann::json& root, const zendra::ZendraPath& path);
// Writes a copy of value at the path, creating missing members: 0, 11 or 12.
int SetAt(nlohmann::json& root, const zendra::ZendraPath& path, const nlohmann::json& value);
// Removes the member or element at a non-empty path: 0, or 10 when it is not there.
int DeleteAt(nlohmann::json& root, const zendra::ZendraPath& path);

}  // namespace keltra
