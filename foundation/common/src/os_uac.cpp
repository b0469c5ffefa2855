/*
 * Reads the machine-wide EnableLUA policy and reports UAC as enabled only for a nonzero DWORD; a
 * key or value that cannot be read counts as disabled.
 */
#include "norv/os.h"
#include "win32/registry.h"

namespace NorvOs {

bool IsUacEnabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  LSTATUS status =
      RegQueryValueExW(key, u"EnableLUA", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

}  // namespace NorvOs
