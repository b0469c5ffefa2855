// TolmZendraSettings: one open settings-client handle for a (product, hive, client) triple, with
// typed reads and writes by dotted path, subscriptions that deliver changes to a listener, and
// the result code of the last call. Every operation is one call of the settings client, bound
// through the delay-load resolver; the wrapper adds no caching, retries, logging or locking.
// Not thread-safe beyond the client's own guarantees: calls from several threads race only on
// the last result, so such users read results from the return values. Listener operations run
// on the settings client's notification thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

typedef void* TolmZendraHandle;

// What settings subscribers implement. A listener belongs to its subscriber and must outlive
// its subscription: unsubscribe it (or destroy the wrapper) before destroying it. Unsubscribing
// waits for a call that is being delivered to it, and may also be done from inside its own call.
class TolmZendraSettingsListener {
 public:
  virtual ~TolmZendraSettingsListener() = default;
  // A notification that carries a value: the client's value type (TolmZendraType_enum) and
  // value as the client delivers it (5: one byte, 4: a 64-bit integer, 3 and 1: NUL-terminated
  // UTF-16 text), valid only during the call.
  virtual void OnSettingChanged(const std::u16string& path, int type, const void* value) {}
  // A notification without a value: a deleted setting or changed constraints.
  virtual void OnSettingRemoved(const std::u16string& path) {}
};

class TolmZendraSettings {
 public:
  using ErrorCode = int32_t;

  // Opens the handle at once; on failure the handle stays null for the object's whole life and
  // LastError holds the client's code.
  TolmZendraSettings(const std::u16string& product, const std::u16string& hive,
                     const std::u16string& client);
  virtual ~TolmZendraSettings();
  TolmZendraSettings(const TolmZendraSettings&) = delete;
  TolmZendraSettings& operator=(const TolmZendraSettings&) = delete;

  // Binds the settings client library on first success (family 100); false when it cannot be
  // bound, and the next call tries again.
  static bool DelayLoadInitialize();

  // Reads with a default: `value` holds the stored value, or what it held before on any failure.
  ErrorCode GetBool(const std::u16string& path, bool& value);
  ErrorCode GetInt32(const std::u16string& path, int32_t& value);
  ErrorCode GetInt64(const std::u16string& path, int64_t& value);
  // `value` is assigned only on success.
  ErrorCode GetString(const std::u16string& path, std::u16string& value);
  ErrorCode GetObjectAsString(const std::u16string& path, std::u16string& json);
  // `value` is written in every case (0 on failure).
  ErrorCode GetConstraints(const std::u16string& path, int& value);
  // The reads above together with the path's constraint flags, in one exchange with the store:
  // `value` as the plain read leaves it, `constraints` written in every case (0 on failure).
  ErrorCode GetBool(const std::u16string& path, bool& value, int& constraints);
  ErrorCode GetInt32(const std::u16string& path, int32_t& value, int& constraints);
  ErrorCode GetString(const std::u16string& path, std::u16string& value, int& constraints);
  ErrorCode GetObjectAsString(const std::u16string& path, std::u16string& json, int& constraints);

  ErrorCode SetBool(const std::u16string& path, bool value);
  ErrorCode SetInt64(const std::u16string& path, int64_t value);
  ErrorCode SetString(const std::u16string& path, const std::u16string& value);
  ErrorCode SetObjectFromString(const std::u16string& path, const std::u16string& json);

  // A null listener gives 2 without a client call.
  ErrorCode Subscribe(const std::u16string& path, TolmZendraSettingsListener* listener);
  ErrorCode Unsubscribe(const std::u16string& path, TolmZendraSettingsListener* listener);

  // The result of the last call made on any thread; each call returns its own.
  ErrorCode LastError() const { return lastResult_.load(std::memory_order_relaxed); }
  // The client's constant name of the last result ("Success", "NotFound", ..., "Unknown").
  std::u16string LastErrorAsString() const;

  // The client's callback; the context is the listener. Not for users.
  static void OnNotification(const char16_t* path, int type, const void* value, void* context);

 protected:
  struct Elevated {};
  TolmZendraSettings(const std::u16string& product, const std::u16string& hive,
                     const std::u16string& client, Elevated);

 private:
  // Threads share one object (a plug-in's one handle, its notification threads among them):
  // each call keeps its result in a variable of its own and leaves a copy here.
  ErrorCode Keep(ErrorCode result) {
    lastResult_.store(result, std::memory_order_relaxed);
    return result;
  }

  std::atomic<ErrorCode> lastResult_{0};
  TolmZendraHandle handle_ = nullptr;
};

// The same over the client's elevated relay; the client refuses subscriptions on it (12).
class TolmZendraElevatedSettings : public TolmZendraSettings {
 public:
  TolmZendraElevatedSettings(const std::u16string& product, const std::u16string& hive,
                             const std::u16string& client);
};
