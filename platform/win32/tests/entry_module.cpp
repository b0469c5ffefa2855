// A library for the loader tests of module entries and resources: its DllMain appends "attach"
// and "detach" to the file that TOLM_TEST_ENTRY_LOG names, and refuses the attach while
// TOLM_TEST_ENTRY_REFUSE is set. Its resources come from tests/resources/resources.txt.
#include <cstdio>
#include <cstdlib>

#include "win32/module.h"

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (const char* log = std::getenv("TOLM_TEST_ENTRY_LOG")) {
    if (FILE* file = std::fopen(log, "a")) {
      std::fputs(reason == DLL_PROCESS_ATTACH   ? "attach\n"
                 : reason == DLL_PROCESS_DETACH ? "detach\n"
                                                : "other\n",
                 file);
      std::fclose(file);
    }
  }
  if (reason == DLL_PROCESS_ATTACH && std::getenv("TOLM_TEST_ENTRY_REFUSE") != nullptr)
    return FALSE;
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) int EntryModuleAnswer() { return 43; }
