// The shell and COM initialisation as components use them: SHGetFolderPathW (the special folders
// of the calling account or of a token's account, as the profile layout and the "User Shell
// Folders" keys give them), ShellExecuteExW (programs are started; documents, folders and web
// addresses open through their association under HKEY_CLASSES_ROOT, as the shell looks them up;
// the "runas" verb asks for elevation), CoInitializeEx / CoUninitialize (per-thread apartment
// bookkeeping) and GetForegroundWindow (this machine has no desktop: always null). These live in
// the built-in libraries "shell32.dll" and "ole32.dll" once RegisterSystemLibraries has run.
// Thread-safe.
//
// Elevation on this machine: an administrator's process already holds the full rights, so
// "runas" by an administrator starts the program as that account once consent is given (always,
// unless a test declines it); a process of any other account cannot be elevated, which the shell
// reports as the user declining: ERROR_CANCELLED (1223), unless the machine is configured to grant
// every account's prompt ("elevation_grant=1" in <root>/machine/accounts), which starts the
// program under the caller's own account.
#pragma once

#include <functional>
#include <string>

#include "win32/base.h"
#include "win32/registry.h"

struct HWND__;
using HWND = HWND__*;

// Special folders (CSIDL values) and their flags.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FAVORITES = 0x0006;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_STARTMENU = 0x000B;
constexpr int CSIDL_MYMUSIC = 0x000D;
constexpr int CSIDL_MYVIDEO = 0x000E;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_INTERNET_CACHE = 0x0020;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The folder into path (MAX_PATH characters). token null: the calling process's account; else a
// token of WTSQueryUserToken or OpenProcessToken. With CSIDL_FLAG_CREATE the folder is created.
// S_OK; E_INVALIDARG for an unknown CSIDL or a null path; E_HANDLE for a bad token;
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when the folder does not fit.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// ShellExecuteExW.
constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
constexpr ULONG SEE_MASK_UNICODE = 0x00004000;
constexpr ULONG SEE_MASK_NO_CONSOLE = 0x00008000;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;  // > 32 on success, else an SE_ERR_ code
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE
  hProcess;  // with SEE_MASK_NOCLOSEPROCESS: the started process, or null when none was started
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

// Opens lpFile with the verb (null: "open"). A program (a file of this machine without extension
// or with .exe, .com, .bat, .cmd) is started with the parameters and lpDirectory as its folder.
// Anything else (documents by extension, "scheme:" addresses, folders) runs the command of its
// association (HKCR\<.ext> → class → shell\<verb>\command, or HKCR\<scheme>\shell\<verb>\command),
// with %1 (or %L) replaced by the file and %* by the parameters. FALSE with the last error:
// ERROR_FILE_NOT_FOUND, ERROR_NO_ASSOCIATION, ERROR_CANCELLED (elevation declined or impossible),
// ERROR_INVALID_PARAMETER (bad cbSize, null file); hInstApp then holds the SE_ERR_ code.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

// COM initialisation of the calling thread.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
// S_OK the first time on a thread, S_FALSE again in the same apartment model,
// RPC_E_CHANGED_MODE in the other model, E_INVALIDARG for a non-null reserved pointer or unknown
// flags.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

HWND GetForegroundWindow();

namespace win32::shell {

// Registers the built-in "shell32.dll" (SHGetFolderPathW, ShellExecuteExW) and "ole32.dll"
// (CoInitializeEx, CoUninitialize) so that LoadLibraryW / GetProcAddress find them. Idempotent.
void RegisterSystemLibraries();

// How many CoInitializeEx calls of the calling thread are not yet undone.
int ComInitializeCountForTesting();
// How many threads of the process hold the multithreaded apartment.
int MultithreadedApartmentThreads();
// Makes the elevation prompt of this process accept (the default) or decline.
void SetElevationConsentForTesting(bool accept);

// The desktop's part of the elevation prompt: told of each "runas" of this process that the
// machine refused because the account cannot be elevated (the program it named), so that the
// desktop can say so where the platform would have asked for an administrator's credentials.
// Called on the thread of ShellExecuteExW, after the refusal is decided; an empty function (the
// default) tells no one. Thread-safe.
void SetRefusedElevationNotice(std::function<void(const std::u16string& file)> notice);

}  // namespace win32::shell
