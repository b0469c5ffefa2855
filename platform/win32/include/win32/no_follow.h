// Opening below a folder without following links: the one way every privileged open of the
// machine walks a path that another account may be able to change. An entry is opened relative
// to its folder's descriptor and never through a link at its name; a walk opens one folder
// component after the other that way, refusing "..", with hooks where a caller creates what is
// missing and checks what it found. Opens of files never block on a FIFO. Every descriptor is
// close-on-exec. Thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace win32::nofollow {

// Opens the entry `name` of the folder `folderFd` with `flags` (O_NOFOLLOW, O_CLOEXEC and
// O_NOCTTY added). A link at the name is refused with ELOOP, also with O_PATH (which would open
// the link itself). Without O_PATH the open does not wait for a FIFO's other end; the descriptor
// is blocking again afterwards unless `flags` asked for O_NONBLOCK. -1 with errno on failure.
int OpenEntry(int folderFd, const char* name, int flags, mode_t mode = 0);

// Opens the folder `name` of `folderFd` (never a link): O_PATH, or readable (O_RDONLY, for
// fchmod, fchown and listing) when `readable`. -1 with errno.
int OpenFolderEntry(int folderFd, const char* name, bool readable = false);

// One component of a walk.
struct WalkStep {
  int folderFd;                        // the folder it is in
  const std::string& name;             // its name there
  const std::filesystem::path& shown;  // the path so far, for messages
  bool last;                           // the walk's last component
};

struct WalkHooks {
  // Before the component is opened (it may create it); false stops the walk, errno set.
  std::function<bool(const WalkStep&)> before;
  // After it was opened as a folder, with its status; false refuses it, errno set.
  std::function<bool(const WalkStep&, int fd, const struct stat&)> after;
  // Open the folders readable instead of O_PATH.
  bool readable = false;
};

// Walks the folders of `relative` below `baseFd` (which stays open): each component is opened
// with OpenFolderEntry; "." and empty components are skipped and ".." is refused with EXDEV.
// `shown` starts the paths the hooks see. The descriptor of the last folder (a copy of baseFd
// when `relative` is empty), or -1 with errno.
int WalkFolders(int baseFd, const std::filesystem::path& shown,
                const std::filesystem::path& relative, const WalkHooks& hooks = {});

}  // namespace win32::nofollow
