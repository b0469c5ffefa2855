// Internals shared by the file, path, environment and module parts of the stand-in: the parsed
// form of a Windows path, its case-insensitive resolution below the machine root, the Windows
// view of the environment and the test-only failure table. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"
#include "win32/file_for_testing.h"

namespace win32::detail {

// A full Windows path, split. Drive paths name <root>/drive_<letter>; unix paths name a POSIX
// path outside the machine ("\\?\unix\...").
struct ParsedPath {
  bool unix = false;
  char16_t drive = u'C';  // upper case
  std::vector<std::u16string> components;
  bool trailingSeparator = false;

  // "C:\a\b", "C:\" or "\\?\unix\a\b"; with the trailing separator when asked and there is one.
  std::u16string ToString(bool withTrailingSeparator = false) const;
  bool IsRoot() const { return components.empty(); }
};

// Parses and normalises; on failure empty with the thread's last error set.
std::optional<ParsedPath> ParseWindowsPath(std::u16string_view path);

// The POSIX path of a parsed path (see win32::ToPosixPath). `exists` tells whether every
// component was found.
std::optional<std::filesystem::path> ResolvePosix(const ParsedPath& path, bool* exists = nullptr);

// The folder of a drive path's drive, or "/" for unix paths; empty with ERROR_PATH_NOT_FOUND
// when the drive does not exist.
std::optional<std::filesystem::path> DriveRoot(const ParsedPath& path);

// The process's current directory.
ParsedPath CurrentDirectoryPath();
void SetCurrentDirectoryPath(const ParsedPath& path);

// Upper-case folding of one UTF-16 unit as file names compare.
char16_t FoldCase(char16_t c);

// A variable of the Windows view of the environment (process environment over the Windows
// defaults), names compared without regard to case.
std::optional<std::u16string> GetWindowsEnvironmentVariable(std::u16string_view name);

// The error injected for an operation on a path (a full Windows path), or 0.
DWORD InjectedFileFailure(std::u16string_view fullWindowsPath, testing_hooks::FileOperation op);
bool AnyFileFailureInjected();

// Copies a result into a caller's buffer by the Windows size protocol: returns the length
// without NUL when it fits, else the size needed with it (writing nothing).
DWORD CopyOutString(std::u16string_view text, LPWSTR buffer, DWORD size);

}  // namespace win32::detail

namespace win32::detail {

// Windows attributes and times of a file (fd, when given, is used instead of the path).
DWORD AttributesOf(const struct stat& st, const std::filesystem::path& posix, int fd = -1);
struct FileTimes {
  ULONGLONG creation, access, write;  // FILETIME values
};
FileTimes TimesOf(const struct stat& st, const std::filesystem::path& posix, int fd = -1);

// ERROR_FILE_NOT_FOUND when the folder of a missing path exists, else ERROR_PATH_NOT_FOUND.
DWORD NotFoundError(const std::filesystem::path& posixPath);

// Opens a resolved path (the parsed path and its ResolvePosix result) following no link that
// another account could plant: below the drives none at all, outside the machine only links in
// folders that nobody but root or the caller can change. flags are open(2)'s (close-on-exec is
// added). The open never waits on a FIFO, and only regular files and folders are taken (devices
// too outside the machine): anything else fails with EACCES. -1 with errno (ELOOP for a refused
// link, EXDEV for a path that leaves its drive).
int OpenResolved(const ParsedPath& parsed, const std::filesystem::path& posix, int flags,
                 mode_t mode = 0);
// The folder holding a resolved path's last component, opened as OpenResolved does (O_PATH), for
// the *at calls on that component; *name gets the component.
int OpenResolvedParent(const ParsedPath& parsed, const std::filesystem::path& posix,
                       std::string* name);
// The status of a resolved path, opened as OpenResolved does (a link at its end is refused).
bool StatResolved(const ParsedPath& parsed, const std::filesystem::path& posix, struct stat* st);
// A folder below `base` (an absolute POSIX path inside it), opened O_PATH without following a link
// in any component below base; -1 with errno (EXDEV when it is not below base).
int OpenFolderBeneath(const std::filesystem::path& base, const std::filesystem::path& folder);
// The Windows error of a failed OpenResolved: ERROR_ACCESS_DENIED for a refused link.
DWORD ErrorForResolved(int err, const std::filesystem::path& posixPath);

}  // namespace win32::detail
