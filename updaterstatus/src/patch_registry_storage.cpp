/*
 * Keeps the handler's state in three values of one registry key, two of them JSON texts that are
 * UTF-16 in the registry and UTF-8 for the JSON library. Each operation holds a Guard while it
 * uses the key, so a read followed by a write counts as one step for others that hold the same
 * locks. Saving a patch list starts the storage afresh, events are then appended one at a time,
 * and a load reads both lists back. Standard exceptions raised while the key is in use end in the
 * operation, which logs them and returns false.
 */
#include "trabo/patch_registry_storage.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "norv/json_bounds.h"
#include "norv/legacy/logging.h"
#include "norv/security.h"
#include "trabo/json_text.h"
#include "win32/sync.h"

namespace norv::trabo::common {
namespace {

constexpr char kClearScope[] = "norv::trabo::common::PatchRegistryStorage::clear";
constexpr char kSaveScope[] = "norv::trabo::common::PatchRegistryStorage::savePatches";
constexpr char kLoadScope[] = "norv::trabo::common::PatchRegistryStorage::loadPatches";
constexpr char kAddScope[] = "norv::trabo::common::PatchRegistryStorage::addPatchState";
constexpr char kFinishedScope[] =
    "norv::trabo::common::PatchRegistryStorage::reportInstallationFinished";
// How long an operation waits for another process's; past that it goes on without the mutex.
constexpr DWORD kMachineLockWaitMs = 30000;

// Orders the operations of every storage object of this process (recursive: savePatches runs
// clear inside its own guard).
std::recursive_mutex& processLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The machine mutex, made once per process and kept (guarded by processLock); null while this
// caller may not have it, tried again by the next operation. Only administrators may open it, so
// no other account can hold the storage's writers up.
HANDLE g_machineMutex = nullptr;

// Guard takes the process lock in its initialiser list before its body calls this. That order
// keeps two threads from both creating the mutex and losing one of the handles.
HANDLE machineMutex() {
  if (g_machineMutex == nullptr) {
    SecurityAttributes security;
    security.SetAdminsOnly();
    // FALSE leaves the mutex unowned, so ownership comes only from the wait in Guard. If another
    // process has already made a mutex of this name, the call opens that one.
    g_machineMutex = CreateMutexW(security.attributes, FALSE, kPatchStorageMutex);
  }
  return g_machineMutex;
}

// Runs when the module is unloaded or the process exits, so the handle does not outlive a library
// that is unloaded earlier than its process.
__attribute__((destructor)) void closeMachineMutex() {
  if (g_machineMutex != nullptr) CloseHandle(g_machineMutex);
  g_machineMutex = nullptr;
}

// Raises the JSON library's type error, so loadPatches logs a text of the wrong outer shape as a
// JSON failure. A "statuses" text of {} gives "type must be array, but is object".
void requireStoredKind(const nlohmann::json& value, bool kind, const char* kindName) {
  if (!kind)
    throw nlohmann::json::type_error::create(
        302, std::string("type must be ") + kindName + ", but is " + value.type_name(), &value);
}

}  // namespace

// Holds the process lock and, when it can be had, the machine mutex for one operation.
class PatchRegistryStorage::Guard {
 public:
  // The process lock stays held during the wait for the machine mutex, so other threads of this
  // process queue behind it for that time as well.
  Guard() : process(processLock()) {
    HANDLE mutex = machineMutex();
    if (mutex == nullptr) return;  // not an administrator: the registry refuses the writes anyway
    const DWORD waited = WaitForSingleObject(mutex, kMachineLockWaitMs);
    // WAIT_ABANDONED means the previous owner ended without releasing the mutex. The wait still
    // grants ownership, so it has to be released like any other.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      held = mutex;
      return;
    }
    NORV_LOG(logging::kWarning) << "The patch registry storage is busy in another process; going "
                                   "on without waiting for it";
  }
  ~Guard() {
    // Runs before the members are destroyed, so the machine mutex is released while the process
    // lock is still held. Windows accepts the release only from the thread that waited, so a Guard
    // must stay on one thread.
    if (held != nullptr) ReleaseMutex(held);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> process;
  // Set only when the wait gave ownership; null tells the destructor that there is nothing to
  // release.
  HANDLE held = nullptr;
};

PatchRegistryStorage::PatchRegistryStorage(std::shared_ptr<registry::Registry> registry)
    : registry(std::move(registry)) {}

PatchRegistryStorage::~PatchRegistryStorage() {
  std::lock_guard<std::recursive_mutex> lock(processLock());
  openedKey.reset();
}

// The opened key is kept until the object is destroyed. If opening throws, openedKey stays empty
// and the next operation tries again. The queries come through here too, so even asking whether a
// value exists creates a missing key.
registry::RegistryKey& PatchRegistryStorage::key() {
  if (!openedKey) {
    if (registry->doesKeyExist(kPatchStorageKey, registry::kView32))
      openedKey.emplace(registry->openKey(kPatchStorageKey));
    else
      openedKey.emplace(registry->createKey(kPatchStorageKey));
  }
  return *openedKey;
}

// A throw ends the loop, so the values later in the order patches, statuses, finished then stay.
void PatchRegistryStorage::clearValues() {
  registry::RegistryKey& storage = key();
  for (const std::u16string* name : {&patchesName, &statusesName, &finishedName})
    if (storage.doesValueExist(*name)) storage.deleteValue(*name);
}

// The conversion finishes before setStringValue is entered, so a text that cannot be converted
// leaves the stored value alone.
void PatchRegistryStorage::writeText(const std::u16string& name, const std::string& utf8) {
  key().setStringValue(name, utf8ToUtf16(utf8));
}

std::string PatchRegistryStorage::readText(const std::u16string& name) {
  return utf16ToUtf8(key().getStringValue(name));
}

bool PatchRegistryStorage::clear() {
  NORV_LOG_SCOPE(kClearScope);
  try {
    // Under savePatches this is a second Guard on the same thread. Both locks let their owner in
    // again and count the entries, so each destructor undoes one level.
    Guard guard;
    clearValues();
    return true;
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to clear a patch registry storage. Caught exception: "
                              << error.what();
    return false;
  }
}

bool PatchRegistryStorage::savePatches(const PatchList& patches) {
  NORV_LOG_SCOPE(kSaveScope);
  // The text first: an entry whose update id cannot be made must not cost the stored values.
  std::string text;
  try {
    nlohmann::json object = nlohmann::json::object();
    // Patch id 42 is stored under the member name "42", which readStoredPatches turns back into a
    // number. Assigning the entry runs its to_json, which throws when the four texts behind the
    // update id are all empty.
    for (const auto& [id, entry] : patches) object[std::to_string(id)] = entry;
    text = object.dump();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError)
        << "Failed to save patches to a patch registry storage. Caught exception: " << error.what();
    return false;
  }
  try {
    // Spans both the clearing and the write, so no other holder of the locks finds the storage
    // emptied in between.
    Guard guard;
    if (!clear()) {
      NORV_LOG(logging::kError)
          << "Failed to clear a patch registry storage. Patches information will not be saved.";
      return false;
    }
    writeText(patchesName, text);
    return true;
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError)
        << "Failed to save patches to a patch registry storage. Caught exception: " << error.what();
    return false;
  }
}

void readStoredPatches(const std::string& patchesText, const std::string& statusesText,
                       PatchList& patches, StateList& states) {
  const nlohmann::json patchObject = NorvJson::ParseOrThrow(patchesText);
  requireStoredKind(patchObject, patchObject.is_object(), "object");
  PatchList read;
  // Members come in the order of their names. If two names read as the same number, the later one
  // wins: with "07" and "7", the entry of "7" is kept.
  for (const auto& item : patchObject.items())
    read.insert_or_assign(std::stoll(item.key()), patchEntryFromJson(item.value()));
  const nlohmann::json stateArray = NorvJson::ParseOrThrow(statusesText);
  requireStoredKind(stateArray, stateArray.is_array(), "array");
  StateList readStates;
  readStates.reserve(stateArray.size());
  // One unreadable record throws and gives up the whole load; it is not skipped.
  for (const nlohmann::json& element : stateArray)
    readStates.push_back(element.get<StatusRecord>());
  // Both texts have been read by now, so a parse error cannot leave the caller's lists half
  // filled. With ids 1 and 2 in the list and 2 and 3 read, the result holds 1, 2 and 3, with 2
  // replaced.
  for (auto& [id, entry] : read) patches.insert_or_assign(id, std::move(entry));
  states = std::move(readStates);
}

bool PatchRegistryStorage::loadPatches(PatchList& patches, StateList& states) {
  NORV_LOG_SCOPE(kLoadScope);
  try {
    Guard guard;
    registry::RegistryKey& storage = key();
    // savePatches deletes "statuses", so a load straight after a save ends here until
    // addPatchState has written a first event.
    if (!storage.doesValueExist(patchesName) || !storage.doesValueExist(statusesName)) {
      NORV_LOG(logging::kWarning)
          << "Failed to load patches. Either \"patches\" or \"statuses\" doesn't exist";
      return false;
    }
    const std::string patchesText = readText(patchesName);
    const std::string statusesText = readText(statusesName);
    readStoredPatches(patchesText, statusesText, patches, states);
    return true;
  } catch (const nlohmann::json::exception& error) {
    // The JSON library's exceptions derive from std::exception, so this handler must stand before
    // the general one to be reached.
    NORV_LOG(logging::kError) << "Failed to parse json. Caught exception: " << error.what();
  } catch (const norv::BaseException& error) {
    NORV_LOG(logging::kError) << "Failed to load patches from a patch registry storage. Caught "
                                 "exception: "
                              << error.what();
  } catch (const std::exception& error) {
    // A member name that is no 64-bit number, a bad deployment id or an unreadable record.
    NORV_LOG(logging::kError) << "Failed to read patches of a patch registry storage. Caught "
                                 "exception: "
                              << error.what();
  }
  return false;
}

bool PatchRegistryStorage::addPatchState(const StatusRecord& record) {
  NORV_LOG_SCOPE(kAddScope);
  try {
    // Built before the Guard, so a record that cannot be turned into JSON fails without waiting
    // for the locks.
    const nlohmann::json event = record;
    // Must cover everything from the read to the write: two appends starting from the same stored
    // list would each write it back without the other's event.
    Guard guard;
    registry::RegistryKey& storage = key();
    nlohmann::json states = nlohmann::json::array();
    if (storage.doesValueExist(statusesName)) {
      // A value that is not text, not JSON or no array holds nothing that could be appended to.
      nlohmann::json stored;
      // After a BaseException, stored is still null, which is no array, so the list starts empty.
      // Other exceptions go to the outer handler and nothing is written.
      try {
        stored = NorvJson::Parse(readText(statusesName));
      } catch (const norv::BaseException&) {
      }
      if (stored.is_array())
        states = std::move(stored);
      else
        NORV_LOG(logging::kWarning) << "Wrong value is in patch registry storage in statuses "
                                       "node. Will be used default empty value.";
    }
    states.push_back(event);
    if (states.size() > kMostKeptStates) {
      // With 10000 events stored, the new one makes 10001 and one is dropped. Appending at the end
      // keeps the oldest at the front, where the erase takes them.
      const size_t dropped = states.size() - kMostKeptStates;
      states.erase(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(dropped));
      NORV_LOG(logging::kWarning) << "The patch registry storage keeps the newest "
                                  << kMostKeptStates << " unsent status events; dropped the "
                                  << dropped << " oldest";
    }
    writeText(statusesName, states.dump());
    return true;
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError)
        << "Failed to add patch state to a patch registry storage. Caught exception: "
        << error.what();
    return false;
  }
}

bool PatchRegistryStorage::reportInstallationFinished(bool finished) {
  NORV_LOG_SCOPE(kFinishedScope) << ": " << (finished ? 1 : 0);
  try {
    Guard guard;
    // Writing 0 and having no value read the same in isInstallationFinished.
    key().setInt32Value(finishedName, finished ? 1 : 0);
    return true;
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to report the installation's end to a patch registry "
                                 "storage. Caught exception: "
                              << error.what();
    return false;
  }
}

bool PatchRegistryStorage::isInstallationFinished() {
  try {
    Guard guard;
    registry::RegistryKey& storage = key();
    // The existence test comes first, so a missing value gives false without being read. A failure
    // gives false as well, so callers cannot tell it from an unfinished installation.
    return storage.doesValueExist(finishedName) && storage.getInt32Value(finishedName) == 1;
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to check if installation finished. Caught exception: "
                              << error.what();
    return false;
  }
}

bool PatchRegistryStorage::hasPatchStates() {
  try {
    Guard guard;
    // Looks only at whether the value exists, so unreadable text in it also gives true.
    return key().doesValueExist(statusesName);
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to check if installation finished. Caught exception: "
                              << error.what();
    return false;
  }
}

}  // namespace norv::trabo::common
