// What Explorer asks of its in-process shell extensions: the icon-overlay identifier and its
// registration key, the test of a network path, and freeing the servers that may unload.
// Interfaces are called on the thread that created the object; the functions are thread-safe.
#pragma once

#include "win32/com.h"
#include "win32/menu.h"
#include "win32/registry.h"

// {0C6C4200-C589-11D0-999A-00C04FD655E1}
extern const IID IID_IShellIconOverlayIdentifier;

constexpr DWORD ISIOI_ICONFILE = 0x1;
constexpr DWORD ISIOI_ICONINDEX = 0x2;

struct IShellIconOverlayIdentifier : IUnknown {
  // S_OK when the object at the path gets the overlay, S_FALSE when not.
  virtual HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD attributes) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR iconFile, int capacity, int* index,
                                                   DWORD* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPriority(int* priority) = 0;

 protected:
  ~IShellIconOverlayIdentifier() = default;
};

// The key below HKEY_LOCAL_MACHINE whose subkeys name the overlay identifiers' classes.
inline constexpr char16_t kShellIconOverlayIdentifiersKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

// TRUE for a path that begins with two backslashes (a share) and for a path on a drive letter
// that the machine maps to the network (the letters of network_drives= in <root>/machine/system,
// for example "network_drives=N,Z"). FALSE for null.
BOOL PathIsNetworkPathW(LPCWSTR path);

// Frees every in-process server that CoCreateInstance loaded and whose DllCanUnloadNow answers
// S_OK (a server without that export stays loaded).
void CoFreeUnusedLibraries();

// ---- context-menu handlers ---------------------------------------------------------------
extern const IID IID_IShellExtInit;  // {000214E8-0000-0000-C000-000000000046}
extern const IID IID_IContextMenu;   // {000214E4-0000-0000-C000-000000000046}

struct ITEMIDLIST;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;

struct IShellExtInit : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data,
                                               HKEY programIdKey) = 0;

 protected:
  ~IShellExtInit() = default;
};

constexpr UINT CMF_NORMAL = 0x0;
constexpr UINT CMF_DEFAULTONLY = 0x1;
constexpr UINT GCS_VERBA = 0x0;
constexpr UINT GCS_HELPTEXTA = 0x1;
constexpr UINT GCS_VALIDATEA = 0x2;
constexpr UINT GCS_VERBW = 0x4;
constexpr DWORD CMIC_MASK_UNICODE = 0x4000;

// The invocation record: the plain one (36 bytes on the 32-bit platform) and the extended one
// (64 bytes there), told apart by cbSize, which keeps those 32-bit values as the contract's
// version. lpVerb holds a command offset (a value up to 65535) or a narrow verb; the extended
// record's lpVerbW the wide verb when fMask has CMIC_MASK_UNICODE.
constexpr DWORD kCmInvokeCommandInfoSize = 36;
constexpr DWORD kCmInvokeCommandInfoExSize = 64;
struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
};
struct CMINVOKECOMMANDINFOEX {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
  LPCSTR lpTitle;
  LPCWSTR lpVerbW;
  LPCWSTR lpParametersW;
  LPCWSTR lpDirectoryW;
  LPCWSTR lpTitleW;
  LONG ptX;
  LONG ptY;
};
inline bool IS_INTRESOURCE_VERB(const void* verb) {
  return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0;
}

struct IContextMenu : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT firstCommand,
                                                     UINT lastCommand, UINT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR command, UINT type, UINT* reserved,
                                                     LPSTR name, UINT chars) = 0;

 protected:
  ~IContextMenu() = default;
};
