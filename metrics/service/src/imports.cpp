/*
 * Binds two delay-loaded libraries on demand and reads strings through one of them. Each loader
 * keeps its own success flag, and one lock covers both flags and is held during the load itself,
 * so simultaneous first callers wait rather than load twice. ReadSettingString takes no lock and
 * loads nothing: its caller brings an open handle.
 */
#include "imports.h"

#include <mutex>
#include <string>

#include "norv/logging/log.h"

namespace dulvane {
namespace {

constexpr int32_t kFamily = 100;

std::mutex g_loadLock;  // guards the flags below
bool g_settingsLoaded = false;
bool g_clientAuthLoaded = false;

}  // namespace

bool LoadSettingsClient() {
  std::lock_guard<std::mutex> guard(g_loadLock);
  if (g_settingsLoaded) return true;
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kFamily, dulvane_imports::TolmZendra_DelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load library '%hs' : %d",
                       u"Util::DelayLoadZendra", error.library, static_cast<int>(error.code));
    return false;
  }
  // Set only after success, so a failed load is tried again by the next call.
  g_settingsLoaded = true;
  return true;
}

bool LoadClientAuth(const char16_t* caller) {
  std::lock_guard<std::mutex> guard(g_loadLock);
  if (g_clientAuthLoaded) return true;
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kFamily, dulvane_imports::TolmClientAuth_DelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load library '%hs' : %d", caller,
                       error.library, static_cast<int>(error.code));
    return false;
  }
  g_clientAuthLoaded = true;
  return true;
}

// Never starts a load, but waits for one in progress.
bool IsClientAuthLoaded() {
  std::lock_guard<std::mutex> guard(g_loadLock);
  return g_clientAuthLoaded;
}

int ReadSettingString(void* handle, const std::u16string& path, std::u16string& value) {
  int error = 0;
  char16_t* text = dulvane_imports::TolmZendra_GetString(handle, path.c_str(), u"", &error);
  // Copied before the free below; on an error the caller's old value is cleared, not kept.
  value = error == 0 && text != nullptr ? std::u16string(text) : std::u16string();
  if (text != nullptr) dulvane_imports::TolmZendra_FreeString(text);
  return error;
}

}  // namespace dulvane
