// The checked walk to the log folders and the checked open of the log files.
#include "safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "win32/debug.h"
#include "win32/file_for_testing.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/path.h"
#include "win32/sddl.h"
#include "win32/trusted_folder.h"
#include "win32/utf.h"

namespace NorvTolmLogging::detail {
namespace fs = std::filesystem;
using win32::testing_hooks::FileOperation;
using win32::testing_hooks::InjectedFileFailureForTesting;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int Fail(DWORD error) {
  SetLastError(error);
  return -1;
}

bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

void ReportRefused(const char* what, const std::u16string& windowsPath, const char* why) {
  static std::mutex mutex;
  static std::set<std::u16string>* reported = new std::set<std::u16string>;  // used during exit
  {
    std::lock_guard lock(mutex);
    if (!reported->insert(windowsPath).second) return;
  }
  std::string text = std::string("norv_tolm_log: ") + what + " '" +
                     win32::Utf16ToUtf8(windowsPath) + "' is not used: " + why + "\n";
  std::u16string wide = win32::Utf8ToUtf16(text);
  OutputDebugStringW(wide.c_str());
  std::fputs(text.c_str(), stderr);
}

void ReportSetAside(const std::u16string& windowsFolder, const char* why,
                    const std::string& aside) {
  std::string text = "norv_tolm_log: the log folder '" + win32::Utf16ToUtf8(windowsFolder) +
                     "' was made anew: " + why +
                     (aside.empty() ? std::string() : "; moved aside as " + aside) + "\n";
  std::u16string wide = win32::Utf8ToUtf16(text);
  OutputDebugStringW(wide.c_str());
  std::fputs(text.c_str(), stderr);
}

int OpenCheckedFolder(const std::u16string& windowsFolder, bool create,
                      SECURITY_ATTRIBUTES* security, fs::path* posixOut) {
  auto posix = win32::ToPosixPath(windowsFolder);
  if (!posix) return -1;
  if (posixOut != nullptr) *posixOut = *posix;
  fs::path rest;
  fs::path start = win32::trusted::WalkStart(*posix, &rest);
  Fd base(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return Fail(ERROR_PATH_NOT_FOUND);
  const bool privileged = ::geteuid() == 0;
  const bool withDescriptor = security != nullptr && security->lpSecurityDescriptor != nullptr;
  DWORD error = ERROR_PATH_NOT_FOUND;  // what a stopped walk reports
  struct stat found {};
  bool made = false;
  win32::nofollow::WalkHooks hooks;
  // Each folder is looked at (and made, when missing) before it is opened...
  hooks.before = [&](const win32::nofollow::WalkStep& step) {
    error = ERROR_PATH_NOT_FOUND;
    made = false;
    const char* name = step.name.c_str();
    if (::fstatat(step.folderFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return false;
      std::u16string windows = win32::ToWindowsPath(step.shown);
      if (DWORD injected =
              InjectedFileFailureForTesting(windows, FileOperation::kCreateDirectory)) {
        error = injected;
        return false;
      }
      // A folder that gets an access list starts out as this account's alone.
      if (::mkdirat(step.folderFd, name, withDescriptor ? 0700 : 0755) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
        return false;
      }
      if (::fstatat(step.folderFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return false;
    }
    // The rule every privileged program applies to the folders on its way; a writer of an
    // ordinary account may log below a folder anyone can change, as it could write there anyway.
    using win32::trusted::Verdict;
    Verdict verdict = win32::trusted::Judge(found, false);
    // The log folder itself, when a privileged writer makes it and finds another account's folder
    // (or a link or a file) in its place in a folder closed to other accounts, is moved aside
    // whole and made anew: the logs go on, and nothing the other account put there is written
    // into. (In a folder every account may add to, the place is the machine's preparation's.)
    if (step.last && create && privileged && verdict != Verdict::kTrusted &&
        win32::trusted::ClosedToOthers(step.folderFd)) {
      std::string aside;
      int fresh = win32::trusted::ReplaceFolder(
          step.folderFd, step.name, withDescriptor ? 0700 : 0755, static_cast<uid_t>(-1), &aside);
      if (fresh >= 0) {
        ::close(fresh);
        ReportSetAside(windowsFolder, win32::trusted::Reason(verdict), aside);
        made = true;
        if (::fstatat(step.folderFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return false;
        verdict = win32::trusted::Judge(found, false);
      }
    }
    switch (verdict) {
      case Verdict::kTrusted:
        break;
      case Verdict::kLink:
        ReportRefused("the log folder", windowsFolder, "a folder on its path is a link");
        error = ERROR_ACCESS_DENIED;
        return false;
      case Verdict::kNotAFolder:
        return false;
      case Verdict::kAnotherAccount:
        ReportRefused("the log folder", windowsFolder,
                      "a folder on its path belongs to another account");
        error = ERROR_ACCESS_DENIED;
        return false;
      case Verdict::kWritableByOthers:
        if (!privileged) break;
        ReportRefused("the log folder", windowsFolder,
                      "a folder on its path may be changed by every account");
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
  };
  // ...and what was opened must be the folder that was looked at.
  hooks.after = [&](const win32::nofollow::WalkStep& step, int, const struct stat& opened) {
    if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
      error = ERROR_PATH_NOT_FOUND;  // replaced meanwhile: not this folder
      return false;
    }
    if (made && withDescriptor) {
      // The parents are checked and nobody else can rename this new folder: the path is stable.
      if (DWORD applied = win32::security::ApplyAttributesToNewObject(step.shown, security);
          applied != ERROR_SUCCESS) {
        ::unlinkat(step.folderFd, step.name.c_str(), AT_REMOVEDIR);
        error = applied;
        return false;
      }
    }
    return true;
  };
  int fd = win32::nofollow::WalkFolders(base.get(), start, rest, hooks);
  return fd >= 0 ? fd : Fail(error);
}

int OpenCheckedLogFile(int folderFd, const fs::path& posixFile, const std::u16string& windowsFile,
                       SECURITY_ATTRIBUTES* security, bool* created) {
  *created = false;
  std::string leaf = posixFile.filename().string();
  const bool withDescriptor = security != nullptr && security->lpSecurityDescriptor != nullptr;
  // Never follows a link, never waits for a FIFO's other end.
  Fd fd(win32::nofollow::OpenEntry(folderFd, leaf.c_str(), O_APPEND | O_RDWR | O_CREAT | O_EXCL,
                                   withDescriptor ? 0600 : 0666));
  if (fd.get() >= 0) {
    *created = true;
  } else if (errno == EEXIST) {
    fd.reset(win32::nofollow::OpenEntry(folderFd, leaf.c_str(), O_APPEND | O_RDWR));
    // A file this account may write but not read: appended to without the file's locks.
    if (fd.get() < 0 && errno == EACCES)
      fd.reset(win32::nofollow::OpenEntry(folderFd, leaf.c_str(), O_APPEND | O_WRONLY));
  }
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP) {
      ReportRefused("the log file", windowsFile, "it is a link");
      return Fail(ERROR_ACCESS_DENIED);
    }
    return Fail(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (st.st_nlink == 0) return Fail(ERROR_FILE_NOT_FOUND);  // deleted meanwhile: opened again
  const char* refusal = nullptr;
  if (!S_ISREG(st.st_mode))
    refusal = "it is not a regular file";
  else if (st.st_nlink > 1)
    refusal = "it has another name as well";
  else if (!OwnedByUsOrRoot(st))
    refusal = "it belongs to another account";
  if (refusal != nullptr) {
    ReportRefused("the log file", windowsFile, refusal);
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (*created && withDescriptor) {
    // On the open file: other writers may already have filled it and rotated it away, and the
    // name may name another writer's new file by now. That one is removed neither.
    if (DWORD error = win32::security::ApplyAttributesToNewFile(fd.get(), posixFile, security);
        error != ERROR_SUCCESS) {
      struct stat named {};
      if (::fstatat(folderFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_dev == st.st_dev && named.st_ino == st.st_ino)
        ::unlinkat(folderFd, leaf.c_str(), 0);
      return Fail(error);
    }
  }
  return fd.release();
}

}  // namespace NorvTolmLogging::detail
