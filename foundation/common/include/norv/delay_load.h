// Binding of sibling libraries at first use. A module declares each library it calls with
// NORV_DELAY_LOAD_LIBRARY and each of the library's functions with NORV_DELAY_IMPORT; nothing is
// loaded until one of those functions is first called, which finds the library (the folder of the
// process's executable, the registry map of the current family, the system folder), loads it and
// binds that function. DelayLoadLibrary binds a library at a moment of the caller's choice and
// turns a failure into a result code and names. Every module that links this library has its own
// resolver state (lock, family, options, unload records); nothing of it is shared with the host
// or another plug-in. Writes no log lines.
// Thread-safe: every function may be called from any thread. DelayLoadLibrary,
// DelayUnloadLibrary and DelayLoadSetOption exclude one another through the module's lock; the
// first call of an import binds it without that lock.
//
//   namespace keltra {
//   NORV_DELAY_LOAD_LIBRARY(kLibrary, "Keltra_32.dll", DelayUnload::kNotSupported);
//   NORV_DELAY_IMPORT(kLibrary, void(), TolmZendra_DelayLoadInitialize);
//   NORV_DELAY_IMPORT(kLibrary, int(HANDLE, LPCWSTR, BOOL*), TolmZendra_GetBool);
//   }
//   DelayLoadErrorInfo error;
//   if (DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, &error) == 0)
//     keltra::TolmZendra_GetBool(...);
//
// Build flavours (compile definitions of the module): TOLM_FLAVOUR_64 gives the 64-bit resolver
// (no unload, no option setter, the registry read in the 64-bit and then the 32-bit view, family
// back to 100 after every DelayLoadLibrary call, a 20-byte dependency block);
// NORV_DELAY_LOAD_EARLIER_FORM gives the earlier form (a 12-byte dependency block, family back to
// 100 after every DelayLoadLibrary call).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "win32/base.h"
#include "win32/module.h"
#include "win32/registry.h"

// Everything below stays inside the module that includes it, whatever its build's visibility
// default: each module has its own tables and resolver.
#pragma GCC visibility push(hidden)

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
#define NORV_DELAY_LOAD_HAS_UNLOAD 0
#else
#define NORV_DELAY_LOAD_HAS_UNLOAD 1
#endif

// ---- Results of DelayLoadLibrary ----------------------------------------------------------
constexpr DWORD DELAY_LOAD_DLL_NOT_FOUND = 1;
constexpr DWORD DELAY_LOAD_PROC_NOT_FOUND = 2;
constexpr DWORD DELAY_LOAD_INVALID_PARAMETER = 3;

// The failure codes a binding raises (severity error, facility 0x6D, the Windows error).
constexpr DWORD DELAY_LOAD_EXCEPTION_MOD_NOT_FOUND = 0xC06D007E;
constexpr DWORD DELAY_LOAD_EXCEPTION_PROC_NOT_FOUND = 0xC06D007F;
constexpr DWORD DELAY_LOAD_EXCEPTION_INVALID_PARAMETER = 0xC06D0057;

// The caller's record of a failed DelayLoadLibrary call (2052 bytes). Names are cut to 1023
// characters and always NUL-terminated; procedure is empty unless code is 2.
struct DelayLoadErrorInfo {
  DWORD code;
  char library[1024];
  char procedure[1024];
};
static_assert(sizeof(DelayLoadErrorInfo) == 2052);
using DelayLoadError = DelayLoadErrorInfo;  // the name the 64-bit libraries use

// The block a loaded library's optional export NORVDelayLoadDependencies receives, so that it can
// bind its own libraries with the same settings. size is 16 (20 in the 64-bit flavour); 12 in the
// earlier form, which has no preferredFolder field.
#pragma pack(push, 4)
struct DelayLoadDependencyInfo {
  DWORD size;
  int32_t family;
  DWORD searchExecutableFolder;     // 1 when the executable's folder is searched, else 0
  const char16_t* preferredFolder;  // always null
};
#pragma pack(pop)
using DelayLoadDependenciesFunction = void (*)(const DelayLoadDependencyInfo* info);

// ---- Binding tables -------------------------------------------------------------------------
// Set on every table the macros declare; a table without it is refused (code 3).
constexpr DWORD DELAY_LOAD_ATTRIBUTE_RELATIVE = 0x1;

// Whether a library's table can be unloaded again by DelayUnloadLibrary.
enum class DelayUnload : bool { kNotSupported = false, kSupported = true };

struct DelayLoadImport;

// The registry view in which a module's tables read the map: a module of the 32-bit flavour reads
// the 32-bit view whatever view its process works in (a plain program may link a 32-bit client
// library and still find that library's siblings); other modules read their process's view.
#if defined(TOLM_FLAVOUR_32) && TOLM_FLAVOUR_32
#define NORV_DELAY_LOAD_MAP_VIEW KEY_WOW64_32KEY
#else
#define NORV_DELAY_LOAD_MAP_VIEW 0
#endif

// One per delay-loaded library in a module: its file name and the handle the first binding
// stored. Constant-initialised; lives for the module's lifetime.
struct DelayLoadDescriptor {
  DWORD attributes;
  const char* libraryName;  // narrow, as the callers name the file ("Keltra_32.dll")
  bool hasUnloadCopy;       // DelayUnload::kSupported
  REGSAM mapView = 0;       // 0 (the process's view) or KEY_WOW64_32KEY
  std::atomic<HMODULE> module{nullptr};
  std::atomic<DelayLoadImport*> boundImports{nullptr};  // imports bound at least once
};

// One per imported function: its name (or ordinal) and, once bound, its address.
struct DelayLoadImport {
  DelayLoadDescriptor* descriptor;
  const char* procedureName;  // null: imported by ordinal
  DWORD ordinal;
  std::atomic<FARPROC> address{nullptr};  // null: the next call binds it
  std::atomic<DelayLoadImport*> nextBound{nullptr};
  std::atomic<bool> listed{false};
};

// The information record of one binding, carried by DelayLoadException.
struct DelayLoadInfo {
  DWORD size;  // 36 (the record's size in the 32-bit interface)
  const DelayLoadDescriptor* descriptor;
  const DelayLoadImport* import;
  const char* libraryName;
  BOOL importByName;
  const char* procedureName;  // when importByName
  DWORD ordinal;              // otherwise
  HMODULE module;
  FARPROC procedure;
  DWORD lastError;
};

// Raised by the first call of an import that cannot be bound. DelayLoadLibrary turns it into a
// result code; elsewhere it reaches the caller's own handling.
class DelayLoadException : public std::exception {
 public:
  DelayLoadException(DWORD code, const DelayLoadInfo& info) : code_(code), info_(info) {}
  DWORD code() const noexcept { return code_; }  // DELAY_LOAD_EXCEPTION_*
  const DelayLoadInfo& info() const noexcept { return info_; }
  const char* what() const noexcept override;

 private:
  DWORD code_;
  DelayLoadInfo info_;
};

// Binds one import: finds and loads the library when its handle is not yet known, looks up the
// procedure and stores its address in the import. Throws DelayLoadException on failure. Called
// by the stubs that NORV_DELAY_IMPORT declares.
FARPROC DelayLoadHelper(DelayLoadDescriptor* descriptor, DelayLoadImport* import);

namespace norv::delay_load_detail {
template <typename Signature>
struct Stub;
template <typename R, typename... A>
struct Stub<R(A...)> {
  template <DelayLoadImport& Import>
  static R Call(A... args) {
    FARPROC address = Import.address.load(std::memory_order_acquire);
    if (address == nullptr) address = DelayLoadHelper(Import.descriptor, &Import);
    auto function = reinterpret_cast<R (*)(A...)>(reinterpret_cast<void (*)()>(address));
    return function(std::forward<A>(args)...);
  }
};
}  // namespace norv::delay_load_detail

// Declares a library's table `table` for file `fileName` (narrow, as the library is named).
#define NORV_DELAY_LOAD_LIBRARY(table, fileName, unload)                              \
  inline constinit ::DelayLoadDescriptor table {                                      \
    ::DELAY_LOAD_ATTRIBUTE_RELATIVE, fileName, (unload) == ::DelayUnload::kSupported, \
        static_cast<REGSAM>(NORV_DELAY_LOAD_MAP_VIEW)                                 \
  }

// Declares `Name`, a function pointer of type Signature* that binds the library's export of that
// name on its first call and then calls it directly.
#define NORV_DELAY_IMPORT(table, Signature, Name)                            \
  inline constinit ::DelayLoadImport Name##_DelayImport{&(table), #Name, 0}; \
  inline constexpr auto Name =                                               \
      &::norv::delay_load_detail::Stub<Signature>::template Call<Name##_DelayImport>

// The same for an export imported by ordinal, found in the library's table of exported ordinals.
#define NORV_DELAY_IMPORT_BY_ORDINAL(table, Signature, Name, ordinalNumber)                \
  inline constinit ::DelayLoadImport Name##_DelayImport{&(table), nullptr, ordinalNumber}; \
  inline constexpr auto Name =                                                             \
      &::norv::delay_load_detail::Stub<Signature>::template Call<Name##_DelayImport>

// ---- Guarded binding, unloading, options ----------------------------------------------------
// Calls init (an import declared with NORV_DELAY_IMPORT, or any function without arguments) under
// the module's lock with `family` selecting the registry map, so that the library it belongs to
// is found, loaded and bound. Returns 0 when init returned, else DELAY_LOAD_DLL_NOT_FOUND,
// DELAY_LOAD_PROC_NOT_FOUND or DELAY_LOAD_INVALID_PARAMETER (also for a null init); `error` (may
// be null) is zeroed first and then receives the code and names. Other exceptions of init pass
// through, with the lock released.
int DelayLoadLibrary(int family, void (*init)(), DelayLoadErrorInfo* error);

#if NORV_DELAY_LOAD_HAS_UNLOAD
// Unloads the library that was bound while DelayLoadLibrary ran `address`, or that contains
// `address`: 0 unloaded (its imports bind again on their next call); 1 a bound library matches but
// its table does not support unloading; 2 no bound library matches.
int DelayUnloadLibrary(const void* address);
inline int DelayUnloadLibrary(void (*init)()) {
  return DelayUnloadLibrary(reinterpret_cast<const void*>(init));
}
inline int DelayUnloadLibrary(std::nullptr_t) {
  return DelayUnloadLibrary(static_cast<const void*>(nullptr));
}

// Option 0: search the folder of the process's executable first (on by default). Other options
// change nothing.
void DelayLoadSetOption(int option, int enabled);
#endif

// ---- The operating-system calls of the resolver ---------------------------------------------
// Each operation calls the Windows function of the same name. One instance per module, created on
// first use; tests may put their own in place to watch the calls.
class DelayLoadSystemCalls {
 public:
  virtual ~DelayLoadSystemCalls();
  virtual LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access,
                                PHKEY result);
  virtual LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataSize);
  virtual LSTATUS RegCloseKey(HKEY key);
  virtual DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
  virtual HMODULE LoadLibraryW(LPCWSTR fileName);
  virtual UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
};

// "32-bit" or "64-bit": the registry view in which the table reads the delay-load map, for a
// tool that names a library it could not load (HKLM\Software\Norvane\TOLM\Delay Loading\<family>
// in that view).
const char* DelayLoadMapViewName(const DelayLoadDescriptor& table);

// This module's instance (created on first use).
DelayLoadSystemCalls& DelayLoadSystemCallsInstance();
// Puts `calls` (not owned; null: the module's own) in place of the module's instance and returns
// the one used before. Not to be called while bindings run on other threads.
DelayLoadSystemCalls* SetDelayLoadSystemCallsForTesting(DelayLoadSystemCalls* calls);
// How many unload records this module keeps.
size_t DelayLoadUnloadRecordCountForTesting();
// Releases every library this module's resolver bound (also those whose table cannot be
// unloaded), sends their imports through binding again and restores family 100 and the
// executable-folder search, so that tests can follow one another in one process.
void DelayLoadResetForTesting();

#pragma GCC visibility pop
