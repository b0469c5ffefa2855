// One crawl of the settings upstream plug-in: reads the two lists of listed keys from the machine's
// hive, collects the values of the machine keys and, for every user hive the store holds, of the
// user keys, and sends one application-action event for the machine and one per user through the
// data pipeline. Arrays and objects are reported by their number of elements. Writes nothing to
// the store and keeps nothing between crawls.
// Thread-safety: a crawler is used by one thread at a time (the scheduler's); the static helpers
// are thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace camberl {

// The store paths of the two lists (machine hive) and of the crawl interval.
inline constexpr char16_t kMachineKeysPath[] = u"windows.datapipeline.events.settings_to_upstream";
inline constexpr char16_t kUserKeysPath[] =
    u"windows.datapipeline.events.user_settings_to_upstream";
inline constexpr char16_t kCrawlIntervalPath[] = u"windows.datapipeline.crawl_interval";
inline constexpr char16_t kProduct[] = u"vessa";
inline constexpr char16_t kMachineHive[] = u"S-1-5-18";
inline constexpr char16_t kClientName[] = u"settings_upstream";
inline constexpr char16_t kSystemActionId[] = u"settings.zendra.system";
inline constexpr char16_t kUserActionId[] = u"settings.zendra.user";

// The reads a crawl makes of one listed key in one hive. Each call sets *error to the settings
// client's result code (0 success, 10 not found, ...).
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // The stored value's type (1 object, 2 array, 3 string, 4 integer, 5 bool), 0 on error.
  virtual int GetType(const std::u16string& key, int* error) = 0;
  // UTF-8.
  virtual std::string GetString(const std::u16string& key, int* error) = 0;
  virtual int64_t GetInt64(const std::u16string& key, int* error) = 0;
  virtual bool GetBool(const std::u16string& key, int* error) = 0;
  // The stored object or array as JSON text (UTF-8); nullopt when the client gave no text.
  virtual std::optional<std::string> GetObjectText(const std::u16string& key, int* error) = 0;
  // The name of a result code, for the log.
  virtual const char16_t* ErrorAsString(int code) = 0;
};

// Where a crawl's events go; the data-pipeline client unless a test puts its own in place. The
// results are the client's (0 handed to the metrics service).
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual int SendSystem(const std::u16string& payload) = 0;
  virtual int SendUser(const std::u16string& payload, const std::u16string& sid) = 0;
};

class SettingsCrawler {
 public:
  // `sender` (not owned) receives the events; null: the data-pipeline client (Ostrel_32, which the
  // owner has bound).
  explicit SettingsCrawler(EventSender* sender = nullptr);

  // One round; every failure ends only its own step after its log line.
  void Crawl();

  // The key list of a list text as the settings client returned it (null: no text): an array, or
  // nullopt after the parse error's or the not-an-array line (`path` names the list).
  static std::optional<nlohmann::json> ParseArray(const char* text, const char16_t* path);
  // The payload object of the listed keys that have a value in `source`, in ascending key order;
  // no list gives an empty object.
  static nlohmann::json CollectSettings(SettingsSource& source,
                                        const std::optional<nlohmann::json>& keys);
  // The hive names that are users: SIDs other than the three service accounts, as SID texts in
  // enumeration order; other names are skipped with a line.
  static std::vector<std::u16string> FilterUsers(const std::vector<std::u16string>& names);
  // What an object or array text counts as: its members or elements; a JSON null 0, any other
  // value 1. Throws nlohmann::json::exception for text that is not JSON or nests too deeply.
  static int64_t CountOf(const std::string& text);
  // The compact UTF-16 text of a payload; invalid UTF-8 in it is replaced.
  static std::u16string PayloadText(const nlohmann::json& payload);

 private:
  std::optional<nlohmann::json> GetArray(void* handle, const char16_t* path);
  std::vector<std::u16string> GetZendraUsers(void* handle);
  void SendUserSettings(const std::u16string& sid, const std::optional<nlohmann::json>& keys);
  void SendSystemSettings(void* handle, const std::optional<nlohmann::json>& keys,
                          size_t userCount);

  EventSender* sender_;
};

}  // namespace camberl
