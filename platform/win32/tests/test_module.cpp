// A tiny library for the module-loading tests: two exports, one of them giving the address of
// code inside the library, and a table of exported ordinals.
#include "win32/ordinals.h"

extern "C" __attribute__((visibility("default"))) int TestModuleAnswer() { return 42; }

static int InternalFunction() { return 7; }

extern "C" __attribute__((visibility("default"))) void* TestModuleInternalAddress() {
  return reinterpret_cast<void*>(&InternalFunction);
}

WIN32_ORDINAL_EXPORTS({5, reinterpret_cast<void (*)()>(&InternalFunction)},
                      {100, reinterpret_cast<void (*)()>(&TestModuleAnswer)});
