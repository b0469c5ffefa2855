// Fuzz target for the .reg text import into the registry: the input, taken as UTF-8 text after a
// header and a first key line, is imported into a user's hive of a throw-away machine root that
// is removed at exit, and the key is exported again (tolm_fuzz; run it with scripts/fuzz). The
// hives skip every flush to disk and the machine's copy for other accounts, which the throw-away
// root does not need; the reader alone is fuzzed by win32_reg_text_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_machine_root.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32/registry_for_testing.h"
#include "win32/utf.h"

namespace {

// The key the inputs write below, in the hive of an account of its own (root's own keys are part
// of the machine's hive, which the texts reach through HKEY_LOCAL_MACHINE anyway).
std::u16string& FuzzKey() {
  static std::u16string key;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (win32::fuzzing::EnterThrowAwayMachineRoot("reg-import-fuzz") != 0) return 1;
  win32::registry::UseUnsyncedHivesForTesting();
  FuzzKey() = win32::identity::SidStringForUid(4321) + u"\\Software\\Fuzz";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = u"Windows Registry Editor Version 5.00\n[HKEY_USERS\\" + FuzzKey() +
                        u"]\n" +
                        win32::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  size_t line = 0;
  win32::registry::ImportRegText(text, 0, &line);
  std::u16string exported;
  win32::registry::ExportRegText(HKEY_USERS, FuzzKey(), 0, &exported);
  SHDeleteKeyW(HKEY_USERS, FuzzKey().c_str());
  return 0;
}
