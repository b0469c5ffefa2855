// The registry of the machine: keys and typed values in SQLite hive files below the machine root,
// shared by every process of the machine. HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT,
// HKEY_CURRENT_CONFIG and the system accounts' HKEY_USERS entries live in the machine hive (owned
// by root, readable by everyone); every other account's HKEY_USERS\<SID> (its HKEY_CURRENT_USER)
// lives in a hive file of its own, owned by that account. Key and value names are
// case-insensitive and case-preserving, value bytes are kept exactly, the 32-bit view of
// HKEY_LOCAL_MACHINE\SOFTWARE is kept below WOW6432Node, volatile keys end with the boot, and
// changes are signalled across processes. Thread-safe: every function may be called from any
// thread; an opened key may be used from several threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "win32/base.h"
#include "win32/time.h"  // FILETIME

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// Predefined root keys (the values every caller passes).
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002)));
inline HKEY const HKEY_USERS =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003)));
inline HKEY const HKEY_PERFORMANCE_DATA =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000004)));
inline HKEY const HKEY_CURRENT_CONFIG =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000005)));
inline HKEY const HKEY_DYN_DATA =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000006)));
inline HKEY const HKEY_CURRENT_USER_LOCAL_SETTINGS =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000007)));
inline HKEY const HKEY_PERFORMANCE_TEXT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000050)));
inline HKEY const HKEY_PERFORMANCE_NLSTEXT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000060)));

// Key access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_EXECUTE = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_RESOURCE_LIST = 8;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Options and dispositions of RegCreateKeyExW.
constexpr DWORD REG_OPTION_RESERVED = 0;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_OPTION_CREATE_LINK = 2;
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;
constexpr DWORD REG_OPTION_OPEN_LINK = 8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Change filters of RegNotifyChangeKeyValue.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x00000001;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x00000002;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x00000004;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x00000008;
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Restrictions and flags of RegGetValueW.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Limits of names and data (characters without the terminator; bytes).
constexpr DWORD MAX_KEY_NAME_CHARS = 255;
constexpr DWORD MAX_VALUE_NAME_CHARS = 16383;
constexpr DWORD MAX_KEY_PATH_CHARS = 32767;
constexpr DWORD MAX_VALUE_DATA_BYTES = 4 * 1024 * 1024;  // this machine's bound on one value

// Opens an existing key. ERROR_FILE_NOT_FOUND when it is missing, ERROR_ACCESS_DENIED when the
// caller may not have the access asked for, ERROR_INVALID_HANDLE for a key that is not open.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// Opens or creates a key and every missing level above it; *disposition tells which.
// REG_OPTION_VOLATILE makes new keys that vanish when the machine restarts; a non-volatile key
// below a volatile one fails with ERROR_CHILD_MUST_BE_VOLATILE. The security attributes are not
// applied (keys take the default access of their hive).
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition);

// Closes an opened key. Predefined keys are accepted and ignored. ERROR_INVALID_HANDLE otherwise.
LSTATUS RegCloseKey(HKEY key);

// Type and data of a value. With data null only the type and *dataSize are reported; a buffer
// too small gives ERROR_MORE_DATA with *dataSize set to the size needed.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);

// Stores a value with exactly the bytes given (no terminator is added or checked).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);

// Reads a value of subKey (may be null) with a type restriction (RRF_RT_*). REG_EXPAND_SZ is
// returned only with RRF_NOEXPAND, since the registry never expands; without it the call fails
// with ERROR_INVALID_PARAMETER. Strings that lack a terminator get one.
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type,
                     PVOID data, LPDWORD dataSize);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as on the original
// platform). RegDeleteKeyExW takes the view in viewFlags.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM viewFlags, DWORD reserved);

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Deletes the values and subkeys of subKey (or of key itself when subKey is null) and, when subKey
// is given, the key too. SHDeleteKeyW always deletes subKey with everything below it.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey);

// Enumeration by index; ERROR_NO_MORE_ITEMS past the end; ERROR_MORE_DATA when the name (or data)
// does not fit, with the sizes as the original platform reports them. Subkeys come in name order,
// values in the order they were first set.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classChars, PFILETIME lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);

// Counts and longest names (characters, no terminator) and data (bytes) of a key.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyChars, LPDWORD maxClassChars,
                         LPDWORD values, LPDWORD maxValueNameChars, LPDWORD maxValueBytes,
                         LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime);

// Asks to be told once of the next change of the key (filter REG_NOTIFY_CHANGE_NAME for subkeys
// created or deleted, REG_NOTIFY_CHANGE_LAST_SET for values), below it too when watchSubtree.
// Asynchronous: the event is set when a change is seen, made by this or any other process, and
// also when the key is closed; call again for the next change. Synchronous: returns after the
// change. The event is an event handle of CreateEventW.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous);

namespace win32::registry {

// The view that a call without KEY_WOW64_32KEY or KEY_WOW64_64KEY works in: the flavour of the
// deliverable. A deliverable built with TOLM_FLAVOUR_32 calls SetProcessView(View::k32) once at
// start (UseFlavourView() does that from the compile definition of the code that calls it);
// every other process works in the 64-bit view, the machine's own.
enum class View { k64, k32 };
void SetProcessView(View view);
View ProcessView();
inline void UseFlavourView() {
#if defined(TOLM_FLAVOUR_32) && TOLM_FLAVOUR_32
  SetProcessView(View::k32);
#else
  SetProcessView(View::k64);
#endif
}

// A name folded the way the registry compares key and value names (case-insensitively); two
// names are the same key or value exactly when their folded forms are equal.
std::u16string FoldName(std::u16string_view name);

// Splits a full key name as the reg tool writes it ("HKLM\SOFTWARE\X",
// "HKEY_CURRENT_USER\Software", "HKU\S-1-5-18\..."): splits off the root. Returns false for an
// unknown root.
bool SplitKeyName(std::u16string_view fullName, HKEY* root, std::u16string* subKey);

// Writes the keys and values of a .reg text ("Windows Registry Editor Version 5.00" or
// "REGEDIT4") into the registry: [key] lines create keys, [-key] deletes trees, "name"=value and
// @=value set values (strings, dword:, hex:, hex(N):), "name"=- deletes. Returns ERROR_SUCCESS or
// the first failure; *failedLine (when not null) gets its 1-based line number. view is 0,
// KEY_WOW64_32KEY or KEY_WOW64_64KEY.
LSTATUS ImportRegText(std::u16string_view text, REGSAM view, size_t* failedLine = nullptr);

// The .reg text (version 5.00) of a key and everything below it, as reg export writes it.
LSTATUS ExportRegText(HKEY root, std::u16string_view subKey, REGSAM view, std::u16string* text);

// Makes an account's hive (and the folder only it and root may write that holds it), as loading
// its profile does; root only. A process of an account whose hive root has not made sees an
// empty HKEY_CURRENT_USER it may not write.
LSTATUS PrepareUserHive(uid_t uid);

// Makes the hive of every account in the machine's profile list (root only); ERROR_SUCCESS when
// all are in order.
LSTATUS PrepareProfileHives();

// The folder that holds the hive files: <root>/registry.
std::string HiveFolderForTesting();

// The file of the hive this process uses for HKEY_LOCAL_MACHINE (root's is the hive itself,
// another account's the copy it reads).
std::string MachineHiveFileForTesting();

}  // namespace win32::registry
