/*
 * Wraps the Win32 registry calls in key objects that own their handle and turn error codes into
 * exceptions. A full name such as HKEY_USERS\A\B is split by parseKeyName into a predefined root
 * handle and a relative path; Win32Registry then wraps the root in a short-lived key object and
 * hands it the path. Typed reads go through queryTypeAndSize before readValue, so the stored type
 * is checked before data is fetched, and typed writes meet in setValue. The public Registry at the
 * end fixes the access rights and the registry view for its callers.
 */
#include "norv/legacy/registry.h"

#include <cstring>
#include <string>

namespace norv::registry {
namespace details {
namespace {

constexpr const char16_t* kKeyFunction = u"norv::registry::details::Win32RegistryKey::";

// "norv::registry::details::Win32RegistryKey::" + operation, kept for the exception's life.
std::u16string keyFunction(const char16_t* operation) {
  return std::u16string(kKeyFunction) + operation;
}

// Registry functions return their error code instead of setting the thread's last error, so the
// status has to be passed in. The line is the caller's, which makes the exception point at the
// failed call and not at this helper. Being noreturn, it may stand as the last statement of a
// function that returns a value.
[[noreturn]] void throwCode(LSTATUS status, const char16_t* operation, int line) {
  throw Win32Exception(static_cast<DWORD>(status), nullptr, keyFunction(operation).c_str(),
                       NORV_WIDE_FILE, line);
}

// Used where the system call succeeded but the stored data breaks a rule, so there is no system
// code to report.
[[noreturn]] void throwReason(const std::u16string& reason, const char16_t* operation, int line) {
  throw BaseException(reason.c_str(), keyFunction(operation).c_str(), NORV_WIDE_FILE, line);
}

struct RootName {
  const char16_t* name;
  HKEY key;
};

// parseKeyName compares against these names exactly, so short forms such as HKLM and lower-case
// spellings are not recognised.
const RootName kRootNames[] = {
    {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {u"HKEY_USERS", HKEY_USERS},
    {u"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    {u"HKEY_PERFORMANCE_TEXT", HKEY_PERFORMANCE_TEXT},
    {u"HKEY_PERFORMANCE_NLSTEXT", HKEY_PERFORMANCE_NLSTEXT},
    {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {u"HKEY_DYN_DATA", HKEY_DYN_DATA},
    {u"HKEY_CURRENT_USER_LOCAL_SETTINGS", HKEY_CURRENT_USER_LOCAL_SETTINGS},
};

// Decimal digits are plain ASCII, so each char widens to exactly one UTF-16 unit.
std::u16string decimal(DWORD value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// A predefined root is there from the start, hence created is false.
SharedKey rootKey(HKEY root) { return std::make_shared<Win32RegistryKey>(root, false); }

}  // namespace

// The result is combined with an access mask or passed on its own to a delete. Any value other
// than the two named views adds no bit, which leaves the choice of view to the system.
REGSAM viewFlag(int32_t view) {
  switch (view) {
    case kView32:
      return KEY_WOW64_32KEY;
    case kView64:
      return KEY_WOW64_64KEY;
    default:
      return 0;
  }
}

std::pair<HKEY, std::u16string> parseKeyName(const std::u16string& fullName) {
  const size_t slash = fullName.find(u'\\');
  // Without a backslash, slash is npos and substr takes the whole name as the root.
  const std::u16string root = fullName.substr(0, slash);
  const std::u16string path =
      slash == std::u16string::npos ? std::u16string() : fullName.substr(slash + 1);
  for (const RootName& candidate : kRootNames) {
    if (root == candidate.name) return {candidate.key, path};
  }
  throw BaseException(u"Root registry prefix is not found in the full registry key name.",
                      u"norv::registry::details::parseKeyName", NORV_WIDE_FILE, __LINE__);
}

// ---- Win32RegistryKey ----

Win32RegistryKey::Win32RegistryKey(HKEY key, bool created) : key(key), created(created) {
  // Throwing here means the destructor never runs, so there is no handle to close.
  if (key == nullptr)
    throw BaseException(u"Null registry key value",
                        u"norv::registry::details::Win32RegistryKey::Win32RegistryKey",
                        NORV_WIDE_FILE, __LINE__);
}

// The object owns its handle, so a handle given to the constructor must not be closed elsewhere.
// The result of the close is ignored, as a destructor has no good way to report it.
Win32RegistryKey::~Win32RegistryKey() {
  if (key != nullptr) RegCloseKey(key);
}

// The name is relative to this key. The new object takes over the opened handle and does not
// depend on this one staying alive.
SharedKey Win32RegistryKey::openKey(const std::u16string& name, REGSAM access, int32_t view) {
  HKEY opened = nullptr;
  LSTATUS status = RegOpenKeyExW(key, name.c_str(), 0, access | viewFlag(view), &opened);
  if (status != ERROR_SUCCESS) throwCode(status, u"openKey", __LINE__);
  return std::make_shared<Win32RegistryKey>(opened, false);
}

SharedKey Win32RegistryKey::createKey(const std::u16string& name, REGSAM access, DWORD options,
                                      int32_t view) {
  HKEY opened = nullptr;
  DWORD disposition = 0;
  LSTATUS status = RegCreateKeyExW(key, name.c_str(), 0, nullptr, options, access | viewFlag(view),
                                   nullptr, &opened, &disposition);
  if (status != ERROR_SUCCESS) throwCode(status, u"createKey", __LINE__);
  // RegCreateKeyExW opens the key when it already exists, and only the disposition tells the two
  // cases apart. It is kept in the object for wasCreated.
  return std::make_shared<Win32RegistryKey>(opened, disposition == REG_CREATED_NEW_KEY);
}

bool Win32RegistryKey::wasCreated() { return created; }

bool Win32RegistryKey::doesValueExist(const std::u16string& name) {
  // With null type, data and size pointers the call only tests for the name and copies nothing.
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS) return true;
  // Only this code means absence. Any other failure, such as denied access, throws, so that false
  // is not mistaken for a missing value.
  if (status == ERROR_FILE_NOT_FOUND) return false;
  throwCode(status, u"doesValueExist", __LINE__);
}

bool Win32RegistryKey::doesKeyExist(const std::u16string& name, int32_t view) {
  HKEY opened = nullptr;
  // The registry is probed by opening the key, with READ_CONTROL as a narrow right that does not
  // ask for access to values or subkeys. The handle is closed at once on success.
  LSTATUS status = RegOpenKeyExW(key, name.c_str(), 0, READ_CONTROL | viewFlag(view), &opened);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(opened);
    return true;
  }
  if (status == ERROR_FILE_NOT_FOUND) return false;
  throwCode(status, u"doesKeyExist", __LINE__);
}

// Asks for the number of subkeys and the longest name first, then enumerates into one reused
// buffer. The count only sizes the reservation; the loop ends when the system reports no more
// items, so a count that has changed meanwhile does no harm to the loop.
Strings Win32RegistryKey::getKeys() {
  DWORD count = 0;
  DWORD longest = 0;
  LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) throwCode(status, u"getKeys", __LINE__);
  Strings names;
  names.reserve(count);
  // The reported length leaves out the terminating NUL, so a longest name of 5 characters needs 6
  // units.
  std::u16string buffer(static_cast<size_t>(longest) + 1, u'\0');
  for (DWORD index = 0;; ++index) {
    // On input size is the buffer's capacity with the NUL, on output the name's length without it.
    // It must be set again in each round: after a name of 3 characters the next call would
    // otherwise be told that only 3 units are free.
    DWORD size = static_cast<DWORD>(buffer.size());
    status = RegEnumKeyExW(key, index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) throwCode(status, u"getKeys", __LINE__);
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

// Enumerates like getKeys, but over value names. The key's default value has an empty name, so an
// empty string can appear in the result.
Strings Win32RegistryKey::getValues() {
  DWORD count = 0;
  DWORD longest = 0;
  LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &count, &longest, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) throwCode(status, u"getValues", __LINE__);
  Strings names;
  names.reserve(count);
  std::u16string buffer(static_cast<size_t>(longest) + 1, u'\0');
  for (DWORD index = 0;; ++index) {
    DWORD size = static_cast<DWORD>(buffer.size());
    status = RegEnumValueW(key, index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) throwCode(status, u"getValues", __LINE__);
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

// A null data pointer makes the call report the type and the byte count without copying the value.
// The function argument is the name of the public method, so the exception names what the caller
// used.
std::pair<DWORD, DWORD> Win32RegistryKey::queryTypeAndSize(const std::u16string& name,
                                                           const char16_t* function) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) throwCode(status, function, __LINE__);
  return {type, size};
}

// Expects the byte count from queryTypeAndSize as the buffer's size. If the value has grown since
// then, the call fails with ERROR_MORE_DATA and throws instead of writing past the buffer. The
// number of bytes read is not handed back, so callers pass zero-filled storage.
void Win32RegistryKey::readValue(const std::u16string& name, void* data, DWORD size,
                                 const char16_t* function) {
  DWORD read = size;
  LSTATUS status =
      RegQueryValueExW(key, name.c_str(), nullptr, nullptr, static_cast<LPBYTE>(data), &read);
  if (status != ERROR_SUCCESS) throwCode(status, function, __LINE__);
}

uint32_t Win32RegistryKey::getInt32Value(const std::u16string& name) {
  auto [type, size] = queryTypeAndSize(name, u"getInt32Value");
  if (type != REG_DWORD)
    throwReason(u"Invalid type of registry value: REG_DWORD is expected", u"getInt32Value",
                __LINE__);
  // The registry stores whatever byte count the writer gave, whatever the type says, so a
  // REG_DWORD value need not hold 4 bytes.
  if (size != 4)
    throwReason(u"Invalid registry value size of REG_DWORD type: 4 bytes are expected, actual is " +
                    decimal(size) + u" bytes",
                u"getInt32Value", __LINE__);
  uint32_t value = 0;
  readValue(name, &value, sizeof(value), u"getInt32Value");
  return value;
}

// Makes the same two checks as getInt32Value, for 8 bytes. A REG_DWORD value is refused, not
// widened.
uint64_t Win32RegistryKey::getInt64Value(const std::u16string& name) {
  auto [type, size] = queryTypeAndSize(name, u"getInt64Value");
  if (type != REG_QWORD)
    throwReason(u"Invalid type of registry value: REG_QWORD is expected", u"getInt64Value",
                __LINE__);
  if (size != 8)
    throwReason(u"Invalid registry value size of REG_QWORD type: 8 bytes are expected, actual is " +
                    decimal(size) + u" bytes",
                u"getInt64Value", __LINE__);
  uint64_t value = 0;
  readValue(name, &value, sizeof(value), u"getInt64Value");
  return value;
}

// Accepts both string types, but a REG_EXPAND_SZ value comes back as stored, with references such
// as %TEMP% left unexpanded.
std::u16string Win32RegistryKey::getStringValue(const std::u16string& name) {
  auto [type, size] = queryTypeAndSize(name, u"getStringValue");
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    throwReason(u"Invalid type of registry value: REG_SZ or REG_EXPAND_SZ is expected",
                u"getStringValue", __LINE__);
  if (size == 0) return std::u16string();
  // Room for every stored byte (an odd last byte too, which is then dropped), so that the read
  // never meets a buffer smaller than the value.
  std::u16string buffer((static_cast<size_t>(size) + 1) / 2, u'\0');
  readValue(name, buffer.data(), size, u"getStringValue");
  // Drops the half unit of an odd size: 7 bytes need a buffer of 4 units, of which 3 are kept.
  buffer.resize(size / 2);
  // A stored string may or may not end in a NUL, so the text is cut at the first one if there is
  // any. Six bytes holding a, b and NUL give "ab"; anything behind an inner NUL is dropped.
  const size_t end = buffer.find(u'\0');
  if (end != std::u16string::npos) buffer.resize(end);
  return buffer;
}

Strings Win32RegistryKey::getMultiStringValue(const std::u16string& name) {
  auto [type, size] = queryTypeAndSize(name, u"getMultiStringValue");
  if (type != REG_MULTI_SZ)
    throwReason(u"Invalid type of registry value: REG_MULTI_SZ is expected", u"getMultiStringValue",
                __LINE__);
  // Fewer than 2 bytes cannot hold one UTF-16 unit, so the list is empty.
  if (size < 2) return Strings();
  std::u16string buffer((static_cast<size_t>(size) + 1) / 2, u'\0');
  readValue(name, buffer.data(), size, u"getMultiStringValue");
  Strings strings;
  size_t start = 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] == u'\0') {
      strings.push_back(buffer.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text behind the last NUL is also taken, which keeps a final string that was stored without
  // its terminator. For properly ended data this piece is empty.
  strings.push_back(buffer.substr(start));
  // At most two empty pieces come from the terminators. The units a, NUL, b, NUL, NUL split into
  // "a", "b", "", "" and give "a", "b". The limit of two keeps a real empty string at the end:
  // "a", "" is stored with three NULs after the a, and one empty piece survives.
  for (int dropped = 0; dropped < 2 && !strings.empty() && strings.back().empty(); ++dropped)
    strings.pop_back();
  return strings;
}

Bytes Win32RegistryKey::getBinaryValue(const std::u16string& name) {
  auto [type, size] = queryTypeAndSize(name, u"getBinaryValue");
  if (type != REG_BINARY)
    throwReason(u"Invalid type of registry value: REG_BINARY is expected", u"getBinaryValue",
                __LINE__);
  if (size == 0) return Bytes();
  Bytes bytes(size, 0);
  readValue(name, bytes.data(), size, u"getBinaryValue");
  return bytes;
}

// Creates the value or replaces it together with its type. The size is in bytes, not characters.
void Win32RegistryKey::setValue(const std::u16string& name, DWORD type, const void* data,
                                DWORD size, const char16_t* function) {
  LSTATUS status = RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) throwCode(status, function, __LINE__);
}

void Win32RegistryKey::setInt32Value(const std::u16string& name, uint32_t value) {
  setValue(name, REG_DWORD, &value, sizeof(value), u"setInt32Value");
}

void Win32RegistryKey::setInt64Value(const std::u16string& name, uint64_t value) {
  setValue(name, REG_QWORD, &value, sizeof(value), u"setInt64Value");
}

void Win32RegistryKey::setStringValue(const std::u16string& name, const std::u16string& value) {
  // The stored size includes the terminating NUL: "abc" takes (3 + 1) * 2 = 8 bytes.
  setValue(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2),
           u"setStringValue");
}

// Each string gets its own NUL and the list one more: "a", "b" becomes 5 units, or 10 bytes.
void Win32RegistryKey::setMultiStringValue(const std::u16string& name, const Strings& value) {
  std::u16string buffer;
  for (const std::u16string& text : value) {
    buffer += text;
    buffer.push_back(u'\0');
  }
  // An empty list is stored as zero bytes, which getMultiStringValue reads back as an empty list.
  // A list of one empty string takes two NULs and so stays distinct.
  if (value.empty()) {
    setValue(name, REG_MULTI_SZ, buffer.data(), 0, u"setMultiStringValue");
    return;
  }
  buffer.push_back(u'\0');
  setValue(name, REG_MULTI_SZ, buffer.data(), static_cast<DWORD>(buffer.size() * 2),
           u"setMultiStringValue");
}

void Win32RegistryKey::setBinaryValue(const std::u16string& name, const Bytes& value) {
  setValue(name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()), u"setBinaryValue");
}

void Win32RegistryKey::deleteValue(const std::u16string& name) {
  LSTATUS status = RegDeleteValueW(key, name.c_str());
  if (status != ERROR_SUCCESS) throwCode(status, u"deleteValue", __LINE__);
}

// Removes only a key that has no subkeys; deleteTree is the call for a whole branch.
void Win32RegistryKey::deleteKey(const std::u16string& name, int32_t view) {
  LSTATUS status = RegDeleteKeyExW(key, name.c_str(), viewFlag(view), 0);
  if (status != ERROR_SUCCESS) throwCode(status, u"deleteKey", __LINE__);
}

// SHDeleteKeyW removes the key with its subkeys and values. It takes no access mask, which is why
// there is no view argument here.
void Win32RegistryKey::deleteTree(const std::u16string& name) {
  LSTATUS status = SHDeleteKeyW(key, name.c_str());
  if (status != ERROR_SUCCESS) throwCode(status, u"deleteTree", __LINE__);
}

// ---- Win32Registry ----

SharedKey Win32Registry::openKey(const std::u16string& fullName, REGSAM access, int32_t view) {
  auto [root, path] = parseKeyName(fullName);
  SharedKey rootObject = rootKey(root);
  // For a bare root the wrapper itself is returned, so access and view have no effect.
  if (path.empty()) return rootObject;
  return rootObject->openKey(path, access, view);
}

SharedKey Win32Registry::createKey(const std::u16string& fullName, REGSAM access, DWORD options,
                                   int32_t view) {
  auto [root, path] = parseKeyName(fullName);
  SharedKey rootObject = rootKey(root);
  // A bare root cannot be created, so it is returned as it is and its wasCreated gives false.
  if (path.empty()) return rootObject;
  return rootObject->createKey(path, access, options, view);
}

void Win32Registry::deleteKey(const std::u16string& fullName, int32_t view) {
  auto [root, path] = parseKeyName(fullName);
  // An empty path would address the root itself, so it is refused before any registry call.
  if (path.empty())
    throw BaseException(u"Cannot delete root registry key",
                        u"norv::registry::details::Win32Registry::deleteKey", NORV_WIDE_FILE,
                        __LINE__);
  rootKey(root)->deleteKey(path, view);
}

void Win32Registry::deleteTree(const std::u16string& fullName) {
  auto [root, path] = parseKeyName(fullName);
  if (path.empty())
    throw BaseException(u"Cannot delete root registry key",
                        u"norv::registry::details::Win32Registry::deleteTree", NORV_WIDE_FILE,
                        __LINE__);
  rootKey(root)->deleteTree(path);
}

bool Win32Registry::doesKeyExist(const std::u16string& fullName, int32_t view) {
  auto [root, path] = parseKeyName(fullName);
  // A known root counts as existing without asking the system. An unknown root name does not give
  // false: parseKeyName has already thrown.
  if (path.empty()) return true;
  return rootKey(root)->doesKeyExist(path, view);
}

SharedKey Win32Registry::classesRoot() { return rootKey(HKEY_CLASSES_ROOT); }
SharedKey Win32Registry::currentConfig() { return rootKey(HKEY_CURRENT_CONFIG); }
SharedKey Win32Registry::currentUser() { return rootKey(HKEY_CURRENT_USER); }
SharedKey Win32Registry::localMachine() { return rootKey(HKEY_LOCAL_MACHINE); }
SharedKey Win32Registry::users() { return rootKey(HKEY_USERS); }

}  // namespace details

Registry::Registry() : impl(std::make_shared<details::Win32Registry>()) {}

// Asks for full access even if the caller only reads, so opening throws for a user without write
// rights to the key. The 32-bit view applies in a 64-bit process too.
RegistryKey Registry::openKey(const std::u16string& fullName) const {
  return RegistryKey(impl->openKey(fullName, KEY_ALL_ACCESS, kView32));
}

// Opens the key if it exists. A new one is non-volatile, so it outlives a restart of the system.
RegistryKey Registry::createKey(const std::u16string& fullName) const {
  return RegistryKey(impl->createKey(fullName, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, kView32));
}

}  // namespace norv::registry
