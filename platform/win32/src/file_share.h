// Share modes between the handles of all processes. Each handle that reads, writes or deletes
// holds its own open file description of the file, with read locks on bytes far beyond any
// content: one byte per access it has and one per share it denies. An opener tests the bytes
// that conflict with it while holding flock on the file, which serialises testing and taking
// the bytes. The kernel drops the locks when the description closes, also when its process dies.
// Thread-safe.
#pragma once

#include <shared_mutex>

#include "win32/base.h"

namespace win32::detail {

struct ShareRequest {
  bool read = false;
  bool write = false;
  bool remove = false;  // DELETE access
  DWORD shareMode = 0;  // FILE_SHARE_* bits
};

// Holds flock on a file descriptor for the lifetime of the object (bounded wait).
class ShareGuard {
 public:
  explicit ShareGuard(int fd);
  ~ShareGuard();
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;  // the caller may go on
  bool held_ = false;    // flock is held and must be let go
};

// A second description of the file behind fd that may hold share locks (read-only); -1 when
// the file cannot be opened for reading.
int OpenShareDescriptor(int fd);

// True when an existing handle's access or sharing conflicts with the request. The guard on
// shareFd must be held.
bool ShareConflicts(int shareFd, const ShareRequest& request);

// True when some handle denies delete sharing (the check of a rename or deletion).
bool DeleteDenied(int shareFd);

// Records the request on shareFd. The guard must be held. False when the kernel refused.
bool TakeShare(int shareFd, const ShareRequest& request);

// Between its fork and its exec a child holds a copy of every descriptor of the process, so a
// handle closed meanwhile would keep its share record (and deny what it denied) until that exec.
// Process creation holds this exclusively from before the fork until the child has run exec (or
// failed); a handle closes its share descriptor holding it shared, so that the record ends with
// CloseHandle, as it does on Windows.
std::shared_mutex& ShareForkLock();

}  // namespace win32::detail
