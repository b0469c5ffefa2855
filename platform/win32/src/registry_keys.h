// Internal to the registry stand-in: opened keys and change watches. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "registry_store.h"
#include "win32/registry.h"

namespace win32::registry::detail {

// What an HKEY stands for: a key of one hive, or the list of hives that HKEY_USERS shows.
struct KeyObject {
  std::shared_ptr<Hive> hive;  // null for the HKEY_USERS list
  int64_t id = 0;              // row of the key; 0 when not yet looked up (predefined keys)
  std::u16string path;         // hive-relative path as the caller spelled it
  std::string folded;          // FoldUtf8(path)
  REGSAM access = 0;           // rights granted when opened
  bool view32 = false;         // the view it was opened in
  bool predefined = false;
  bool usersList = false;
};

// Watches: RegNotifyChangeKeyValue. AddWatch arms one notification for the key behind
// handleValue; CancelWatches signals and drops those of a closed key; ChangesMade wakes the
// watcher after this process changed a hive.
DWORD AddWatch(uintptr_t handleValue, const KeyObject& key, bool subtree, DWORD filter,
               HANDLE event, bool async);
void CancelWatches(uintptr_t handleValue);
void ChangesMade();

}  // namespace win32::registry::detail
