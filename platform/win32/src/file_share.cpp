#include "file_share.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "win32/file.h"

namespace win32::detail {
namespace {

// Far beyond any content, so that the markers never touch a byte range that file data or
// other lockers use.
constexpr off_t kShareBase = 0x7FFFFFFF00000000ll;
enum ShareByte { kHasRead = 0, kHasWrite, kHasDelete, kDenyRead, kDenyWrite, kDenyDelete };

// The guard is held for a few system calls; a holder that never lets go (a stopped process)
// makes the opener fail after this long rather than hang.
constexpr int kGuardWaitMs = 2000;

bool Held(int fd, ShareByte byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + byte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

bool Take(int fd, ShareByte byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

ShareGuard::ShareGuard(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  for (int waited = 0; waited <= kGuardWaitMs; ++waited) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // A file system without flock: go on unserialised rather than refuse every open.
      locked_ = true;
      held_ = false;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ShareGuard::~ShareGuard() {
  if (held_) ::flock(fd_, LOCK_UN);
}

int OpenShareDescriptor(int fd) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

bool ShareConflicts(int shareFd, const ShareRequest& request) {
  if (request.read && Held(shareFd, kDenyRead)) return true;
  if (request.write && Held(shareFd, kDenyWrite)) return true;
  if (request.remove && Held(shareFd, kDenyDelete)) return true;
  if (!(request.shareMode & FILE_SHARE_READ) && Held(shareFd, kHasRead)) return true;
  if (!(request.shareMode & FILE_SHARE_WRITE) && Held(shareFd, kHasWrite)) return true;
  if (!(request.shareMode & FILE_SHARE_DELETE) && Held(shareFd, kHasDelete)) return true;
  return false;
}

bool DeleteDenied(int shareFd) { return Held(shareFd, kDenyDelete); }

std::shared_mutex& ShareForkLock() {
  static std::shared_mutex* lock = new std::shared_mutex;  // never destroyed: closes run at exit
  return *lock;
}

bool TakeShare(int shareFd, const ShareRequest& request) {
  bool ok = true;
  if (request.read) ok &= Take(shareFd, kHasRead);
  if (request.write) ok &= Take(shareFd, kHasWrite);
  if (request.remove) ok &= Take(shareFd, kHasDelete);
  if (!(request.shareMode & FILE_SHARE_READ)) ok &= Take(shareFd, kDenyRead);
  if (!(request.shareMode & FILE_SHARE_WRITE)) ok &= Take(shareFd, kDenyWrite);
  if (!(request.shareMode & FILE_SHARE_DELETE)) ok &= Take(shareFd, kDenyDelete);
  return ok;
}

}  // namespace win32::detail
