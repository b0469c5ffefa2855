// norv::ZendraPtr and norv::zendra_error over the settings client bound at first use.
#include "norv/zendra_ptr.h"

#include <atomic>
#include <utility>

#include "keltra_imports.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"

namespace norv {

namespace {

// Turns the settings client's C calls into C++ methods that exchange JSON and raise zendra_error
// on a reported failure, except for the integer read, which falls back to the caller's value. A
// successful open comes first: it loads the client library and obtains the handle that the other
// calls pass along. Each subscription is a heap record owned by the wrapper, and its address is
// the context through which the client's notification finds the stored callback.
constexpr int kDelayLoadFamily = 100;
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachineAccount[] = u"S-1-5-18";

// Set after a successful load, so a failed attempt is repeated by the next call.
std::atomic<bool> g_settingsClientLoaded{false};

// Runs while a zendra_error is being built, so exceptions end here and the text falls back to
// "Unknown".
std::string CodeName(int32_t code) {
  try {
    if (LoadSettingsClient() == 0) {
      const char16_t* name = keltra::TolmZendra_ErrorAsString(code);
      if (name != nullptr) return NorvString::WideToUtf8(name);
    }
  } catch (...) {
  }
  return "Unknown";
}

std::string Narrow(const std::u16string& text) { return NorvString::WideToUtf8(text); }

}  // namespace

// "Failed to get object" with code 10 becomes "Failed to get object, error: NotFound(10)".
zendra_error::zendra_error(const std::string& message, int32_t code)
    : code_(code),
      text_(message + ", error: " + CodeName(code) + "(" + std::to_string(code) + ")") {}

int LoadSettingsClient(std::string* library) {
  if (g_settingsClientLoaded.load(std::memory_order_acquire)) return 0;
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(kDelayLoadFamily, keltra::TolmZendra_DelayLoadInitialize, &error);
  if (code != 0) {
    if (library != nullptr) *library = error.library;
    return code;
  }
  g_settingsClientLoaded.store(true, std::memory_order_release);
  return 0;
}

void ZendraPtr::open(const std::u16string& clientName) {
  // Reopening first drops the old handle and frees its subscriptions, so pointers from earlier
  // subscribe calls are then invalid.
  close();
  // Stays 1 when the library cannot be loaded, since no client call then fills it in.
  int error = 1;
  if (LoadSettingsClient() == 0)
    handle_ = keltra::TolmZendra_OpenHandle(kProduct, kMachineAccount, clientName.c_str(), &error);
  if (handle_ == nullptr) throw zendra_error("Failed to open ZENDRA handle", error);
}

void ZendraPtr::storeObject(const std::u16string& path, const nlohmann::json& value) {
  std::string text = value.dump();
  int result = keltra::TolmZendra_SetObjectFromStringUtf8(handle_, path.c_str(), text.c_str());
  if (result != 0) throw zendra_error("Failed to store object", result);
}

nlohmann::json ZendraPtr::getObject(const std::u16string& path) {
  int error = 0;
  char* text = keltra::TolmZendra_GetObjectAsStringUtf8(handle_, path.c_str(), &error);
  // Copied before the client's buffer is released; the error is checked after that, so a failed
  // read releases it too.
  std::string copy = text != nullptr ? std::string(text) : std::string();
  keltra::TolmZendra_FreeString(text);
  if (error != 0) throw zendra_error("Failed to get object", error);
  return nlohmann::json::parse(copy);
}

void ZendraPtr::deleteValue(const std::u16string& path) {
  int result = keltra::TolmZendra_DeleteValue(handle_, path.c_str());
  if (result != 0) throw zendra_error("Failed to delete value '" + Narrow(path) + "'", result);
}

int64_t ZendraPtr::getInt64(const std::u16string& path, int64_t fallback) {
  int error = 0;
  int64_t value = keltra::TolmZendra_GetInt64(handle_, path.c_str(), fallback, &error);
  return error == 0 ? value : fallback;
}

ZendraPtr::Subscription* ZendraPtr::subscribe(const std::u16string& path, Callback callback) {
  auto record = std::make_unique<Subscription>();
  // The record lives on the heap, so the address given to the client stays valid when the vector
  // grows.
  record->self = record.get();
  record->path = path;
  record->callback = std::move(callback);
  int result = keltra::TolmZendra_Subscribe(
      handle_, record->path.c_str(), &ZendraPtr::settingsChangeNotificationCallback, record.get());
  if (result != 0)
    throw zendra_error("Failed to subscribe for changes of '" + Narrow(path) + "'", result);
  subscriptions_.push_back(std::move(record));
  return subscriptions_.back().get();
}

void ZendraPtr::unsubscribe(Subscription* subscription) {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    // Compares addresses without dereferencing, so a foreign pointer is ignored.
    if (it->get() != subscription) continue;
    int result = keltra::TolmZendra_Unsubscribe(handle_, subscription->path.c_str(),
                                                &ZendraPtr::settingsChangeNotificationCallback,
                                                subscription);
    if (result != 0)
      throw zendra_error(
          "Failed to unsubscribe from changes of '" + Narrow(subscription->path) + "'", result);
    // Reached after the client has let go of the record; a refused unsubscribe keeps it alive.
    subscriptions_.erase(it);
    return;
  }
}

void ZendraPtr::close() {
  if (handle_ != nullptr) {
    // Closing ends every subscription: no callback runs once it has returned.
    keltra::TolmZendra_CloseHandle(handle_);
    handle_ = nullptr;
  }
  // Must follow the close, because callbacks use these records as their context.
  subscriptions_.clear();
}

void ZendraPtr::settingsChangeNotificationCallback(const char16_t* path, int, const void*,
                                                   void* context) {
  using norv::logging::LogMessage;
  constexpr const char16_t* kFunction = u"norv::ZendraPtr::settingsChangeNotificationCallback";
  if (context == nullptr) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << u"User data is not provided";
    return;
  }
  auto* record = static_cast<Subscription*>(context);
  try {
    record->callback(path != nullptr ? std::u16string(path) : std::u16string());
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << error.what();
  }
}

}  // namespace norv
