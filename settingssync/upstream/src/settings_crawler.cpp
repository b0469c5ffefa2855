/*
 * Reports the values of configured settings as JSON events, one per user and one for the machine.
 * A crawl opens the machine hive, reads from it the two lists of keys to report, enumerates the
 * user hives, and sends each user's payload before the machine's. CollectSettings builds both
 * kinds of payload through the SettingsSource interface, and an EventSender delivers them.
 * Failures are logged where they occur, and a failed key or user does not stop the rest.
 */
#include "settings_crawler.h"

#include <memory>
#include <utility>

#include "imports.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "norv/string.h"

namespace camberl {

using nlohmann::json;

namespace {

// The three deleters here tie each client resource to a unique_ptr, which skips the call for a
// null pointer, so early returns need no cleanup code.
struct HandleCloser {
  void operator()(void* handle) const { keltra::TolmZendra_CloseHandle(handle); }
};
using UniqueZendraHandle = std::unique_ptr<void, HandleCloser>;

struct TextFreer {
  void operator()(char* text) const { keltra::TolmZendra_FreeString(text); }
};
using UniqueZendraText = std::unique_ptr<char, TextFreer>;

struct EnumerationCloser {
  void operator()(void* enumeration) const { keltra::TolmZendra_EnumerateClose(enumeration); }
};
using UniqueZendraEnumeration = std::unique_ptr<void, EnumerationCloser>;

const char16_t* ErrorText(int code) { return keltra::TolmZendra_ErrorAsString(code); }

UniqueZendraHandle OpenHandle(const char16_t* hive, int* error) {
  return UniqueZendraHandle(keltra::TolmZendra_OpenHandle(kProduct, hive, kClientName, error));
}

// The reads of one open handle of the settings client.
class HandleSource : public SettingsSource {
 public:
  // Borrows the handle: whoever opened it must keep it open while this source is in use.
  explicit HandleSource(void* handle) : handle_(handle) {}

  int GetType(const std::u16string& key, int* error) override {
    return keltra::TolmZendra_GetType(handle_, key.c_str(), error);
  }
  std::string GetString(const std::u16string& key, int* error) override {
    // The client's text is copied into the result before the unique_ptr frees it.
    UniqueZendraText text(keltra::TolmZendra_GetStringUtf8(handle_, key.c_str(), "", error));
    return text ? std::string(text.get()) : std::string();
  }
  int64_t GetInt64(const std::u16string& key, int* error) override {
    return keltra::TolmZendra_GetInt64(handle_, key.c_str(), 0, error);
  }
  bool GetBool(const std::u16string& key, int* error) override {
    return keltra::TolmZendra_GetBool(handle_, key.c_str(), false, error);
  }
  std::optional<std::string> GetObjectText(const std::u16string& key, int* error) override {
    UniqueZendraText text(keltra::TolmZendra_GetObjectAsStringUtf8(handle_, key.c_str(), error));
    // Null text becomes nullopt, which keeps it apart from a text that is merely empty.
    if (!text) return std::nullopt;
    return std::string(text.get());
  }
  const char16_t* ErrorAsString(int code) override { return ErrorText(code); }

 private:
  void* handle_;
};

// The events through the data-pipeline client.
class DataPipelineSender : public EventSender {
 public:
  int SendSystem(const std::u16string& payload) override {
    return ostrel::TolmDpApi_ApplicationAction(kSystemActionId, payload.c_str(), nullptr, 0);
  }
  int SendUser(const std::u16string& payload, const std::u16string& sid) override {
    return ostrel::TolmDpApi_ApplicationActionAsUser(kUserActionId, payload.c_str(), nullptr, 0,
                                                     sid.c_str());
  }
};

// Shared by every crawler constructed without a sender; it holds no state of its own.
DataPipelineSender g_dataPipelineSender;

// These are the well-known SIDs of Local System, Local Service and Network Service. The comparison
// is exact, so it relies on the normalised text that FilterUsers passes.
bool IsServiceAccount(const std::u16string& sid) {
  return sid == u"S-1-5-18" || sid == u"S-1-5-19" || sid == u"S-1-5-20";
}

// One listed key into the payload: its member when it has a value, nothing otherwise.
void CollectKey(SettingsSource& source, const std::string& key, json& payload) {
  const std::u16string path = NorvString::Utf8ToWide(key);
  int error = 0;
  const int type = source.GetType(path, &error);
  if (error == 0) {
    // The type picks the read: 3 text, 4 integer, 5 boolean, while 1 and 2 are read as JSON text
    // and reported only as a count. Other types add nothing and log nothing.
    switch (type) {
      case 3: {
        std::string value = source.GetString(path, &error);
        if (error == 0) payload[key] = std::move(value);
        break;
      }
      case 4: {
        int64_t value = source.GetInt64(path, &error);
        // The read falls back to 0 on failure, which looks like a real value, so only the error
        // code decides whether the member is written.
        if (error == 0) payload[key] = value;
        break;
      }
      case 5: {
        bool value = source.GetBool(path, &error);
        if (error == 0) payload[key] = value;
        break;
      }
      case 1:
      case 2: {
        // A failed read comes with the client's "{}": no count is made of it.
        std::optional<std::string> text = source.GetObjectText(path, &error);
        // For "[5,6,7]" the payload gets 3, not the contents. A parse failure throws out of this
        // function and is caught per key in CollectSettings.
        if (text && error == 0) payload[key] = SettingsCrawler::CountOf(*text);
        break;
      }
      default:
        break;
    }
  }
  // Code 10 also leaves the key out of the payload, but without a log line.
  if (error != 0 && error != 10)
    NorvTolmLog_PrintW(kLevelError, u"%s: Error processing '%hs': %s",
                       u"SettingsCrawler::CollectSettings", key.c_str(),
                       source.ErrorAsString(error));
}

}  // namespace

// The sender is not owned and must outlive the crawler; null selects the data-pipeline sender.
SettingsCrawler::SettingsCrawler(EventSender* sender)
    : sender_(sender != nullptr ? sender : &g_dataPipelineSender) {}

void SettingsCrawler::Crawl() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Started....", u"SettingsCrawler::Crawl");
  int error = 0;
  UniqueZendraHandle handle = OpenHandle(kMachineHive, &error);
  if (!handle) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open Zendra handle: %s",
                       u"SettingsCrawler::Crawl", ErrorText(error));
    return;
  }
  std::optional<json> userKeys = GetArray(handle.get(), kUserKeysPath);
  // Users are enumerated even when there is no user key list, because the system event reports
  // their number.
  std::vector<std::u16string> users = GetZendraUsers(handle.get());
  for (const std::u16string& user : users) SendUserSettings(user, userKeys);
  std::optional<json> machineKeys = GetArray(handle.get(), kMachineKeysPath);
  // The count is taken after filtering and includes users whose own event could not be sent.
  SendSystemSettings(handle.get(), machineKeys, users.size());
  handle.reset();
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stopped.", u"SettingsCrawler::Crawl");
}

// Gives nullopt for null text, unparsable text and JSON that is not an array. "[]" is a valid
// result, an empty array, which the send methods then treat like a missing list.
std::optional<json> SettingsCrawler::ParseArray(const char* text, const char16_t* path) {
  if (text == nullptr) return std::nullopt;
  json value;
  try {
    value = NorvJson::ParseOrThrow(text);
  } catch (const json::exception& failure) {
    NorvTolmLog_PrintW(kLevelInfo, u"%s: Failed to parse array: %hs", u"SettingsCrawler::GetArray",
                       failure.what());
    return std::nullopt;
  }
  if (!value.is_array()) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Object '%s' is not array", u"SettingsCrawler::GetArray",
                       path);
    return std::nullopt;
  }
  return value;
}

std::optional<json> SettingsCrawler::GetArray(void* handle, const char16_t* path) {
  // No error code is requested, so a failed read shows only in the text: null gives nullopt
  // silently, while "{}" ends in the "is not array" warning.
  UniqueZendraText text(keltra::TolmZendra_GetObjectAsStringUtf8(handle, path, nullptr));
  return ParseArray(text.get(), path);
}

json SettingsCrawler::CollectSettings(SettingsSource& source, const std::optional<json>& keys) {
  json payload = json::object();
  if (!keys || !keys->is_array()) return payload;
  for (const json& element : *keys) {
    // The try sits inside the loop so that one bad element costs only itself: with ["a", 7, "b"],
    // the 7 throws as a non-string and is logged, and "a" and "b" are still read.
    try {
      CollectKey(source, element.get<std::string>(), payload);
    } catch (const json::exception& failure) {
      NorvTolmLog_PrintW(kLevelError, u"%s: JSON error %hs", u"SettingsCrawler::CollectSettings",
                         failure.what());
    }
  }
  return payload;
}

std::vector<std::u16string> SettingsCrawler::GetZendraUsers(void* handle) {
  int error = 0;
  UniqueZendraEnumeration enumeration(keltra::TolmZendra_EnumerateUsers(handle, &error));
  if (!enumeration) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to enumerate users: %s",
                       u"SettingsCrawler::GetZendraUsers", ErrorText(error));
    return {};
  }
  std::vector<std::u16string> names;
  const char16_t* name = nullptr;
  // Each name is copied before the next step, so the list does not depend on the client's buffer.
  // Any nonzero result ends the loop, and the names gathered so far are used.
  while (keltra::TolmZendra_EnumerateNext(enumeration.get(), &name, nullptr) == 0)
    names.emplace_back(name != nullptr ? name : u"");
  enumeration.reset();
  return FilterUsers(names);
}

std::vector<std::u16string> SettingsCrawler::FilterUsers(const std::vector<std::u16string>& names) {
  std::vector<std::u16string> users;
  for (const std::u16string& name : names) {
    Sid sid = Sid::FromString(name);
    std::u16string text = sid.IsValid() ? sid.ToString() : std::u16string();
    // Covers both an invalid SID and a valid one whose conversion yields no text.
    if (text.empty()) {
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Skipping hive '%s': not a SID",
                         u"SettingsCrawler::GetZendraUsers", name.c_str());
      continue;
    }
    if (IsServiceAccount(text)) continue;
    // Keeps the SID's converted text rather than the hive name; this is what later opens the
    // user's hive and addresses the event. Order is kept and duplicates are not removed.
    users.push_back(std::move(text));
  }
  return users;
}

void SettingsCrawler::SendUserSettings(const std::u16string& sid, const std::optional<json>& keys) {
  // Without keys the user's hive is not even opened and no event goes out.
  if (!keys || keys->empty()) return;
  int error = 0;
  UniqueZendraHandle handle = OpenHandle(sid.c_str(), &error);
  if (!handle) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open Zendra handle for user '%s': %s",
                       u"SettingsCrawler::SendUserSettings", sid.c_str(), ErrorText(error));
    return;
  }
  HandleSource source(handle.get());
  const json payload = CollectSettings(source, keys);
  // An event is sent even when no key had a value; its payload is then "{}".
  const int result = sender_->SendUser(PayloadText(payload), sid);
  if (result != 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to send user's settings (%ls): %d",
                       u"SettingsCrawler::SendUserSettings", sid.c_str(), result);
  else
    NorvTolmLog_PrintW(kLevelDebug, u"%s: User (%ls) settings were successfully sent",
                       u"SettingsCrawler::SendUserSettings", sid.c_str());
}

void SettingsCrawler::SendSystemSettings(void* handle, const std::optional<json>& keys,
                                         size_t userCount) {
  if (!keys || keys->empty()) return;
  HandleSource source(handle);
  json payload = CollectSettings(source, keys);
  // Set after collection, so it replaces a listed key that is also called "metadata". Three users
  // give "metadata":{"user_count":3}.
  payload["metadata"] = json{{"user_count", userCount}};
  const int result = sender_->SendSystem(PayloadText(payload));
  if (result != 0)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to send system settings: %d",
                       u"SettingsCrawler::SendSystemSettings", result);
  else
    NorvTolmLog_PrintW(kLevelDebug, u"%s: System settings were successfully sent",
                       u"SettingsCrawler::SendSystemSettings");
}

int64_t SettingsCrawler::CountOf(const std::string& text) {
  const json value = NorvJson::ParseOrThrow(text);
  // Counts top-level entries only: {"a":{"b":1,"c":2}} gives 1. Below, null gives 0 and any other
  // single value gives 1.
  if (value.is_object() || value.is_array()) return static_cast<int64_t>(value.size());
  return value.is_null() ? 0 : 1;
}

std::u16string SettingsCrawler::PayloadText(const json& payload) {
  // Writes compact JSON. The replace handler substitutes U+FFFD for invalid UTF-8 in a setting's
  // text; the default handler would throw, and the send methods have no catch around this call.
  return NorvString::Utf8ToWide(payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace camberl
