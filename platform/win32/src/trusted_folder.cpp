/*
 * Opens folders and files by path only when owner and mode bits leave no account but root, the
 * caller's and the administrators able to change them. A path is split into a starting folder and
 * a rest, and the rest is walked one folder at a time: an entry is looked at, made or replaced if
 * the options allow it, judged, opened and judged again through its descriptor. Both looks share
 * one stat record, so a swap between them is noticed. Opening a file takes its parent through the
 * same walk first, then judges the file itself.
 */
#include "win32/trusted_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/no_follow.h"

namespace win32::trusted {
namespace fs = std::filesystem;
namespace {

bool TrustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid() || identity::IsAdministratorUid(uid);
}

// With no administrators group to be found, only group 0 passes, so a missing group never widens
// trust.
bool TrustedGroup(gid_t gid) {
  if (gid == 0) return true;
  auto admins = identity::AdministratorsGroupId();
  return admins && *admins == gid;
}

// The mask drops the file type bits: a folder with st_mode 040755 is described as mode 0755.
std::string Describe(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "owner uid %u, mode %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

void CloseKeepingErrno(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
}

}  // namespace

// A failed fstat counts as open to others. The sticky bit does not help here, so a folder with
// mode 1777 is not closed.
bool ClosedToOthers(int folderFd) {
  struct stat st {};
  return ::fstat(folderFd, &st) == 0 && (st.st_mode & S_IWOTH) == 0 &&
         ((st.st_mode & S_IWGRP) == 0 || TrustedGroup(st.st_gid));
}

// Builds the new folder complete under a spare name, then swaps it in with one rename, so the name
// never stands for a half-prepared folder. Returns an open descriptor the caller must close; aside
// names the old entry, or stays empty when there was nothing left to move.
int ReplaceFolder(int parentFd, const std::string& name, mode_t mode, uid_t owner,
                  std::string* aside) {
  aside->clear();
  static std::atomic<uint32_t> counter{0};
  int failure = EAGAIN;
  // A name another account took first, or a place that was freed or taken meanwhile, is tried
  // again a few times; an account that keeps doing that only keeps the folder refused.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The process id keeps processes apart and the counter keeps threads and attempts apart.
    std::string spare = ".refused-" + name + "-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1));
    if (::mkdirat(parentFd, spare.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    int fd = nofollow::OpenFolderEntry(parentFd, spare.c_str(), true);
    const bool chown = owner != static_cast<uid_t>(-1) && ::geteuid() == 0;
    if (fd < 0 || (chown && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) ||
        ::fchmod(fd, mode) != 0) {
      if (fd >= 0) CloseKeepingErrno(fd);
      // Saved again because unlinkat may overwrite the errno that tells why the folder could not
      // be prepared.
      int err = errno;
      ::unlinkat(parentFd, spare.c_str(), AT_REMOVEDIR);
      errno = err;
      return -1;
    }
    // The exchange needs both names to exist; afterwards the spare name holds the refused entry,
    // which is kept and not deleted.
    if (::renameat2(parentFd, spare.c_str(), parentFd, name.c_str(), RENAME_EXCHANGE) == 0) {
      *aside = spare;
      return fd;
    }
    failure = errno;
    // The old entry vanished, so there is nothing to exchange. NOREPLACE makes the plain rename
    // fail with EEXIST if someone takes the name first, and the next attempt exchanges again.
    if (failure == ENOENT &&
        ::renameat2(parentFd, spare.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0)
      return fd;
    if (failure == ENOENT) failure = errno;
    ::close(fd);
    ::unlinkat(parentFd, spare.c_str(), AT_REMOVEDIR);
    if (failure != ENOENT && failure != EEXIST) break;
  }
  errno = failure;
  return -1;
}

// Inside the machine root the walk starts at that root, so the folders above it are not judged.
// With a root of /srv/m, /srv/m/a/b gives the rest a/b, while /etc/x is ../../etc/x relative to it
// and is walked from / as etc/x.
fs::path WalkStart(const fs::path& posix, fs::path* rest) {
  fs::path root = machine::Root().lexically_normal();
  fs::path relative = posix.lexically_normal().lexically_relative(root);
  if (!relative.empty() && *relative.begin() != "..") {
    *rest = relative;
    return root;
  }
  *rest = posix.lexically_normal().relative_path();
  return "/";
}

// The link test works only on a stat taken without following links.
Verdict Judge(const struct stat& st, bool last) {
  if (S_ISLNK(st.st_mode)) return Verdict::kLink;
  if (!S_ISDIR(st.st_mode)) return Verdict::kNotAFolder;
  if (!TrustedOwner(st.st_uid)) return Verdict::kAnotherAccount;
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool othersWrite =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !TrustedGroup(st.st_gid));
  // In a sticky folder others cannot rename or remove entries they do not own, so mode 1777 is
  // accepted on the way to a deeper folder. As the last folder it is refused, since others could
  // still add entries.
  if (othersWrite && (last || !sticky)) return Verdict::kWritableByOthers;
  return Verdict::kTrusted;
}

const char* Reason(Verdict verdict) {
  switch (verdict) {
    case Verdict::kTrusted:
      return "";
    case Verdict::kLink:
      return "it is a link";
    case Verdict::kNotAFolder:
      return "it is not a folder";
    case Verdict::kAnotherAccount:
      return "it belongs to another account";
    case Verdict::kWritableByOthers:
      return "other accounts may change it";
  }
  return "";
}

// On success refusal may still hold text, telling that the last folder was replaced; callers must
// go by the descriptor, not by the text.
int OpenTrustedFolder(const fs::path& posix, const FolderOptions& options, std::string* refusal) {
  refusal->clear();
  fs::path rest;
  fs::path start = WalkStart(posix, &rest);
  int base = ::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return -1;
  // Carries the errno to report out of the hooks; ENOENT stands when the walk ends without a hook
  // having set a reason.
  int failure = ENOENT;
  struct stat found {};
  nofollow::WalkHooks hooks;
  hooks.readable = true;
  hooks.before = [&](const nofollow::WalkStep& step) {
    failure = ENOENT;
    const char* name = step.name.c_str();
    if (::fstatat(step.folderFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !options.create) {
        failure = errno;
        return false;
      }
      // Made without access for anyone else, so nobody can act in it before it has its mode.
      if (::mkdirat(step.folderFd, name, 0700) == 0) {
        // The mode is set through the descriptor because the umask cuts the mode given to mkdirat
        // but not the one given to fchmod.
        int made = nofollow::OpenFolderEntry(step.folderFd, name, true);
        if (made < 0 || ::fchmod(made, step.last ? options.mode : 0755) != 0) {
          failure = errno;
          if (made >= 0) ::close(made);
          return false;
        }
        ::close(made);
      } else if (errno != EEXIST) {
        failure = errno;
        *refusal = step.shown.string() + " cannot be made: " + std::strerror(errno);
        return false;
      }
      // Looks again whether the folder was made here or by someone else meanwhile (EEXIST); either
      // way it is judged like one that was there before.
      if (::fstatat(step.folderFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        failure = errno;
        return false;
      }
    }
    if (Verdict v = Judge(found, step.last); v != Verdict::kTrusted) {
      std::string what = step.shown.string() + " (" + Describe(found) + "): " + Reason(v);
      std::string aside;
      // Only the last folder is ever replaced, and only in a parent where other accounts cannot
      // move names around during the exchange.
      const bool replace =
          step.last && options.create && options.setAside && ClosedToOthers(step.folderFd);
      int made =
          replace ? ReplaceFolder(step.folderFd, name, options.mode, static_cast<uid_t>(-1), &aside)
                  : -1;
      if (made < 0) {
        *refusal = what;
        if (replace) *refusal += std::string("; it cannot be moved aside: ") + std::strerror(errno);
        failure = EACCES;
        return false;
      }
      ::close(made);
      *refusal = what + (aside.empty() ? "; made anew" : "; moved aside as " + aside);
      // The record must describe the new folder, or the identity check after opening would take it
      // for a swap.
      if (::fstatat(step.folderFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        failure = errno;
        return false;
      }
    }
    return true;
  };
  // What was opened must be what was looked at; the last folder, when ours, gets no more than
  // its mode.
  hooks.after = [&](const nofollow::WalkStep& step, int fd, const struct stat& opened) {
    if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
      *refusal = step.shown.string() + ": replaced while it was opened";
      failure = EACCES;
      return false;
    }
    // Owner or mode may have changed between the look and the open while the inode stayed the
    // same.
    if (Verdict v = Judge(opened, step.last); v != Verdict::kTrusted) {
      *refusal = step.shown.string() + " (" + Describe(opened) + "): " + Reason(v);
      failure = EACCES;
      return false;
    }
    // Only takes bits away. With an allowed mode of 0700, 0755 has 0055 too much and becomes 0700,
    // while 0500 has nothing extra and stays.
    if (step.last && opened.st_uid == ::geteuid() &&
        (opened.st_mode & 07777 & ~options.mode) != 0 &&
        ::fchmod(fd, opened.st_mode & options.mode & 07777) != 0) {
      failure = errno;
      return false;
    }
    return true;
  };
  int fd = nofollow::WalkFolders(base, start, rest, hooks);
  ::close(base);
  if (fd < 0) {
    errno = failure;
    return -1;
  }
  return fd;
}

int OpenTrustedFile(const fs::path& posix, std::string* refusal) {
  refusal->clear();
  const fs::path file = posix.lexically_normal();
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") {
    *refusal = file.string() + ": not a file's path";
    errno = EACCES;
    return -1;
  }
  // 07777: a folder of this account's on the way keeps its mode; reading changes nothing.
  int folder = OpenTrustedFolder(file.parent_path(), FolderOptions{false, 07777}, refusal);
  if (folder < 0) return -1;
  // The file is opened relative to the checked folder's descriptor, so renaming a folder on the
  // path afterwards cannot redirect it.
  int fd = nofollow::OpenEntry(folder, name.c_str(), O_RDONLY);
  int failure = errno;
  ::close(folder);
  if (fd < 0) {
    if (failure == ELOOP) *refusal = file.string() + ": it is a link";
    errno = failure == ELOOP ? EACCES : failure;
    return -1;
  }
  // The checks read the open descriptor, so the file judged is the very one returned.
  struct stat st {};
  const char* reason = nullptr;
  if (::fstat(fd, &st) != 0)
    reason = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = "it is not a regular file";
  else if (!TrustedOwner(st.st_uid))
    reason = Reason(Verdict::kAnotherAccount);
  else if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !TrustedGroup(st.st_gid)))
    reason = Reason(Verdict::kWritableByOthers);
  if (reason != nullptr) {
    *refusal = file.string() + " (" + Describe(st) + "): " + reason;
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Returns how many files lost bits; a folder that cannot be listed gives 0, just as one with
// nothing to narrow.
int NarrowFiles(int folderFd, mode_t mode) {
  // A second descriptor, because closedir closes the one it was given and folderFd stays the
  // caller's.
  int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) names.emplace_back(e->d_name);
  ::closedir(dir);
  int narrowed = 0;
  for (const std::string& name : names) {
    int fd = nofollow::OpenEntry(folderFd, name.c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 07777 & ~mode) != 0 &&
        ::fchmod(fd, st.st_mode & mode & 07777) == 0)
      ++narrowed;
    ::close(fd);
  }
  return narrowed;
}

}  // namespace win32::trusted
