/*
 * Carries out the Win32 file calls with POSIX descriptors and turns each errno into a Win32 last
 * error. A name passes through ResolveArgument, which parses it, applies injected failures and
 * finds the POSIX path. OpenFile then builds a FileObject and puts it in the handle table, where
 * the calls that take a handle find it again through LookupFile. Moving, deleting and removing
 * work on an entry of its opened parent folder instead: they check it, hold a ShareGuard and only
 * then change the name, because POSIX itself would ignore the share modes of open handles.
 */
#include "win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "file_internal.h"
#include "file_share.h"
#include "handles.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/owners.h"
#include "win32/sddl.h"
#include "win32/utf.h"

namespace win32::detail {
namespace fs = std::filesystem;
using testing_hooks::FileOperation;

namespace {

// A share mode with a bit outside these three makes OpenFile fail with ERROR_INVALID_PARAMETER.
constexpr DWORD kKnownShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// GENERIC_ALL and MAXIMUM_ALLOWED stand in this list and the next, so either one asks for O_RDWR.
// Executing counts as reading, since both need the file's data.
constexpr DWORD kReadRights =
    GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA;
// Kept apart from the write rights because appending alone opens the file with O_APPEND, while
// together with a write right it is an ordinary write.
constexpr DWORD kAppendRights = FILE_APPEND_DATA;
// These count for the share check only. DELETE alone opens no data access, and the file is then
// held by an O_PATH descriptor.
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;

}  // namespace

// An open file or folder.
class FileObject : public KernelObject {
 public:
  // Runs when the last shared pointer goes, which may be later than CloseHandle if another call
  // still uses the object. The name is removed before the descriptors are closed: while the file
  // is open its inode number cannot be given to a new file, so the comparison of device and inode
  // can be relied on.
  ~FileObject() override {
    if (deleteOnClose) {
      // Only when the name still names this file: another file may have taken the name.
      struct stat st {};
      if (::lstat(posixPath.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
        if (S_ISDIR(st.st_mode))
          ::rmdir(posixPath.c_str());
        else
          ::unlink(posixPath.c_str());
      }
    }
    // Deferred, so that an object without a share record never takes the lock. Once taken it is
    // held to the end of the destructor and so covers both closes.
    std::shared_lock<std::shared_mutex> forks(ShareForkLock(), std::defer_lock);
    if (shareFd >= 0) forks.lock();
    // If both fields ever hold the same number it is closed once, by the next line. A second close
    // could hit a descriptor that another thread has just been given.
    if (shareFd >= 0 && shareFd != fd) ::close(shareFd);
    if (fd >= 0) ::close(fd);
  }

  // Stays -1 until OpenFile releases its own descriptor into it; from then on the destructor
  // closes it.
  int fd = -1;
  int shareFd = -1;  // holds this handle's share record; -1 when it takes part in none
  // canRead and canWrite record what was really granted, which for MAXIMUM_ALLOWED can be less
  // than was asked. Both are false for a folder.
  bool canRead = false;
  bool canWrite = false;
  bool directory = false;
  bool deleteOnClose = false;
  // The identity of the open file, taken with fstat from the descriptor rather than from the name.
  dev_t dev = 0;
  ino_t ino = 0;
  // This path and the Windows one are the names at the time of opening. A later rename does not
  // change them, so they must not be taken as proof of where the file is now.
  fs::path posixPath;
  std::u16string windowsPath;
};

namespace {

// Lets a failing check be a single return statement; FailBool is the same for functions that
// return BOOL.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A path argument parsed, resolved and checked against the injected failures.
struct PathArgument {
  ParsedPath parsed;
  // The parsed path as text again. Injected failures are looked up by it, and a move between file
  // systems hands it to CopyFileW.
  std::u16string full;
  fs::path posix;
  bool exists = false;
};

// An empty result means that the call has failed and the caller returns at once. This function
// sets the last error for a null path and an injected failure; when parsing or resolving fails it
// adds none of its own.
std::optional<PathArgument> ResolveArgument(LPCWSTR path, std::optional<FileOperation> op) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  auto parsed = ParseWindowsPath(std::u16string_view(path, U16Length(path)));
  if (!parsed) return std::nullopt;
  PathArgument arg;
  arg.parsed = *parsed;
  arg.full = parsed->ToString();
  // Comes before the path is resolved, so an injected failure is reported even for a file that
  // does not exist. Callers pass no operation where nothing is to be injected, as for the new name
  // of a move.
  if (op) {
    if (DWORD injected = InjectedFileFailure(arg.full, *op); injected != 0) {
      SetLastError(injected);
      return std::nullopt;
    }
  }
  auto posix = ResolvePosix(arg.parsed, &arg.exists);
  if (!posix) return std::nullopt;
  arg.posix = std::move(*posix);
  return arg;
}

// ENOENT does not say whether the last name or a folder above it is missing, so NotFoundError gets
// the path to choose the code.
DWORD ErrorForPath(int err, const fs::path& posix) {
  if (err == ENOENT || err == ENOTDIR) return NotFoundError(posix);
  return Win32ErrorFromErrno(err);
}

}  // namespace

// Counts in steps of 100 ns: 1 s and 250 ns after the Unix epoch become 10000000 + 2 ticks plus
// kFileTimeUnixEpoch, the odd 50 ns being dropped. A time before the FILETIME epoch would be
// negative and becomes 0.
ULONGLONG TimespecToFileTime(const timespec& ts) {
  int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                  static_cast<int64_t>(kFileTimeUnixEpoch);
  return ticks < 0 ? 0 : static_cast<ULONGLONG>(ticks);
}

timespec FileTimeToTimespec(const FILETIME& ft) {
  int64_t ticks =
      static_cast<int64_t>(FileTimeToUint64(ft)) - static_cast<int64_t>(kFileTimeUnixEpoch);
  timespec ts{};
  ts.tv_sec = ticks / 10000000;
  ts.tv_nsec = (ticks % 10000000) * 100;
  // Division in C++ rounds toward zero, so a time before 1970 leaves a negative remainder, which a
  // timespec may not have. One tick before the epoch gives 0 s and -100 ns, corrected here to -1 s
  // and 999999900 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Windows attributes that have no POSIX counterpart are kept in this extended attribute.
constexpr const char* kAttributeName = "user.tolm.attributes";
// The mask is applied both when storing and when reading, so a stored number cannot bring in other
// bits such as FILE_ATTRIBUTE_DIRECTORY. FILE_ATTRIBUTE_READONLY is left out because the write
// bits of the mode carry it.
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The value is decimal text without a terminator, so the buffer is zeroed and its last byte is
// kept back. A DWORD has at most 10 digits and fits. With a descriptor the path is not used.
std::optional<DWORD> StoredAttributes(const fs::path& posix, int fd = -1) {
  char text[16] = {};
  ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttributeName, text, sizeof(text) - 1)
                      : ::getxattr(posix.c_str(), kAttributeName, text, sizeof(text) - 1);
  // A missing, empty or overlong value gives no result, which is not the same as a stored "0":
  // AttributesOf takes the first as FILE_ATTRIBUTE_ARCHIVE and the second as no attributes at all.
  if (n <= 0) return std::nullopt;
  return static_cast<DWORD>(std::strtoul(text, nullptr, 10)) & kStoredAttributes;
}

// A file of mode 0644 with nothing stored reports ARCHIVE, and with mode 0444 ARCHIVE and
// READONLY. A folder never gets READONLY from its mode.
DWORD AttributesOf(const struct stat& st, const fs::path& posix, int fd) {
  DWORD attributes = 0;
  auto stored = StoredAttributes(posix, fd);
  if (S_ISDIR(st.st_mode)) {
    attributes = FILE_ATTRIBUTE_DIRECTORY | stored.value_or(0);
  } else {
    attributes = stored.value_or(FILE_ATTRIBUTE_ARCHIVE);
    if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // NORMAL has a meaning only when it stands alone, so it is reported just when no other bit is
  // set, as for a writable file with a stored "0".
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Read-only means that nobody has a write bit: 0444 is, 0464 is not. Folders are left out, in step
// with AttributesOf.
bool IsReadOnlyFile(const struct stat& st) {
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0;
}

// The creation time starts out as the modification time and is replaced only if the file system
// knows the birth time. With a descriptor the answer is about the open file, whatever its name is
// by now.
FileTimes TimesOf(const struct stat& st, const fs::path& posix, int fd) {
  FileTimes times{TimespecToFileTime(st.st_mtim), TimespecToFileTime(st.st_atim),
                  TimespecToFileTime(st.st_mtim)};
  struct statx sx {};
  int rc = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                   : ::statx(AT_FDCWD, posix.c_str(), 0, STATX_BTIME, &sx);
  // statx can succeed without having filled in the birth time; the returned mask tells whether it
  // did.
  if (rc == 0 && (sx.stx_mask & STATX_BTIME)) {
    timespec birth{static_cast<time_t>(sx.stx_btime.tv_sec),
                   static_cast<long>(sx.stx_btime.tv_nsec)};
    times.creation = TimespecToFileTime(birth);
  }
  return times;
}

namespace {

// Opens the share descriptor of a path that is to be renamed or deleted, to test delete sharing.
// -1 when the path cannot be opened for reading (its holders then cannot be asked).
int ShareDescriptorAt(int folder, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO.
  return nofollow::OpenEntry(folder, name.c_str(), O_RDONLY | O_NONBLOCK);
}

// The fsync of a folder after a rename, for MOVEFILE_WRITE_THROUGH.
void SyncFolder(int folder) {
  // Opened anew through "." because fsync fails on an O_PATH descriptor, and this way the one
  // passed in may be of either kind. A failure is not reported: the rename has already taken
  // place.
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The descriptor that security attributes carry; false with the error when it is malformed.
bool AttributesDescriptor(const SECURITY_ATTRIBUTES* attributes,
                          std::optional<security::SecurityDescriptor>* descriptor) {
  // Emptied first, so a result of true with no descriptor means that the caller gave none, and the
  // default rights apply.
  descriptor->reset();
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return true;
  *descriptor = security::FromBinary(attributes->lpSecurityDescriptor);
  if (!*descriptor) return Fail(ERROR_INVALID_SECURITY_DESCR);
  return true;
}

}  // namespace

// The shared pointer keeps the object and its descriptors open for the rest of a call, even if
// another thread closes the handle in the meantime.
std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

// The order matters: arguments are checked, the file is opened or created, its access list is
// applied, the share record is taken, and only then is an existing file truncated. Truncating
// earlier would empty a file whose other holders refuse this open. The handle is inserted last, so
// no caller sees an object that is half set up.
HANDLE OpenFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                const SECURITY_ATTRIBUTES* securityAttributes, DWORD disposition, DWORD flags) {
  if ((shareMode & ~kKnownShareBits) != 0 || disposition < CREATE_NEW ||
      disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (flags & FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  ShareRequest request;
  // The request describes the access as the share check sees it. GENERIC_READ with DELETE gives
  // read and remove; deleting on close counts as remove even without the DELETE right.
  request.read = (desiredAccess & kReadRights) != 0;
  request.write = (desiredAccess & (kWriteRights | kAppendRights)) != 0;
  request.remove = (desiredAccess & kDeleteRights) != 0 || deleteOnClose;
  request.shareMode = shareMode;
  // True for FILE_APPEND_DATA alone, false once GENERIC_WRITE is added. O_APPEND then makes the
  // kernel put each write at the end of the file.
  const bool appendOnly = (desiredAccess & kAppendRights) && !(desiredAccess & kWriteRights);
  const bool truncate = disposition == TRUNCATE_EXISTING || disposition == CREATE_ALWAYS;
  // CREATE_ALWAYS may come without write access, and the truncation further down has its own way
  // for that case.
  if (disposition == TRUNCATE_EXISTING && !request.write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  std::optional<security::SecurityDescriptor> descriptor;
  // Parsed before anything is opened, so a malformed descriptor cannot leave a new file behind.
  if (!AttributesDescriptor(securityAttributes, &descriptor)) return INVALID_HANDLE_VALUE;
  auto arg = ResolveArgument(fileName, FileOperation::kOpen);
  if (!arg) return INVALID_HANDLE_VALUE;

  struct stat st {};
  bool existed = StatResolved(arg->parsed, arg->posix, &st);
  // Saved at once, because any later call may overwrite errno.
  int statError = errno;
  if (!existed && statError != ENOENT && statError != ENOTDIR) {
    // A link, a FIFO or another file the drives never hold.
    SetLastError(ErrorForResolved(statError, arg->posix));
    return INVALID_HANDLE_VALUE;
  }
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and never for writing or truncating.
  // CREATE_NEW reports that the name is taken instead.
  if (existed && S_ISDIR(st.st_mode)) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || request.write || truncate) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  // An early answer for the usual case. A file that appears after this check is still caught by
  // O_EXCL below.
  if (existed && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (!existed && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    SetLastError(ErrorForPath(statError, arg->posix));
    return INVALID_HANDLE_VALUE;
  }
  // Windows refuses to change a read-only file; root would otherwise be let through.
  if (existed && IsReadOnlyFile(st) && (request.write || truncate || deleteOnClose)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A name that ends in a separator can only mean a folder: on an existing file it is an invalid
  // name, and where nothing exists it is a missing path.
  if (arg->parsed.trailingSeparator && !(existed && S_ISDIR(st.st_mode))) {
    SetLastError(existed ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  // O_CLOEXEC keeps the descriptor out of programs started later, where it would hold the file
  // open.
  int base = O_CLOEXEC | O_NOCTTY;
  if (flags & FILE_FLAG_WRITE_THROUGH) base |= O_DSYNC;
  if (appendOnly) base |= O_APPEND;
  int mode;
  // O_RDONLY is also the choice when neither reading nor writing is asked, because creating a file
  // needs a real access mode. An existing file is then opened with O_PATH instead.
  if (request.read && request.write)
    mode = O_RDWR;
  else if (request.write)
    mode = O_WRONLY;
  else
    mode = O_RDONLY;
  bool dataAccess = request.read || request.write;

  UniqueFd fd;
  bool created = false;
  if (existed && S_ISDIR(st.st_mode)) {
    fd = UniqueFd(OpenResolved(arg->parsed, arg->posix, O_RDONLY | O_DIRECTORY));
    // O_PATH needs no read permission on the folder itself, so its attributes can still be queried
    // through the handle.
    if (fd.get() < 0 && errno == EACCES)
      fd = UniqueFd(OpenResolved(arg->parsed, arg->posix, O_PATH | O_DIRECTORY));
  } else {
    const bool mayCreate =
        disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    // A file that gets an access list starts out as the creator's alone, so that nobody can
    // open it by its POSIX mode before the list is applied.
    const mode_t createMode = descriptor && descriptor->daclPresent ? 0600 : 0666;
    // Creating and opening are tried in turn so that it is known for certain who made the file.
    // With OPEN_ALWAYS the exclusive create may fail with EEXIST, and the file may be gone before
    // the plain open, which then gives ENOENT; the next turn creates it. Eight turns keep a name
    // that keeps coming and going from holding the call forever.
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
      if (mayCreate) {
        fd = UniqueFd(
            OpenResolved(arg->parsed, arg->posix, base | mode | O_CREAT | O_EXCL, createMode));
        if (fd.get() >= 0) {
          created = true;
          break;
        }
        // EEXIST is final for CREATE_NEW. For the other two dispositions it means that the file is
        // to be opened as it is.
        if (errno != EEXIST || disposition == CREATE_NEW) break;
      }
      // Without data access O_PATH is enough for fstat and asks for no permission on the file's
      // contents.
      int openMode = dataAccess ? mode : O_PATH;
      fd = UniqueFd(OpenResolved(arg->parsed, arg->posix, base | openMode));
      // MAXIMUM_ALLOWED takes what it can get: if reading and writing together are refused,
      // reading alone is tried. Clearing request.write keeps canWrite and the share record true to
      // the access that was really obtained.
      if (fd.get() < 0 && errno == EACCES && (desiredAccess & MAXIMUM_ALLOWED) && mode == O_RDWR) {
        mode = O_RDONLY;
        request.write = false;
        fd = UniqueFd(OpenResolved(arg->parsed, arg->posix, (base & ~O_APPEND) | mode));
      }
      if (fd.get() >= 0 || errno != ENOENT || !mayCreate) break;
    }
  }
  if (fd.get() < 0) {
    int err = errno;
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorForResolved(err, arg->posix));
    return INVALID_HANDLE_VALUE;
  }
  // Asked again of the descriptor, since the name may have come to mean another file after the
  // first look. The type, device and inode used from here on belong to what was opened.
  if (::fstat(fd.get(), &st) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // Repeats the folder check for the case where a folder has taken the name since.
  if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  // A new file gets the access list the caller gave (with what its folder passes down) before
  // the handle is handed out.
  if (created && descriptor) {
    // On the open file, which another process may have renamed meanwhile; the name is removed
    // only while it still names it.
    if (DWORD error = security::ApplyAttributesToNewFile(fd.get(), arg->posix, securityAttributes);
        error != ERROR_SUCCESS) {
      struct stat named {};
      if (::lstat(arg->posix.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino)
        ::unlink(arg->posix.c_str());
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }

  auto object = std::make_shared<FileObject>();
  object->canRead = request.read && !S_ISDIR(st.st_mode);
  object->canWrite = request.write && !S_ISDIR(st.st_mode);
  object->directory = S_ISDIR(st.st_mode);
  object->deleteOnClose = deleteOnClose;
  object->dev = st.st_dev;
  object->ino = st.st_ino;
  object->posixPath = arg->posix;
  object->windowsPath = arg->full;

  // A handle that neither reads, writes nor deletes, such as one opened for attributes only, takes
  // no part in sharing and conflicts with nobody.
  if (request.read || request.write || request.remove) {
    int shareFd = OpenShareDescriptor(fd.get());
    // If no separate descriptor can be had, a duplicate of the data descriptor carries the record,
    // provided it can read. It gets its own number, so the destructor closes the two separately.
    if (shareFd < 0 && (mode == O_RDONLY || mode == O_RDWR) && dataAccess)
      shareFd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (shareFd >= 0) {
      object->shareFd = shareFd;
      // The guard spans both the check and the recording. Otherwise two opens could each find no
      // conflict before either was recorded. It is released at the end of this block, before the
      // truncation.
      ShareGuard guard(shareFd);
      if (!guard.locked() || ShareConflicts(shareFd, request)) {
        // Must be cleared before the object dies, or a refused open would delete a file that
        // others are using.
        object->deleteOnClose = false;
        object->fd = fd.Release();
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;  // the object closes both descriptors
      }
      TakeShare(shareFd, request);
    }
  }
  // A file just created is empty already, and only regular files are cut.
  if (truncate && !created && S_ISREG(st.st_mode)) {
    int rc = -1;
    if (request.write && !appendOnly) {
      rc = ::ftruncate(fd.get(), 0);
    } else {
      // Reopening through /proc/self/fd reaches the very file that is open, even if its name has
      // changed. If that fails, rc is still -1 and errno is that of the open.
      UniqueFd writer(
          ::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_WRONLY | O_CLOEXEC));
      if (writer.get() >= 0) rc = ::ftruncate(writer.get(), 0);
    }
    if (rc != 0) {
      DWORD error = Win32ErrorFromErrno(errno);
      object->fd = fd.Release();
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  object->fd = fd.Release();
  HANDLE handle = InsertHandle(object);
  // CREATE_ALWAYS and OPEN_ALWAYS succeed either way, so the last error is how the caller learns
  // that the file was there before. In all other cases it is cleared.
  bool reportExisted = !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reportExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The checks and the rename of MoveFileExW once both names are resolved.
BOOL MovePath(const PathArgument& from, const PathArgument* to, DWORD flags) {
  // Both names are taken in their folders, opened without following links.
  std::string fromName, toName;
  UniqueFd fromFolder(OpenResolvedParent(from.parsed, from.posix, &fromName));
  if (fromFolder.get() < 0) return FailBool(ErrorForResolved(errno, from.posix));
  struct stat source {};
  // Looks at the entry itself and not at what a link points to, as does the rename later.
  if (::fstatat(fromFolder.get(), fromName.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0)
    return FailBool(ErrorForPath(errno, from.posix));
  fs::path target = to->posix;
  UniqueFd toFolder(OpenResolvedParent(to->parsed, to->posix, &toName));
  // A missing folder on the target side is a path error; reporting a missing file would point the
  // caller at the source.
  if (toFolder.get() < 0) {
    int err = errno;
    return FailBool(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                    : ErrorForResolved(err, target));
  }
  struct stat existing {};
  bool targetExists =
      ::fstatat(toFolder.get(), toName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  bool sameFile =
      targetExists && existing.st_dev == source.st_dev && existing.st_ino == source.st_ino;
  if (sameFile) {
    // A change of case only: keep the folder as found, take the new name as given.
    if (!to->parsed.components.empty()) {
      // When a.txt is moved to A.TXT, the resolved target is the existing a.txt. The last part of
      // the name as the caller wrote it takes its place, otherwise the rename would change
      // nothing.
      toName = Utf16ToUtf8(to->parsed.components.back());
      target = target.parent_path() / toName;
    }
    if (target == from.posix) return TRUE;
  } else if (targetExists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return FailBool(ERROR_ALREADY_EXISTS);
    // Replacing is for files only: no folder is overwritten and none overwrites a file. A
    // read-only target is refused here because rename does not look at the mode of the file it
    // replaces.
    if (S_ISDIR(existing.st_mode) || S_ISDIR(source.st_mode) || IsReadOnlyFile(existing))
      return FailBool(ERROR_ACCESS_DENIED);
  }

  // The guards keep new handles from opening either file between the checks and the rename.
  UniqueFd sourceShare(ShareDescriptorAt(fromFolder.get(), fromName));
  // Held in an optional so that the copy below can drop it early. It is declared after its
  // descriptor and so is destroyed before that is closed.
  std::optional<ShareGuard> sourceGuard(std::in_place, sourceShare.get());
  // A holder that did not share deletion blocks the move with a sharing violation; for the target
  // below the answer is access denied. Without a descriptor the question is skipped.
  if (sourceShare.get() >= 0 && (!sourceGuard->locked() || DeleteDenied(sourceShare.get())))
    return FailBool(ERROR_SHARING_VIOLATION);
  // A change of case involves one file, which must not be locked a second time through another
  // descriptor.
  UniqueFd targetShare(targetExists && !sameFile ? ShareDescriptorAt(toFolder.get(), toName) : -1);
  std::optional<ShareGuard> targetGuard(std::in_place, targetShare.get());
  if (targetShare.get() >= 0 && (!targetGuard->locked() || DeleteDenied(targetShare.get())))
    return FailBool(ERROR_ACCESS_DENIED);

  int rc;
  if ((flags & MOVEFILE_REPLACE_EXISTING) || sameFile) {
    rc = ::renameat(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str());
  } else {
    // The kernel itself refuses a target that has appeared since the check, so nothing is
    // overwritten without MOVEFILE_REPLACE_EXISTING.
    rc = ::renameat2(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str(),
                     RENAME_NOREPLACE);
    // Some file systems answer EINVAL to the flag and old kernels ENOSYS; then the target is
    // looked up and renamed plainly. A folder moved into itself gives EINVAL as well, and fails
    // again in the plain rename.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      if (::faccessat(toFolder.get(), toName.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        return FailBool(ERROR_ALREADY_EXISTS);
      rc = ::renameat(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str());
    }
  }
  if (rc != 0) {
    int err = errno;
    if (err == EEXIST) return FailBool(ERROR_ALREADY_EXISTS);
    // A rename cannot cross file systems, so a file is copied and then removed. A folder is not
    // copied, and its move fails with the translated error.
    if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(source.st_mode)) {
      // The copy opens both files itself, which the guards would hold up.
      targetGuard.reset();
      sourceGuard.reset();
      std::u16string fromText = from.full, toText = to->full;
      // The source is removed only after the copy has succeeded; a failed copy leaves it in place,
      // with the error that CopyFileW set.
      if (!CopyFileW(fromText.c_str(), toText.c_str(), !(flags & MOVEFILE_REPLACE_EXISTING)))
        return FALSE;
      if (::unlinkat(fromFolder.get(), fromName.c_str(), 0) != 0)
        return FailBool(Win32ErrorFromErrno(errno));
      return TRUE;
    }
    if (err == ENOTEMPTY) return FailBool(ERROR_ACCESS_DENIED);
    return FailBool(ErrorForPath(err, target));
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    SyncFolder(toFolder.get());
    // A move between two folders changes both, while one within a folder needs a single sync.
    if (target.parent_path() != from.posix.parent_path()) SyncFolder(fromFolder.get());
  }
  return TRUE;
}

}  // namespace win32::detail

using win32::detail::FailBool;
using win32::detail::FileObject;
using win32::detail::LookupFile;
using win32::detail::ResolveArgument;
using win32::testing_hooks::FileOperation;
namespace fs = std::filesystem;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  return win32::detail::OpenFile(fileName, desiredAccess, shareMode, securityAttributes,
                                 creationDisposition, flagsAndAttributes);
}

namespace {

// The error injected for an operation on an open file, or 0.
DWORD InjectedForHandle(const FileObject& file, FileOperation op) {
  // Asking first whether anything is injected spares ordinary reads and writes the lookup by path.
  if (!win32::detail::AnyFileFailureInjected()) return 0;
  return win32::detail::InjectedFileFailure(file.windowsPath, op);
}

}  // namespace

// Reads on until the buffer is full or the file ends, since one read may return less. With 100
// bytes left and 4096 asked, the first read gives 100, the next 0, and the call returns TRUE with
// 100. At the end of the file it returns TRUE with 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (overlapped != nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr && bytesToRead > 0) return FailBool(ERROR_NOACCESS);
  if (!object->canRead)
    return FailBool(object->directory ? ERROR_INVALID_FUNCTION : ERROR_ACCESS_DENIED);
  if (DWORD injected = InjectedForHandle(*object, FileOperation::kRead)) return FailBool(injected);
  DWORD total = 0;
  while (total < bytesToRead) {
    ssize_t n = ::read(object->fd, static_cast<char*>(buffer) + total, bytesToRead - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count is given even on failure, because these bytes are in the buffer and the file
      // position has moved past them.
      if (bytesRead != nullptr) *bytesRead = total;
      return FailBool(Win32ErrorFromErrno(errno));
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (bytesRead != nullptr) *bytesRead = total;
  return TRUE;
}

// Mirrors ReadFile: a short write is continued from where it stopped, and after an error
// bytesWritten tells how much had already gone out.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (overlapped != nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr && bytesToWrite > 0) return FailBool(ERROR_NOACCESS);
  if (!object->canWrite) return FailBool(ERROR_ACCESS_DENIED);
  if (DWORD injected = InjectedForHandle(*object, FileOperation::kWrite)) return FailBool(injected);
  DWORD total = 0;
  while (total < bytesToWrite) {
    ssize_t n = ::write(object->fd, static_cast<const char*>(buffer) + total, bytesToWrite - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten != nullptr) *bytesWritten = total;
      return FailBool(Win32ErrorFromErrno(errno));
    }
    total += static_cast<DWORD>(n);
  }
  if (bytesWritten != nullptr) *bytesWritten = total;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                      DWORD moveMethod) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  // The three methods are numbered 0 to 2 with FILE_END last, so one comparison rejects all
  // unknown values.
  if (moveMethod > FILE_END || object->directory) return FailBool(ERROR_INVALID_PARAMETER);
  off_t origin = 0;
  if (moveMethod == FILE_CURRENT) {
    origin = ::lseek(object->fd, 0, SEEK_CUR);
  } else if (moveMethod == FILE_END) {
    struct stat st {};
    origin = ::fstat(object->fd, &st) == 0 ? st.st_size : -1;
  }
  // Either lookup above leaves -1 on failure, with its errno still in place.
  if (origin < 0) return FailBool(Win32ErrorFromErrno(errno));
  LONGLONG distance = distanceToMove.QuadPart;
  // The sum is tested without overflowing: a negative distance is added to an origin of at least
  // 0, and a positive one is subtracted from the limit instead. Origin 10 with distance -11 gives
  // ERROR_NEGATIVE_SEEK. A position past the end is allowed and does not change the size by
  // itself.
  if ((distance < 0 && origin + distance < 0) ||
      (distance > 0 && origin > std::numeric_limits<off_t>::max() - distance))
    return FailBool(distance < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
  off_t result = ::lseek(object->fd, origin + distance, SEEK_SET);
  if (result < 0) return FailBool(Win32ErrorFromErrno(errno));
  if (newFilePointer != nullptr) newFilePointer->QuadPart = result;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod) {
  LARGE_INTEGER distance;
  // With a high part the two halves form one 64-bit number: high 1 and low 0 mean 4294967296. The
  // low half goes through DWORD first, or its sign would spread into the high half. Without a high
  // part the distance is a signed 32-bit value, so -1 means one byte back.
  if (distanceToMoveHigh != nullptr)
    distance.QuadPart = static_cast<LONGLONG>(
        (static_cast<ULONGLONG>(static_cast<DWORD>(*distanceToMoveHigh)) << 32) |
        static_cast<DWORD>(distanceToMove));
  else
    distance.QuadPart = distanceToMove;
  LARGE_INTEGER result{};
  if (!SetFilePointerEx(file, distance, &result, moveMethod)) return INVALID_SET_FILE_POINTER;
  if (distanceToMoveHigh != nullptr) {
    *distanceToMoveHigh = result.u.HighPart;
  } else if (result.QuadPart > 0xFFFFFFFFll) {
    // Without the high part the caller cannot see a position beyond 4 GiB.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A low half of 0xFFFFFFFF is a valid position but looks like the failure value, so the last
  // error is cleared for the caller to tell them apart.
  if (result.u.LowPart == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return result.u.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (!object->canWrite) return FailBool(ERROR_ACCESS_DENIED);
  // The current position becomes the size: a shorter file loses its tail, a longer one is filled
  // with zeros. Callers therefore set the position first.
  off_t position = ::lseek(object->fd, 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(object->fd, position) != 0)
    return FailBool(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (fileSize == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(object->fd, &st) != 0) return FailBool(Win32ErrorFromErrno(errno));
  // The st_size of a folder is a matter of the file system's own layout, so 0 is reported.
  fileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size.u.HighPart);
  // A size whose low half is 0xFFFFFFFF equals the failure value, and a cleared last error marks
  // it as a success. A file of 4 GiB and 5 bytes gives high 1 and low 5.
  if (size.u.LowPart == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return size.u.LowPart;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (!object->canWrite) return FailBool(ERROR_ACCESS_DENIED);
  if (DWORD injected = InjectedForHandle(*object, FileOperation::kFlush)) return FailBool(injected);
  // EINVAL means that this kind of file cannot be synced, which counts as nothing to flush.
  if (::fsync(object->fd) != 0 && errno != EINVAL) return FailBool(Win32ErrorFromErrno(errno));
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  auto object = LookupFile(file);
  if (!object) return FILE_TYPE_UNKNOWN;
  // Cleared so that a caller who checks GetLastError after the type does not meet an older error.
  SetLastError(NO_ERROR);
  return FILE_TYPE_DISK;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                 LPFILETIME lastWriteTime) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  struct stat st {};
  if (::fstat(object->fd, &st) != 0) return FailBool(Win32ErrorFromErrno(errno));
  // The descriptor is passed along, so the times are those of the open file even after a rename.
  auto times = win32::detail::TimesOf(st, object->posixPath, object->fd);
  if (creationTime != nullptr) *creationTime = win32::Uint64ToFileTime(times.creation);
  if (lastAccessTime != nullptr) *lastAccessTime = win32::Uint64ToFileTime(times.access);
  if (lastWriteTime != nullptr) *lastWriteTime = win32::Uint64ToFileTime(times.write);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  // A null pointer, a value of 0 and one with all bits set each leave that time as it is, through
  // UTIME_OMIT. The creation time is not passed on, as Linux has no call that sets a birth time.
  auto toSpec = [](const FILETIME* ft) {
    timespec ts{0, UTIME_OMIT};
    ULONGLONG value = ft != nullptr ? win32::FileTimeToUint64(*ft) : 0;
    if (value != 0 && value != 0xFFFFFFFFFFFFFFFFull) ts = win32::detail::FileTimeToTimespec(*ft);
    return ts;
  };
  // futimens expects the access time first and the modification time second.
  timespec times[2] = {toSpec(lastAccessTime), toSpec(lastWriteTime)};
  if (::futimens(object->fd, times) != 0) return FailBool(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  constexpr DWORD kKnown = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED |
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH;
  // A delayed move cannot also be a copy, so this pair of flags is refused together with unknown
  // ones.
  if ((flags & ~kKnown) != 0 ||
      ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) && (flags & MOVEFILE_COPY_ALLOWED)))
    return FailBool(ERROR_INVALID_PARAMETER);
  auto from = ResolveArgument(existingFileName, FileOperation::kMove);
  if (!from) return FALSE;
  // Nothing is moved now; the pair of paths is only recorded. Here alone the new name may be null,
  // which records an empty target.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    fs::path target;
    if (newFileName != nullptr) {
      auto to = ResolveArgument(newFileName, std::nullopt);
      if (!to) return FALSE;
      target = to->posix;
    }
    if (!win32::machine::AddPendingRename(from->posix, target))
      return FailBool(ERROR_ACCESS_DENIED);
    return TRUE;
  }
  if (newFileName == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  auto to = ResolveArgument(newFileName, std::nullopt);
  if (!to) return FALSE;
  return win32::detail::MovePath(*from, &*to, flags);
}

// Does not replace: an existing target gives ERROR_ALREADY_EXISTS. Between file systems a file is
// copied and the source removed.
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
  return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

// Built on the public calls, so the share rules, the read-only check and the failures injected for
// opening, reading and writing apply to a copy too.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  auto from = ResolveArgument(existingFileName, FileOperation::kCopy);
  if (!from) return FALSE;
  if (newFileName == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  // Shares everything, so that the copy does not get in the way of others who open the source.
  HANDLE source = CreateFileW(from->full.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (source == INVALID_HANDLE_VALUE) return FALSE;
  // A share mode of 0 keeps other handles off the target until the copy is complete.
  HANDLE target =
      CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    // Keeps the error of the failed open for the caller, since closing the source could replace
    // it.
    PreserveLastError keep;
    CloseHandle(source);
    return FALSE;
  }
  auto sourceObject = LookupFile(source);
  auto targetObject = LookupFile(target);
  bool ok = true;
  DWORD error = 0;
  // A file of 150000 bytes is copied in pieces of 65536, 65536 and 18928 bytes; the next read
  // gives 0 and ends the loop.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      ok = false;
      error = GetLastError();
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(target, chunk.data(), got, &put, nullptr)) {
      ok = false;
      error = GetLastError();
      break;
    }
  }
  struct stat st {};
  if (ok && ::fstat(sourceObject->fd, &st) == 0) {
    // Set after the last write, which would otherwise renew the modification time. Working on the
    // open descriptor also allows a source mode without write bits.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(targetObject->fd, times);
    ::fchmod(targetObject->fd, st.st_mode & 07777);
  }
  // Copied out now, because the object may be gone once the handles are closed. The two local
  // references are dropped first so that they do not keep the files open and the share records in
  // force beyond CloseHandle.
  fs::path targetPath = targetObject->posixPath;
  targetObject.reset();
  sourceObject.reset();
  CloseHandle(source);
  CloseHandle(target);
  if (!ok) {
    ::unlink(targetPath.c_str());
    return FailBool(error);
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  auto arg = ResolveArgument(fileName, FileOperation::kDelete);
  if (!arg) return FALSE;
  std::string name;
  win32::UniqueFd folder(win32::detail::OpenResolvedParent(arg->parsed, arg->posix, &name));
  if (folder.get() < 0) return FailBool(win32::detail::ErrorForResolved(errno, arg->posix));
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FailBool(win32::detail::ErrorForPath(errno, arg->posix));
  // unlink looks at the permissions of the folder and not at those of the file, so the read-only
  // rule has to be enforced here.
  if (S_ISDIR(st.st_mode) || win32::detail::IsReadOnlyFile(st))
    return FailBool(ERROR_ACCESS_DENIED);
  win32::UniqueFd share(win32::detail::ShareDescriptorAt(folder.get(), name));
  // Held until after the unlink, so no new handle opens the file between the question and the
  // removal. It is released before its descriptor closes, being declared later.
  win32::detail::ShareGuard guard(share.get());
  if (share.get() >= 0 && (!guard.locked() || win32::detail::DeleteDenied(share.get())))
    return FailBool(ERROR_SHARING_VIOLATION);
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
    return FailBool(win32::detail::ErrorForPath(errno, arg->posix));
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  std::optional<win32::security::SecurityDescriptor> descriptor;
  if (!win32::detail::AttributesDescriptor(securityAttributes, &descriptor)) return FALSE;
  auto arg = ResolveArgument(pathName, FileOperation::kCreateDirectory);
  if (!arg) return FALSE;
  // A folder that gets an access list starts out as the creator's alone (see OpenFile).
  const mode_t createMode = descriptor && descriptor->daclPresent ? 0700 : 0777;
  std::string name;
  win32::UniqueFd folder(win32::detail::OpenResolvedParent(arg->parsed, arg->posix, &name));
  // If the parent could not be opened mkdirat is not tried, so errno belongs to whichever of the
  // two failed.
  if (folder.get() < 0 || ::mkdirat(folder.get(), name.c_str(), createMode) != 0) {
    int err = errno;
    // A root always counts as existing and has no name that could be created in a parent, so errno
    // is not consulted.
    if (arg->parsed.IsRoot()) return FailBool(ERROR_ALREADY_EXISTS);
    if (err == ELOOP || err == EXDEV) return FailBool(ERROR_ACCESS_DENIED);
    if (err == EEXIST) return FailBool(ERROR_ALREADY_EXISTS);
    return FailBool(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                    : Win32ErrorFromErrno(err));
  }
  if (descriptor) {
    // If the list cannot be applied the new folder is taken away again, and the caller is not left
    // with one that has other rights than it asked for.
    if (DWORD error = win32::security::ApplyAttributesToNewObject(arg->posix, securityAttributes);
        error != ERROR_SUCCESS) {
      ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
      return FailBool(error);
    }
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  auto arg = ResolveArgument(pathName, FileOperation::kRemoveDirectory);
  if (!arg) return FALSE;
  if (arg->parsed.IsRoot()) return FailBool(ERROR_ACCESS_DENIED);
  std::string name;
  win32::UniqueFd folder(win32::detail::OpenResolvedParent(arg->parsed, arg->posix, &name));
  if (folder.get() < 0) return FailBool(win32::detail::ErrorForResolved(errno, arg->posix));
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FailBool(win32::detail::ErrorForPath(errno, arg->posix));
  // Checked here so that a file gets its own error, ERROR_DIRECTORY, rather than a translated
  // errno.
  if (!S_ISDIR(st.st_mode)) return FailBool(ERROR_DIRECTORY);
  win32::UniqueFd share(win32::detail::ShareDescriptorAt(folder.get(), name));
  win32::detail::ShareGuard guard(share.get());
  if (share.get() >= 0 && (!guard.locked() || win32::detail::DeleteDenied(share.get())))
    return FailBool(ERROR_SHARING_VIOLATION);
  if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    int err = errno;
    // POSIX allows either code for a folder that still has entries.
    if (err == ENOTEMPTY || err == EEXIST) return FailBool(ERROR_DIR_NOT_EMPTY);
    return FailBool(win32::detail::ErrorForPath(err, arg->posix));
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  auto arg = ResolveArgument(fileName, FileOperation::kGetAttributes);
  if (!arg) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (!win32::detail::StatResolved(arg->parsed, arg->posix, &st)) {
    SetLastError(win32::detail::ErrorForResolved(errno, arg->posix));
    return INVALID_FILE_ATTRIBUTES;
  }
  // A trailing separator asks for a folder, as in OpenFile.
  if (arg->parsed.trailingSeparator && !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  return win32::detail::AttributesOf(st, arg->posix);
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          LPVOID fileInformation) {
  if (infoLevel != GetFileExInfoStandard || fileInformation == nullptr)
    return FailBool(ERROR_INVALID_PARAMETER);
  auto arg = ResolveArgument(fileName, FileOperation::kGetAttributes);
  if (!arg) return FALSE;
  struct stat st {};
  if (!win32::detail::StatResolved(arg->parsed, arg->posix, &st))
    return FailBool(win32::detail::ErrorForResolved(errno, arg->posix));
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
  // No descriptor is open here, so the times and attributes are read through the path.
  auto times = win32::detail::TimesOf(st, arg->posix);
  data->dwFileAttributes = win32::detail::AttributesOf(st, arg->posix);
  data->ftCreationTime = win32::Uint64ToFileTime(times.creation);
  data->ftLastAccessTime = win32::Uint64ToFileTime(times.access);
  data->ftLastWriteTime = win32::Uint64ToFileTime(times.write);
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  // A size of 5 GiB, 5368709120 bytes, becomes high 1 and low 1073741824.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  auto arg = ResolveArgument(fileName, std::nullopt);
  if (!arg) return FALSE;
  // Changed through a descriptor of the file itself, so that no link is followed.
  win32::UniqueFd file(win32::detail::OpenResolved(arg->parsed, arg->posix, O_PATH));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
    return FailBool(win32::detail::ErrorForResolved(errno, arg->posix));
  // fchmod and the descriptor form of setxattr refuse an O_PATH descriptor, while its entry under
  // /proc leads to the same file by name. O_PATH itself needs no permission on the file, so a
  // read-only one can be made writable again.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    if (fileAttributes & FILE_ATTRIBUTE_READONLY) {
      mode &= ~static_cast<mode_t>(0222);
    } else if ((mode & 0222) == 0) {
      // The mask can only be read by setting it, so it is put back at once.
      mode_t mask = ::umask(0);
      ::umask(mask);
      // Gives back the write bits that a new file would get, and the owner's in any case: 0444
      // becomes 0644 with a mask of 022 and 0664 with 002. A file that already has some write bit
      // keeps its mode.
      mode |= (0222 & ~mask) | S_IWUSR;
    }
    // An unchanged mode is not set again, as chmod would fail for anyone but the owner even then.
    if (mode != (st.st_mode & 07777) && ::chmod(self.c_str(), mode) != 0)
      return FailBool(Win32ErrorFromErrno(errno));
  }
  // Bits outside the mask are dropped. FILE_ATTRIBUTE_NORMAL alone is stored as "0", which
  // AttributesOf reads back as NORMAL for a writable file.
  std::string stored = std::to_string(fileAttributes & win32::detail::kStoredAttributes);
  // File systems without user extended attributes keep only what the mode can say.
  ::setxattr(self.c_str(), win32::detail::kAttributeName, stored.data(), stored.size(), 0);
  return TRUE;
}

// The descriptor is only lent: the file object still owns it, so the caller must not close it nor
// use it after the handle is closed.
int win32::FileDescriptorForHandle(HANDLE file) {
  auto object = LookupFile(file);
  return object ? object->fd : -1;
}
