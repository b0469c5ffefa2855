// User profiles and their environment: the profile list in the registry
// (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\<SID>), each account's profile
// folder below C:\Users (SYSTEM's in C:\Windows\System32\config\systemprofile) and its "User Shell
// Folders" keys, LoadUserProfileW / UnloadUserProfile over the account's hive, and
// CreateEnvironmentBlock, the environment a process of that account starts with. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "win32/base.h"
#include "win32/registry.h"

struct PROFILEINFOW {
  DWORD dwSize;
  DWORD dwFlags;
  LPWSTR lpUserName;
  LPWSTR lpProfilePath;
  LPWSTR lpDefaultPath;
  LPWSTR lpServerName;
  LPWSTR lpPolicyPath;
  HANDLE hProfile;  // the HKEY of the user's hive (HKEY_USERS\<SID>)
};
using LPPROFILEINFOW = PROFILEINFOW*;

constexpr DWORD PI_NOUI = 1;

// Makes sure the token's account has its profile (seeding it as SeedAccount does) and opens its
// hive: profile->hProfile receives an HKEY of HKEY_USERS\<SID>. Only SYSTEM may load another
// account's profile (ERROR_PRIVILEGE_NOT_HELD otherwise); ERROR_INVALID_PARAMETER for a null or
// wrongly sized PROFILEINFOW or a missing user name, ERROR_INVALID_HANDLE for a handle that is not
// a token.
BOOL LoadUserProfileW(HANDLE token, LPPROFILEINFOW profile);
// Closes the key LoadUserProfileW opened.
BOOL UnloadUserProfile(HANDLE token, HANDLE profile);
// The profile folder of the token's account (Windows path); size protocol of the path calls:
// FALSE with ERROR_INSUFFICIENT_BUFFER and *size set to the characters needed with the NUL.
BOOL GetUserProfileDirectoryW(HANDLE token, LPWSTR profileDir, LPDWORD size);

// The environment a process of the token's account starts with (token null: the machine's
// variables only), as a UTF-16 block of "NAME=VALUE" strings sorted by name and ended by an empty
// string, for CreateProcessAsUserW with CREATE_UNICODE_ENVIRONMENT. It holds the machine's
// variables (SystemRoot, ProgramData, ..., and the values of HKLM\SYSTEM\CurrentControlSet
// \Control\Session Manager\Environment), the account's (USERPROFILE, USERNAME, USERDOMAIN, APPDATA,
// LOCALAPPDATA, HOMEDRIVE, HOMEPATH, TEMP, TMP and the values of its HKEY_USERS\<SID>\Environment),
// TOLM_SESSION_ID of the token's session, the machine root (TOLM_ROOT) and the POSIX variables a
// Linux program needs (PATH as the POSIX search path, HOME, USER, LOGNAME). With inherit, the
// calling process's variables come first and these replace them. Free with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

namespace win32::userenv {

// The Windows path of an account's profile folder: C:\Users\<login>, or
// C:\Windows\System32\config\systemprofile for SYSTEM.
std::u16string ProfileFolder(uid_t uid);

// Seeds the machine-wide keys that Explorer keeps: HKLM "User Shell Folders" (Common AppData,
// Common Desktop, Common Start Menu, Common Programs, Common Startup) and ProgramFilesDir /
// ProgramFilesDir (x86) under SOFTWARE\Microsoft\Windows\CurrentVersion (both views). Values
// already present are kept. Needs SYSTEM. Returns a Windows error code.
DWORD SeedMachine();
// Seeds one account: its profile-list entry (ProfileImagePath, Sid), its profile folder with the
// usual subfolders (owned by the account, private to it), and its "User Shell Folders" values
// (AppData, Local AppData, Desktop, Personal, My Pictures, My Music, My Video, Favorites,
// Start Menu, Programs, Startup, Cache) as %USERPROFILE%-relative REG_EXPAND_SZ texts. Values
// already present are kept. Needs SYSTEM, or the account itself for its own hive and folder.
DWORD SeedAccount(uid_t uid);

}  // namespace win32::userenv
