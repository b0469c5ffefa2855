// The messages of the events channel "EVENTSHISTORY_SERVER": the JSON objects that clients, the
// events store and the event-history interface exchange, the loaders that check what was received,
// and the result codes. Readers never throw: a missing key or a value of another type gives the
// reader's default. Not thread-safe: an object belongs to one thread at a time; the free functions
// are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace norv::events {

inline constexpr char kServerChannel[] = "EVENTSHISTORY_SERVER";

// Message types of the channel.
enum MessageType : uint32_t {
  kMessageAddEvent = 100,
  kMessageAddEventForAllUsers = 101,
  kMessageUpdateEvent = 102,
  kMessageLoadEvent = 103,
  kMessageReadList = 104,
  kMessageCloseList = 105,
  kMessageDeleteAllEvents = 106,
  kMessageListNotification = 200,
};

// Result codes: the `status` of a response and the results of the client library's exports.
enum ResultCode : uint32_t {
  kResultSuccess = 0,
  kResultGenericError = 1,
  kResultInvalidParameter = 2,
  kResultServiceUnavailable = 3,
  kResultAccessDenied = 4,
  kResultInvalidId = 5,
  kResultTooManyColumns = 6,
};

// The code's name ("Success" ... "TooManyColumns"), "Unknown" for any other number. Static text.
const char16_t* ResultCodeName(uint32_t code);

// Notification hints: what happened (low bits) and, optionally, where the event falls relative to
// the first and last events of the page that the list read last.
inline constexpr uint32_t kHintAdded = 0x01;
inline constexpr uint32_t kHintUpdated = 0x02;
inline constexpr uint32_t kHintDeleted = 0x04;
inline constexpr uint32_t kHintWindowOther = 0x10;
inline constexpr uint32_t kHintWindowBeforeFirst = 0x20;
inline constexpr uint32_t kHintWindowAfterLast = 0x40;

// Validation modes of JsonObject::Validate.
inline constexpr int kValidateNewEvent = 0;     // category, type, importance, begin_time
inline constexpr int kValidateStoredEvent = 1;  // ref_id and the four of mode 0
inline constexpr int kValidateRefId = 2;        // ref_id
inline constexpr int kValidateAny = 3;          // nothing

// A record (a row of an event's table): column name → text, both UTF-8.
using Record = std::map<std::string, std::string>;

// Selects the constructors that wrap a received value as it is.
struct FromJsonTag {};
inline constexpr FromJsonTag kFromJson{};

// The compact text of a value: no spaces, keys in byte order, non-ASCII characters as UTF-8 (no
// \u escapes). A string that is not valid UTF-8 is written with U+FFFD for its bad bytes, so the
// result is always valid JSON. Never throws.
std::string DumpCompact(const nlohmann::json& value);

// Parses one JSON text; nothing when it does not parse or nests deeper than kMaxJsonDepth (so that
// no later copy, comparison or dump of it can run out of stack). Never throws or logs.
inline constexpr int kMaxJsonDepth = 128;
std::optional<nlohmann::json> ParseJson(const char* text, size_t length);

// A JSON number as a 64-bit integer, a floating-point value truncated; nothing for a null pointer,
// another type or a number outside the 64-bit range.
std::optional<int64_t> JsonToInt64(const nlohmann::json* value);

// True for a context of the inter-process action kinds 3 and 4: exactly three fields separated by
// ";" (empty fields count) whose middle one is "LA", "NS" or "US".
bool IsIpcActionContext(const std::string& context);

class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(FromJsonTag, nlohmann::json value) : json_(std::move(value)) {}
  virtual ~JsonObject();
  JsonObject(const JsonObject&) = default;
  JsonObject& operator=(const JsonObject&) = default;

  // The compact UTF-8 text of the value (DumpCompact).
  virtual std::string Dump() const;

  // The key exists and its value is not null; an object or array must also be non-empty. Any
  // string (the empty one too), number or boolean counts.
  bool Has(const char* key) const;
  // The value is an object that has the keys the mode requires; false for an unknown mode.
  bool Validate(int mode) const;

  const nlohmann::json& GetJson() const { return json_; }
  nlohmann::json& GetJson() { return json_; }

 protected:
  nlohmann::json json_;
};

// One product event. Times are whole seconds since 1970-01-01 UTC.
class JsonEvent : public JsonObject {
 public:
  JsonEvent(FromJsonTag, nlohmann::json value) : JsonObject(kFromJson, std::move(value)) {}
  // A new event; begin_time and end_time are the current time.
  JsonEvent(const std::u16string& type, int32_t importance, int32_t category);
  // An object holding only `ref_id` (the load request).
  explicit JsonEvent(int64_t refId);

  virtual int64_t CurrentTime() const;

  bool IsAcceptable(int mode) const { return Validate(mode); }

  int64_t GetRefId() const;     // -1 when missing
  std::string GetSid() const;   // empty when missing or null
  std::string GetType() const;  // empty when missing

  // An empty SID stores null (all users).
  void SetSid(const std::string& sid);
  void SetRefId(int64_t refId);
  void SetBeginTime(int64_t beginTime);
  void SetTimestamps(int64_t beginTime, int64_t endTime);
  void SetExpiration(int64_t expirationTime);
  // Sets one member of `parameters` (created when missing), replacing an earlier value.
  void SetProperty(const std::u16string& name, const std::u16string& value);
  void RemoveProperty(const std::u16string& name);
  void SetAction(int64_t kind, int64_t flags, const std::string& context,
                 nlohmann::json parameters);
  void RemoveAction();
  // The action's kind (0 when the event has none or it cannot be read), its flags, its context and
  // its parameter text: for kind 4 the compact text of the stored parameter object with "refId"
  // set to the event's reference id (an object of "refId" alone when the stored value is no
  // object), for other kinds the stored parameter string. Never throws.
  int GetAction(int* flags, std::string& context, std::string& parameters) const;
  // Appends a copy of the row to `table` (created when missing or null).
  void AddRecord(const Record& row);
};

class JsonListRequest : public JsonObject {
 public:
  JsonListRequest(FromJsonTag, nlohmann::json value) : JsonObject(kFromJson, std::move(value)) {}
  // `filter` is written only when the given value is not null.
  JsonListRequest(const nlohmann::json& filter, uint64_t offset, uint64_t count);

  bool IsAcceptable(int) const { return Has("offset") && Has("count"); }

  int32_t GetOffset() const;  // -1 when missing or outside 32 bits
  int32_t GetCount() const;   // -1 when missing or outside 32 bits
  int32_t GetListId() const;  // -1 when missing or outside 32 bits
  // The member itself (possibly null), or nothing when it is missing (logged at debug level).
  std::optional<nlohmann::json> GetFilter() const;
  void SetListId(int32_t listId);
};

class JsonCloseList : public JsonObject {
 public:
  JsonCloseList(FromJsonTag, nlohmann::json value) : JsonObject(kFromJson, std::move(value)) {}
  explicit JsonCloseList(int32_t listId);

  bool IsAcceptable(int) const { return Has("list_id"); }
  int32_t GetListId() const;  // -1 when missing or outside 32 bits
};

class JsonNotification : public JsonObject {
 public:
  JsonNotification(FromJsonTag, nlohmann::json value) : JsonObject(kFromJson, std::move(value)) {}
  JsonNotification(const nlohmann::json& event, uint32_t hint);

  // `event` and `hint` present; the event passes mode 3 for a deletion (hint bit 4), else mode 1.
  bool IsAcceptable(int) const;
  std::optional<nlohmann::json> GetEvent() const;
  uint32_t GetHint() const;  // 0 when missing; a boolean counts as 0 or 1
};

class JsonResponse : public JsonObject {
 public:
  JsonResponse(FromJsonTag, nlohmann::json value) : JsonObject(kFromJson, std::move(value)) {}
  // `data` is written only when the given value is not null.
  JsonResponse(uint32_t status, const nlohmann::json& data);

  bool IsAcceptable(int) const { return Has("status"); }
  // Each logs at error level when its member is missing or of another type.
  std::optional<int32_t> GetStatusCode() const;
  std::optional<nlohmann::json> GetData() const;
  int64_t GetRefId() const;  // `ref_id` inside `data`; -1 when there is none
};

class JsonLoader {
 public:
  // Builds a T from received text: nothing when the text is not one JSON object (logged at error
  // level when it does not parse) or fails T's check (`mode` is used by JsonEvent only).
  template <typename T>
  static std::unique_ptr<T> LoadFromString(const char* text, size_t length, int mode = 0);
};

}  // namespace norv::events
