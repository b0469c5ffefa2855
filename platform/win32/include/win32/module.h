// Loading libraries and finding their functions, as the Windows loader interfaces do, over the
// dynamic linker. An HMODULE is the dynamic linker's handle of the shared object (the
// executable's own for a null name); module handles are not kernel handles. A name ending in
// ".dll" (or without extension, which means ".dll") loads the ".so" of the same base name. A bare
// name is searched in the executable's folder, then in C:\Windows\System32 of the machine; a full
// Windows path maps through win32/path.h; a POSIX absolute path is accepted for the stand-in's own
// use. The system libraries every process has (kernel32.dll, ntdll.dll, kernelbase.dll) are
// built in, with the functions other parts of the stand-in register for them. Thread-safe.
#pragma once

#include <string_view>

#include "win32/base.h"

constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_IGNORE_CODE_AUTHZ_LEVEL = 0x00000010;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;
constexpr DWORD LOAD_LIBRARY_REQUIRE_SIGNED_TARGET = 0x00000080;
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;
constexpr DWORD LOAD_LIBRARY_SAFE_CURRENT_DIRS = 0x00002000;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// A module's entry "DllMain" (module, reason, reserved), when it exports one: called with
// DLL_PROCESS_ATTACH when LoadLibrary loads the module into the process (FALSE refuses the load:
// null with ERROR_DLL_INIT_FAILED) and with DLL_PROCESS_DETACH when the last reference that
// LoadLibrary gave is freed, under the loader's lock, which the entry may take again. No thread
// notifications are sent.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
BOOL DisableThreadLibraryCalls(HMODULE module);

// Null with ERROR_MOD_NOT_FOUND when no file is found (or a library it needs is missing),
// ERROR_PROC_NOT_FOUND when a function it imports is missing, ERROR_BAD_EXE_FORMAT when the file
// is not a loadable library, ERROR_INVALID_PARAMETER for unknown flags, ERROR_NOT_SUPPORTED for
// the data-file and image-resource flags. Each successful load counts a reference.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryA(LPCSTR fileName);  // UTF-8
// A function the module itself exports (not one of its dependencies), by plain name. A name of
// the decorated form "_Name@N" that is not exported is also tried as "Name". Null with
// ERROR_PROC_NOT_FOUND, ERROR_INVALID_HANDLE for a handle that names no loaded module. A null
// module is the executable. An ordinal (MAKEINTRESOURCE form) is found in the module's table of
// exported ordinals (win32/ordinals.h), ERROR_PROC_NOT_FOUND without one.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// A loaded module by file name (a bare name compares the file name, ".dll" meaning ".so"; a path
// compares the whole path); null is the executable. No reference is counted. Null with
// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
HMODULE GetModuleHandleA(LPCSTR moduleName);
// As GetModuleHandleW, or with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the module containing the
// address given as the name. Counts a reference unless UNCHANGED_REFCOUNT (or PIN) is given.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);
// The module's file as a Windows path (win32::ToWindowsPath: "C:\..." below the machine root,
// "\\?\unix\..." outside it), so that the folder before the last backslash plus a library name
// can be handed back to LoadLibraryW. Returns the length without NUL; when the buffer is too
// small, the path truncated to size - 1 characters and a NUL, the result size and
// ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace win32 {

// Makes a function available through GetProcAddress of a built-in system library (for example
// "IsWow64Process" of "kernel32.dll"). Registering under a new library name creates that
// built-in library, which LoadLibraryW then finds when no file of that name exists. A later
// registration of the same name replaces the earlier one.
void RegisterSystemExport(std::u16string_view libraryName, const char* procName, FARPROC proc);
// The same for a function of any signature (the caller casts back when it calls it).
template <typename Function>
void RegisterSystemExport(std::u16string_view libraryName, const char* procName, Function* proc) {
  RegisterSystemExport(libraryName, procName,
                       reinterpret_cast<FARPROC>(reinterpret_cast<void*>(proc)));
}

}  // namespace win32
