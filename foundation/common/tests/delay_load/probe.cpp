// A probe module: binds the test libraries through a resolver of its own and reports what it
// found, so that tests can put several resolvers (modules, flavours) in one process.

#include <cstring>

#include "probe_api.h"
#include "test_imports.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

struct Library {
  const char* name;
  void (*init)();
  const char* (*where)();
};

// The first function identifies the library to the guarded load and unload calls; the second is
// called directly and binds on first use.
const Library kLibraries[] = {
    {"alpha", alpha::DelayTestAlpha_DelayLoadInitialize, alpha::DelayTestAlpha_Where},
    {"bravo", bravo::DelayTestBravo_DelayLoadInitialize, bravo::DelayTestBravo_Where},
    {"deps", deps::DelayTestDeps_DelayLoadInitialize, deps::DelayTestDeps_Where},
};

const Library* Find(const char* which) {
  for (const Library& library : kLibraries)
    if (which != nullptr && std::strcmp(library.name, which) == 0) return &library;
  return nullptr;
}

}  // namespace

EXPORTED int Probe_Load(const char* which, int family, DelayLoadErrorInfo* error) {
  const Library* library = Find(which);
  // An unknown name is passed on as a null initialisation function, which the resolver answers
  // with code 3.
  return DelayLoadLibrary(family, library != nullptr ? library->init : nullptr, error);
}

EXPORTED const char* Probe_Where(const char* which) {
  const Library* library = Find(which);
  if (library == nullptr) return nullptr;
  // This call binds outside DelayLoadLibrary, where failure is raised as an exception. It is
  // turned into null here so that it does not leave through the C interface.
  try {
    return library->where();
  } catch (const DelayLoadException&) {
    return nullptr;
  }
}

EXPORTED int Probe_SetOption(int option, int enabled) {
#if NORV_DELAY_LOAD_HAS_UNLOAD
  DelayLoadSetOption(option, enabled);
  return 0;
#else
  return -1;
#endif
}

EXPORTED int Probe_Unload(const char* which) {
#if NORV_DELAY_LOAD_HAS_UNLOAD
  const Library* library = Find(which);
  // An unknown name gives 2, the code the resolver also returns when a library is unloaded a
  // second time.
  return library != nullptr ? DelayUnloadLibrary(library->init) : 2;
#else
  return -1;
#endif
}

EXPORTED int Probe_DependencyBlocks(DelayLoadDependencyInfo* block) {
  try {
    return deps::DelayTestDeps_Blocks(block);
  } catch (const DelayLoadException&) {
    // A negative result cannot be confused with a count of offers, which starts at zero.
    return -1;
  }
}

EXPORTED void Probe_Reset() { DelayLoadResetForTesting(); }
