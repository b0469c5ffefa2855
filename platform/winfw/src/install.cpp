// The firewall's service and class registrations.
#include "install.h"

#include <string>

#include "win32/path.h"
#include "win32/registry.h"
#include "winfw/netfw.h"

namespace winfw::install {
namespace {

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MpsSvc";

// The size is in bytes and includes the terminating zero, as the registry expects for text:
// "LocalSystem" has 11 characters and is stored as (11 + 1) * 2 = 24 bytes.
DWORD SetText(HKEY key, const char16_t* name, DWORD type, const std::u16string& text) {
  return static_cast<DWORD>(RegSetValueExW(key, name, 0, type,
                                           reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>((text.size() + 1) * 2)));
}

DWORD SetDword(HKEY key, const char16_t* name, DWORD value) {
  return static_cast<DWORD>(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
}

// Runs `fill` on the created key and closes it; the first failure.
template <typename Fill>
DWORD WithKey(HKEY root, const std::u16string& path, REGSAM view, Fill fill) {
  HKEY key = nullptr;
  // An existing key is opened rather than refused, so Install can be run again and overwrites the
  // values it sets. The view flag selects the 64-bit or 32-bit side of the registry; 0 leaves the
  // default.
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD result = fill(key);
  RegCloseKey(key);
  return result;
}

std::u16string ClassKey(const CLSID& clsid) { return u"CLSID\\" + win32::GuidToText(clsid); }

}  // namespace

// Writes the service key first, then both classes in each registry view, and stops at the first
// error. Nothing is rolled back: keys and values written before the failure stay until Uninstall
// or another Install.
DWORD Install(const std::filesystem::path& programFolder) {
  // ImagePath is a command line, so the quotes keep a folder with spaces in its name from being
  // split into program and arguments. The server path below is a plain file name and takes none.
  std::u16string image = u"\"" + win32::ToWindowsPath(programFolder / "winfwd") + u"\"";
  std::u16string server = win32::ToWindowsPath(programFolder / "FirewallAPI.so");
  // Each step runs only while the earlier ones succeeded, so the error returned is that of the
  // first value that could not be written.
  DWORD rc = WithKey(HKEY_LOCAL_MACHINE, kServiceKey, 0, [&](HKEY key) {
    DWORD first = SetText(key, u"ImagePath", REG_EXPAND_SZ, image);
    if (first == ERROR_SUCCESS) first = SetText(key, u"DisplayName", REG_SZ, u"Windows Firewall");
    if (first == ERROR_SUCCESS) first = SetText(key, u"ObjectName", REG_SZ, u"LocalSystem");
    if (first == ERROR_SUCCESS) first = SetDword(key, u"Type", 0x10);  // own process
    if (first == ERROR_SUCCESS) first = SetDword(key, u"Start", 2);    // automatic
    if (first == ERROR_SUCCESS) first = SetDword(key, u"ErrorControl", 1);
    return first;
  });
  if (rc != ERROR_SUCCESS) return rc;
  struct Class {
    const CLSID& clsid;
    const char16_t* name;
  };
  const Class classes[] = {{CLSID_NetFwPolicy2, u"HNetCfg.FwPolicy2"},
                           {CLSID_NetFwRule, u"HNetCfg.FWRule"}};
  // 64-bit and 32-bit programs look classes up in separate views, so each class is written twice,
  // with the same server path.
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    for (const auto& entry : classes) {
      // A null value name sets the key's default value, here the class's name and below, under
      // InprocServer32, the library to load.
      rc = WithKey(HKEY_CLASSES_ROOT, ClassKey(entry.clsid), view,
                   [&](HKEY key) { return SetText(key, nullptr, REG_SZ, entry.name); });
      if (rc != ERROR_SUCCESS) return rc;
      rc = WithKey(HKEY_CLASSES_ROOT, ClassKey(entry.clsid) + u"\\InprocServer32", view,
                   [&](HKEY key) {
                     DWORD first = SetText(key, nullptr, REG_SZ, server);
                     if (first == ERROR_SUCCESS)
                       first = SetText(key, u"ThreadingModel", REG_SZ, u"Both");
                     return first;
                   });
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  return ERROR_SUCCESS;
}

DWORD Uninstall() {
  // A key that is already gone counts as removed, which lets Uninstall run twice or after an
  // Install that stopped early.
  auto removed = [](LSTATUS rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; };
  LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey);
  if (!removed(rc)) return static_cast<DWORD>(rc);
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    for (const CLSID* clsid : {&CLSID_NetFwPolicy2, &CLSID_NetFwRule}) {
      HKEY classes = nullptr;
      // RegDeleteTreeW has no parameter for the view, so the parent CLSID key is opened in the
      // wanted view and the class is deleted beneath it, together with its InprocServer32 subkey.
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_ALL_ACCESS | view, &classes) !=
          ERROR_SUCCESS)
        continue;
      std::u16string name = win32::GuidToText(*clsid);
      RegDeleteTreeW(classes, name.c_str());
      RegCloseKey(classes);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace winfw::install
