// What Explorer asks of its in-process shell extensions: the icon-overlay identifier and its
// registration key, the test of a network path, and freeing the servers that may unload.
// Interfaces are called on the thread that created the object; the functions are thread-safe.
#pragma once

#include "win32/com.h"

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
