// Events and mutexes, unnamed (state in this process) or named (state in a shared file, see
// sync_named.h).

#include <mutex>
#include <optional>
#include <vector>

#include "sync_named.h"
#include "waitable.h"
#include "win32/sync.h"

namespace win32::detail {
namespace {

// Implements events and mutexes as objects that the wait calls can try, peek at and give back. An
// unnamed object keeps its state in its fields; a named one reads and writes it through a
// NamedFile. The create and open calls build the object, directly or through a factory handed to
// OpenNamedObject, and put it in the handle table. Set and Release change the state under mutex_,
// then notify so that blocked waits try again. Each owned mutex is also listed in the owning
// thread's t_owned, which lets the end of the thread abandon it.
class EventObject final : public WaitableObject {
 public:
  EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}
  EventObject(std::unique_ptr<NamedFile> file, bool manualReset)
      : manualReset_(manualReset), file_(std::move(file)) {}

  bool Set() { return Change(true); }
  bool Reset() { return Change(false); }

  // Taking an auto-reset event consumes its signal: after one Set the first TryTake gets kYes and
  // the second kNo. A manual-reset event stays signalled until Reset.
  Take TryTake() override {
    std::lock_guard lock(mutex_);
    if (!file_) {
      if (!signaled_) return Take::kNo;
      if (!manualReset_) signaled_ = false;
      return Take::kYes;
    }
    PreserveLastError keep;
    // A state lock that could not be had counts as not signalled, so a wait goes on and tries
    // again instead of failing.
    if (!file_->LockState()) return Take::kNo;
    NamedState state;
    // The read and the clearing below share one hold of the state lock; otherwise two processes
    // could both consume the same signal.
    bool taken = file_->ReadState(&state) && state.signaled != 0;
    if (taken && !manualReset_) {
      state.signaled = 0;
      file_->WriteState(state);
    }
    file_->UnlockState();
    return taken ? Take::kYes : Take::kNo;
  }

  // Looks without consuming. The answer can be outdated once the locks are dropped, so a caller
  // must still be ready for kNo from TryTake.
  bool Peek() override {
    std::lock_guard lock(mutex_);
    if (!file_) return signaled_;
    PreserveLastError keep;
    NamedState state;
    if (!file_->LockState()) return false;
    bool signaled = file_->ReadState(&state) && state.signaled != 0;
    file_->UnlockState();
    return signaled;
  }

  // A wait-all that could not take everything puts back the signal it consumed.
  void GiveBack(Take taken) override {
    // Taking a manual-reset event changed nothing, and setting it here could undo a Reset made in
    // the meantime.
    if (taken != Take::kNo && !manualReset_) Set();
  }

  std::chrono::microseconds LongestPollInterval() const override {
    // Zero means that no polling is needed: an unnamed event changes only in this process, where
    // Set notifies the waits.
    return file_ ? file_->PollInterval() : std::chrono::microseconds{};
  }

 protected:
  void StartWatching() override {
    if (file_) file_->StartWatching(this);
  }
  void StopWatching() override {
    if (file_) file_->StopWatching();
  }

 public:
 private:
  bool Change(bool signaled) {
    {
      std::lock_guard lock(mutex_);
      if (!file_) {
        signaled_ = signaled;
      } else {
        // The error that LockState set is left for the caller of SetEvent or ResetEvent.
        if (!file_->LockState()) return false;
        NamedState state;
        // The whole state is read first because WriteState stores all words: manualReset must go
        // back unchanged. After a failed read nothing is written.
        bool ok = file_->ReadState(&state);
        state.signaled = signaled ? 1 : 0;
        ok = ok && file_->WriteState(state);
        file_->UnlockState();
        if (!ok) {
          SetLastError(ERROR_WRITE_FAULT);
          return false;
        }
      }
    }
    // A reset cannot let a wait succeed, so only a set notifies. This happens after mutex_ is
    // released, as the woken threads need it for TryTake.
    if (signaled) NotifyWaiters();
    return true;
  }

  // For a named event this comes from the file, not from the caller's argument.
  const bool manualReset_;
  std::mutex mutex_;  // guards signaled_; serialises this process's state changes of a named event
  bool signaled_ = false;
  std::unique_ptr<NamedFile> file_;
};

class MutexObject;

// The mutexes a thread owns, abandoned when the thread ends without releasing them.
struct OwnedMutexes {
  // Defined after MutexObject, since it needs the complete class to call Release.
  ~OwnedMutexes();
  // Holds one entry per owned mutex, however often it was taken recursively. The reference keeps
  // an owned mutex alive even when its last handle is closed.
  std::vector<std::shared_ptr<MutexObject>> owned;
};
thread_local OwnedMutexes t_owned;

class MutexObject final : public WaitableObject, public std::enable_shared_from_this<MutexObject> {
 public:
  MutexObject() = default;
  explicit MutexObject(std::unique_ptr<NamedFile> file) : file_(std::move(file)) {}

  Take TryTake() override {
    DWORD self = GetCurrentThreadId();
    bool abandoned = false;
    {
      std::lock_guard lock(mutex_);
      // A further take by the owner only counts: after three takes recursion_ is 3, and three
      // releases are needed. No second entry goes into t_owned.
      if (ownerTid_ == self) {
        ++recursion_;
        return Take::kYes;
      }
      // Must come before the file lock. Threads of this process share the open file description,
      // so the ownership lock would not keep a second thread out.
      if (ownerTid_ != 0) return Take::kNo;
      if (file_) {
        if (!file_->TryLockOwnership()) return Take::kNo;
        // Only the ownership holder touches the marker: a set marker means the last owner ended
        // without releasing.
        NamedState state;
        if (file_->ReadState(&state)) {
          abandoned = state.ownedMarker != 0;
          state.ownedMarker = 1;
          state.ownerPid = GetCurrentProcessId();
          state.ownerTid = self;
          file_->WriteState(state);
        }
      } else {
        abandoned = abandoned_;
        // The abandonment is reported once: the next taker gets kAbandoned, the one after a proper
        // release kYes.
        abandoned_ = false;
      }
      ownerTid_ = self;
      recursion_ = 1;
    }
    // Needs an object already held by a shared_ptr, so a mutex must come from make_shared before
    // its first TryTake.
    t_owned.owned.push_back(shared_from_this());
    return abandoned ? Take::kAbandoned : Take::kYes;
  }

  bool Peek() override {
    std::lock_guard lock(mutex_);
    // A mutex that the caller owns counts as signalled, since TryTake would succeed recursively.
    if (ownerTid_ != 0) return ownerTid_ == GetCurrentThreadId();
    if (!file_) return true;
    // Tests the ownership by taking it for a moment. The owned marker is left alone, so a later
    // TryTake still finds out about an abandoned mutex.
    if (!file_->TryLockOwnership()) return false;
    file_->UnlockOwnership();
    return true;
  }

  void GiveBack(Take taken) override {
    // Undoes one level of ownership. An abandoned mutex goes back as abandoned, so that the next
    // taker still learns of it.
    if (taken != Take::kNo) Release(GetCurrentThreadId(), taken == Take::kAbandoned, false);
  }

  std::chrono::microseconds LongestPollInterval() const override {
    return file_ ? file_->PollInterval() : std::chrono::microseconds{};
  }

 protected:
  void StartWatching() override {
    if (file_) file_->StartWatching(this);
  }
  void StopWatching() override {
    if (file_) file_->StopWatching();
  }

 public:
  // false when the thread does not own the mutex. abandon: hand it on as abandoned.
  bool Release(DWORD thread, bool abandon, bool threadEnds) {
    {
      std::lock_guard lock(mutex_);
      if (ownerTid_ != thread || recursion_ == 0) return false;
      // With recursion_ at 3 a normal release leaves 2 and the mutex stays owned, with no
      // notification. The end of the thread drops all levels at once.
      if (!threadEnds && --recursion_ > 0) return true;
      recursion_ = 0;
      ownerTid_ = 0;
      if (file_) {
        NamedState state;
        if (file_->ReadState(&state)) {
          // Written while the ownership lock is still held. After the unlock another process may
          // set its own marker, which a late write would overwrite.
          state.ownedMarker = abandon ? 1 : 0;
          state.ownerPid = 0;
          state.ownerTid = 0;
          file_->WriteState(state);
        }
        file_->UnlockOwnership();
      } else {
        abandoned_ = abandon;
      }
    }
    // At the end of a thread the list was already moved to AbandonAll, and t_owned may be in
    // destruction, so it is not touched.
    if (!threadEnds) {
      auto& owned = t_owned.owned;
      for (auto it = owned.begin(); it != owned.end(); ++it) {
        if (it->get() == this) {
          std::shared_ptr<MutexObject> keep = std::move(*it);  // released after the erase
          owned.erase(it);
          break;
        }
      }
    }
    // The list's reference may be gone by now, so callers must hold their own for the whole call.
    NotifyWaiters();
    return true;
  }

 private:
  std::mutex mutex_;  // guards everything below
  DWORD ownerTid_ = 0;
  uint32_t recursion_ = 0;
  bool abandoned_ = false;  // unnamed: the last owner ended without releasing
  std::unique_ptr<NamedFile> file_;
};

// Must run on the ending thread, because Release compares the owner with the current thread id.
// The list comes by value and keeps each mutex alive through its Release.
void AbandonAll(std::vector<std::shared_ptr<MutexObject>> list) {
  DWORD self = GetCurrentThreadId();
  for (auto& mutex : list) mutex->Release(self, true, true);
}

OwnedMutexes::~OwnedMutexes() { AbandonAll(std::move(owned)); }

bool IsUnnamed(LPCWSTR name) { return name == nullptr || name[0] == u'\0'; }

HANDLE Insert(std::shared_ptr<WaitableObject> object, bool existed) {
  HANDLE handle = InsertHandle(std::move(object));
  // Set on success too: ERROR_ALREADY_EXISTS is how the caller of a create learns that it got an
  // existing object.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The descriptor that security attributes carry: false (ERROR_INVALID_SECURITY_DESCR set) for one
// that is not a descriptor.
bool DescriptorOf(const SECURITY_ATTRIBUTES* attributes,
                  std::optional<win32::security::SecurityDescriptor>* descriptor) {
  descriptor->reset();
  // No descriptor is not an error: the result stays empty and the call succeeds.
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return true;
  *descriptor = win32::security::FromBinary(attributes->lpSecurityDescriptor);
  if (*descriptor) return true;
  SetLastError(ERROR_INVALID_SECURITY_DESCR);
  return false;
}

// Create on an existing object asks for all of its rights, as an open with them would.
NamedAccess AccessFor(const std::optional<win32::security::SecurityDescriptor>& descriptor,
                      DWORD desiredAccess, const win32::security::GenericMapping& mapping) {
  // The result points into the arguments, so a descriptor must outlive the OpenNamedObject call
  // that uses it.
  return NamedAccess{descriptor ? &*descriptor : nullptr, desiredAccess, &mapping};
}

HANDLE OpenOrCreateEvent(bool create, bool manualReset, bool initialState, LPCWSTR name,
                         const NamedAccess& access) {
  NamedState initial;
  initial.manualReset = manualReset ? 1 : 0;
  initial.signaled = initialState ? 1 : 0;
  bool existed = false;
  auto object = OpenNamedObject(
      name, NamedType::kEvent, create, initial,
      [](std::unique_ptr<NamedFile> file, bool) -> std::shared_ptr<WaitableObject> {
        NamedState state;
        // The stored kind wins over the requested one: creating with manualReset TRUE over an
        // existing auto-reset event gives an auto-reset object.
        bool manual = file->ReadState(&state) && state.manualReset != 0;
        return std::make_shared<EventObject>(std::move(file), manual);
      },
      access, &existed);
  if (!object) return nullptr;
  return Insert(std::move(object), existed);
}

HANDLE OpenOrCreateMutex(bool create, bool initialOwner, LPCWSTR name, const NamedAccess& access) {
  bool existed = false;
  auto object = OpenNamedObject(
      name, NamedType::kMutex, create, NamedState{},
      [initialOwner](std::unique_ptr<NamedFile> file,
                     bool fresh) -> std::shared_ptr<WaitableObject> {
        auto mutex = std::make_shared<MutexObject>(std::move(file));
        // initialOwner has no effect on a mutex that already existed; the caller has to wait for
        // it like anyone else.
        if (fresh && initialOwner) mutex->TryTake();
        return mutex;
      },
      access, &existed);
  if (!object) return nullptr;
  return Insert(std::move(object), existed);
}

}  // namespace

// Moves the list out, so the destructor of t_owned later finds nothing left to abandon.
void AbandonMutexesOfEndingThread() { AbandonAll(std::move(t_owned.owned)); }

}  // namespace win32::detail

using win32::detail::EventObject;
using win32::detail::LookupHandleAs;
using win32::detail::MutexObject;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  std::optional<win32::security::SecurityDescriptor> descriptor;
  // Checked before the name is looked at, so a malformed descriptor fails the call for an unnamed
  // event too.
  if (!win32::detail::DescriptorOf(security, &descriptor)) return nullptr;
  if (win32::detail::IsUnnamed(name))
    return win32::detail::Insert(
        std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE), false);
  return win32::detail::OpenOrCreateEvent(
      true, manualReset != FALSE, initialState != FALSE, name,
      win32::detail::AccessFor(descriptor, EVENT_ALL_ACCESS,
                               win32::security::kEventGenericMapping));
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  if (win32::detail::IsUnnamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return win32::detail::OpenOrCreateEvent(
      false, false, false, name,
      win32::detail::AccessFor(std::nullopt, desiredAccess, win32::security::kEventGenericMapping));
}

BOOL SetEvent(HANDLE event) {
  auto object = LookupHandleAs<EventObject>(event);
  return object && object->Set() ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = LookupHandleAs<EventObject>(event);
  return object && object->Reset() ? TRUE : FALSE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name) {
  std::optional<win32::security::SecurityDescriptor> descriptor;
  if (!win32::detail::DescriptorOf(security, &descriptor)) return nullptr;
  if (win32::detail::IsUnnamed(name)) {
    auto mutex = std::make_shared<MutexObject>();
    // Cannot fail, as no other thread knows the new mutex yet.
    if (initialOwner) mutex->TryTake();
    return win32::detail::Insert(std::move(mutex), false);
  }
  return win32::detail::OpenOrCreateMutex(
      true, initialOwner != FALSE, name,
      win32::detail::AccessFor(descriptor, MUTEX_ALL_ACCESS,
                               win32::security::kMutexGenericMapping));
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL, LPCWSTR name) {
  if (win32::detail::IsUnnamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return win32::detail::OpenOrCreateMutex(
      false, false, name,
      win32::detail::AccessFor(std::nullopt, desiredAccess, win32::security::kMutexGenericMapping));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = LookupHandleAs<MutexObject>(mutex);
  if (!object) return FALSE;
  // Gives up one level of recursion. Another thread of the same process is refused just like a
  // foreign one.
  if (!object->Release(GetCurrentThreadId(), false, false)) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
