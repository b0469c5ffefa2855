// ZendraSetting: one settings path on an open settings-client handle (not owned) with the typed
// operations the remote-action plug-in needs. Every failure is logged and turned into a default
// or a result code; nothing is thrown. The destructor ends a subscription the object holds.
// Thread-safety: no lock of its own; reads and writes may come from any thread (the client
// serialises requests on a handle). The callback runs on the settings client's notification
// thread; whatever it refers to must outlive the object.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

typedef void* TolmZendraHandle;

namespace remoteactions {

// The settings client's constant name of a result code.
std::u16string ZendraErrorText(int error);

class ZendraSetting {
 public:
  // (changed path, value type, value as the client delivers it, or null for a removal). The type
  // lets a reader of a number tell an integer from another value written at the path.
  using Callback = std::function<void(const std::u16string& path, int type, const void* value)>;

  ZendraSetting(TolmZendraHandle handle, std::u16string path);
  ~ZendraSetting();
  ZendraSetting(const ZendraSetting&) = delete;
  ZendraSetting& operator=(const ZendraSetting&) = delete;

  const std::u16string& path() const { return path_; }

  // The stored value, or `fallback` on any error (a debug line); the client's code in `error`.
  int64_t getInt64(int64_t fallback, int* error = nullptr) const;
  std::u16string getString(const std::u16string& fallback, int* error = nullptr) const;
  // The stored object or array; a null document when it cannot be read (a debug line) or is not
  // JSON, or nests too deeply (a warning).
  nlohmann::json getJSONObject() const;
  // The document of a stored object's UTF-8 text; a null document and a warning for text that is
  // not JSON or nests too deeply.
  static nlohmann::json ParseStoredText(const std::u16string& path, const char* text);
  // The write's result code; a failure logs a warning.
  int setInt64(int64_t value);
  int setString(const std::u16string& value);
  // A null document deletes the value instead of storing "null".
  int setJSON(const nlohmann::json& document);
  // 0 also for a value that does not exist; another failure logs an error line.
  int deleteValue();

  // Stores the callback and subscribes the path; a refused subscription is logged and the
  // callback stays stored.
  void subscribeOnChangedEx(Callback callback);
  // Unsubscribes (no callback runs once it returns) and clears the callback.
  void unsubscribeOnChanged();
  bool subscribed() const { return static_cast<bool>(callback_); }

 private:
  static void Trampoline(const char16_t* path, int type, const void* value, void* context);
  void LogReadError(int error) const;
  void LogWriteError(int error) const;

  std::u16string path_;
  TolmZendraHandle handle_;
  Callback callback_;
};

}  // namespace remoteactions
