// The log files: one checked O_APPEND descriptor per file with the file's own locks, and the
// stateless folder operations.
#include "norv/logging/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "safe_files.h"
#include "win32/file.h"
#include "win32/file_for_testing.h"
#include "win32/path.h"

namespace NorvTolmLogging::FileSystem {
namespace {

using win32::testing_hooks::FileOperation;
using win32::testing_hooks::InjectedFileFailureForTesting;

// The byte the writers of a log file lock: far beyond any content, and apart from the bytes the
// stand-in's sharing records use.
constexpr off_t kLockByte = 0x7FFFFFFE00000000ll;

bool SetLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

File::~File() { Close(); }

bool File::Open(const std::u16string& name, SECURITY_ATTRIBUTES* security) {
  if (IsOpen()) return true;
  if (DWORD injected = InjectedFileFailureForTesting(name, FileOperation::kOpen)) {
    SetLastError(injected);
    return false;
  }
  size_t slash = name.rfind(u'\\');
  if (slash == std::u16string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  auto posix = win32::ToPosixPath(name);
  if (!posix) return false;
  std::filesystem::path posixFolder;
  int folder = detail::OpenCheckedFolder(name.substr(0, slash == 2 ? 3 : slash), false, nullptr,
                                         &posixFolder);
  if (folder < 0) return false;
  // The folder as the walk found it (the names on disk), with the file's name as it resolved.
  std::filesystem::path file = posixFolder / posix->filename();
  bool created = false;
  int fd = -1;
  // A file deleted between its open and its check (a rotation of another writer) is opened anew.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    fd = detail::OpenCheckedLogFile(folder, file, name, security, &created);
    if (fd < 0 && GetLastError() != ERROR_FILE_NOT_FOUND) break;
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(folder);
    return false;
  }
  fd_ = fd;
  folderFd_ = folder;
  leaf_ = file.filename().string();
  name_ = name;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (!WriteBomIfEmpty()) {
    Close();
    return false;
  }
  return true;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);  // lets go of the file's lock too
  if (folderFd_ >= 0) ::close(folderFd_);
  fd_ = -1;
  folderFd_ = -1;
  locked_ = false;
}

bool File::Lock(LockKind kind, DWORD waitMs) {
  if (!IsOpen()) return false;
  short type = kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK;
  if (kind == LockKind::kShared && waitMs > 0) {
    // Only a writer of this file (who may write it, so this account) can hold the exclusive
    // lock, for one rotation: the kernel's wait ends with it, without polling.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockByte;
    lock.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(fd_, F_OFD_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    locked_ = true;
    lockKind_ = kind;
    return true;
  }
  // Once a wait for the exclusive lock of this file ran out without a rotation in the way (a
  // reader of another account holding the shared lock), later tries do not wait again: no line
  // waits more than once for that reader.
  if (kind == LockKind::kExclusive && inode_ == refusedInode_ && device_ == refusedDevice_)
    waitMs = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto pause = std::chrono::microseconds(20);
  // Holders keep the lock for one write or one rotation: a short pause finds it free again.
  while (!SetLock(fd_, type)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (kind == LockKind::kExclusive && !HeldForRotation()) {
        refusedDevice_ = device_;
        refusedInode_ = inode_;
      }
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
  locked_ = true;
  lockKind_ = kind;
  return true;
}

bool File::HeldForRotation() {
  if (!IsOpen()) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockByte;
  lock.l_len = 1;
  return ::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

void File::Unlock() {
  if (!locked_) return;
  SetLock(fd_, F_UNLCK);
  locked_ = false;
}

bool File::IsCurrent(uint64_t* size) {
  if (!IsOpen()) return false;
  struct stat st {};
  if (::fstatat(folderFd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_dev != device_ || st.st_ino != inode_) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Write(const void* bytes, unsigned count) {
  if (!IsOpen()) return false;
  if (DWORD injected = InjectedFileFailureForTesting(name_, FileOperation::kWrite)) {
    SetLastError(injected);
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd_, bytes, count);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(count)) return true;
  if (n > 0) CutOff(static_cast<uint64_t>(n));
  SetLastError(n < 0 ? Win32ErrorFromErrno(errno) : ERROR_DISK_FULL);
  return false;
}

// A full disk took part of a line: cut it off again, so that the file holds whole lines and
// stays aligned on UTF-16 units. Only while nothing follows it, under the exclusive lock.
void File::CutOff(uint64_t bytes) {
  bool wasLocked = locked_;
  LockKind wasKind = lockKind_;
  bool exclusive = Lock(LockKind::kExclusive, 100);
  off_t end = ::lseek(fd_, 0, SEEK_CUR);  // just behind the appended part
  struct stat st {};
  if (exclusive && end >= static_cast<off_t>(bytes) && ::fstat(fd_, &st) == 0 &&
      st.st_size == end) {
    [[maybe_unused]] int rc = ::ftruncate(fd_, end - static_cast<off_t>(bytes));
  }
  if (wasLocked)
    Lock(wasKind, 0);
  else
    Unlock();
}

uint64_t File::GetSize() {
  uint64_t size = 0;
  return SeekToEnd(&size) ? size : 0;
}

bool File::SeekToEnd(uint64_t* position) {
  if (!IsOpen()) return false;
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return false;
  *position = static_cast<uint64_t>(end);
  return true;
}

void File::Flush() {
  if (!IsOpen()) return;
  if (InjectedFileFailureForTesting(name_, FileOperation::kFlush) != 0) return;
  ::fsync(fd_);
}

bool File::IsOpen() { return fd_ >= 0; }

bool File::WriteBomIfEmpty() {
  if (!IsOpen()) return false;
  if (GetSize() != 0) return true;
  // Two writers that open a new file at once write one mark. When another account keeps the
  // lock, the wait ends and the mark is written anyway.
  bool exclusive = Lock(LockKind::kExclusive, 500);
  if (GetSize() == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    Write(kBom, sizeof(kBom));
  }
  if (exclusive) Unlock();
  return true;
}

File* Path::NewFile() { return new File(); }

bool Path::FileExists(const std::u16string& name) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(name.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Path::CreateDirectoryTree(const std::u16string& path, SECURITY_ATTRIBUTES* security) {
  int fd = detail::OpenCheckedFolder(path, true, security);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool Path::MoveFile(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void Path::DeleteFile(const std::u16string& name) {
  if (DeleteFileW(name.c_str())) return;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
  MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace NorvTolmLogging::FileSystem
