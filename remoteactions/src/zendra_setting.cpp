/*
 * Gives access to one path of the settings store through the client library's C functions. Typed
 * reads log a failure and fall back to the caller's value, while writes log it and return the
 * client's code. A change subscription registers a static function with this object's address as
 * context, so the object must stay at that address until it is unsubscribed, which the destructor
 * does if a callback is still set.
 */
#include "remoteactions/zendra_setting.h"

#include <exception>
#include <utility>

#include "norv/json_bounds.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "remoteactions/client_imports.h"

namespace remoteactions {

using norv::logging::LogMessage;

std::u16string ZendraErrorText(int error) {
  const char16_t* text = keltra::TolmZendra_ErrorAsString(error);
  // Constructing a string from a null pointer is undefined, so a code without a text gets a fixed
  // word.
  return text != nullptr ? std::u16string(text) : std::u16string(u"Unknown");
}

ZendraSetting::ZendraSetting(TolmZendraHandle handle, std::u16string path)
    : path_(std::move(path)), handle_(handle) {}

ZendraSetting::~ZendraSetting() {
  // A set callback_ stands for a subscription, which must end before the members the trampoline
  // uses are destroyed.
  if (callback_) unsubscribeOnChanged();
}

void ZendraSetting::LogReadError(int error) const {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"")
      << u"Cannot read " << path_ << u": " << ZendraErrorText(error);
}

void ZendraSetting::LogWriteError(int error) const {
  LogMessage(NORV_TOLM_LOG_WARNING, u"")
      << u"Cannot write " << path_ << u": " << ZendraErrorText(error);
}

int64_t ZendraSetting::getInt64(int64_t fallback, int* error) const {
  int code = 0;
  int64_t value = keltra::TolmZendra_GetInt64(handle_, path_.c_str(), fallback, &code);
  if (code != 0) LogReadError(code);
  // The code lets a caller tell a stored value that happens to equal the fallback from a failed
  // read.
  if (error != nullptr) *error = code;
  return code == 0 ? value : fallback;
}

std::u16string ZendraSetting::getString(const std::u16string& fallback, int* error) const {
  int code = 0;
  char16_t* text = keltra::TolmZendra_GetString(handle_, path_.c_str(), fallback.c_str(), &code);
  // The text is copied before the client's buffer is released on the next line.
  std::u16string value = code == 0 && text != nullptr ? std::u16string(text) : fallback;
  if (text != nullptr) keltra::TolmZendra_FreeString(text);
  if (code != 0) LogReadError(code);
  if (error != nullptr) *error = code;
  return value;
}

// A failed read, a null text and unparsable text all come back as JSON null, with no code to tell
// them apart.
nlohmann::json ZendraSetting::getJSONObject() const {
  int code = 0;
  char* text = keltra::TolmZendra_GetObjectAsStringUtf8(handle_, path_.c_str(), &code);
  nlohmann::json document;
  if (code != 0) {
    LogReadError(code);
  } else if (text != nullptr) {
    document = ParseStoredText(path_, text);
  }
  // The buffer is released on the error path too, whenever the client returned one.
  if (text != nullptr) keltra::TolmZendra_FreeString(text);
  return document;
}

nlohmann::json ZendraSetting::ParseStoredText(const std::u16string& path, const char* text) {
  try {
    return NorvJson::ParseOrThrow(text != nullptr ? text : "");
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"ZendraSetting::getJSONObject")
        << u"Parsing " << path << u" failed: " << error.what();
  }
  // Converts to a JSON null, so a parse failure reaches the caller as a value and not as an
  // exception.
  return nullptr;
}

int ZendraSetting::setInt64(int64_t value) {
  int code = keltra::TolmZendra_SetInt64(handle_, path_.c_str(), value);
  if (code != 0) LogWriteError(code);
  return code;
}

int ZendraSetting::setString(const std::u16string& value) {
  int code = keltra::TolmZendra_SetString(handle_, path_.c_str(), value.c_str());
  if (code != 0) LogWriteError(code);
  return code;
}

int ZendraSetting::setJSON(const nlohmann::json& document) {
  // Null stands for no value, so writing back a null from getJSONObject removes the setting.
  if (document.is_null()) return deleteValue();
  std::string text;
  try {
    // Text that came from outside may hold invalid UTF-8; it is replaced rather than thrown.
    text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // The client was not called at this point, so code 2 is supplied here and logged like a client
    // error.
    LogWriteError(2);
    return 2;
  }
  int code = keltra::TolmZendra_SetObjectFromStringUtf8(handle_, path_.c_str(), text.c_str());
  if (code != 0) LogWriteError(code);
  return code;
}

int ZendraSetting::deleteValue() {
  int code = keltra::TolmZendra_DeleteValue(handle_, path_.c_str());
  // Code 10 counts as success: the caller gets 0 and nothing is logged.
  if (code == 0 || code == 10) return 0;
  LogMessage(NORV_TOLM_LOG_ERROR, u"ZendraSetting::deleteValue")
      << u"Failed deleting zendra var " << path_ << u": " << ZendraErrorText(code);
  return code;
}

void ZendraSetting::subscribeOnChangedEx(Callback callback) {
  // Stored before subscribing, because a notification that arrives while callback_ is empty is
  // dropped by Trampoline.
  callback_ = std::move(callback);
  int code = keltra::TolmZendra_Subscribe(handle_, path_.c_str(), &ZendraSetting::Trampoline, this);
  if (code != 0)
    LogMessage(NORV_TOLM_LOG_ERROR, u"ZendraSetting::subscribeOnChangedEx")
        << u"Failed subscribing to zendra var " << path_ << u": " << ZendraErrorText(code);
}

void ZendraSetting::unsubscribeOnChanged() {
  // Passes the same path, function and context as the subscription did.
  int code =
      keltra::TolmZendra_Unsubscribe(handle_, path_.c_str(), &ZendraSetting::Trampoline, this);
  if (code != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, u"ZendraSetting::unsubscribeOnChanged")
        << u"Failed unsubscribing from zendra var " << path_ << u": " << ZendraErrorText(code);
  callback_ = nullptr;
}

// A C callback cannot carry an object, so the instance travels in context and is cast back here.
void ZendraSetting::Trampoline(const char16_t* path, int type, const void* value, void* context) {
  auto* self = static_cast<ZendraSetting*>(context);
  if (self == nullptr || !self->callback_) return;
  try {
    self->callback_(path != nullptr ? std::u16string(path) : std::u16string(), type, value);
  } catch (const std::exception&) {
    // Nothing may leave towards the settings client's notification thread.
  }
}

}  // namespace remoteactions
