// The one mapping between Windows paths and the POSIX files of the machine. A drive X: is the
// folder <root>/drive_x (C: always exists; another drive only when its folder does). Paths are
// taken as Windows takes them: "\" and "/" both separate, a "\\?\" prefix is accepted, "." and
// ".." are resolved lexically and never climb above the drive's root, relative paths start from
// the process's current directory (C:\Windows\System32 unless TOLM_CURRENT_DIRECTORY or
// SetCurrentDirectoryW says otherwise), and names are matched without regard to case.
// Files outside the machine (the programs' own folder) are named "\\?\unix\<posix path>".
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "win32/base.h"

constexpr DWORD ERROR_BAD_NETPATH = 53;

namespace win32 {

// The full, normalised Windows form of a path ("C:\dir\file", "\\?\unix\opt\x"), keeping the
// given case, without looking at the disk. A trailing separator is kept as one backslash. Empty
// with the thread's last error set (ERROR_INVALID_NAME for characters Windows forbids,
// ERROR_PATH_NOT_FOUND for an empty path, ERROR_BAD_NETPATH for a UNC path, ERROR_INVALID_DRIVE for
// a drive letter out of A-Z, ERROR_FILENAME_EXCED_RANGE beyond 32767 characters).
std::optional<std::u16string> FullWindowsPath(std::u16string_view windowsPath);

// The POSIX path below the machine root that a Windows path names. Components that exist are
// found without regard to case (the name on disk is used); the first missing component and
// everything after it keep the given case, so a file created through the result gets the name
// the caller gave. Empty with the last error set as FullWindowsPath does, or
// ERROR_PATH_NOT_FOUND for a drive whose folder does not exist.
std::optional<std::filesystem::path> ToPosixPath(std::u16string_view windowsPath);

// The Windows path of a POSIX path: "C:\x\y" for <root>/drive_c/x/y, "C:\" for the drive folder
// itself, "\\?\unix\a\b" for /a/b outside the drives. Relative paths are taken from the
// process's POSIX working directory. Never fails.
std::u16string ToWindowsPath(const std::filesystem::path& posixPath);

// A path that a person gave a program on its command line, as the file functions take it: a
// Windows path with a drive or a "\\" prefix (and a drive- or root-relative one) stays as it is;
// a POSIX absolute path ("/home/x/file.json") and a relative one ("out.txt", "sub/f") name the
// file the shell means, the relative one from the process's real working folder (not the
// stand-in's current directory, which is C:\Windows\System32 in a program started by hand).
std::u16string PathFromCommandLine(std::u16string_view argument);

// The process's current directory, a full Windows path without trailing backslash (except
// "C:\").
std::u16string CurrentDirectory();

// Case-insensitive comparison of two names as Windows file names compare (simple upper-case
// folding of Latin, Greek and Cyrillic letters).
bool FileNamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace win32
