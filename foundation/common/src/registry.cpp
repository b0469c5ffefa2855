/*
 * Reads, writes, lists, copies and deletes registry keys and values below one root key and in one
 * view, both held by the object; a change of either applies to the calls after it. Overloads
 * taking UTF-8 convert their arguments and pass them on to the UTF-16 ones, which call the
 * registry. Outcomes go through Succeed, Report or Fail, which store a code in lastError_ and, if
 * given, in the caller's error variable. Functions returning a count, type or path need that code
 * to tell failure from an empty result. The tree operations recurse over the single-key ones.
 */
#include <cstring>

#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/owners.h"

namespace {

constexpr DWORD kSubKeyNameChars = MAX_KEY_NAME_CHARS + 1;  // the longest name and its terminator
constexpr DWORD kValueNameChars = 32767;

// What view flags 0 mean. The 64-bit flavour works in the 64-bit view of the registry, whatever
// view the process it runs in has chosen; the other builds work in the process's own view (a
// 32-bit deliverable chooses the 32-bit one at start).
#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
constexpr REGSAM kDefaultView = KEY_WOW64_64KEY;
#else
constexpr REGSAM kDefaultView = 0;
#endif
// The two bits by which a caller chooses a view. View() tests them to decide whether the default
// still has to be added.
constexpr REGSAM kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// Reduces Windows status codes to the few that callers tell apart. A missing key and a missing
// path become the same code, and a status not listed, such as ERROR_MORE_DATA, becomes
// RegistryErrorOther.
int MapPlatformError(LSTATUS status) {
  switch (status) {
    case ERROR_SUCCESS:
      return RegistryErrorSuccess;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return RegistryErrorNotFound;
    case ERROR_ACCESS_DENIED:
      return RegistryErrorAccessDenied;
    case ERROR_INVALID_PARAMETER:
      return RegistryErrorInvalidParameter;
    default:
      return RegistryErrorOther;
  }
}

// UTF-8 arguments become UTF-16. Text that is not valid UTF-8 would convert to an empty string,
// which would address the root key or the default value instead; it is refused.
bool Wide(const std::string& text, std::u16string& out) {
  // An empty input is accepted and stays empty, which is how callers address the default value. A
  // lone byte 0xFF converts to nothing although the input was not empty, so the result is false.
  out = NorvString::Utf8ToWide(text);
  return text.empty() || !out.empty();
}

std::u16string Join(const std::u16string& parent, const std::u16string& name) {
  return parent + u"\\" + name;
}

// True when target names a key inside source. Key names compare without regard to case, so the
// comparison does too: otherwise a copy into "a\copy" from "A" would copy its own output forever.
bool IsInside(const std::u16string& target, const std::u16string& source) {
  // The added backslash makes the match end at a component border: for source Soft\App, the target
  // soft\app\copy is inside, while Soft\Application is not. A key does not count as inside itself.
  std::u16string prefix = win32::registry::FoldName(source) + u"\\";
  std::u16string folded = win32::registry::FoldName(target);
  return folded.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- Outcome bookkeeping ---------------------------------------------------------------------

bool Win32Registry::Succeed(int* error) {
  lastError_ = RegistryErrorSuccess;
  if (error != nullptr) *error = RegistryErrorSuccess;
  return true;
}

// Records a code that was decided here rather than by Windows, such as a wrong type or a bad
// argument. It returns false for anything but success, so callers can report and return in one
// statement.
bool Win32Registry::Report(int code, int* error) {
  lastError_ = code;
  if (error != nullptr) *error = code;
  return code == RegistryErrorSuccess;
}

// Returns false whatever the status, which is why callers test for ERROR_SUCCESS before they come
// here. Functions that return numbers discard this result with a comma and return 0.
bool Win32Registry::Fail(LSTATUS status, int* error) {
  Report(MapPlatformError(status), error);
  return false;
}

REGSAM Win32Registry::View() const {
  // A view chosen by the caller wins. The default is added only when neither view bit is set, so
  // that the two bits are not combined by accident; other bits in viewFlags_ are kept.
  return (viewFlags_ & kViewBits) != 0 ? viewFlags_ : viewFlags_ | kDefaultView;
}

// Returns the raw status and records nothing, leaving the caller to pass it to Succeed or Fail.
// The view is added here, so callers name just the access they need.
LSTATUS Win32Registry::Open(const std::u16string& key, REGSAM access, HKEY* opened) const {
  return RegOpenKeyExW(root_, key.c_str(), 0, access | View(), opened);
}

// Stores the handle without closing the one it replaces. A root that is an opened key must stay
// open for as long as this object uses it.
void Win32Registry::SetRootKey(HKEY root) { root_ = root; }
void Win32Registry::SetViewFlags(REGSAM viewFlags) { viewFlags_ = viewFlags; }
// Gives the code of the object's latest operation, not the thread's Win32 error. Inside the class
// this name hides the Windows function.
int Win32Registry::GetLastError() { return lastError_; }

// ---- Existence, creation, deletion -------------------------------------------------------------

bool Win32Registry::KeyExists(const std::u16string& key, int* error) {
  win32::UniqueKey opened;
  // READ_CONTROL is enough to prove that the key is there, without asking to read its content.
  // False does not prove absence: the code tells a missing key from one that exists but denies
  // access.
  LSTATUS rc = Open(key, READ_CONTROL, opened.out());
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::KeyExists(const std::string& key, int* error) {
  std::u16string wide;
  // The UTF-8 overloads stop here on text that cannot be converted, before the registry is
  // touched.
  if (!Wide(key, wide)) return Report(RegistryErrorInvalidParameter, error);
  return KeyExists(wide, error);
}

bool Win32Registry::SubKeyExists(const std::u16string& parent, const std::u16string& name,
                                 int* error) {
  return KeyExists(Join(parent, name), error);
}

bool Win32Registry::SubKeyExists(const std::string& parent, const std::string& name, int* error) {
  std::u16string p, n;
  if (!Wide(parent, p) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return SubKeyExists(p, n, error);
}

bool Win32Registry::CreateSubKey(const std::u16string& parent, const std::u16string& name,
                                 int* error) {
  // An empty name would make the path end in a backslash and address the parent itself instead of
  // a new key.
  if (name.empty()) return Report(RegistryErrorInvalidParameter, error);
  win32::UniqueKey created;
  // RegCreateKeyExW opens a key that already exists, so creating one twice succeeds and leaves its
  // content alone. The key is non-volatile and therefore survives a restart.
  LSTATUS rc =
      RegCreateKeyExW(root_, Join(parent, name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_CREATE_SUB_KEY | View(), nullptr, created.out(), nullptr);
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::CreateSubKey(const std::string& parent, const std::string& name, int* error) {
  std::u16string p, n;
  if (!Wide(parent, p) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return CreateSubKey(p, n, error);
}

// Creates the missing keys of a path from the top down by recursing on the parent first. For A\B\C
// it goes down to A, which is accepted without a registry call, then creates B under A and C under
// A\B. A path ending in a backslash fails on its empty last name, after the keys above it have
// been made.
bool Win32Registry::CreateKey(const std::u16string& path, int* error) {
  auto slash = path.rfind(u'\\');
  // The first component of a path is taken to exist already.
  if (slash == std::u16string::npos) return Succeed(error);
  std::u16string parent = path.substr(0, slash);
  std::u16string name = path.substr(slash + 1);
  // The parent must exist before the child is made. On failure the error of the deepest step is
  // already recorded, so it is passed up as it is.
  if (!CreateKey(parent, error)) return false;
  return CreateSubKey(parent, name, error);
}

bool Win32Registry::CreateKey(const std::string& path, int* error) {
  std::u16string wide;
  if (!Wide(path, wide)) return Report(RegistryErrorInvalidParameter, error);
  return CreateKey(wide, error);
}

bool Win32Registry::DeleteSubKey(const std::u16string& parent, const std::u16string& name,
                                 int* error) {
  if (name.empty()) return Report(RegistryErrorInvalidParameter, error);
  win32::UniqueKey opened;
  LSTATUS rc = Open(parent, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  // RegDeleteKeyW refuses a key that still has subkeys, so this removes leaves only; DeleteKeyTree
  // empties a key from below first. The values of the key go with it.
  rc = RegDeleteKeyW(opened.get(), name.c_str());
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::DeleteSubKey(const std::string& parent, const std::string& name, int* error) {
  std::u16string p, n;
  if (!Wide(parent, p) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return DeleteSubKey(p, n, error);
}

bool Win32Registry::DeleteKey(const std::u16string& path, int* error) {
  auto slash = path.rfind(u'\\');
  // A single component has no parent part to open, so it is refused, whereas CreateKey accepts it.
  // For A\B\C the parent is A\B and the name C.
  if (slash == std::u16string::npos) return Report(RegistryErrorInvalidParameter, error);
  return DeleteSubKey(path.substr(0, slash), path.substr(slash + 1), error);
}

bool Win32Registry::DeleteKey(const std::string& path, int* error) {
  std::u16string wide;
  if (!Wide(path, wide)) return Report(RegistryErrorInvalidParameter, error);
  return DeleteKey(wide, error);
}

bool Win32Registry::DeleteKeyTree(const std::u16string& parent, const std::u16string& name,
                                  int* error) {
  // This guard matters most here: with an empty name the joined path would still lead to the
  // parent, and the loop below would delete the parent's subkeys.
  if (name.empty()) return Report(RegistryErrorInvalidParameter, error);
  std::u16string path = Join(parent, name);
  // The names are collected before anything is deleted, because deleting during an index-based
  // enumeration would shift the remaining entries and skip some.
  std::vector<std::u16string> subKeys;
  EnumerateSubKeys(path, subKeys, nullptr);  // a failure here just leaves nothing to descend into
  // Deletes depth first and stops at the first failure; what was deleted by then is not restored.
  // If the key itself is missing, the list is empty and the final DeleteSubKey reports the error.
  for (const auto& subKey : subKeys)
    if (!DeleteKeyTree(path, subKey, error)) return false;
  return DeleteSubKey(parent, name, error);
}

bool Win32Registry::DeleteKeyTree(const std::string& parent, const std::string& name, int* error) {
  std::u16string p, n;
  if (!Wide(parent, p) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return DeleteKeyTree(p, n, error);
}

// ---- Enumeration -------------------------------------------------------------------------------

namespace {

// Collects the names one enumeration call hands out by index until ERROR_NO_MORE_ITEMS; any other
// result empties the list and is returned.
template <typename EnumerateOne>
LSTATUS CollectNames(DWORD bufferChars, std::vector<std::u16string>& names, EnumerateOne next) {
  names.clear();
  std::vector<char16_t> buffer(bufferChars);
  LSTATUS rc = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    // length goes in as the buffer's capacity and comes back as the name's length without
    // terminator. It has to be reset for each entry: after a name of 3 characters, a longer one
    // would otherwise be refused as not fitting.
    DWORD length = bufferChars;
    rc = next(index, buffer.data(), &length);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(buffer.data(), length);
  }
  // Running out of entries is the normal end, so it becomes success. Another status drops the
  // partial list, so that callers do not take it for a complete one.
  if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
  names.clear();
  return rc;
}

}  // namespace

// The result 0 stands for a key without subkeys as well as for a failure; the error code tells
// them apart. If the key cannot be opened, names keeps its old content.
int Win32Registry::EnumerateSubKeys(const std::u16string& key, std::vector<std::u16string>& names,
                                    int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error), 0;
  rc = CollectNames(kSubKeyNameChars, names, [&](DWORD index, char16_t* name, DWORD* length) {
    return RegEnumKeyExW(opened.get(), index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
  if (rc != ERROR_SUCCESS) return Fail(rc, error), 0;
  Succeed(error);
  return static_cast<int>(names.size());
}

// A default value that has been set appears in the list as an empty name, so an empty entry is
// valid and can be passed back to the read functions.
int Win32Registry::EnumerateValueNames(const std::u16string& key,
                                       std::vector<std::u16string>& names, int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error), 0;
  rc = CollectNames(kValueNameChars, names, [&](DWORD index, char16_t* name, DWORD* length) {
    return RegEnumValueW(opened.get(), index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
  if (rc != ERROR_SUCCESS) return Fail(rc, error), 0;
  Succeed(error);
  return static_cast<int>(names.size());
}

int Win32Registry::EnumerateSubKeys(const std::string& key, std::vector<std::string>& names,
                                    int* error) {
  std::u16string wide;
  if (!Wide(key, wide)) return Report(RegistryErrorInvalidParameter, error), 0;
  std::vector<std::u16string> scratch;
  int count = EnumerateSubKeys(wide, scratch, error);
  // The count cannot show a failure, so the recorded code is tested. The caller's list is replaced
  // only after success.
  if (lastError_ != RegistryErrorSuccess) return 0;
  names.clear();
  for (const auto& name : scratch) names.push_back(NorvString::WideToUtf8(name));
  return count;
}

int Win32Registry::EnumerateValueNames(const std::string& key, std::vector<std::string>& names,
                                       int* error) {
  std::u16string wide;
  if (!Wide(key, wide)) return Report(RegistryErrorInvalidParameter, error), 0;
  std::vector<std::u16string> scratch;
  int count = EnumerateValueNames(wide, scratch, error);
  if (lastError_ != RegistryErrorSuccess) return 0;
  names.clear();
  for (const auto& name : scratch) names.push_back(NorvString::WideToUtf8(name));
  return count;
}

// Counts by listing and converting the names, so it costs as much as a full enumeration. A failure
// also gives 0.
int Win32Registry::GetSubKeyCount(const std::string& key, int* error) {
  std::vector<std::string> scratch;
  return EnumerateSubKeys(key, scratch, error);
}

int Win32Registry::GetValueCount(const std::string& key, int* error) {
  std::vector<std::string> scratch;
  return EnumerateValueNames(key, scratch, error);
}

std::string Win32Registry::GetSubKeyPath(const std::string& key, unsigned int index, int* error) {
  std::vector<std::string> names;
  EnumerateSubKeys(key, names, error);
  if (lastError_ != RegistryErrorSuccess) return std::string();
  // Valid indexes run from 0 to the count minus 1. With subkeys X and Y under A, index 1 gives A\Y
  // and index 2 is an invalid parameter. The list is read anew on each call, so an index may mean
  // another key once subkeys are added or removed.
  if (index >= names.size()) return Report(RegistryErrorInvalidParameter, error), std::string();
  Succeed(error);
  return key + "\\" + names[index];
}

// ---- Values ------------------------------------------------------------------------------------

DWORD Win32Registry::GetValueType(const std::u16string& key, const std::u16string& name,
                                  int* error) {
  // With no data buffer and no size the query returns just the type. A result of 0 is also the
  // number of REG_NONE, so callers must look at the error code to recognise a failure.
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error), 0;
  DWORD type = 0;
  rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(rc, error), 0;
  Succeed(error);
  return type;
}

DWORD Win32Registry::GetValueType(const std::string& key, const std::string& name, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error), 0;
  return GetValueType(k, n, error);
}

bool Win32Registry::ReadString(const std::u16string& key, const std::u16string& name,
                               std::u16string& value, int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD bytes = 0;
  DWORD type = REG_NONE;
  // The first pass offers 0 bytes and learns the size, the next one reads. The loop repeats if the
  // value grew in between. Rounding up leaves room for odd sizes: 10 bytes need 5 units, 11 bytes
  // need 6. A value of 0 bytes succeeds at once as an empty string.
  do {
    value.resize((bytes + 1) / 2);
    rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(value.data()), &bytes);
  } while (rc == ERROR_MORE_DATA);
  if (rc != ERROR_SUCCESS) {
    value.clear();
    return Fail(rc, error);
  }
  // Expandable strings are accepted but returned as stored, with names such as %PATH% not
  // replaced.
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    value.clear();
    return Report(RegistryErrorWrongType, error);
  }
  value.resize(bytes / 2);  // an odd trailing byte is dropped
  // Stored text usually includes its terminator, but the registry does not enforce it. One
  // terminator is removed if present: the 8 bytes of "abc" give 4 units, then 3 characters.
  if (!value.empty() && value.back() == u'\0') value.pop_back();
  return Succeed(error);
}

bool Win32Registry::ReadString(const std::u16string& key, const std::u16string& name,
                               std::string& value, int* error) {
  std::u16string scratch;
  bool ok = ReadString(key, name, scratch, error);
  // The scratch string is empty after a failure, so value is emptied too and does not keep older
  // text.
  value = NorvString::WideToUtf8(scratch);
  return ok;
}

bool Win32Registry::ReadString(const std::string& key, const std::string& name, std::string& value,
                               int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) {
    value.clear();
    return Report(RegistryErrorInvalidParameter, error);
  }
  return ReadString(k, n, value, error);
}

bool Win32Registry::ReadString(const std::string& key, const std::string& name,
                               std::u16string& value, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return ReadString(k, n, value, error);
}

bool Win32Registry::WriteString(const std::u16string& key, const std::u16string& name,
                                const std::u16string& value, int* error) {
  win32::UniqueKey opened;
  // Opens the key and does not create it, so writing below a missing key fails with the not-found
  // code; use CreateKey first.
  LSTATUS rc = Open(key, KEY_SET_VALUE, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8. The type is
  // always REG_SZ, so overwriting an expandable string turns it into a plain one.
  rc = RegSetValueExW(opened.get(), name.c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::WriteString(const std::u16string& key, const std::u16string& name,
                                const std::string& value, int* error) {
  std::u16string text;
  // Refuses a value that is not valid UTF-8; otherwise an empty string would silently replace the
  // stored text.
  if (!Wide(value, text)) return Report(RegistryErrorInvalidParameter, error);
  return WriteString(key, name, text, error);
}

bool Win32Registry::WriteString(const std::string& key, const std::string& name,
                                const std::string& value, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return WriteString(k, n, value, error);
}

bool Win32Registry::WriteString(const std::string& key, const std::string& name,
                                const std::u16string& value, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return WriteString(k, n, value, error);
}

namespace {

// The fixed-size reads: the caller's variable is the buffer; a REG_NONE value of the right size
// counts as a number.
template <typename T>
LSTATUS ReadFixed(HKEY key, const std::u16string& name, DWORD expected, T* value, DWORD* type) {
  *type = expected;
  // Tells the registry how much room the caller's variable has, so a longer value fails with
  // ERROR_MORE_DATA instead of writing past it.
  DWORD size = sizeof(T);
  return RegQueryValueExW(key, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(value), &size);
}

}  // namespace

bool Win32Registry::ReadDword(const std::u16string& key, const std::u16string& name,
                              uint32_t* value, int* error) {
  if (value == nullptr) return Report(RegistryErrorInvalidParameter, error);
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD type = 0;
  rc = ReadFixed(opened.get(), name, REG_DWORD, value, &type);
  // The type is tested before the status on purpose. A string of 10 bytes does not fit into 4 and
  // returns ERROR_MORE_DATA; in this order the caller learns that the type is wrong rather than
  // getting the general code. ReadFixed sets the expected type beforehand, so a failure that
  // leaves the type alone goes on to the status test.
  if (type != REG_DWORD && type != REG_NONE) return Report(RegistryErrorWrongType, error);
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::ReadDword(const std::string& key, const std::string& name, uint32_t* value,
                              int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return ReadDword(k, n, value, error);
}

// Works like ReadDword with 8 bytes. A REG_DWORD value is not widened but reported as a wrong
// type, and value may have been written by then, so use it only after true.
bool Win32Registry::ReadQword(const std::u16string& key, const std::u16string& name,
                              uint64_t* value, int* error) {
  if (value == nullptr) return Report(RegistryErrorInvalidParameter, error);
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD type = 0;
  rc = ReadFixed(opened.get(), name, REG_QWORD, value, &type);
  if (type != REG_QWORD && type != REG_NONE) return Report(RegistryErrorWrongType, error);
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::ReadQword(const std::string& key, const std::string& name, uint64_t* value,
                              int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return ReadQword(k, n, value, error);
}

namespace {

// Shared by the fixed-size and binary writes. It lies outside the class, so root and view are
// passed in, and it returns the raw status for the caller to record. The key must already exist; a
// value of the same name is replaced, whatever its type.
LSTATUS WriteRaw(HKEY root, REGSAM view, const std::u16string& key, const std::u16string& name,
                 DWORD type, const void* data, size_t size) {
  win32::UniqueKey opened;
  LSTATUS rc = RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE | view, opened.out());
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueExW(opened.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data),
                        static_cast<DWORD>(size));
}

}  // namespace

bool Win32Registry::WriteDword(const std::u16string& key, const std::u16string& name,
                               uint32_t value, int* error) {
  LSTATUS rc = WriteRaw(root_, View(), key, name, REG_DWORD, &value, sizeof value);
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::WriteDword(const std::string& key, const std::string& name, uint32_t value,
                               int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return WriteDword(k, n, value, error);
}

bool Win32Registry::WriteQword(const std::u16string& key, const std::u16string& name,
                               uint64_t value, int* error) {
  LSTATUS rc = WriteRaw(root_, View(), key, name, REG_QWORD, &value, sizeof value);
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::WriteQword(const std::string& key, const std::string& name, uint64_t value,
                               int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return WriteQword(k, n, value, error);
}

bool Win32Registry::ReadBinary(const std::u16string& key, const std::u16string& name,
                               std::vector<uint8_t>& data, int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_QUERY_VALUE, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD type = 0;
  DWORD size = 0;
  // The first query fetches type and size, so a value of the wrong type is refused before data is
  // changed.
  rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  if (type != REG_BINARY) return Report(RegistryErrorWrongType, error);
  data.resize(size);
  // An empty value is complete at this point; an empty vector may have a null data pointer, which
  // would turn the read into another size query. If the value grows between the two queries, the
  // second fails and there is no retry as in ReadString.
  if (size != 0) {
    rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return Fail(rc, error);
  }
  return Succeed(error);
}

bool Win32Registry::ReadBinary(const std::string& key, const std::string& name,
                               std::vector<uint8_t>& data, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return ReadBinary(k, n, data, error);
}

bool Win32Registry::WriteBinary(const std::u16string& key, const std::u16string& name,
                                const std::vector<uint8_t>& data, int* error) {
  // An empty vector stores a value of length 0, which ReadBinary returns as an empty vector again.
  LSTATUS rc = WriteRaw(root_, View(), key, name, REG_BINARY, data.data(), data.size());
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::WriteBinary(const std::string& key, const std::string& name,
                                const std::vector<uint8_t>& data, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return WriteBinary(k, n, data, error);
}

bool Win32Registry::ReadValue(const std::u16string& key, const std::u16string& name,
                              std::vector<uint8_t>& data, DWORD* type, int* error) {
  // The type is required because the bytes mean nothing without it: values of different types come
  // back in the same raw form, strings with whatever terminators were stored. It is set only on
  // success.
  if (type == nullptr) return Report(RegistryErrorInvalidParameter, error);
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD actual = 0;
  DWORD size = 0;
  rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &actual, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  data.resize(size);
  if (size != 0) {
    rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &actual, data.data(), &size);
    if (rc != ERROR_SUCCESS) return Fail(rc, error);
  }
  *type = actual;
  return Succeed(error);
}

bool Win32Registry::ReadValue(const std::string& key, const std::string& name,
                              std::vector<uint8_t>& data, DWORD* type, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return ReadValue(k, n, data, type, error);
}

bool Win32Registry::RawMultiString(const std::u16string& key, const std::u16string& name,
                                   std::vector<uint8_t>& bytes, int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_READ, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD type = 0;
  DWORD size = 0;
  rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  // A plain string is not accepted as a list with one entry; it counts as a wrong type.
  if (type != REG_MULTI_SZ) return Report(RegistryErrorWrongType, error);
  bytes.resize(size);
  if (size != 0) {
    rc = RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type, bytes.data(), &size);
    if (rc != ERROR_SUCCESS) {
      bytes.clear();
      return Fail(rc, error);
    }
  }
  return Succeed(error);
}

bool Win32Registry::ReadMultiString(const std::u16string& key, const std::u16string& name,
                                    std::vector<std::u16string>& values, int* error) {
  std::vector<uint8_t> bytes;
  if (!RawMultiString(key, name, bytes, error)) return false;
  if (bytes.empty()) return true;  // the caller's list stays as it was
  // Copying into a char16_t buffer gives the text its proper alignment, which a cast of the byte
  // pointer would not promise. Halving the size drops an odd last byte: 11 bytes give 5 units.
  std::vector<char16_t> units(bytes.size() / 2);
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * sizeof(char16_t));
  values = NorvString::MultiSzToVector(units.data(), units.size());
  return true;
}

bool Win32Registry::ReadMultiString(const std::string& key, const std::string& name,
                                    std::vector<std::string>& values, int* error) {
  // Clearing first makes a value of 0 bytes end as an empty list here, while the UTF-16 overload
  // leaves the caller's list alone in that case.
  values.clear();
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  std::vector<std::u16string> scratch;
  bool ok = ReadMultiString(k, n, scratch, error);
  for (const auto& item : scratch) values.push_back(NorvString::WideToUtf8(item));
  return ok;
}

bool Win32Registry::WriteMultiString(const std::u16string& key, const std::u16string& name,
                                     const std::vector<std::u16string>& values, int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_SET_VALUE, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  std::u16string joined;
  // The list is turned into one block before the write, so a list that cannot be represented
  // leaves the stored value unchanged.
  if (!NorvString::VectorToMultiSz(values, joined))
    return Report(RegistryErrorInvalidParameter, error);
  // Unlike in WriteString no terminator is added to the size, so joined itself must already
  // contain the ones that end the entries and the list.
  rc = RegSetValueExW(opened.get(), name.c_str(), 0, REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(joined.data()),
                      static_cast<DWORD>(joined.size() * sizeof(char16_t)));
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::WriteMultiString(const std::string& key, const std::string& name,
                                     const std::vector<std::string>& values, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  std::vector<std::u16string> wide;
  for (const auto& item : values) {
    std::u16string converted;
    // One entry with invalid UTF-8 rejects the whole list before the registry is touched; an empty
    // entry passes this test.
    if (!Wide(item, converted)) return Report(RegistryErrorInvalidParameter, error);
    wide.push_back(std::move(converted));
  }
  return WriteMultiString(k, n, wide, error);
}

bool Win32Registry::DeleteValue(const std::u16string& key, const std::u16string& name, int* error) {
  win32::UniqueKey opened;
  LSTATUS rc = Open(key, KEY_SET_VALUE, opened.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  // An empty name deletes the default value. Deleting a value that does not exist returns false
  // with the not-found code, so callers that only want it gone have to accept that code.
  rc = RegDeleteValueW(opened.get(), name.c_str());
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::DeleteValue(const std::string& key, const std::string& name, int* error) {
  std::u16string k, n;
  if (!Wide(key, k) || !Wide(name, n)) return Report(RegistryErrorInvalidParameter, error);
  return DeleteValue(k, n, error);
}

// ---- Copies ------------------------------------------------------------------------------------

bool Win32Registry::CopyValue(const std::u16string& sourceKey, const std::u16string& sourceName,
                              const std::u16string& targetKey, const std::u16string& targetName,
                              int* error) {
  // Empty key paths would address the root itself and are refused. Empty value names are allowed
  // and mean the default value.
  if (sourceKey.empty() || targetKey.empty()) return Report(RegistryErrorInvalidParameter, error);
  win32::UniqueKey source;
  LSTATUS rc = Open(sourceKey, KEY_QUERY_VALUE, source.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  DWORD type = 0;
  DWORD size = 0;
  rc = RegQueryValueExW(source.get(), sourceName.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  // A value without a type is refused, which also ends a CopyKey that meets one.
  if (type == REG_NONE) return Report(RegistryErrorWrongType, error);
  std::vector<BYTE> data(size);
  rc = RegQueryValueExW(source.get(), sourceName.c_str(), nullptr, &type, data.data(), &size);
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  win32::UniqueKey target;
  rc = Open(targetKey, KEY_SET_VALUE, target.out());
  if (rc != ERROR_SUCCESS) return Fail(rc, error);
  // Type and bytes are written as they were read, without conversion, so strings keep their exact
  // terminators. The size is the one returned by the second read. The target key must exist; a
  // value already there under that name is replaced.
  rc = RegSetValueExW(target.get(), targetName.c_str(), 0, type, data.data(), size);
  return rc == ERROR_SUCCESS ? Succeed(error) : Fail(rc, error);
}

bool Win32Registry::CopyValue(const std::string& sourceKey, const std::string& sourceName,
                              const std::string& targetKey, const std::string& targetName,
                              int* error) {
  std::u16string sk, sn, tk, tn;
  if (!Wide(sourceKey, sk) || !Wide(sourceName, sn) || !Wide(targetKey, tk) ||
      !Wide(targetName, tn))
    return Report(RegistryErrorInvalidParameter, error);
  return CopyValue(sk, sn, tk, tn, error);
}

bool Win32Registry::CopyKey(const std::u16string& source, const std::u16string& target,
                            int* error) {
  // An empty source would mean copying the whole root. A target inside the source is refused
  // because the recursion would keep finding the keys it had just made.
  if (source.empty() || target.empty() || IsInside(target, source))
    return Report(RegistryErrorInvalidParameter, error);
  // The target comes first because CopyValue opens it without creating it. A target of one
  // component is not created by CreateKey and has to exist already.
  if (!CreateKey(target, error)) return false;
  std::vector<std::u16string> names;
  EnumerateValueNames(source, names, error);
  // No names can mean an empty key or a failed listing, so the recorded code decides.
  if (lastError_ != RegistryErrorSuccess) return false;
  // Values are merged into the target: those with the same name are overwritten, others stay. The
  // first failure ends the copy and leaves what was copied so far in place.
  for (const auto& name : names)
    if (!CopyValue(source, name, target, name, error)) return false;
  std::vector<std::u16string> subKeys;
  EnumerateSubKeys(source, subKeys, error);
  if (lastError_ != RegistryErrorSuccess) return false;
  // Each subkey is copied to the same name under the target: with X below A, copying A to B
  // continues with A\X to B\X, where the call creates B\X itself.
  for (const auto& subKey : subKeys)
    if (!CopyKey(Join(source, subKey), Join(target, subKey), error)) return false;
  return Succeed(error);
}

bool Win32Registry::CopyKey(const std::string& source, const std::string& target, int* error) {
  std::u16string s, t;
  if (!Wide(source, s) || !Wide(target, t)) return Report(RegistryErrorInvalidParameter, error);
  return CopyKey(s, t, error);
}
