// The resolver's parts that its sources share: the build flavour, the module's context and the
// library search. Private to the foundation library.
#pragma once

#include <mutex>
#include <string>

#include "norv/delay_load.h"
#include "win32/sync.h"

namespace norv::delay_load {

// What the build flavours of the resolver differ in.
struct Flavour {
  DWORD dependencyBlockSize;  // 16, 20 (64-bit) or 12 (earlier form: no folder field)
  bool familyBackTo100;       // the family returns to 100 at the end of every DelayLoadLibrary call
  bool readBothViews;         // registry: the process's view first, then the 32-bit view
  DWORD infoSize;             // size field of DelayLoadInfo
};

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
#if defined(NORV_DELAY_LOAD_EARLIER_FORM) && NORV_DELAY_LOAD_EARLIER_FORM
inline constexpr Flavour kFlavour{12, true, true, sizeof(DelayLoadInfo)};
#else
inline constexpr Flavour kFlavour{20, true, true, sizeof(DelayLoadInfo)};
#endif
#elif defined(NORV_DELAY_LOAD_EARLIER_FORM) && NORV_DELAY_LOAD_EARLIER_FORM
inline constexpr Flavour kFlavour{12, true, false, 36};
#else
inline constexpr Flavour kFlavour{16, false, false, 36};
#endif

constexpr int32_t kDefaultFamily = 100;
constexpr uint32_t kOptionSearchExecutableFolder = 0x1;

// One per library the helper has loaded, newest first.
struct UnloadRecord {
  UnloadRecord* next;
  DelayLoadDescriptor* descriptor;
  void (*initFunction)();  // the DelayLoadLibrary call that was running, or null
};

// The module's resolver state.
struct Context {
  // Held by DelayLoadLibrary, DelayUnloadLibrary and DelayLoadSetOption; recursive.
  CRITICAL_SECTION lock;
  // Read by the helper without the lock.
  std::atomic<void (*)()> currentInitFunction{nullptr};
  std::atomic<int32_t> family{kDefaultFamily};
  std::atomic<uint32_t> options{kOptionSearchExecutableFolder};
  // Guards `records`: the helper adds to it on any thread, unloading takes from it.
  std::mutex recordsLock;
  UnloadRecord* records = nullptr;
};

// The module's context, created on first use.
Context& GetContext();

// The context's family and options as one search sees them.
struct SearchSettings {
  int32_t family;
  bool searchExecutableFolder;
};

// The search: the executable's folder (when the option is set), the registry map of the
// context's family, the system folder. Null with the last error of the last attempt.
HMODULE ResolveDelayLoadLibrary(const char* libraryName, REGSAM mapView);
// Loads the file and offers it the search settings through NORVDelayLoadDependencies.
HMODULE LoadLibraryWithDependencies(const std::u16string& fileName, const SearchSettings& settings);

// Releases the system-calls instance at module end.
void DestroySystemCalls();

}  // namespace norv::delay_load
