// Seeding the registry in tests: writes a .reg text (the header line may be left out) into the
// machine of the current TOLM_ROOT. Not thread-safe with respect to other writers of the same keys.
#pragma once

#include <string_view>

#include "win32/registry.h"
#include "win32/utf.h"

namespace win32::registry {

// Hives this process opens after the call never wait for the disk (SQLite's synchronous=OFF),
// keep their locks to themselves, and the machine's hive publishes no copy for the other
// accounts: what they hold may be lost or torn by a crash, and no other process may use them.
// Only for a throw-away machine root of one process, such as a fuzz target's, where thousands
// of writes a second matter and no write needs to outlive the process. Thread-safe.
void UseUnsyncedHivesForTesting();

// For example:
//   SeedRegistryForTesting(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\TOLM]
//   "InstallationFolder"="C:\\Program Files\\Norvane")");
// Returns ERROR_SUCCESS or the first failure (see ImportRegText).
inline LSTATUS SeedRegistryForTesting(std::string_view regText, REGSAM view = 0) {
  std::u16string text = Utf8ToUtf16(regText);
  if (text.find(u"Windows Registry Editor Version 5.00") == std::u16string::npos &&
      text.find(u"REGEDIT4") == std::u16string::npos)
    text = u"Windows Registry Editor Version 5.00\n" + text;
  return ImportRegText(text, view);
}

}  // namespace win32::registry
