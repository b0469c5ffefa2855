// NorvDataFolder: how every service of the product opens the folder it keeps its data in (below
// C:\ProgramData\Norvane): made with its final owner and mode when missing, moved aside whole and
// made anew when another account made it or may change it, and refused when a folder on its way
// is a link or is another account's to change. Callers log what was refused or moved aside in
// their own words. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/base.h"

namespace NorvDataFolder {

// The folder of a service's private data (documents, secrets, databases): owner only.
constexpr mode_t kPrivate = 0700;
// A folder whose files every account may read (downloads handed to other programs).
constexpr mode_t kReadableByAll = 0755;
// A service's private files.
constexpr mode_t kPrivateFile = 0600;

// Makes the folder `folder` (a Windows path) when missing, with `mode` (the folders on its way
// 0755, root's when root makes them), and checks every folder from the machine's root down to
// it: a folder, not a link, owned by root, this service's account or an administrator, writable by
// no other account (a sticky folder on the way, as C:\ProgramData is, is the system's). A folder
// of this account found with more than `mode` is narrowed to it. The folder itself, found to be a
// link, a file, another account's or changeable by others, is moved aside whole (kept, for its
// owner, as ".refused-<name>-..." beside it) and made anew: nothing in it is used. ERROR_SUCCESS,
// with *refusal empty or saying what was moved aside; or a Windows error code
// (ERROR_ACCESS_DENIED when refused) with *refusal set to what was refused and why.
DWORD Prepare(const std::u16string& folder, mode_t mode, std::u16string* refusal);

// Prepare's checks, with `create` false for a folder that must exist already (which is then
// refused rather than moved aside); on success *fd is
// the folder opened (read-only, close-on-exec), the caller's to close.
DWORD Open(const std::u16string& folder, mode_t mode, bool create, std::u16string* refusal,
           int* fd);

// Prepare, then narrows the files directly in the folder to `fileMode` (files written before
// they were private). The number of files narrowed goes to *narrowed when it is given.
DWORD PrepareWithFiles(const std::u16string& folder, mode_t mode, mode_t fileMode,
                       std::u16string* refusal, int* narrowed = nullptr);

}  // namespace NorvDataFolder
