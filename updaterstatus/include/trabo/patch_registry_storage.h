// The patch storage of the status handler: one registry key of the machine (32-bit view) that
// keeps the status events that could not be sent ("statuses", oldest first), the patch list of
// the installation ("patches") and whether the updater has let go of the handler ("finished").
// Thread-safe: every operation runs under one lock of the process and, across processes, under a
// machine mutex that only administrators may open, so that concurrent appends lose no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norv/legacy/registry.h"
#include "trabo/patch_record.h"
#include "trabo/status_record.h"

namespace norv::trabo::common {

using PatchList = std::map<int64_t, PatchEntry>;
using StateList = std::vector<StatusRecord>;

inline constexpr char16_t kPatchStorageKey[] =
    u"HKEY_LOCAL_MACHINE\\Software\\Norvane\\trabo\\PatchStorage";
// The name of the machine mutex that orders every process's operations on the key.
inline constexpr char16_t kPatchStorageMutex[] = u"Global\\NorvaneTraboPatchStorage";
// The most unsent events kept: while the status channel stays away, "statuses" would grow
// without end; past this the oldest are dropped, with a warning.
inline constexpr size_t kMostKeptStates = 10000;

class PatchRegistryStorage {
 public:
  // Does not touch the registry: the key is opened (or made) by the first operation.
  explicit PatchRegistryStorage(std::shared_ptr<registry::Registry> registry);
  virtual ~PatchRegistryStorage();
  PatchRegistryStorage(const PatchRegistryStorage&) = delete;
  PatchRegistryStorage& operator=(const PatchRegistryStorage&) = delete;

  // Every operation returns false, with an error line, when it failed; none throws.
  // Deletes "patches", "statuses" and "finished", each when it exists.
  virtual bool clear();
  // Replaces the whole storage by the patch list. The text is built first: an entry without an
  // update id leaves the storage as it was.
  virtual bool savePatches(const PatchList& patches);
  // Reads both "patches" and "statuses". The lists change only when the whole load succeeded:
  // the entries read replace those of the same ids, the records read replace `states`.
  virtual bool loadPatches(PatchList& patches, StateList& states);
  // Appends the record's status event to "statuses".
  virtual bool addPatchState(const StatusRecord& record);
  // Writes "finished" as 1 or 0.
  virtual bool reportInstallationFinished(bool finished);
  // True when "finished" exists and is 1.
  virtual bool isInstallationFinished();
  // True when "statuses" exists.
  virtual bool hasPatchStates();

 private:
  class Guard;

  // The storage key, opened or made on first use; called under the guard.
  registry::RegistryKey& key();
  void clearValues();
  void writeText(const std::u16string& name, const std::string& utf8);
  std::string readText(const std::u16string& name);

  const std::u16string finishedName = u"finished";
  const std::u16string patchesName = u"patches";
  const std::u16string statusesName = u"statuses";
  std::shared_ptr<registry::Registry> registry;
  std::optional<registry::RegistryKey> openedKey;  // guarded by the guard
};

// The texts of both values as loadPatches reads them (UTF-8 JSON): fills the lists only when
// both read whole. Throws the JSON library's errors, std::invalid_argument / std::out_of_range
// for a member name that is no 64-bit number and std::runtime_error for a bad GUID or record.
void readStoredPatches(const std::string& patchesText, const std::string& statusesText,
                       PatchList& patches, StateList& states);

}  // namespace norv::trabo::common
