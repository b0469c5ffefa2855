#include "sync_named.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/wts.h"

namespace win32::detail {
namespace {

constexpr uint32_t kMagic = 0x4F4C4F54;  // "TOLO"
constexpr uint32_t kVersion = 1;
// Longest name after the prefix, in UTF-16 units (the limit of a counted kernel string).
constexpr size_t kMaxNameLength = 32767;
// Longest file name that is kept as it is; longer ones are shortened with a digest.
constexpr size_t kMaxPlainFileName = 200;
// How long a lock that another process holds only briefly may keep a caller waiting.
constexpr auto kLockPatience = std::chrono::seconds(2);
// The descriptor file beside an object file, and the most it may hold.
constexpr const char* kDescriptorSuffix = ".sd";
constexpr off_t kMaxDescriptorBytes = off_t{1} << 20;

// The file: a header of 32-bit words with the state, then the name in UTF-16.
struct FileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t type;
  uint32_t nameLength;  // UTF-16 units that follow the header
  NamedState state;
  uint32_t reserved[7];
};
static_assert(sizeof(FileHeader) == 64);
constexpr off_t kStateOffset = offsetof(FileHeader, state);

// Lock bytes, far beyond the end of any object file.
constexpr off_t kLockBase = off_t{1} << 30;
constexpr off_t kLiveByte = kLockBase + 0;
constexpr off_t kGateByte = kLockBase + 1;
constexpr off_t kStateByte = kLockBase + 2;
constexpr off_t kOwnershipByte = kLockBase + 3;

bool SetLock(int fd, off_t byte, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Takes a lock that others hold only for short steps, with a bounded wait.
bool SetLockPatiently(int fd, off_t byte, short type) {
  auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  auto pause = std::chrono::microseconds(20);
  while (!SetLock(fd, byte, type)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
  return true;
}

void Unlock(int fd, off_t byte) { SetLock(fd, byte, F_UNLCK); }

bool ReadExact(int fd, void* buffer, size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

bool WriteExact(int fd, const void* buffer, size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

uint64_t Fnv1a(const std::u16string& text, uint64_t seed) {
  uint64_t hash = seed;
  for (char16_t c : text) {
    for (int shift : {0, 8}) {
      hash ^= static_cast<uint8_t>(c >> shift);
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

// Splits a name into its namespace ("Global" or "Session<N>") and the rest; false with the
// Windows error otherwise.
bool SplitName(const std::u16string& full, std::string* scope, std::u16string* rest) {
  auto startsWith = [&](std::u16string_view prefix) {
    if (full.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t a = full[i], b = prefix[i];
      if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
      if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
      if (a != b) return false;
    }
    return true;
  };
  std::string session = "Session" + std::to_string(win32::machine::CurrentSessionId());
  if (startsWith(u"Global\\")) {
    *scope = "Global";
    *rest = full.substr(7);
  } else if (startsWith(u"Local\\")) {
    *scope = session;
    *rest = full.substr(6);
  } else {
    *scope = session;
    *rest = full;
  }
  if (rest->empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (rest->size() > kMaxNameLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // Object names hold no further levels.
  if (rest->find(u'\\') != std::u16string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

// Opens the objects folder, which the machine's owner makes (open to every account, sticky); one
// found with another owner or mode is refused.
int OpenObjectsFolder() { return win32::machine::OpenOwnedFolder("objects", 01777); }

// Who may create names in a namespace. A user session's: its logged-on user and administrators
// (administrators alone while nobody is logged on to it, so that no account makes names for a
// user still to come). Global\ names and session 0's: any account, as programs of every account
// meet there, but see Counts.
bool MayCreateIn(const std::string& scope, uid_t uid) {
  if (IsServiceAccount(uid) || scope == "Global") return true;
  const std::string prefix = "Session";
  DWORD session = static_cast<DWORD>(std::strtoul(scope.c_str() + prefix.size(), nullptr, 10));
  if (session == 0) return true;
  auto entry = win32::wts::FindSession(session);
  return entry && entry->uid && *entry->uid == uid;
}

bool ServicesNamespace(const std::string& scope) {
  return scope == "Global" || scope == "Session0";
}

// Whether an object file that `owner` made counts as the object for this caller: only when its
// owner may create names there (else it was planted), and for administrators and services a name
// of Global\ or session 0 only when a service account made it, so that no other account can take
// a service's name first or hand a service an object it controls.
bool Counts(const std::string& scope, uid_t owner, uid_t caller) {
  if (!MayCreateIn(scope, owner)) return false;
  return !ServicesNamespace(scope) || IsServiceAccount(owner) || !IsServiceAccount(caller);
}

// Opens an entry of the objects folder without following a link or waiting on a FIFO; the
// descriptor is blocking again once open.
int OpenEntry(int dirFd, const std::string& name, int flags, mode_t mode = 0) {
  int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd >= 0) {
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

DWORD ErrorFromOpen(int err) {
  if (err == ELOOP || err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ETIMEDOUT) return ERROR_TIMEOUT;
  return Win32ErrorFromErrno(err);
}

bool WriteFresh(int fd, NamedType type, const std::u16string& name, const NamedState& initial) {
  FileHeader header{};
  header.magic = kMagic;
  header.version = kVersion;
  header.type = static_cast<uint32_t>(type);
  header.nameLength = static_cast<uint32_t>(name.size());
  header.state = initial;
  if (::ftruncate(fd, 0) != 0) return false;
  return WriteExact(fd, &header, sizeof header, 0) &&
         WriteExact(fd, name.data(), name.size() * sizeof(char16_t), sizeof header);
}

// Checks that a live object's file is a well-formed object of the wanted type and name.
DWORD CheckExisting(int fd, NamedType type, const std::u16string& name) {
  FileHeader header{};
  if (!ReadExact(fd, &header, sizeof header, 0) || header.magic != kMagic ||
      header.version != kVersion)
    return ERROR_INVALID_HANDLE;
  if (header.type != static_cast<uint32_t>(type)) return ERROR_INVALID_HANDLE;
  if (header.nameLength != name.size()) return ERROR_INVALID_HANDLE;
  std::u16string stored(name.size(), u'\0');
  if (!ReadExact(fd, stored.data(), stored.size() * sizeof(char16_t), sizeof header) ||
      stored != name)
    return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

using Descriptor = std::shared_ptr<const security::SecurityDescriptor>;

// The descriptor kept for an object whose file objectOwner owns: ERROR_SUCCESS with *descriptor
// empty when there is none or the one there is another account's; ERROR_ACCESS_DENIED when the
// owner's descriptor file cannot be read as one (the object is then closed rather than open).
DWORD ReadDescriptor(int dirFd, const std::string& name, uid_t objectOwner,
                     Descriptor* descriptor) {
  descriptor->reset();
  int fd = OpenEntry(dirFd, name, O_RDONLY);
  struct stat st {};
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    bool foreign =
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != objectOwner;
    return foreign ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  DWORD result = ERROR_ACCESS_DENIED;
  if (::fstat(fd, &st) == 0) {
    if (st.st_uid != objectOwner) {
      result = ERROR_SUCCESS;
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxDescriptorBytes) {
      std::vector<BYTE> bytes(static_cast<size_t>(st.st_size));
      if (ReadExact(fd, bytes.data(), bytes.size(), 0))
        if (auto parsed = security::FromBinary(bytes.data(), bytes.size())) {
          *descriptor = std::make_shared<const security::SecurityDescriptor>(std::move(*parsed));
          result = ERROR_SUCCESS;
        }
    }
  }
  ::close(fd);
  return result;
}

// Removes what an earlier object of the name left. A leftover of another account that would
// count for this object (its owner owns the object file), or that holds the name this object's
// own descriptor needs, refuses the creation.
DWORD RemoveStaleDescriptor(int dirFd, const std::string& name, uid_t objectOwner,
                            bool nameNeeded) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return ERROR_SUCCESS;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  return nameNeeded || st.st_uid == objectOwner ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Keeps a new object's descriptor in a file of the caller's own, readable by every account.
DWORD WriteDescriptor(int dirFd, const std::string& name,
                      const security::SecurityDescriptor& descriptor) {
  std::vector<BYTE> bytes = security::ToBinary(descriptor);
  int fd = OpenEntry(dirFd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno == EEXIST ? ERROR_ACCESS_DENIED : ErrorFromOpen(errno);
  bool written = ::fchmod(fd, 0644) == 0 && WriteExact(fd, bytes.data(), bytes.size(), 0);
  int err = errno;
  ::close(fd);
  if (written) return ERROR_SUCCESS;
  ::unlinkat(dirFd, name.c_str(), 0);
  return Win32ErrorFromErrno(err);
}

bool Allowed(const Descriptor& descriptor, const NamedAccess& access) {
  if (!descriptor || access.mapping == nullptr) return true;
  return security::AccessAllowed(*descriptor, ::getuid(), access.desiredAccess, *access.mapping);
}

struct CacheEntry {
  std::weak_ptr<WaitableObject> object;
  NamedType type;
  Descriptor descriptor;  // the object's, checked again on every open in this process
};

struct Registry {
  std::mutex mutex;  // guards objects, and serialises this process's opens of named objects
  std::map<std::string, CacheEntry> objects;  // by file path
};

Registry& Objects() {
  static auto* registry = new Registry;  // never destroyed: objects may be closed during exit
  return *registry;
}

// The inotify instance of the process and the thread that turns its events into wake-ups.
class ChangeWatcher {
 public:
  // A watch on the open file fd that notifies owner; -1 when none could be set up.
  int Add(int fd, WaitableObject* owner) {
    std::lock_guard lock(mutex_);
    if (!Start()) return -1;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int watch = ::inotify_add_watch(inotify_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    if (watch >= 0) owners_[watch].push_back(owner);
    return watch;
  }

  void Remove(int watch, WaitableObject* owner) {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(watch);
    if (it == owners_.end()) return;
    std::erase(it->second, owner);
    if (it->second.empty()) {
      owners_.erase(it);
      ::inotify_rm_watch(inotify_, watch);
    }
  }

 private:
  bool Start() {
    if (inotify_ >= 0) return true;
    if (failed_) return false;
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) {
      failed_ = true;
      return false;
    }
    std::thread([this] { Run(); }).detach();
    return true;
  }

  void Run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd p{inotify_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        // Owners stay registered only while a wait holds them, so they are alive here.
        if (auto it = owners_.find(event->wd); it != owners_.end())
          for (WaitableObject* owner : it->second) owner->NotifyWaiters();
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::mutex mutex_;  // guards everything below; held while owners are notified
  int inotify_ = -1;
  bool failed_ = false;
  std::unordered_map<int, std::vector<WaitableObject*>> owners_;  // by watch descriptor
};

ChangeWatcher& Watcher() {
  static auto* watcher = new ChangeWatcher;  // never destroyed: its thread runs until exit
  return *watcher;
}

}  // namespace

bool IsServiceAccount(uid_t uid) {
  if (win32::identity::IsAdministratorUid(uid)) return true;
  std::u16string sid = win32::identity::SidStringForUid(uid);
  return sid == u"S-1-5-19" || sid == u"S-1-5-20";  // LOCAL SERVICE, NETWORK SERVICE
}

std::string NamedObjectFileName(const std::u16string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char16_t c : name) {
    bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                 c == u'_' || c == u'-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    }
  }
  if (out.size() > kMaxPlainFileName) {
    out.resize(kMaxPlainFileName - 40);
    out.push_back('~');
    for (uint64_t part : {Fnv1a(name, 0xcbf29ce484222325ull), Fnv1a(name, 0x84222325cbf29ce4ull)})
      for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(part >> shift) & 0xF]);
  }
  return out;
}

NamedFile::NamedFile(int dirFd, int fd, std::string fileName)
    : dirFd_(dirFd), fd_(fd), fileName_(std::move(fileName)) {}

NamedFile::~NamedFile() {
  // The last process to close the object removes its file (when the folder lets it).
  // The descriptor goes first: once the object file is gone, a new object of the name may
  // keep a descriptor of its own under the same name.
  // Only while the name still names this file: a service may have replaced an object that another
  // account took first, and the name is the service's object then.
  if (SetLockPatiently(fd_, kGateByte, F_WRLCK)) {
    struct stat mine {
    }, named{};
    if (SetLock(fd_, kLiveByte, F_WRLCK) && ::fstat(fd_, &mine) == 0 &&
        ::fstatat(dirFd_, fileName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      ::unlinkat(dirFd_, (fileName_ + kDescriptorSuffix).c_str(), 0);
      ::unlinkat(dirFd_, fileName_.c_str(), 0);
    }
  }
  ::close(fd_);
  ::close(dirFd_);
}

bool NamedFile::LockState() {
  if (SetLockPatiently(fd_, kStateByte, F_WRLCK)) return true;
  SetLastError(ERROR_TIMEOUT);
  return false;
}

void NamedFile::UnlockState() { Unlock(fd_, kStateByte); }

bool NamedFile::ReadState(NamedState* state) {
  return ReadExact(fd_, state, sizeof *state, kStateOffset);
}

bool NamedFile::WriteState(const NamedState& state) {
  return WriteExact(fd_, &state, sizeof state, kStateOffset);
}

void NamedFile::StartWatching(WaitableObject* owner) {
  owner_ = owner;
  watch_ = Watcher().Add(fd_, owner);
}

void NamedFile::StopWatching() {
  int watch = watch_.exchange(-1);
  // The owner is the only one this file ever registers.
  if (watch >= 0) Watcher().Remove(watch, owner_);
}

std::chrono::microseconds NamedFile::PollInterval() const {
  return watch_ >= 0 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(5);
}

bool NamedFile::TryLockOwnership() { return SetLock(fd_, kOwnershipByte, F_WRLCK); }

void NamedFile::UnlockOwnership() { Unlock(fd_, kOwnershipByte); }

std::shared_ptr<WaitableObject> OpenNamedObject(const char16_t* name, NamedType type, bool create,
                                                const NamedState& initial, const NamedFactory& make,
                                                const NamedAccess& access, bool* existed) {
  *existed = false;
  std::u16string full = name;
  std::string scope;
  std::u16string rest;
  if (!SplitName(full, &scope, &rest)) return nullptr;
  // All scopes share the one objects folder, which the machine's owner made: a folder per scope
  // would belong to whichever account used the scope first, and could remove others' objects.
  std::string fileName = scope + "." + NamedObjectFileName(rest);
  std::string descriptorName = fileName + kDescriptorSuffix;
  std::string key = (win32::machine::Root() / "objects" / fileName).string();

  auto& registry = Objects();
  std::lock_guard lock(registry.mutex);
  if (auto it = registry.objects.find(key); it != registry.objects.end()) {
    if (auto object = it->second.object.lock()) {
      if (it->second.type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      if (!Allowed(it->second.descriptor, access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      *existed = true;
      return object;
    }
    registry.objects.erase(it);
  }

  int dirFd = OpenObjectsFolder();
  if (dirFd < 0) {
    SetLastError(ErrorFromOpen(errno));
    return nullptr;
  }
  auto fail = [&](int fd, DWORD error) -> std::shared_ptr<WaitableObject> {
    if (fd >= 0) ::close(fd);
    ::close(dirFd);
    SetLastError(error);
    return nullptr;
  };

  // A create where the caller may not create names opens an existing object only.
  const bool mayCreate = create && MayCreateIn(scope, ::geteuid());
  const DWORD absent = create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    bool created = false;
    if (mayCreate) {
      fd = OpenEntry(dirFd, fileName, O_RDWR | O_CREAT | O_EXCL, 0666);
      created = fd >= 0;
      if (created) ::fchmod(fd, 0666);  // any account may open it, whatever the creator's umask
    }
    if (fd < 0) {
      if (mayCreate && errno != EEXIST) return fail(-1, ErrorFromOpen(errno));
      fd = OpenEntry(dirFd, fileName, O_RDWR);
      if (fd < 0) {
        if (errno == ENOENT && mayCreate) continue;  // removed in between: create it
        return fail(-1, errno == ENOENT ? absent : ErrorFromOpen(errno));
      }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(fd, ERROR_ACCESS_DENIED);
    if (!created && !Counts(scope, st.st_uid, ::geteuid())) {
      // Planted, or taken first by an account this caller must not trust: removed where this
      // caller can (root can in the sticky folder), and never opened as the object.
      if (mayCreate && ::unlinkat(dirFd, fileName.c_str(), 0) == 0) {
        ::unlinkat(dirFd, descriptorName.c_str(), 0);
        ::close(fd);
        continue;
      }
      return fail(fd, mayCreate ? ERROR_ACCESS_DENIED : absent);
    }
    if (!SetLockPatiently(fd, kGateByte, F_WRLCK)) return fail(fd, ErrorFromOpen(errno));
    // The last user may have removed the file while this process waited at the gate.
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    bool fresh = false;
    Descriptor descriptor;
    if (SetLock(fd, kLiveByte, F_WRLCK)) {
      // Nobody has the object open: what the file holds belongs to ended processes.
      if (!mayCreate) {
        ::unlinkat(dirFd, descriptorName.c_str(), 0);
        ::unlinkat(dirFd, fileName.c_str(), 0);
        return fail(fd, absent);
      }
      // Start afresh in a new file, so that nothing is ever written into a file this process did
      // not create. Where the folder does not let this account remove the stale file, it is
      // reused only when it is plainly a stale object file (not, say, a link to another file).
      if (!created) {
        if (::unlinkat(dirFd, fileName.c_str(), 0) == 0) {
          ::close(fd);
          continue;
        }
        FileHeader header{};
        if (st.st_nlink != 1 || !ReadExact(fd, &header, sizeof header, 0) || header.magic != kMagic)
          return fail(fd, ERROR_ACCESS_DENIED);
      }
      if (DWORD error = RemoveStaleDescriptor(dirFd, descriptorName, st.st_uid,
                                              access.newDescriptor != nullptr);
          error != ERROR_SUCCESS)
        return fail(fd, error);
      if (access.newDescriptor != nullptr) {
        // Only the object file's owner keeps a descriptor that counts for the object.
        if (st.st_uid != ::geteuid()) return fail(fd, ERROR_ACCESS_DENIED);
        if (DWORD error = WriteDescriptor(dirFd, descriptorName, *access.newDescriptor);
            error != ERROR_SUCCESS)
          return fail(fd, error);
        descriptor = std::make_shared<const security::SecurityDescriptor>(*access.newDescriptor);
      }
      if (!WriteFresh(fd, type, rest, initial)) {
        DWORD error = ErrorFromOpen(errno);
        if (descriptor) ::unlinkat(dirFd, descriptorName.c_str(), 0);
        return fail(fd, error);
      }
      fresh = true;
    } else if (DWORD error = CheckExisting(fd, type, rest); error != ERROR_SUCCESS) {
      return fail(fd, error);
    } else if (DWORD denied = ReadDescriptor(dirFd, descriptorName, st.st_uid, &descriptor);
               denied != ERROR_SUCCESS || !Allowed(descriptor, access)) {
      return fail(fd, ERROR_ACCESS_DENIED);
    }
    if (!SetLock(fd, kLiveByte, F_RDLCK)) return fail(fd, ErrorFromOpen(errno));
    auto object = make(std::make_unique<NamedFile>(dirFd, fd, fileName), fresh);
    Unlock(fd, kGateByte);
    if (registry.objects.size() >= 256)
      std::erase_if(registry.objects,
                    [](const auto& entry) { return entry.second.object.expired(); });
    registry.objects[key] = CacheEntry{object, type, std::move(descriptor)};
    *existed = !fresh;
    return object;
  }
  return fail(-1, ERROR_TIMEOUT);
}

}  // namespace win32::detail
