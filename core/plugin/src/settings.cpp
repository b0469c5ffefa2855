/*
 * Wraps the settings client's C functions in typed reads and writes on one process-wide handle.
 * Each read fetches the handle, calls the client, passes the error code to LogRead and chooses
 * between value and default; each write runs through the Write template, which does the same for
 * result codes. Only SynchronizeToServer works on a handle of its own, opened for the given
 * account and closed before it returns. CloseHandle ends the shared handle's use, though a later
 * read or write would open it again.
 */
#include "settings.h"

#include <mutex>

#include "imports.h"
#include "norv/logging/log.h"

namespace corlith {
namespace {

constexpr int kSettingNotFound = 10;

struct SharedHandle {
  std::mutex mutex;  // guards handle
  void* handle = nullptr;
};

// A function-local static is built on the first call, and the language makes that construction
// thread-safe, so use does not depend on the initialisation order of other globals.
SharedHandle& Shared() {
  static SharedHandle shared;
  return shared;
}

// Owns a text the client returned and frees it at the end of the scope. Do not copy an instance:
// both copies would free the same text.
template <typename T>
struct ClientString {
  T* text;
  ~ClientString() { keltra::TolmZendra_FreeString(text); }
};

// Only error 10 can be silenced by the flag; any other non-zero code is logged whatever the caller
// asked for.
void LogRead(const std::u16string& path, int error, bool tolerateNotFound) {
  if (error != 0 && !(tolerateNotFound && error == kSettingNotFound))
    ZendraSettings::LogError(u"read", path, error);
}

}  // namespace

// The mutex covers opening and closing, not the caller's use of the returned pointer.
void* ZendraInstance::GetHandle() {
  SharedHandle& shared = Shared();
  std::lock_guard guard(shared.mutex);
  // Tested under the lock, so two threads arriving together open one handle, not two. A failed
  // open leaves null behind, which is what makes the next call try again.
  if (shared.handle == nullptr) {
    int error = 0;
    shared.handle = keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"halvrin_core", &error);
    if (shared.handle == nullptr)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open Zendra handle: %s",
                         u"`anonymous-namespace'::ZendraInstance::GetHandle",
                         keltra::TolmZendra_ErrorAsString(error));
  }
  return shared.handle;
}

// Call this once no thread uses a pointer it got from GetHandle, since that pointer is invalid
// afterwards. A second call finds null and does nothing.
void ZendraInstance::CloseHandle() {
  SharedHandle& shared = Shared();
  std::lock_guard guard(shared.mutex);
  if (shared.handle != nullptr) keltra::TolmZendra_CloseHandle(shared.handle);
  shared.handle = nullptr;
}

void ZendraSettings::LogError(const char16_t* action, const std::u16string& path, int error) {
  if (error == 0) return;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to %s '%s': %s",
                     u"ZendraSettings::LogError", action, path.c_str(),
                     keltra::TolmZendra_ErrorAsString(error));
}

std::u16string ZendraSettings::GetString(const std::u16string& path,
                                         const std::u16string& defaultValue,
                                         bool tolerateNotFound) {
  void* handle = ZendraInstance::GetHandle();
  if (handle == nullptr) return defaultValue;
  int error = 0;
  ClientString<char16_t> text{
      keltra::TolmZendra_GetString(handle, path.c_str(), defaultValue.c_str(), &error)};
  LogRead(path, error, tolerateNotFound);
  // The returned string is a copy made before the destructor of text frees the client's buffer. A
  // null text without an error also gives the default.
  return error == 0 && text.text != nullptr ? std::u16string(text.text) : defaultValue;
}

std::string ZendraSettings::GetStringUtf8(const std::u16string& path,
                                          const std::string& defaultValue, bool tolerateNotFound) {
  void* handle = ZendraInstance::GetHandle();
  if (handle == nullptr) return defaultValue;
  int error = 0;
  ClientString<char> text{
      keltra::TolmZendra_GetStringUtf8(handle, path.c_str(), defaultValue.c_str(), &error)};
  LogRead(path, error, tolerateNotFound);
  return error == 0 && text.text != nullptr ? std::string(text.text) : defaultValue;
}

int32_t ZendraSettings::GetInt32(const std::u16string& path, int32_t defaultValue,
                                 bool tolerateNotFound) {
  void* handle = ZendraInstance::GetHandle();
  if (handle == nullptr) return defaultValue;
  int error = 0;
  int32_t value = keltra::TolmZendra_GetInt32(handle, path.c_str(), defaultValue, &error);
  LogRead(path, error, tolerateNotFound);
  // The client was given the default too, but on an error its return value is ignored and the
  // default is used.
  return error == 0 ? value : defaultValue;
}

bool ZendraSettings::GetBool(const std::u16string& path, bool defaultValue, bool tolerateNotFound) {
  void* handle = ZendraInstance::GetHandle();
  if (handle == nullptr) return defaultValue;
  int error = 0;
  bool value = keltra::TolmZendra_GetBool(handle, path.c_str(), defaultValue, &error);
  LogRead(path, error, tolerateNotFound);
  return error == 0 ? value : defaultValue;
}

namespace {
// Shared path of all writes. The callable runs before this returns, so the callers' lambdas may
// capture their arguments by reference.
template <typename Writer>
int Write(const std::u16string& path, Writer write) {
  void* handle = ZendraInstance::GetHandle();
  // Without a handle the client is not called and 1 stands for the failure. The log then has two
  // lines: the failed open and the failed write.
  int error = handle == nullptr ? 1 : write(handle);
  ZendraSettings::LogError(u"write", path, error);
  return error;
}
}  // namespace

bool ZendraSettings::SetString(const std::u16string& path, const std::u16string& value) {
  return Write(path, [&](void* h) {
           return keltra::TolmZendra_SetString(h, path.c_str(), value.c_str());
         }) == 0;
}

bool ZendraSettings::SetStringUtf8(const std::u16string& path, const std::string& value) {
  return Write(path, [&](void* h) {
           return keltra::TolmZendra_SetStringUtf8(h, path.c_str(), value.c_str());
         }) == 0;
}

bool ZendraSettings::SetInt32(const std::u16string& path, int32_t value) {
  return Write(path,
               [&](void* h) { return keltra::TolmZendra_SetInt32(h, path.c_str(), value); }) == 0;
}

bool ZendraSettings::SetInt64(const std::u16string& path, int64_t value) {
  return Write(path,
               [&](void* h) { return keltra::TolmZendra_SetInt64(h, path.c_str(), value); }) == 0;
}

// Hands back the code itself, where the other setters reduce it to a bool: 0 is success here, so
// do not test it as a truth value.
int ZendraSettings::SetBool(const std::u16string& path, bool value) {
  return Write(path, [&](void* h) { return keltra::TolmZendra_SetBool(h, path.c_str(), value); });
}

// The account is given by sid, so the shared handle, which belongs to one fixed account, cannot be
// used.
bool ZendraSettings::SynchronizeToServer(const std::u16string& sid) {
  int error = 0;
  void* handle = keltra::TolmZendra_OpenHandle(u"vessa", sid.c_str(), u"halvrin_core", &error);
  if (handle == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open zendra handle: %s",
                       u"ZendraSettings::SynchronizeToServer",
                       keltra::TolmZendra_ErrorAsString(error));
    return false;
  }
  int result = keltra::TolmZendra_Synchronize(handle);
  if (result != 0)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to synchronize: %s",
                       u"ZendraSettings::SynchronizeToServer",
                       keltra::TolmZendra_ErrorAsString(result));
  // Closed after a failed synchronisation as well; the result was kept so that it can still be
  // returned.
  keltra::TolmZendra_CloseHandle(handle);
  return result == 0;
}

}  // namespace corlith
