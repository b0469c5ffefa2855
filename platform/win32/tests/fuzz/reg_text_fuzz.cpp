// Fuzz target for the .reg text reader (reg import), writing into a throw-away machine root that is
// removed at exit (tolm_fuzz; run it with scripts/fuzz). The input is taken as UTF-8 text; every
// import is followed by an export of what it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_machine_root.h"
#include "win32/registry.h"
#include "win32/utf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return win32::fuzzing::EnterThrowAwayMachineRoot("reg-text-fuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text =
      u"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Fuzz]\n" +
      win32::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  size_t line = 0;
  win32::registry::ImportRegText(text, 0, &line);
  std::u16string exported;
  win32::registry::ExportRegText(HKEY_CURRENT_USER, u"Software\\Fuzz", 0, &exported);
  SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Fuzz");
  return 0;
}
