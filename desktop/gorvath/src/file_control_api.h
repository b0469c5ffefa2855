// What the file-control commands act on: the quarantine adapter (the engine's quarantine and the
// settings-backed blocked and excluded lists) and the protected-folder editor. FileControl calls
// both on its worker thread only, except QuarantineApi::CancelWait, which "end" calls on a
// messaging thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocked_apps.h"
#include "excluded_items.h"
#include "quarantine_tasks.h"  // QuarantineItem, as the engine's list gives it

namespace gorvath {

class QuarantineApi {
 public:
  virtual ~QuarantineApi() = default;
  // Rereads the quarantine; false when the engine could not list it.
  virtual bool ReadItemsFromQuarantine() = 0;
  virtual const std::vector<QuarantineItem>& QuarantineItems() const = 0;
  // Rereads the blocked applications into the list that BlockedItems returns.
  virtual bool ReadBlockedItems() = 0;
  virtual const std::vector<BlockedItem>& BlockedItems() const = 0;
  // Rereads both exclusion lists; ExcludedItems then gives the applications (type "app") followed
  // by the excluded objects.
  virtual bool ReadExclusions() = 0;
  virtual const std::vector<ExcludedItem>& ExcludedItems() = 0;
  virtual bool IsExclusionListLocked() const = 0;
  virtual bool DeleteItems(const std::vector<uint32_t>& ids) = 0;
  virtual bool RestoreItems(const std::vector<uint32_t>& ids) = 0;
  virtual void AddExcludedObject(const std::u16string& path) = 0;
  virtual void RemoveBlockedItem(const std::u16string& path) = 0;
  virtual bool RemoveExclusionByName(const std::u16string& name) = 0;
  // Releases a pending wait for the engine; any thread.
  virtual void CancelWait() = 0;
};

class ProtectedPathsEditor {
 public:
  virtual ~ProtectedPathsEditor() = default;
  // Each true only when the protected-folder lists changed and were saved.
  virtual bool Add(std::vector<std::u16string>& paths) = 0;
  virtual bool Remove(std::vector<std::u16string>& paths) = 0;
  virtual bool Restore() = 0;
};

}  // namespace gorvath
