// The folders a privileged program keeps what it trusts in (its data, its logs): every folder on
// the way is looked at before it is used, so that no other account can have made, planted or
// swapped one of them. The one rule for that is here; the walk opens one component after the
// other without following a link. Thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace win32::trusted {

// What this process makes of a folder it found on the way to its own (`last`: the folder itself).
// Trusted: a folder, not a link, owned by root, by this process's account or by an administrator,
// and writable by no other account. Write for others (or for a group other than root's or the
// administrators') is accepted only on a folder on the way that has the sticky bit, as
// C:\ProgramData and /tmp have: there nobody renames or removes another account's entries, and
// the next folder must itself be trusted.
enum class Verdict { kTrusted, kLink, kNotAFolder, kAnotherAccount, kWritableByOthers };
Verdict Judge(const struct stat& st, bool last);
// The verdict in words ("it belongs to another account", ...); empty for kTrusted.
const char* Reason(Verdict verdict);

// Where a walk to `posix` starts: the machine root for paths below it (set up by its
// administrator), else the file system's root; *rest is the path below the start.
std::filesystem::path WalkStart(const std::filesystem::path& posix, std::filesystem::path* rest);

struct FolderOptions {
  bool create = true;  // make what is missing: folders on the way 0755, the last with `mode`
  mode_t mode = 0700;  // the last folder's mode; one of ours found with more is narrowed to it
  // With `create`: the last folder, when another account made it or may change it (or a link or
  // a file holds its place) in a folder closed to other accounts, is moved aside whole
  // (ReplaceFolder) and made anew, so that a service is neither kept from its data nor handed
  // what another account put there. The folders on the way, and a folder in one that every
  // account may add to (C:\ProgramData), are never moved: the machine's preparation makes them.
  bool setAside = false;
};

// Opens the folder `posix` (read-only, close-on-exec), walking from WalkStart; each component is
// opened without following a link and must be judged trusted. What this process makes is its own
// from the start (made without access for others, then given its mode). -1 with errno (EACCES:
// refused, ENOENT: missing without `create`), and *refusal says which folder was refused and why.
// On success *refusal is empty, or (with `setAside`) says what held the last folder's place and
// the name it was moved aside to.
int OpenTrustedFolder(const std::filesystem::path& posix, const FolderOptions& options,
                      std::string* refusal);

// Opens the file `posix` for reading (close-on-exec; a FIFO never blocks the open) that this
// process is to trust as its own configuration or code: every folder on the way is opened as
// OpenTrustedFolder opens them (nothing made, nothing narrowed), and the file itself must be a
// regular file, not a link, owned by root, by this process's account or by an administrator and
// writable by no other account. -1 with errno (EACCES: refused, with *refusal saying which
// component and why; ENOENT: missing).
int OpenTrustedFile(const std::filesystem::path& posix, std::string* refusal);

// True when the open folder `folderFd` is one no other account may add to or rename in (not
// writable by others or by a group other than root's or the administrators'): an entry of
// another account in it is left over from before it was closed, and replacing that entry cannot
// be raced.
bool ClosedToOthers(int folderFd);

// Puts a new folder at `name` of the open folder `parentFd` in place of what holds that place
// now (a folder another account made or may change, a link, a file), in one step that no other
// account can come between: the new folder is made without access for anyone else under the name
// ".refused-<name>-<pid>-<n>", given `owner` (when this process is root; -1 keeps this process's
// account) and `mode`, and then exchanged with the entry at `name`, which keeps its contents
// under the other name for its owner to remove. Nothing at `name` is followed, opened or
// changed. The new folder opened readable, or -1 with errno; *aside gets the name the old entry
// went to (empty when the place was free by then).
int ReplaceFolder(int parentFd, const std::string& name, mode_t mode, uid_t owner,
                  std::string* aside);

// Narrows every regular file directly in the open folder `folderFd` that this process's account
// or root owns to at most `mode` (files written before the folder's documents became private).
// Links and other accounts' files are left alone. The number of files narrowed.
int NarrowFiles(int folderFd, mode_t mode);

}  // namespace win32::trusted
