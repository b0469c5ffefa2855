// Named kernel objects shared by the processes of the machine. Each named event or mutex is one
// small file in <root>/objects, named Global.<name> (for "Global\" names) or Session<N>.<name>
// (for "Local\" and bare names) with the name escaped, holding its type, its name and its state.
// Open-file-description locks on bytes beyond the end of the file do the cross-process work, so
// that the operating system cleans up after a process that dies:
//   - a shared "live" lock held by every process that has the object open: a file without one is
//     a stale object from ended processes and is started afresh (or removed at the last close);
//   - a "gate" lock that serialises opening, creating and removing the object;
//   - a short "state" lock around each read-modify-write of the state;
//   - an "ownership" lock held by the process whose thread owns a named mutex. The state keeps an
//     owned marker that only a proper release clears, so whoever next takes the lock after an owner
//     died finds the marker set and reports the mutex abandoned.
// While a wait watches a named object, one thread per process hears of changes through inotify
// (a write of the state file, or its close when a process ends) and wakes the waits; a wait also
// looks again at least every 100 ms, or every few milliseconds where no watch could be set up.
// The file holds only integers and a name, read with pread and checked: a process that rewrites
// or truncates an object's file can upset the object's state, never the memory of its users.
// An object created with a security descriptor keeps it beside the object file, in a file of the
// same name with ".sd" added, which the creator owns (mode 0644): every account must open the
// object file for writing, so it cannot hold the descriptor safely, while the folder's sticky bit
// keeps others from removing or replacing the creator's descriptor file. A descriptor file counts
// only when its owner is the object file's owner, so one that another account leaves or plants
// is ignored. Opens of an existing object are checked against the descriptor. This is an access
// check, not a hard boundary: the object file stays writable by every account.
// Which account may create a name, and which object files count, follows the namespace: a user
// session's names belong to its user (and administrators) from the logon, when root takes away
// what other accounts left for the session (nobody but administrators makes names in a session
// without a user); for administrators and services a
// name of Global\ or session 0 counts only when a service account made it (see sync_named.cpp).
// Thread-safe; the in-process exclusion of state changes is the caller's (one object per file).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "waitable.h"
#include "win32/sddl.h"

namespace win32::detail {

enum class NamedType : uint32_t { kEvent = 1, kMutex = 2 };

// The state words of a named object, as stored in its file.
struct NamedState {
  uint32_t manualReset = 0;
  uint32_t signaled = 0;
  uint32_t ownedMarker = 0;
  uint32_t ownerPid = 0;
  uint32_t ownerTid = 0;
};

class NamedFile {
 public:
  NamedFile(int dirFd, int fd, std::string fileName);
  ~NamedFile();  // at the last close machine-wide the file is removed
  NamedFile(const NamedFile&) = delete;
  NamedFile& operator=(const NamedFile&) = delete;

  // The state lock, taken with a bounded wait; false (ERROR_TIMEOUT set) when another process
  // kept it for seconds.
  bool LockState();
  void UnlockState();
  bool ReadState(NamedState* state);
  bool WriteState(const NamedState& state);

  // The cross-process ownership of a named mutex; never blocks.
  bool TryLockOwnership();
  void UnlockOwnership();

  // Reports changes of the file that other processes make (a write of the state, or a close of
  // the file as when a process ends) to owner->NotifyWaiters() until StopWatching.
  void StartWatching(WaitableObject* owner);
  void StopWatching();
  // How often waits must look at the object anyway: rarely while changes are reported, often
  // when they cannot be (no watch could be set up).
  std::chrono::microseconds PollInterval() const;

 private:
  int dirFd_;
  int fd_;
  std::string fileName_;
  std::atomic<int> watch_{-1};  // the change watch while one is set up
  WaitableObject* owner_ = nullptr;
};

// Makes the in-process object over a named file. fresh: the file was just created or started
// afresh with the initial state (a new mutex's initial owner is taken here, under the gate, so
// that no other process gets in first).
using NamedFactory =
    std::function<std::shared_ptr<WaitableObject>(std::unique_ptr<NamedFile> file, bool fresh)>;

// The security of an open: the descriptor a new object keeps (null: none), and the rights an
// open of an existing object asks for, checked against its descriptor with mapping.
struct NamedAccess {
  const win32::security::SecurityDescriptor* newDescriptor = nullptr;
  DWORD desiredAccess = 0;
  const win32::security::GenericMapping* mapping = nullptr;
};

// Opens (create false) or creates-or-opens (create true) the named object. One object per name
// and process: a second open in this process returns the same object. Null with the Windows
// error set on failure (ERROR_ACCESS_DENIED when the object's descriptor does not grant the
// caller access.desiredAccess); *existed tells whether the object was there before.
std::shared_ptr<WaitableObject> OpenNamedObject(const char16_t* name, NamedType type, bool create,
                                                const NamedState& initial, const NamedFactory& make,
                                                const NamedAccess& access, bool* existed);

// Administrators and the service accounts (LOCAL SERVICE, NETWORK SERVICE): their objects count
// in every namespace.
bool IsServiceAccount(uid_t uid);

// The file name part that a name (the part after the prefix) maps to:
// only [A-Za-z0-9_-] kept, everything else escaped, long names shortened with a digest.
std::string NamedObjectFileName(const std::u16string& name);

}  // namespace win32::detail
