// The module's resolver context, the binding of imports, guarded binding, unloading and options.

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "delay_load_internal.h"
#include "win32/thread.h"

namespace norv::delay_load {
namespace {

// Created on first use: 0 none, 1 being created, 2 ready.
std::atomic<int> gContextState{0};
// Raw storage, so no constructor runs at load and no destructor by itself at exit; gContextState
// alone says whether an object lives here.
alignas(Context) unsigned char gContextStorage[sizeof(Context)];

Context* ContextObject() { return std::launder(reinterpret_cast<Context*>(gContextStorage)); }

// At module end (process exit, or the unloading of the library module that holds this copy).
// The lock is entered and left once so that a call still running on another thread finishes
// first. The libraries stay loaded; only the records go.
void DestroyContext() {
  if (gContextState.load(std::memory_order_acquire) != 2) return;
  Context* context = ContextObject();
  EnterCriticalSection(&context->lock);
  LeaveCriticalSection(&context->lock);
  {
    // The context lock does not cover this list: the helper adds records holding only recordsLock.
    std::lock_guard records(context->recordsLock);
    while (UnloadRecord* record = context->records) {
      context->records = record->next;
      delete record;
    }
  }
  DeleteCriticalSection(&context->lock);
  context->~Context();
  DestroySystemCalls();
  gContextState.store(0, std::memory_order_release);
}

// The section is recursive, so an init function may call back into these entry points on the same
// thread without blocking itself.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION& section) : section_(section) {
    EnterCriticalSection(&section_);
  }
  ~CriticalSectionLock() { LeaveCriticalSection(&section_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION& section_;
};

// The state of one DelayLoadLibrary call, ended however the call ends.
class CallState {
 public:
  CallState(Context& context, void (*init)(), int32_t family) : context_(context) {
    context_.currentInitFunction.store(init, std::memory_order_relaxed);
    context_.family.store(family, std::memory_order_relaxed);
  }
  ~CallState() {
    context_.currentInitFunction.store(nullptr, std::memory_order_relaxed);
    // In the other flavours the last family stays in force. After a call with family 120, a helper
    // call outside DelayLoadLibrary searches with 120 there, but with 100 here.
    if (kFlavour.familyBackTo100) context_.family.store(kDefaultFamily, std::memory_order_relaxed);
  }
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

 private:
  Context& context_;
};

// A failed allocation keeps no record; the library stays bound.
void AddUnloadRecord(Context& context, DelayLoadDescriptor* descriptor) {
  // The init function is null when the library was bound outside any DelayLoadLibrary call; such a
  // record can later be matched only by its module.
  auto* record = new (std::nothrow) UnloadRecord{
      nullptr, descriptor, context.currentInitFunction.load(std::memory_order_relaxed)};
  if (record == nullptr) return;
  std::lock_guard records(context.recordsLock);
  record->next = context.records;
  context.records = record;
}

// Remembers an import in its library's list, so that unloading can send it through binding again.
void ListBoundImport(DelayLoadDescriptor* descriptor, DelayLoadImport* import) {
  // The flag is never cleared, not even by UnloadTable, so an import enters the list once and
  // stays there across unloading and rebinding. A second push would overwrite nextBound and could
  // close the list into a loop.
  if (import->listed.exchange(true, std::memory_order_acq_rel)) return;
  // Push without a lock: a failed exchange reloads head with the current first import, so
  // nextBound has to be set again on each round.
  DelayLoadImport* head = descriptor->boundImports.load(std::memory_order_acquire);
  do {
    import->nextBound.store(head, std::memory_order_relaxed);
  } while (!descriptor->boundImports.compare_exchange_weak(head, import, std::memory_order_acq_rel,
                                                           std::memory_order_acquire));
}

// Accepts null arguments, because the helper fills the info before checking them and the exception
// for an unusable table carries it.
DelayLoadInfo StartInfo(DelayLoadDescriptor* descriptor, DelayLoadImport* import) {
  DelayLoadInfo info{};
  info.size = kFlavour.infoSize;
  info.descriptor = descriptor;
  info.import = import;
  info.libraryName = descriptor != nullptr ? descriptor->libraryName : nullptr;
  if (import != nullptr) {
    info.importByName = import->procedureName != nullptr;
    info.procedureName = import->procedureName;
    // Only the low 16 bits are the ordinal: 0x80000011 gives 0x11, which is 17.
    info.ordinal = import->procedureName == nullptr ? (import->ordinal & 0xFFFF) : 0;
  }
  return info;
}

// The import must point back to this very descriptor, and the relative attribute must be set;
// otherwise the helper throws the invalid-parameter exception before loading anything.
bool IsUsable(const DelayLoadDescriptor* descriptor, const DelayLoadImport* import) {
  return descriptor != nullptr && import != nullptr && import->descriptor == descriptor &&
         (descriptor->attributes & DELAY_LOAD_ATTRIBUTE_RELATIVE) != 0 &&
         descriptor->libraryName != nullptr;
}

// The library's handle: the one already bound, or a new one from the search.
HMODULE BindLibrary(DelayLoadDescriptor* descriptor, DelayLoadInfo& info) {
  HMODULE bound = descriptor->module.load(std::memory_order_acquire);
  if (bound != nullptr) return bound;
  Context& context = GetContext();
  HMODULE loaded = ResolveDelayLoadLibrary(descriptor->libraryName, descriptor->mapView);
  if (loaded == nullptr) {
    // Read before anything else can replace the thread's last error.
    info.lastError = GetLastError();
    throw DelayLoadException(DELAY_LOAD_EXCEPTION_MOD_NOT_FOUND, info);
  }
  HMODULE expected = nullptr;
  // Two threads may both get here with a loaded library. Only the one that swaps its handle in for
  // null adds a record, so each binding has at most one record and one reference to release.
  if (descriptor->module.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) {
    AddUnloadRecord(context, descriptor);
    return loaded;
  }
  // Another thread bound the library meanwhile: its handle stays, this load's reference goes.
  FreeLibrary(loaded);
  // The failed exchange has put the winning thread's handle into expected.
  return expected;
}

// Copies at most 1023 characters and always ends them with a NUL; a longer name is cut. A null
// name leaves the field as it was, which is all zeros in the record DelayLoadLibrary passes down.
void CopyName(char (&field)[1024], const char* name) {
  if (name == nullptr) return;
  size_t length = strnlen(name, sizeof(field) - 1);
  std::memcpy(field, name, length);
  field[length] = 0;
}

void RecordFailure(const DelayLoadException& failure, DelayLoadErrorInfo& record) {
  const DelayLoadInfo& info = failure.info();
  switch (failure.code()) {
    case DELAY_LOAD_EXCEPTION_PROC_NOT_FOUND:
      // An import by ordinal leaves the procedure field empty; its number is not recorded.
      if (info.importByName) CopyName(record.procedure, info.procedureName);
      record.code = DELAY_LOAD_PROC_NOT_FOUND;
      break;
    case DELAY_LOAD_EXCEPTION_MOD_NOT_FOUND:
      record.code = DELAY_LOAD_DLL_NOT_FOUND;
      break;
    default:
      record.code = DELAY_LOAD_INVALID_PARAMETER;
      break;
  }
  CopyName(record.library, info.libraryName);
}

// Sends every import of the table through binding again and releases the library.
void UnloadTable(DelayLoadDescriptor* descriptor) {
  // The addresses are cleared before the library is released, so that a later call finds null and
  // not a pointer into unmapped code. The list itself is kept, since its imports still count as
  // listed.
  for (DelayLoadImport* import = descriptor->boundImports.load(std::memory_order_acquire);
       import != nullptr; import = import->nextBound.load(std::memory_order_acquire))
    import->address.store(nullptr, std::memory_order_release);
  // The exchange hands the handle to one caller only, so this reference is released once.
  if (HMODULE module = descriptor->module.exchange(nullptr, std::memory_order_acq_rel))
    FreeLibrary(module);
}

#if NORV_DELAY_LOAD_HAS_UNLOAD
// A record matches by its init function or by the module that contains the address. The caller
// holds recordsLock.
bool RecordMatches(const UnloadRecord& record, const void* address, HMODULE containing) {
  if (record.initFunction != nullptr &&
      reinterpret_cast<const void*>(record.initFunction) == address)
    return true;
  // Without this test a null module would equal the null handle of an unbound table, or the null
  // that GetModuleHandleA gives for a library that is not loaded.
  if (containing == nullptr) return false;
  // By the handle the table holds, also when the file was found under another name.
  if (record.descriptor->module.load(std::memory_order_acquire) == containing) return true;
  const char* name = record.descriptor->libraryName;
  return name != nullptr && *name != 0 && GetModuleHandleA(name) == containing;
}

// Takes the record of a loaded, unloadable table of that library out of the list.
UnloadRecord* TakeUnloadable(Context& context, const char* libraryName) {
  // Walking the links instead of the records lets the first and a middle record be unlinked in the
  // same way. The caller must hold recordsLock and owns the record returned.
  for (UnloadRecord** link = &context.records; *link != nullptr; link = &(*link)->next) {
    UnloadRecord* record = *link;
    const DelayLoadDescriptor* descriptor = record->descriptor;
    // The name is compared with case, so "A.dll" and "a.dll" count as different libraries here.
    if (descriptor->libraryName != nullptr &&
        std::strcmp(descriptor->libraryName, libraryName) == 0 && descriptor->hasUnloadCopy &&
        descriptor->module.load(std::memory_order_acquire) != nullptr) {
      *link = record->next;
      return record;
    }
  }
  return nullptr;
}

#endif

}  // namespace

// The thread that moves the state from 0 to 1 builds the context; others yield until they see 2.
// State 2 must therefore be stored last, after the critical section is ready for use.
Context& GetContext() {
  if (gContextState.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (gContextState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      Context* context = new (gContextStorage) Context;
      InitializeCriticalSection(&context->lock);
      std::atexit(DestroyContext);  // runs when this module ends
      gContextState.store(2, std::memory_order_release);
    } else {
      while (gContextState.load(std::memory_order_acquire) != 2) SwitchToThread();
    }
  }
  return *ContextObject();
}

}  // namespace norv::delay_load

using namespace norv::delay_load;

const char* DelayLoadException::what() const noexcept {
  switch (code_) {
    case DELAY_LOAD_EXCEPTION_MOD_NOT_FOUND:
      return "delay-loaded library not found";
    case DELAY_LOAD_EXCEPTION_PROC_NOT_FOUND:
      return "delay-loaded procedure not found";
    default:
      return "invalid delay-load table";
  }
}

// Binds the library, looks up the procedure, then stores its address in the import. It does not
// take the context lock. Failures leave as DelayLoadException: DelayLoadLibrary turns them into a
// code, any other caller has to catch them.
FARPROC DelayLoadHelper(DelayLoadDescriptor* descriptor, DelayLoadImport* import) {
  DelayLoadInfo info = StartInfo(descriptor, import);
  if (!IsUsable(descriptor, import))
    throw DelayLoadException(DELAY_LOAD_EXCEPTION_INVALID_PARAMETER, info);
  info.module = BindLibrary(descriptor, info);
  // GetProcAddress takes an ordinal as a pointer whose value is the number itself, so ordinal 17
  // is passed as address 17.
  LPCSTR procedure = info.importByName
                         ? import->procedureName
                         : reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(info.ordinal));
  FARPROC address = GetProcAddress(info.module, procedure);
  if (address == nullptr) {
    // The library stays bound with its record even though this procedure is missing.
    info.lastError = GetLastError();
    throw DelayLoadException(DELAY_LOAD_EXCEPTION_PROC_NOT_FOUND, info);
  }
  // Listed before the address is published: in the other order, an unload in between would not
  // find the import and would leave its address standing.
  ListBoundImport(descriptor, import);
  import->address.store(address, std::memory_order_release);
  return address;
}

// Returns 0 or the same code that goes into the error record. Only DelayLoadException is caught;
// any other exception from init passes to the caller, with the state and lock released on the way.
int DelayLoadLibrary(int family, void (*init)(), DelayLoadErrorInfo* error) {
  Context& context = GetContext();
  // Declared before the call state, so it is destroyed after it and the state is reset while the
  // lock is still held.
  CriticalSectionLock lock(context.lock);
  CallState state(context, init, family);
  DelayLoadErrorInfo local;
  std::memset(&local, 0, sizeof(local));
  // Cleared up front because the success path returns early; the caller then sees an all-zero
  // record, not leftovers of an earlier call.
  if (error != nullptr) std::memcpy(error, &local, sizeof(local));
  if (init == nullptr) {
    local.code = DELAY_LOAD_INVALID_PARAMETER;
  } else {
    try {
      init();
      return 0;
    } catch (const DelayLoadException& failure) {
      RecordFailure(failure, local);
    }
  }
  if (error != nullptr) std::memcpy(error, &local, sizeof(local));
  return static_cast<int>(local.code);
}

size_t DelayLoadUnloadRecordCountForTesting() {
  Context& context = GetContext();
  std::lock_guard records(context.recordsLock);
  size_t count = 0;
  for (const UnloadRecord* record = context.records; record != nullptr; record = record->next)
    ++count;
  return count;
}

void DelayLoadResetForTesting() {
  Context& context = GetContext();
  CriticalSectionLock lock(context.lock);
  UnloadRecord* records = nullptr;
  {
    // The list is detached under the mutex and unloaded outside it. FreeLibrary can run the
    // library's own detach code, and this mutex cannot be taken twice by one thread.
    std::lock_guard guard(context.recordsLock);
    records = std::exchange(context.records, nullptr);
  }
  while (records != nullptr) {
    UnloadRecord* record = records;
    records = record->next;
    // Unlike DelayUnloadLibrary, this does not ask for hasUnloadCopy.
    UnloadTable(record->descriptor);
    delete record;
  }
  context.currentInitFunction.store(nullptr, std::memory_order_relaxed);
  context.family.store(kDefaultFamily, std::memory_order_relaxed);
  context.options.store(kOptionSearchExecutableFolder, std::memory_order_relaxed);
}

#if NORV_DELAY_LOAD_HAS_UNLOAD
// Returns 0 when a table was unloaded, 1 when the library was recognised but has no bound table
// that may be unloaded, and 2 when the address is null or matches no named library.
int DelayUnloadLibrary(const void* address) {
  Context& context = GetContext();
  CriticalSectionLock lock(context.lock);
  if (address == nullptr) return 2;
  HMODULE containing = nullptr;
  // The address is taken as a place inside a module, and the reference count is left alone, so
  // there is no handle to release. If the lookup fails, an init function can still match.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &containing))
    containing = nullptr;
  UnloadRecord* taken = nullptr;
  {
    std::lock_guard records(context.recordsLock);
    const UnloadRecord* matched = context.records;
    while (matched != nullptr && !RecordMatches(*matched, address, containing))
      matched = matched->next;
    if (matched == nullptr) return 2;
    const char* name = matched->descriptor->libraryName;
    if (name == nullptr || *name == 0) return 2;
    // This may take another record than the one matched. With two tables for one library, the
    // newer without an unload copy and the older with one, the newer matches first but the older
    // is unloaded.
    taken = TakeUnloadable(context, name);
    if (taken == nullptr) return 1;
  }
  // Releases this table's reference only; another table bound to the same library keeps it loaded.
  UnloadTable(taken->descriptor);
  delete taken;
  return 0;
}

// Option 0 is the only one known; other numbers are ignored. Each search reads the options once at
// its start, so a change applies from the next search on.
void DelayLoadSetOption(int option, int enabled) {
  Context& context = GetContext();
  CriticalSectionLock lock(context.lock);
  if (option != 0) return;
  if (enabled != 0)
    context.options.fetch_or(kOptionSearchExecutableFolder, std::memory_order_relaxed);
  else
    context.options.fetch_and(~kOptionSearchExecutableFolder, std::memory_order_relaxed);
}
#endif
