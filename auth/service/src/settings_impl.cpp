/*
 * Reads the service's settings through functions of Keltra_32.dll that are bound at run time.
 * OpenHandle binds the library and opens a handle, which the caller passes to the constructor; the
 * getters then query it on each call, and the destructor closes it. An object built on a null
 * handle still works and answers with empty strings and the default port.
 */
#include "settings_impl.h"

#include "norv/delay_load.h"

namespace quessa_keltra {

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, char16_t*(void*, const char16_t*, const char16_t*, int*),
                  TolmZendra_GetString);
NORV_DELAY_IMPORT(kKeltra, int32_t(void*, const char16_t*, int32_t, int*), TolmZendra_GetInt32);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace quessa_keltra

namespace clientauth {

using namespace quessa_keltra;

void* SettingsImpl::OpenHandle(int* error, DelayLoadErrorInfo* loadError) {
  // Binding the library here turns a missing one into an error instead of a failed call.
  if (DelayLoadLibrary(100, TolmZendra_DelayLoadInitialize, loadError) != 0) {
    // The library never ran, so it has no code of its own to report; the details are in loadError.
    if (error != nullptr) *error = 1;
    return nullptr;
  }
  return TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"client_auth_plugin", error);
}

int SettingsImpl::BindLibrary(DelayLoadErrorInfo* loadError) {
  return DelayLoadLibrary(100, TolmZendra_DelayLoadInitialize, loadError);
}

std::u16string SettingsImpl::ErrorAsString(int code) {
  const char16_t* name = TolmZendra_ErrorAsString(code);
  // A null pointer must not reach the string's constructor.
  return name != nullptr ? name : u"";
}

SettingsImpl::SettingsImpl(void* handle) : handle_(handle) {}

SettingsImpl::~SettingsImpl() {
  if (handle_ != nullptr) TolmZendra_CloseHandle(handle_);
}

std::u16string SettingsImpl::GetString(const char16_t* path) {
  if (handle_ == nullptr) return {};
  int error = 0;
  char16_t* text = TolmZendra_GetString(handle_, path, nullptr, &error);
  // Copies the text, since the library's buffer is released on the next line. An error or a null
  // text gives an empty string.
  std::u16string value = error == 0 && text != nullptr ? text : u"";
  // Released whenever a buffer came back, even along with an error code.
  if (text != nullptr) TolmZendra_FreeString(text);
  return value;
}

std::u16string SettingsImpl::GetServer() { return GetString(kServerSetting); }

int32_t SettingsImpl::GetPort() {
  if (handle_ == nullptr) return kDefaultPort;
  int error = 0;
  // The value is passed on without a range check; ServerComm::DoLoginRequest refuses a port such
  // as 0 or 70000.
  return TolmZendra_GetInt32(handle_, kPortSetting, kDefaultPort, &error);
}

std::u16string SettingsImpl::GetProxy() { return GetString(kProxySetting); }

std::u16string SettingsImpl::GetProxyBypassList() { return GetString(kProxyBypassSetting); }

}  // namespace clientauth
