// The log files: one checked O_APPEND descriptor per file with the file's own locks, and the
// stateless folder operations.
#include "norv/logging/file_system.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "safe_files.h"
#include "win32/file.h"
#include "win32/file_for_testing.h"
#include "win32/no_follow.h"
#include "win32/path.h"
#include "win32/sddl.h"
#include "win32/utf.h"

namespace NorvTolmLogging::FileSystem {
namespace {

using win32::testing_hooks::FileOperation;
using win32::testing_hooks::InjectedFileFailureForTesting;

// The bytes the writers of a log file lock: far beyond any content, and apart from the bytes the
// stand-in's sharing records use. The append byte is held shared by the writers and exclusively
// for a rotation; the notice byte is held exclusively by a writer that wants the append byte
// exclusively, from before it asks until it is done.
constexpr off_t kLockByte = 0x7FFFFFFE00000000ll;
constexpr off_t kNoticeByte = kLockByte + 1;

bool SetLock(int fd, off_t at, short type, bool wait = false) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && wait && errno == EINTR);
  return rc == 0;
}

// How another open file description holds the byte: F_WRLCK, F_RDLCK, or F_UNLCK for not at all.
short HolderOf(int fd, off_t at) {
  struct flock lock {};
  lock.l_type = F_WRLCK;  // conflicts with a lock of either kind
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return F_UNLCK;
  return lock.l_type;
}

// Another open file description holds the byte exclusively. Readers of other accounts can only
// hold shared locks, so this is always a writer.
bool HeldExclusively(int fd, off_t at) { return HolderOf(fd, at) == F_WRLCK; }

// The pauses between looks at a byte that another holds for a moment (a rotation, or the holders
// of the append lock noticing the notice): short first, so that a short hold costs little.
class Pauses {
 public:
  void Next() {
    std::this_thread::sleep_for(pause_);
    pause_ = std::min<std::chrono::microseconds>(pause_ * 2, std::chrono::milliseconds(1));
  }

 private:
  std::chrono::microseconds pause_{20};
};

// Waits, without taking the byte, until no writer holds it exclusively. A writer waiting for
// another's rotation must not hold the notice even for a moment: a shared holder of the notice
// is taken for a reader of another account, which a rotation goes ahead without (File::Lock).
void WaitWhileHeldExclusively(int fd, off_t at) {
  Pauses pauses;
  while (HeldExclusively(fd, at)) pauses.Next();
}

// Tries the byte's lock until it comes or waitMs ran out.
bool WaitForLock(int fd, off_t at, short type, std::chrono::steady_clock::duration wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  Pauses pauses;
  while (!SetLock(fd, at, type)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pauses.Next();
  }
  return true;
}

// Counts the forks this process came from. A child of a fork shares its parent's open file
// descriptions, and with them their locks: what the copied File believes it holds, the parent may
// let go of at any time, and the child's letting go would be the parent's. So a child opens its
// own description before its first line, and lets go of no lock of the shared one.
std::atomic<unsigned> g_forks{0};

unsigned ForkGeneration() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
  });
  return g_forks.load(std::memory_order_relaxed);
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
  return OpenInFolder(folder, posixFolder.string(), posix->filename().string(), name, security);
}

bool File::OpenInFolder(int folder, const std::string& folderPath, const std::string& leaf,
                        const std::u16string& name, SECURITY_ATTRIBUTES* security) {
  const std::filesystem::path file = std::filesystem::path(folderPath) / leaf;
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
  forkGeneration_ = ForkGeneration();
  leaf_ = leaf;
  folderPath_ = folderPath;
  name_ = name;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (!WriteBomIfEmpty()) {
    Close();
    return false;
  }
  return true;
}

bool File::Reopen(SECURITY_ATTRIBUTES* security) {
  if (!IsOpen()) return false;
  const std::u16string name = name_;
  const std::string folderPath = folderPath_, leaf = leaf_;
  // A child of a fork must not share the parent's folder description either; an injected
  // failure goes by the name.
  int folder = g_forks.load(std::memory_order_relaxed) == forkGeneration_ &&
                       InjectedFileFailureForTesting(name, FileOperation::kOpen) == 0
                   ? ::fcntl(folderFd_, F_DUPFD_CLOEXEC, 0)
                   : -1;
  Close();
  if (folder < 0) return Open(name, security);
  return OpenInFolder(folder, folderPath, leaf, name, security);
}

void File::Close() {
  // The locks belong to the open file description, which a child of a fork may keep open: they
  // are let go of here, unless this is that child.
  if (fd_ >= 0 && g_forks.load(std::memory_order_relaxed) == forkGeneration_) Unlock();
  if (fd_ >= 0) ::close(fd_);
  if (folderFd_ >= 0) ::close(folderFd_);
  fd_ = -1;
  folderFd_ = -1;
  shared_ = exclusive_ = announced_ = othersTurn_ = false;
  checkedAt_ = {};
  linesSinceCheck_ = 0;
  knownSize_ = 0;
}

bool File::Lock(LockKind kind, DWORD waitMs) {
  if (!IsOpen()) return false;
  if (kind == LockKind::kShared) {
    if (announced_ || exclusive_) {
      if (!SetLock(fd_, kLockByte, F_RDLCK)) return false;  // converts an exclusive one
      if (announced_) SetLock(fd_, kNoticeByte, F_UNLCK);
      announced_ = exclusive_ = false;
      shared_ = true;
      return true;
    }
    if (shared_) return true;
    // Only a writer of this file (who may write it, so this account) can hold the exclusive
    // lock, for one rotation: the kernel's wait ends with it, without polling.
    if (!SetLock(fd_, kLockByte, F_RDLCK, waitMs > 0)) return false;
    shared_ = true;
    return true;
  }
  if (exclusive_) return true;
  othersTurn_ = false;
  // Once a wait for the notice of this file ran out without another writer in the way (a
  // reader of another account holding it shared), later tries do not wait again: no line waits
  // more than once for that reader. The writers holding the append lock then do not let go
  // before their next check; the rotation that goes ahead all the same may find one of their
  // lines at the end of the rotated file, still whole.
  bool refused = inode_ == refusedInode_ && device_ == refusedDevice_;
  auto wait = std::chrono::milliseconds(waitMs);
  if (!announced_) {
    // Whoever holds the notice waits for the holders of the append lock, this file among them:
    // it lets go before it waits in turn.
    bool noticed = SetLock(fd_, kNoticeByte, F_WRLCK);
    if (!noticed) {
      if (shared_) SetLock(fd_, kLockByte, F_UNLCK);
      shared_ = false;
      noticed = WaitForLock(fd_, kNoticeByte, F_WRLCK, refused ? Clock::duration() : wait);
    }
    // The holder may have let go just as the wait ran out.
    if (!noticed) noticed = SetLock(fd_, kNoticeByte, F_WRLCK);
    if (noticed) {
      announced_ = true;
    } else {
      // Writers hold the notice only exclusively; only a reader of another account holds it
      // shared. Unless one does, the notice was another writer's all along (even when that one
      // has let go by now): its rotation, not this one's, goes ahead, or two rotations would
      // move the same files at once.
      if (HolderOf(fd_, kNoticeByte) != F_RDLCK) {
        othersTurn_ = true;
        return false;
      }
      if (!refused && waitMs > 0) {
        refusedDevice_ = device_;
        refusedInode_ = inode_;
      }
      wait = std::chrono::milliseconds(0);
    }
  }
  // Announced: every holder of the append lock that writes on lets go at its next check, well
  // within the drain wait. What holds it longer is a writer that writes no more lines for now
  // (it checks again before its next line), a reader of another account, or a writer held up
  // between its check and its append (File::Append). The notice stays held when the wait runs
  // out.
  if (!WaitForLock(fd_, kLockByte, F_WRLCK, std::min<Clock::duration>(wait, kDrainWait)))
    return false;
  exclusive_ = true;
  shared_ = false;
  return true;
}

bool File::HeldForRotation() {
  return IsOpen() && (othersTurn_ || HeldExclusively(fd_, kNoticeByte));
}

void File::Unlock() {
  if (shared_ || exclusive_) SetLock(fd_, kLockByte, F_UNLCK);
  if (announced_) SetLock(fd_, kNoticeByte, F_UNLCK);
  shared_ = exclusive_ = announced_ = false;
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

// Why no line lands in a file already rotated away, although most lines are appended without
// any other system call:
//
// A writer appends only while it holds the shared append lock, and it keeps that from its check
// (Check: the notice is not up, the name names the open file) to its next one. While any writer
// holds it, nobody holds the append byte exclusively, so a rotation that got the exclusive lock
// renamed the file before the check of every writer that holds the lock now, and each of them
// found the new file by name. The only rotations that rename a file while its writers hold the
// shared lock are those that went ahead when the drain wait ran out. Such a rotation announced
// itself at some moment A, renames at R >= A + kDrainWait, and keeps the notice up from A until
// it has closed the file (Lock, Close). Take a writer whose check looked at the notice at C and
// found it down, and who appends at W.
//   - If the rotation announced before C, it had renamed and let go before C, and the check's
//     look at the name, after C, found the new file.
//   - Else A > C, so R > C + kDrainWait. A writer that writes on checks again within
//     kCheckLines lines and kCheckInterval (far less than kDrainWait), sees the notice, lets go
//     and waits for the rotation to end: the rotation came without going ahead, or the line
//     came before R. A writer that wrote no more lines for a while checks before its next line
//     (its last check is older than kCheckInterval), so it finds the new file or waits.
//   - What is left is a writer held up (descheduled, stopped) for about kDrainWait between its
//     clock reading before the append and the append. Every append is timed against C: when
//     the clock after it says W may lie beyond C + kDrainWait / 2, the name is checked again;
//     should the file have been rotated away meanwhile, the line is taken back out of it while
//     nothing follows it, and the caller writes it again into the current file; else it stays
//     where it is, whole.
// A rotation whose notice never came (a reader of another account holding the notice byte
// shared, see Lock) keeps no writer out: lines of the other writers may then land at the end of
// the rotated file until their next check, still whole.
File::AppendResult File::Append(const void* bytes, unsigned count, uint64_t limit) {
  if (!IsOpen()) return AppendResult::kNotCurrent;
  if (g_forks.load(std::memory_order_relaxed) != forkGeneration_) {
    Close();  // a child of a fork: the caller opens the file anew, with locks of its own
    return AppendResult::kNotCurrent;
  }
  if (!shared_ || linesSinceCheck_ >= kCheckLines || knownSize_ >= limit ||
      Clock::now() - checkedAt_ >= kCheckInterval) {
    if (!Check()) return AppendResult::kNotCurrent;
    if (knownSize_ >= limit) return AppendResult::kFull;
  }
  bool written = Write(bytes, count);
  ++linesSinceCheck_;
  if (!written) return AppendResult::kWritten;  // a full disk costs the line
  knownSize_ += count;
  if (Clock::now() - checkedAt_ >= kDrainWait / 2 && !KeepLateLine(count))
    return AppendResult::kNotCurrent;
  return AppendResult::kWritten;
}

bool File::Check() {
  // Exclusive writers follow each other only as fast as rotations do; should they still keep
  // coming, the line goes on without waiting for more of them, and is checked after its append.
  constexpr int kWaits = 16;
  for (int turn = 0;; ++turn) {
    // Should the lock not come (a file this account may write but not read), the line is written
    // all the same, and every line checks.
    if (!shared_ && !exclusive_ && SetLock(fd_, kLockByte, F_RDLCK, true)) shared_ = true;
    Clock::time_point at = Clock::now();
    if (!exclusive_ && !announced_ && HeldExclusively(fd_, kNoticeByte)) {
      if (turn < kWaits) {
        // Another writer waits for the append byte: let go, wait for it to be done, and check
        // anew.
        if (shared_) SetLock(fd_, kLockByte, F_UNLCK);
        shared_ = false;
        WaitWhileHeldExclusively(fd_, kNoticeByte);
        continue;
      }
      at -= kDrainWait;  // the next line checks again, and this one after its append
    }
    uint64_t size = 0;
    bool current = IsCurrent(&size);
    checkedAt_ = at;
    linesSinceCheck_ = 0;
    knownSize_ = size;
    if (!current) Unlock();
    return current;
  }
}

bool File::KeepLateLine(unsigned count) {
  if (IsCurrent(nullptr)) return true;
  bool taken = CutOff(count);
  Unlock();
  return !taken;
}

// A full disk took part of a line, or a late line landed in a rotated file: cut it off again,
// so that the file holds whole lines and stays aligned on UTF-16 units. Only while nothing
// follows it, under the exclusive lock.
bool File::CutOff(uint64_t bytes) {
  bool wasShared = shared_;
  bool exclusive = Lock(LockKind::kExclusive, 100);
  off_t end = ::lseek(fd_, 0, SEEK_CUR);  // just behind the appended part
  struct stat st {};
  bool cut = exclusive && end >= static_cast<off_t>(bytes) && ::fstat(fd_, &st) == 0 &&
             st.st_size == end && ::ftruncate(fd_, end - static_cast<off_t>(bytes)) == 0;
  if (wasShared)
    Lock(LockKind::kShared, 0);
  else
    Unlock();
  return cut;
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

bool File::SiblingLeaf(const std::u16string& name, std::string* leaf) {
  if (!IsOpen() || g_forks.load(std::memory_order_relaxed) != forkGeneration_) return false;
  const size_t slash = name.rfind(u'\\'), own = name_.rfind(u'\\');
  if (slash == std::u16string::npos || own == std::u16string::npos || slash != own ||
      slash + 1 >= name.size() || name.compare(0, slash, name_, 0, own) != 0)
    return false;
  *leaf = win32::Utf16ToUtf8(std::u16string_view(name).substr(slash + 1));
  return !leaf->empty() && leaf->find('/') == std::string::npos;
}

bool File::SiblingExists(const std::u16string& name, bool* exists) {
  std::string leaf;
  struct stat st {};
  if (!SiblingLeaf(name, &leaf) ||
      ::fstatat(folderFd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  *exists = !S_ISDIR(st.st_mode);
  return true;
}

bool File::MoveSibling(const std::u16string& from, const std::u16string& to) {
  std::string fromLeaf, toLeaf;
  if (InjectedFileFailureForTesting(from, FileOperation::kMove) != 0 ||
      !SiblingLeaf(from, &fromLeaf) || !SiblingLeaf(to, &toLeaf))
    return false;
  return ::renameat(folderFd_, fromLeaf.c_str(), folderFd_, toLeaf.c_str()) == 0;
}

bool File::DeleteSibling(const std::u16string& name) {
  std::string leaf;
  if (InjectedFileFailureForTesting(name, FileOperation::kDelete) != 0 || !SiblingLeaf(name, &leaf))
    return false;
  return ::unlinkat(folderFd_, leaf.c_str(), 0) == 0;
}

bool File::EmptySiblingForReuse(const std::u16string& name, SECURITY_ATTRIBUTES* security) {
  std::string leaf;
  if (security == nullptr || security->lpSecurityDescriptor == nullptr ||
      InjectedFileFailureForTesting(name, FileOperation::kDelete) != 0 ||
      !SiblingLeaf(name, &leaf) || leaf == leaf_)
    return false;
  const int fd = win32::nofollow::OpenEntry(folderFd_, leaf.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_dev == device_ && st.st_ino == inode_))
    return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;  // conflicts with a lock of either kind, anywhere in the file
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) return false;
  // Only the kept descriptor among the platform's attributes: a new file has no other.
  char names[1024];
  const ssize_t length = ::flistxattr(fd, names, sizeof names);
  if (length < 0 && errno != ENOTSUP) return false;
  for (ssize_t at = 0; at < length;) {
    const std::string_view attribute(names + at);
    if (attribute.rfind("user.", 0) == 0 && attribute != "user.tolm.security") return false;
    at += static_cast<ssize_t>(attribute.size()) + 1;
  }
  bool changed = true;
  if (win32::security::ApplyAttributesToOpenFile(fd, std::filesystem::path(folderPath_) / leaf,
                                                 security, &changed) != ERROR_SUCCESS ||
      changed)
    return false;
  // Cut back to its byte-order mark, which a new file would get first thing: a file cut to
  // nothing would be flushed at its close (the file system's guard against files a crash
  // emptied), and that waits for the disk.
  unsigned char mark[2] = {};
  return ::pread(fd, mark, sizeof mark, 0) == sizeof mark && mark[0] == 0xFF && mark[1] == 0xFE &&
         ::ftruncate(fd, sizeof mark) == 0;
}

bool File::SwapSiblings(const std::u16string& older, const std::u16string& newer) {
  std::string olderLeaf, newerLeaf;
  if (InjectedFileFailureForTesting(older, FileOperation::kMove) != 0 ||
      !SiblingLeaf(older, &olderLeaf) || !SiblingLeaf(newer, &newerLeaf))
    return false;
  struct stat st {};
  const bool olderExists = ::fstatat(folderFd_, olderLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (olderExists && S_ISDIR(st.st_mode)) return false;
  return ::renameat2(folderFd_, olderExists ? olderLeaf.c_str() : newerLeaf.c_str(), folderFd_,
                     olderExists ? newerLeaf.c_str() : olderLeaf.c_str(),
                     olderExists ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0;
}

bool File::WriteBomIfEmpty() {
  if (!IsOpen()) return false;
  if (GetSize() != 0) return true;
  // Two writers that open a new file at once write one mark. When another account keeps the
  // lock, the wait ends and the mark is written anyway.
  Lock(LockKind::kExclusive, 500);
  if (GetSize() == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    Write(kBom, sizeof(kBom));
  }
  Unlock();  // also the notice, when the wait ran out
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

namespace {

struct UniqueFolder {
  int fd = -1;
  UniqueFolder() = default;
  UniqueFolder(const UniqueFolder&) = delete;
  UniqueFolder& operator=(const UniqueFolder&) = delete;
  ~UniqueFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// The checked folder of a log file's Windows path and the file's name in it; false when the
// folder cannot be reached through the checked walk.
bool SplitLogPath(const std::u16string& windowsPath, UniqueFolder* folder, std::string* leaf) {
  size_t slash = windowsPath.find_last_of(u'\\');
  if (slash == std::u16string::npos || slash + 1 >= windowsPath.size()) return false;
  folder->fd = detail::OpenCheckedFolder(windowsPath.substr(0, slash), false, nullptr);
  if (folder->fd < 0) return false;
  *leaf = win32::Utf16ToUtf8(windowsPath.substr(slash + 1));
  return true;
}

}  // namespace

// A log file is renamed and deleted in its checked folder directly, not through the stand-in's
// file functions: those honour the sharing that another account's open or lock of a file it may
// read stands for, and a log's rotation must go ahead whatever another account holds.
bool Path::MoveFile(const std::u16string& from, const std::u16string& to) {
  if (DWORD injected = InjectedFileFailureForTesting(from, FileOperation::kMove)) {
    SetLastError(injected);
    return false;
  }
  UniqueFolder fromFolder, toFolder;
  std::string fromLeaf, toLeaf;
  if (SplitLogPath(from, &fromFolder, &fromLeaf) && SplitLogPath(to, &toFolder, &toLeaf)) {
    if (::renameat(fromFolder.fd, fromLeaf.c_str(), toFolder.fd, toLeaf.c_str()) == 0) return true;
    if (errno != ENOENT) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  // Not reached by name as given (another case of the name): the stand-in resolves it.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void Path::DeleteFile(const std::u16string& name) {
  UniqueFolder folder;
  std::string leaf;
  if (InjectedFileFailureForTesting(name, FileOperation::kDelete) == 0 &&
      SplitLogPath(name, &folder, &leaf) && ::unlinkat(folder.fd, leaf.c_str(), 0) == 0)
    return;
  if (DeleteFileW(name.c_str())) return;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
  MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace NorvTolmLogging::FileSystem
