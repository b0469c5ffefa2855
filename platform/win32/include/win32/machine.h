// The machine: one folder, named by the environment variable TOLM_ROOT, that holds the drives,
// registry hives, kernel objects, messaging endpoints and session table every process of the
// product shares. Created with its layout on first use. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace win32::machine {

// The machine's root folder. When TOLM_ROOT is unset: /var/lib/tolm for root, otherwise
// ~/.local/share/tolm.
const std::filesystem::path& Root();

// The POSIX path, as text, of a file below the current root: `relative` is a string literal of
// the caller, such as "machine/system". Made once per root and literal and kept while the process
// runs, for callers that look at a file of the machine at every clock reading or file they make.
const std::string& FileBelowRoot(const char* relative);

// A folder of the machine below the root ("objects", "registry", ...), created on first use.
std::filesystem::path StateFolder(const std::string& name);

// Opens (read-only, close-on-exec) a folder of the stand-in below the root, such as
// "objects/windows/2": every component is opened without following links, and the folder must
// belong to the machine's owner (root for a machine root made) with exactly `mode`. The machine's
// owner creates it when missing; a link, a file or another account's folder in the place of it
// (or of a folder on its way) is moved aside whole and made anew, and the owner's own folder with
// another mode gets `mode` back, each with a line on stderr; anyone else gets -1 then (also
// logged). -1 with errno on failure.
int OpenOwnedFolder(const std::filesystem::path& relative, mode_t mode);

// Takes a name of a shared folder (open as `folder`) back from whoever holds it, for root: a file
// or link is removed, a folder moved aside (renamed to a ".refused-" name), each with a line on
// stderr giving `shown` (the path) and `why`. False when the name is still held.
bool TakeBackEntry(int folder, const std::string& name, const std::string& shown,
                   const std::string& why);

// Gives a session's names to the account logging on to it (root only; 0 for anyone else): in the
// folders that hold names per session (named objects, gaming-mode states), whatever an owner for
// whom mayHold is false left for the session is taken back as TakeBackEntry does. Returns how many
// names were taken back.
int TakeBackSessionNames(uint32_t session, const std::function<bool(uid_t owner)>& mayHold);

// The POSIX folder of a drive letter (C → <root>/drive_c); only C exists until created.
std::filesystem::path DriveFolder(char letter);

// The number of the boot the machine is in. It grows when the kernel restarts and when a restart
// is simulated; state that must not survive a restart (volatile registry keys, pending renames)
// is tied to it.
uint64_t BootGeneration();

// Ends the current boot as a restart would: the next boot starts at once, with the renames that
// were put off until restart applied. Used by the `machine` tool and by tests.
void Restart();

// Records a rename (or, with an empty target, a deletion) to carry out when the machine next
// starts. Paths are POSIX paths below the root. False when the record could not be written.
bool AddPendingRename(const std::filesystem::path& from, const std::filesystem::path& to);

// The session the calling process belongs to: TOLM_SESSION_ID from its environment, which the
// session tool and process launching set for the processes they start; 0 (the services' session)
// when unset.
uint32_t CurrentSessionId();

// Forgets the cached root so that the next call reads TOLM_ROOT again (tests switch roots).
void ResetForTesting();

}  // namespace win32::machine
