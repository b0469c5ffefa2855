// NorvPath: free functions over Windows-style paths (backslash the only separator they look at):
// the machine's and a user's special folders from Explorer's "User Shell Folders" keys with the
// shell as fallback, joining and splitting, existence tests, creating folder trees and deleting
// files. No state; failure is an empty text or false (callers log in their own words); only a
// failed allocation throws. Thread-safe.
#pragma once

#include <string>

#include "win32/base.h"

class Win32Registry;

namespace NorvPath {

// Special-folder ids: 0 to 7 are machine folders, 8 to 20 per-user folders. Callers pass the
// number.
enum SpecialFolder : int {
  CommonAppData = 0,
  CommonDesktop = 1,
  CommonStartMenu = 2,
  CommonPrograms = 3,
  CommonStartup = 4,
  ProgramFiles = 5,
  ProgramFilesX86 = 6,
  NoFolder = 7,
  AppData = 8,
  LocalAppData = 9,
  Desktop = 10,
  Documents = 11,
  Pictures = 12,
  Music = 13,
  Videos = 14,
  Favorites = 15,
  StartMenu = 16,
  Programs = 17,
  Startup = 18,
  InternetCache = 19,
  Profile = 20,
};

// The folder for the calling process's user (GetSpecialFolderForUser with an empty SID).
std::u16string GetSpecialFolder(int id);
// The folder for the machine and the caller, or for the user named by a SID string: the
// registry's value with environment references expanded, else (only for the caller) the shell's.
// A value that still holds an unexpanded %NAME% reference is not a path and counts as missing.
std::u16string GetSpecialFolderForUser(int id, const std::u16string& sid);
// Stores the folder's raw registry text in path (unchanged when nothing is read). registry is set
// to its root key and view; keyPath is the User Shell Folders key relative to that root.
void ReadShellFolder(Win32Registry& registry, const std::u16string& keyPath, int id,
                     std::u16string& path);
// Replaces "%USERPROFILE%" by the user's profile folder from the profile list, or empties path
// when the user has no profile-list entry.
void ExpandUserProfile(std::u16string& path, const std::u16string& sid);
// The shell's folder for the id (SHGetFolderPathW of shell32.dll), or path unchanged.
void GetShellFolderPath(int id, std::u16string& path);
// Environment references expanded in place (unknown ones stay as written); empty on failure.
void ExpandEnvironment(std::u16string& text);
// The text a platform function writes; exactly one of the two forms is given, the other null.
using BufferFirstFunction = UINT (*)(LPWSTR buffer, UINT capacity);
using CapacityFirstFunction = DWORD (*)(DWORD capacity, LPWSTR buffer);
std::u16string GetApiString(BufferFirstFunction bufferFirst, CapacityFirstFunction capacityFirst);
// GetTempPathW's folder (with its trailing backslash), or empty.
std::u16string GetTempFolder();

// first, one backslash unless first ends with one, second; an empty part gives the other (first
// without one trailing backslash when second is empty).
std::u16string Combine(const std::u16string& first, const std::u16string& second);
std::u16string RemoveTrailingBackslash(std::u16string path);
// Splits at the last backslash (after removing one trailing backslash). False, outputs unchanged,
// for an empty path, a path whose only backslash is its first character, or one ending in two.
bool SplitParent(const std::u16string& path, std::u16string& parent, std::u16string& leaf);
bool Exists(const std::u16string& path);
bool IsFile(const std::u16string& path);
bool IsDirectory(const std::u16string& path);
// Creates the folder and every missing parent, each with the same security attributes (may be
// null). True when the folder exists afterwards, also when another process created it meanwhile.
bool CreateDirectories(const std::u16string& path, LPSECURITY_ATTRIBUTES attributes);
// Deletes a file (clearing its read-only attribute first); with atReboot, a file that cannot be
// deleted now is scheduled for deletion at the next restart. False for a folder.
bool DeleteFile(const std::u16string& path, bool atReboot);
// The full, long-form, lower-case path; empty for a path that does not exist.
std::u16string NormalizePath(const std::u16string& path);

}  // namespace NorvPath
