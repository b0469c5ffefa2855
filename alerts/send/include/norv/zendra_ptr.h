// norv::ZendraPtr: one settings-client handle on the machine's settings of product "vessa" with
// the subscriptions made through it; every failure is raised as norv::zendra_error carrying the
// settings result code. Not thread-safe: one user thread at a time; subscription callbacks run on
// the settings client's notification thread and touch only their own record.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace norv {

// A settings failure: the message, ", error: ", the code's name and the code in parentheses.
class zendra_error : public std::exception {
 public:
  zendra_error(const std::string& message, int32_t code);
  const char* what() const noexcept override { return text_.c_str(); }
  int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
  std::string text_;
};

// Binds the settings client (delay-load family 100) once per module. 0, or the resolver's code
// with the library's name in `library`; a failure is tried again by the next call.
int LoadSettingsClient(std::string* library = nullptr);

class ZendraPtr {
 public:
  using Callback = std::function<void(const std::u16string& path)>;
  struct Subscription {
    Subscription* self;  // the context handed to the store
    std::u16string path;
    Callback callback;
  };

  ZendraPtr() = default;
  ~ZendraPtr() { close(); }
  ZendraPtr(const ZendraPtr&) = delete;
  ZendraPtr& operator=(const ZendraPtr&) = delete;

  void open(const std::u16string& clientName);
  bool isOpen() const { return handle_ != nullptr; }
  void storeObject(const std::u16string& path, const nlohmann::json& value);
  // Throws nlohmann's parse error for a text that is no JSON.
  nlohmann::json getObject(const std::u16string& path);
  void deleteValue(const std::u16string& path);
  // The integer at the path, or `fallback` when none can be read (nothing raised).
  int64_t getInt64(const std::u16string& path, int64_t fallback);
  // The record stays owned by the wrapper until `unsubscribe` or `close`.
  Subscription* subscribe(const std::u16string& path, Callback callback);
  void unsubscribe(Subscription* subscription);
  // Closes the handle (which ends its subscriptions) and frees the records.
  void close();

  // What the store calls on its notification thread; the context is the record.
  static void settingsChangeNotificationCallback(const char16_t* path, int type, const void* value,
                                                 void* context);

 private:
  void* handle_ = nullptr;
  std::list<std::unique_ptr<Subscription>> subscriptions_;
};

}  // namespace norv
