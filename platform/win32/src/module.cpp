/*
 * Loads and frees shared objects behind Windows module handles and finds functions in them. Two
 * kinds of handle exist: the address of a built-in library object, and the dynamic linker's own
 * handle for a real file or the executable. Load calls turn a library name into a file name, look
 * among loaded objects, files and built-in libraries, then record the handle in one process-wide
 * state. Lookups, file name queries and frees check a handle against that state before using it.
 * That state is read and changed under its one mutex, and a load and its matching free also drive
 * the module's DllMain.
 */
#include "win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_internal.h"
#include "win32/ordinals.h"
#include "win32/path.h"
#include "win32/shell.h"
#include "win32/utf.h"

namespace win32 {
namespace fs = std::filesystem;
namespace {

// A built-in system library: its handle is the address of this object.
struct SystemLibrary {
  std::u16string name;  // as registered, "kernel32.dll"
  // Keyed by the exact, case-sensitive export name; registering the same name again replaces the
  // function.
  std::map<std::string, FARPROC> exports;
};

// What the loader knows about the process. The helpers that take a ModuleState expect the caller
// to hold the mutex already; they do not lock it themselves.
struct ModuleState {
  // Guards everything below. Recursive, as the loader lock is: a module's DllMain, which runs
  // under it, may ask the loader for its own file name or load another module.
  std::recursive_mutex mutex;
  // Held through pointers so that an object keeps its address when the vector grows. That address
  // is the handle callers hold, so storing the objects by value would break handles already given
  // out.
  std::vector<std::unique_ptr<SystemLibrary>> systemLibraries;
  // Handles this process has been given, with the file each names. Only these (and the
  // executable's) are passed to the dynamic linker, so a made-up handle is refused instead of
  // being dereferenced.
  std::map<void*, fs::path> modules;
  // Modules whose DllMain accepted the process attach, with the number of LoadLibrary references
  // this process holds on each; the detach runs when the last one is freed.
  std::map<void*, int> attached;
  // Stands in wherever a caller passes a null module. It is kept apart from the modules map, and
  // FreeLibrary accepts it without releasing anything.
  void* executable = nullptr;
};

// Folds one UTF-16 unit at a time, so the result has the same length as the input. EndsWithFolded
// depends on that when it cuts off a suffix by length.
std::u16string Folded(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = detail::FoldCase(c);
  return folded;
}

ModuleState& State() {
  static ModuleState* state = [] {
    auto* s = new ModuleState;  // never destroyed: used during exit
    // These libraries exist from the start with no exports, so asking for one by name gives a
    // handle even before anything is registered in it.
    for (const char16_t* name : {u"kernel32.dll", u"ntdll.dll", u"kernelbase.dll"})
      s->systemLibraries.push_back(std::make_unique<SystemLibrary>(SystemLibrary{name, {}}));
    // A null file name gives a handle for the main program rather than for a library.
    s->executable = ::dlopen(nullptr, RTLD_LAZY);
    return s;
  }();
  return *state;
}

// Compares folded names in full, so the caller must add the ".dll" extension first: "kernel32"
// alone does not match "kernel32.dll".
SystemLibrary* FindSystemLibrary(ModuleState& state, std::u16string_view name) {
  std::u16string folded = Folded(name);
  for (auto& library : state.systemLibraries)
    if (Folded(library->name) == folded) return library.get();
  return nullptr;
}

// Only compares addresses and never reads through the handle, so any value can be passed in,
// including a dynamic linker handle or a stale one.
SystemLibrary* AsSystemLibrary(ModuleState& state, void* handle) {
  for (auto& library : state.systemLibraries)
    if (library.get() == handle) return library.get();
  return nullptr;
}

// Reads the link that the kernel keeps for the running program. An empty path means it could not
// be read; SameFile then reports no match, because stat fails on an empty path.
fs::path ExecutablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

bool EndsWithFolded(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() &&
         Folded(text.substr(text.size() - suffix.size())) == Folded(suffix);
}

// The file name the loader looks for: ".dll" (also implied by a name without extension) becomes
// ".so"; a trailing dot means "no extension".
std::u16string MappedFileName(std::u16string name) {
  // The extension is looked for after the last separator only, so a dot in a folder name does not
  // count: "lib.d\foo" becomes "lib.d\foo.so". Other examples: "foo" and "foo.DLL" become
  // "foo.so", "foo." becomes "foo", and "foo.bar" stays as it is.
  size_t slash = name.find_last_of(u"\\/");
  size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  if (!name.empty() && name.back() == u'.') {
    name.pop_back();
    return name;
  }
  if (name.find(u'.', nameStart) == std::u16string::npos) name += u".dll";
  if (EndsWithFolded(name, u".dll")) name.replace(name.size() - 4, 4, u".so");
  return name;
}

struct LoadedObject {
  std::string name;  // as the dynamic linker names it
};

// Collects the names first and leaves all comparing to the caller, so no file system work happens
// inside the linker's callback.
std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> objects;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // Keeps objects with an absolute path. The main program is listed with an empty name and
        // the kernel's virtual object without a slash, so neither can be mistaken for a library
        // file.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
          static_cast<std::vector<LoadedObject>*>(data)->push_back({info->dlpi_name});
        // Zero tells dl_iterate_phdr to go on to the next object; another value would end the
        // walk.
        return 0;
      },
      &objects);
  return objects;
}

// A handle of an already loaded object by its linker name; counts a reference.
void* ReferenceLoaded(const std::string& name) {
  // RTLD_NOLOAD gives null instead of loading when the object is not in memory. A non-null result
  // has raised the linker's count, so the caller must either dlclose it or hand the reference on.
  return ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

// Makes a handle acceptable to the other calls. The linker returns the same handle for the same
// object, so a repeated load updates one entry instead of adding another; the reference count
// stays with the linker.
HMODULE Remember(ModuleState& state, void* handle, const fs::path& path) {
  state.modules[handle] = path;
  return static_cast<HMODULE>(handle);
}

// Compares device and inode, so two spellings of a path or a symbolic link to the file count as
// the same file. A path that cannot be examined matches nothing, not even itself.
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A loaded object that is the file at `path` or, for a bare name, whose file name matches.
std::optional<std::string> FindLoaded(std::u16string_view bareName, const fs::path* path) {
  // The first match in the linker's order wins, which matters for a bare name when two loaded
  // objects from different folders share a file name.
  for (const auto& object : LoadedObjects()) {
    if (path != nullptr) {
      if (SameFile(object.name, *path)) return object.name;
    } else if (FileNamesEqual(Utf8ToUtf16(fs::path(object.name).filename().string()), bareName)) {
      return object.name;
    }
  }
  return std::nullopt;
}

// Accepts the program's own file name with or without ".exe", since the file on disk need not have
// that extension: for a program file "tool", both "tool" and "tool.exe" match.
bool IsExecutableName(std::u16string_view name) {
  std::u16string exe = Utf8ToUtf16(ExecutablePath().filename().string());
  if (FileNamesEqual(name, exe)) return true;
  return EndsWithFolded(name, u".exe") && FileNamesEqual(name.substr(0, name.size() - 4), exe);
}

// The POSIX file a library name names, found through the search order; empty when none exists.
std::optional<fs::path> SearchLibrary(const std::u16string& fileName, DWORD flags) {
  // Tries one candidate. Every failure, from a path that does not parse to a missing file, is an
  // empty result, so the search simply moves on to the next folder.
  auto tryWindows = [](const std::u16string& windowsPath) -> std::optional<fs::path> {
    PreserveLastError keep;
    bool exists = false;
    auto parsed = detail::ParseWindowsPath(windowsPath);
    if (!parsed) return std::nullopt;
    auto posix = detail::ResolvePosix(*parsed, &exists);
    if (!posix || !exists) return std::nullopt;
    struct stat st {};
    // A folder that happens to have the library's name is passed over; only a regular file can be
    // loaded.
    if (::stat(posix->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return posix;
  };
  constexpr DWORD kSearchBits = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  // With no search bit both folders are searched. Any search bit switches to the restricted form,
  // where a folder needs its own bit or the default-folders bit: LOAD_LIBRARY_SEARCH_SYSTEM32
  // alone leaves applicationDir false and system32 true.
  bool restricted = (flags & kSearchBits) != 0;
  bool applicationDir =
      !restricted ||
      (flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  bool system32 =
      !restricted || (flags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  // The program's own folder comes first, so a library shipped beside the executable wins over one
  // of the same name in the system folder.
  if (applicationDir) {
    fs::path exe = ExecutablePath();
    if (!exe.empty())
      if (auto found = tryWindows(ToWindowsPath(exe.parent_path()) + u"\\" + fileName))
        return found;
  }
  if (system32)
    if (auto found = tryWindows(u"C:\\Windows\\System32\\" + fileName)) return found;
  return std::nullopt;
}

// The folder of a Windows path is the system folder (where the built-in libraries live).
bool InSystemFolder(std::u16string_view windowsPath) {
  PreserveLastError keep;
  auto parsed = detail::ParseWindowsPath(windowsPath);
  // Exactly three components means the file lies directly in the folder:
  // "C:\Windows\System32\shell32.dll" passes, while a file one folder deeper has four and does
  // not.
  if (!parsed || parsed->unix || parsed->drive != u'C' || parsed->components.size() != 3)
    return false;
  return FileNamesEqual(parsed->components[0], u"Windows") &&
         (FileNamesEqual(parsed->components[1], u"System32") ||
          FileNamesEqual(parsed->components[1], u"SysWOW64"));
}

HMODULE OpenLibraryFile(ModuleState& state, const fs::path& path) {
  // RTLD_NOW resolves every function at load time, so a missing symbol fails here, where it can be
  // reported, and not at some later call. RTLD_LOCAL keeps the module's symbols from satisfying
  // references of libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror gives only a message, so the Windows code is chosen by its wording. A missing
    // dependency produces the same "cannot open" text as a missing file and so also becomes
    // ERROR_MOD_NOT_FOUND. The text is copied because the linker owns the buffer.
    const char* error = ::dlerror();
    std::string text = error != nullptr ? error : "";
    if (text.find("undefined symbol") != std::string::npos)
      SetLastError(ERROR_PROC_NOT_FOUND);
    else if (text.find("cannot open shared object file") != std::string::npos)
      SetLastError(ERROR_MOD_NOT_FOUND);
    else
      SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return Remember(state, handle, path.lexically_normal());
}

using DllEntry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
void* OwnSymbol(void* handle, const char* name);

// A library file loaded through LoadLibrary: a module that holds no LoadLibrary reference yet gets
// its DllMain called with the process attach, and FALSE refuses the load (ERROR_DLL_INIT_FAILED).
// Counts the references of a module that has a DllMain. (A module the dynamic linker cannot unload,
// such as one with unique symbols, stays mapped after its detach; it is attached again when it is
// loaded again, as a module that Windows unloaded and loaded afresh.)
HMODULE OpenAndAttach(ModuleState& state, const fs::path& path) {
  HMODULE module = OpenLibraryFile(state, path);
  if (module == nullptr) return nullptr;
  // OpenLibraryFile has already raised the linker's count; this raises the matching count kept
  // here, and DllMain is not called a second time.
  if (auto it = state.attached.find(module); it != state.attached.end()) {
    ++it->second;
    return module;
  }
  auto entry = reinterpret_cast<DllEntry>(OwnSymbol(module, "DllMain"));
  // A module without its own DllMain gets no entry in attached, and so FreeLibrary sends it no
  // detach.
  if (entry == nullptr) return module;
  if (!entry(module, DLL_PROCESS_ATTACH, nullptr)) {
    ::dlclose(module);
    // Asks whether the object is still in memory after the reference was given back. If it is,
    // only the probe's own reference is dropped and the handle stays known; otherwise the handle
    // is forgotten, since its address could be reused by another object.
    if (void* again = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD); again != nullptr)
      ::dlclose(again);
    else
      state.modules.erase(module);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  state.attached[module] = 1;
  return module;
}

// Returns an empty string when the name is not of that form, which callers take as "nothing more
// to try".
std::string Undecorated(const char* name) {
  // "_Name@12" -> "Name"
  std::string text(name);
  // For "_Name@12" the last '@' is at index 5, and substr(1, 4) gives "Name". An '@' at index 1
  // would leave an empty name and is refused, as is one with no digits after it.
  size_t at = text.rfind('@');
  if (text.size() < 4 || text[0] != '_' || at == std::string::npos || at < 2 ||
      at + 1 == text.size())
    return {};
  for (size_t i = at + 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return {};
  return text.substr(1, at - 1);
}

// A function that the module itself defines (dlsym also searches its dependencies).
void* OwnSymbol(void* handle, const char* name) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return nullptr;
  Dl_info info{};
  link_map* owner = nullptr;
  // Asks which object contains the symbol's address. With glibc a dlopen handle is the address of
  // the object's link_map, so comparing the two pointers tells whether the symbol belongs to this
  // module. Without this check, a module lacking a DllMain could be given that of a library it
  // depends on.
  if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0)
    return nullptr;
  return static_cast<void*>(owner) == handle ? symbol : nullptr;
}

// Built-in libraries are not covered; callers that accept them test AsSystemLibrary separately. A
// handle must pass here before it reaches dlsym, which would read through it.
bool IsKnownModule(ModuleState& state, void* handle) {
  return handle == state.executable || state.modules.count(handle) != 0;
}

}  // namespace

// Creates the library on its first export, so the order in which libraries register does not
// matter. A null name is ignored. The name is stored as given, extension included, because lookups
// compare the whole name.
void RegisterSystemExport(std::u16string_view libraryName, const char* procName, FARPROC proc) {
  if (procName == nullptr) return;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  SystemLibrary* library = FindSystemLibrary(state, libraryName);
  if (library == nullptr) {
    state.systemLibraries.push_back(
        std::make_unique<SystemLibrary>(SystemLibrary{std::u16string(libraryName), {}}));
    library = state.systemLibraries.back().get();
  }
  library->exports[procName] = proc;
}

}  // namespace win32

using win32::ModuleState;

// The built-in system libraries (shell32, ole32, user32) register their functions on first use of
// the loader, not at load time of the stand-in.
static void EnsureSystemLibraries() {
  // Callers run this before they take the state's mutex. RegisterSystemExport takes that mutex
  // too, so waiting here while holding it could deadlock with a thread that is in the middle of
  // registering.
  static std::once_flag once;
  std::call_once(once, [] { win32::shell::RegisterSystemLibraries(); });
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) {
  EnsureSystemLibraries();
  constexpr DWORD kAccepted = DONT_RESOLVE_DLL_REFERENCES | LOAD_WITH_ALTERED_SEARCH_PATH |
                              LOAD_IGNORE_CODE_AUTHZ_LEVEL | LOAD_LIBRARY_REQUIRE_SIGNED_TARGET |
                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                              LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS |
                              LOAD_LIBRARY_SAFE_CURRENT_DIRS;
  constexpr DWORD kDataFile = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                              LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
  if (fileName == nullptr || *fileName == 0 || reserved != nullptr ||
      (flags & ~(kAccepted | kDataFile))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Flags that ask for a file to be mapped only as data are valid on Windows, so they get their
  // own error, distinct from the one for unknown bits.
  if (flags & kDataFile) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::u16string given(fileName, win32::U16Length(fileName));
  // Both spellings are kept: the mapped one names files on disk, while built-in libraries are
  // registered under ".dll" names and are looked up with the given one.
  std::u16string mapped = win32::MappedFileName(given);
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  bool isPath = given.find_first_of(u"\\/") != std::u16string::npos;
  if (isPath) {
    std::optional<std::filesystem::path> posix;
    // A leading slash marks a POSIX path, which needs no drive or folder translation; only its
    // file name has been mapped.
    if (given[0] == u'/') {
      posix = std::filesystem::path(win32::Utf16ToUtf8(mapped));
    } else {
      posix = win32::ToPosixPath(mapped);
      if (!posix) return nullptr;
    }
    struct stat st {};
    // A file that exists at the path wins over a built-in library of the same name. Failing that,
    // a path into the system folder such as "C:\Windows\System32\shell32.dll" is answered by the
    // built-in one.
    if (::stat(posix->c_str(), &st) == 0) return win32::OpenAndAttach(state, *posix);
    if (win32::InSystemFolder(given)) {
      std::u16string leaf = given.substr(given.find_last_of(u"\\/") + 1);
      if (auto* library = win32::FindSystemLibrary(state, leaf))
        return reinterpret_cast<HMODULE>(library);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // A library of that name that is loaded already is used again, as the Windows loader does.
  if (auto loaded = win32::FindLoaded(mapped, nullptr)) {
    if (void* handle = win32::ReferenceLoaded(*loaded))
      return win32::Remember(state, handle, *loaded);
  }
  // Reached for a bare name that is not loaded yet. Built-in libraries come last, so a real file
  // found by the search replaces the built-in one.
  if (auto found = win32::SearchLibrary(mapped, flags)) return win32::OpenAndAttach(state, *found);
  std::u16string withDll = given;
  if (withDll.find(u'.') == std::u16string::npos) withDll += u".dll";
  if (auto* library = win32::FindSystemLibrary(state, withDll))
    return reinterpret_cast<HMODULE>(library);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

HMODULE LoadLibraryA(LPCSTR fileName) {
  // Passed on as null so that the wide version reports the invalid parameter.
  if (fileName == nullptr) return LoadLibraryExW(nullptr, nullptr, 0);
  std::u16string wide = win32::Utf8ToUtf16(fileName);
  return LoadLibraryExW(wide.c_str(), nullptr, 0);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  void* handle = module == nullptr ? state.executable : static_cast<void*>(module);
  // A value below 0x10000 is an ordinal carried in the pointer, so it must be recognized before
  // anything reads procName as text. A null name lands here as ordinal 0, skips the loop and ends
  // in ERROR_PROC_NOT_FOUND.
  if (auto ordinal = reinterpret_cast<uintptr_t>(procName); ordinal < 0x10000) {
    // Only a module's own table of exported ordinals answers a number (win32/ordinals.h).
    if (win32::AsSystemLibrary(state, handle) == nullptr && !win32::IsKnownModule(state, handle)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    auto* table = win32::AsSystemLibrary(state, handle) != nullptr
                      ? nullptr
                      : static_cast<const Win32OrdinalExport*>(
                            win32::OwnSymbol(handle, win32::kOrdinalTableSymbol));
    // An entry with ordinal 0 ends the table. A module that exports no table, and any built-in
    // library, has a null table and finds nothing.
    for (; ordinal != 0 && table != nullptr && table->ordinal != 0; ++table) {
      if (table->ordinal == ordinal) return reinterpret_cast<FARPROC>(table->proc);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (auto* library = win32::AsSystemLibrary(state, handle)) {
    auto it = library->exports.find(procName);
    if (it == library->exports.end()) {
      // The exact name is tried first; only then is a decorated one such as "_Name@12" looked up
      // as "Name". The same order is used below for real modules.
      std::string plain = win32::Undecorated(procName);
      if (!plain.empty()) it = library->exports.find(plain);
    }
    if (it == library->exports.end()) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return it->second;
  }
  if (!win32::IsKnownModule(state, handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = win32::OwnSymbol(handle, procName);
  if (symbol == nullptr) {
    std::string plain = win32::Undecorated(procName);
    if (!plain.empty()) symbol = win32::OwnSymbol(handle, plain.c_str());
  }
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  void* handle = module;
  // Built-in libraries and the executable are never unloaded, so freeing them succeeds without
  // counting.
  if (win32::AsSystemLibrary(state, handle) != nullptr ||
      (handle != nullptr && handle == state.executable))
    return TRUE;
  auto it = state.modules.find(handle);
  if (handle == nullptr || it == state.modules.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Copied now because the name is needed after dlclose, and DllMain may call back into the loader
  // and change the map entry before then.
  std::string name = it->second.string();
  if (auto attached = state.attached.find(handle); attached != state.attached.end()) {
    if (--attached->second == 0) {
      // Removed before DllMain runs, so a call it makes back into the loader no longer finds the
      // module attached. The detach itself must come before dlclose, which may unmap the code.
      state.attached.erase(attached);
      if (auto entry = reinterpret_cast<win32::DllEntry>(win32::OwnSymbol(handle, "DllMain")))
        entry(static_cast<HMODULE>(handle), DLL_PROCESS_DETACH, nullptr);
    }
  }
  if (::dlclose(handle) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Forget the handle once the last reference is gone, so that it is refused from now on.
  if (void* again = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD); again != nullptr)
    ::dlclose(again);
  else
    state.modules.erase(handle);
  return TRUE;
}

namespace {

// GetModuleHandleExW's common part; the lock is held. Counts a reference when addRef.
HMODULE FindModule(ModuleState& state, LPCWSTR moduleName, bool addRef) {
  if (moduleName == nullptr) return static_cast<HMODULE>(state.executable);
  std::u16string given(moduleName, win32::U16Length(moduleName));
  if (given.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::u16string withDll = given;
  if (withDll.find(u'.') == std::u16string::npos) withDll += u".dll";
  size_t slash = withDll.find_last_of(u"\\/");
  std::u16string leaf = slash == std::u16string::npos ? withDll : withDll.substr(slash + 1);
  // Here built-in libraries are checked before loaded files, and only for a bare name or a path
  // into the system folder. A path elsewhere that ends in the same file name has to match a loaded
  // file.
  if (given.find_first_of(u"\\/") == std::u16string::npos || win32::InSystemFolder(given))
    if (auto* library = win32::FindSystemLibrary(state, leaf))
      return reinterpret_cast<HMODULE>(library);
  std::u16string mapped = win32::MappedFileName(given);
  std::optional<std::string> loaded;
  std::optional<std::filesystem::path> posix;
  if (given.find_first_of(u"\\/") != std::u16string::npos) {
    posix = given[0] == u'/' ? std::filesystem::path(win32::Utf16ToUtf8(mapped))
                             : win32::ToPosixPath(mapped);
    if (!posix) return nullptr;
    // The executable is tested separately because LoadedObjects leaves it out.
    if (win32::SameFile(*posix, win32::ExecutablePath()))
      return static_cast<HMODULE>(state.executable);
    loaded = win32::FindLoaded(u"", &*posix);
  } else {
    if (win32::IsExecutableName(given)) return static_cast<HMODULE>(state.executable);
    loaded = win32::FindLoaded(mapped, nullptr);
  }
  // Opening without loading is how the handle is obtained, so a reference is taken even when the
  // caller wants none, and given back below.
  void* handle = loaded ? win32::ReferenceLoaded(*loaded) : nullptr;
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!addRef) ::dlclose(handle);  // the object stays loaded: it was loaded before this call
  return win32::Remember(state, handle, *loaded);
}

// Finds the object whose mapping contains the address, which may be a function or data. Shares
// FindModule's rules: the lock is held, and a reference remains only when addRef is set.
HMODULE ModuleFromAddress(ModuleState& state, const void* address, bool addRef) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (static_cast<void*>(map) == state.executable || info.dli_fname == nullptr ||
      win32::SameFile(info.dli_fname, win32::ExecutablePath()))
    return static_cast<HMODULE>(state.executable);
  // The linker's own name is preferred because ReferenceLoaded must find the same object again by
  // it; the file name from the address lookup serves when that is empty.
  std::string name = map->l_name != nullptr && map->l_name[0] != 0 ? map->l_name : info.dli_fname;
  void* handle = win32::ReferenceLoaded(name);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!addRef) ::dlclose(handle);
  return win32::Remember(state, handle, name);
}

}  // namespace

// Counts no reference, so the result stays valid only while something else keeps the module
// loaded, and it must not be passed to FreeLibrary.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  EnsureSystemLibraries();
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  return FindModule(state, moduleName, false);
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) return GetModuleHandleW(nullptr);
  std::u16string wide = win32::Utf8ToUtf16(moduleName);
  return GetModuleHandleW(wide.c_str());
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  // Cleared before the checks, so the caller sees null after any failure.
  if (module != nullptr) *module = nullptr;
  if (module == nullptr || (flags & ~kKnown) ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
       (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool addRef =
      !(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN));
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  // With the from-address flag moduleName is an address inside a module, not a string, and must
  // not be read as text.
  HMODULE found = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
                      ? ModuleFromAddress(state, moduleName, addRef)
                      : FindModule(state, moduleName, addRef);
  if (found == nullptr) return FALSE;
  *module = found;
  return TRUE;
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
  // An address has to go through unconverted; treating it as UTF-8 would read whatever bytes lie
  // there.
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || moduleName == nullptr)
    return GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(moduleName), module);
  std::u16string wide = win32::Utf8ToUtf16(moduleName);
  return GetModuleHandleExW(flags, wide.c_str(), module);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::u16string path;
  {
    auto& state = win32::State();
    std::lock_guard lock(state.mutex);
    void* handle = module == nullptr ? state.executable : static_cast<void*>(module);
    if (auto* library = win32::AsSystemLibrary(state, handle)) {
      // A built-in library has no file, so it is reported as lying in the system folder.
      // LoadLibraryExW and FindModule accept that path again.
      path = u"C:\\Windows\\System32\\" + library->name;
    } else if (handle == state.executable) {
      path = win32::ToWindowsPath(win32::ExecutablePath());
    } else if (auto it = state.modules.find(handle); it != state.modules.end()) {
      path = win32::ToWindowsPath(it->second);
    } else {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  if (fileName == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Strictly less, to leave room for the terminator. A path of 10 characters needs size 11 and
  // returns 10; with size 10, the first 9 and a terminator are written and 10 is returned, so a
  // result equal to size means the path was cut.
  if (path.size() < size) {
    std::memcpy(fileName, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(fileName, path.data(), (size - 1) * sizeof(char16_t));
  fileName[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  if (module == nullptr || !win32::IsKnownModule(state, module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // No thread notifications are sent to modules here: nothing to switch off.
  return TRUE;
}

namespace win32::detail {
// A symbol the module itself defines, for the resource functions; null for an unknown handle.
void* ModuleOwnSymbol(HMODULE module, const char* name);
}  // namespace win32::detail

// A null module means the executable. Null comes back for a built-in library and for a missing
// symbol without touching the last error; only an unknown handle sets it.
void* win32::detail::ModuleOwnSymbol(HMODULE module, const char* name) {
  auto& state = win32::State();
  std::lock_guard lock(state.mutex);
  void* handle = module == nullptr ? state.executable : static_cast<void*>(module);
  if (win32::AsSystemLibrary(state, handle) != nullptr) return nullptr;
  if (!win32::IsKnownModule(state, handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return win32::OwnSymbol(handle, name);
}
