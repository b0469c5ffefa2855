/*
 * Builds, parses and reads the JSON messages exchanged about events. Incoming text goes through
 * JsonLoader::LoadFromString, which parses it with ParseJson, wraps it in the requested message
 * type and returns the object only if its IsAcceptable agrees. The readers look members up with
 * Member and convert them with the As helpers, so a missing or mistyped member gives a fallback
 * value and not an exception. Most writers catch the JSON library's exceptions and log them.
 */
#include "norv/events/json_messages.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <limits>

#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace norv::events {

namespace {

using nlohmann::json;

// The member of an object, or null when the value is no object or lacks the key.
const json* Member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

// Gives a number as int64_t, or nothing if it does not fit or is no number; strings and booleans
// are not converted.
std::optional<int64_t> JsonToInt64(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Must come before is_number_integer, which is true for unsigned values too. There a value such
  // as 9223372036854775808 would wrap to a negative number, while here it is refused.
  if (value->is_number_unsigned()) {
    uint64_t number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    // Decimals are cut toward zero: 12.9 becomes 12 and -12.9 becomes -12. The range test has to
    // precede the cast, because converting a double that does not fit is undefined behaviour.
    double number = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or beyond it (or NaN) is out of range.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

namespace {

std::optional<int64_t> AsInt64(const json* value) { return JsonToInt64(value); }

// A number outside the 32-bit range is not clamped but replaced by the fallback: 2147483648 with
// fallback -1 gives -1, the same as a missing member.
int32_t AsInt32(const json* value, int32_t fallback) {
  std::optional<int64_t> number = AsInt64(value);
  if (!number || *number < std::numeric_limits<int32_t>::min() ||
      *number > std::numeric_limits<int32_t>::max()) {
    return fallback;
  }
  return static_cast<int32_t>(*number);
}

// An empty result may mean a missing member, one of another type or a really empty string.
std::string AsText(const json* value) {
  if (value == nullptr || !value->is_string()) return std::string();
  return value->get<std::string>();
}

// Where the JSON library would throw for a missing member, its exception text says so; readers
// log that text.
std::string MissingMemberText(const json& value, const char* key) {
  // For a missing member, or a value that is no object, at() throws and the exception's own text
  // is returned. If the member exists, the readers rejected its type or range, and the text built
  // here names its type.
  try {
    return "[json.exception.type_error.302] unexpected type of '" + std::string(key) +
           "': " + value.at(key).type_name();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void LogJsonFailure(const char16_t* function, const std::exception& e) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: %hs", function, e.what());
}

}  // namespace

// The names are string literals, so the pointer stays valid and must not be freed.
const char16_t* ResultCodeName(uint32_t code) {
  switch (code) {
    case kResultSuccess:
      return u"Success";
    case kResultGenericError:
      return u"GenericError";
    case kResultInvalidParameter:
      return u"InvalidParameter";
    case kResultServiceUnavailable:
      return u"ServiceUnavailable";
    case kResultAccessDenied:
      return u"AccessDenied";
    case kResultInvalidId:
      return u"InvalidId";
    case kResultTooManyColumns:
      return u"TooManyColumns";
    default:
      return u"Unknown";
  }
}

// Writes one line without indentation. Bytes that are not valid UTF-8 become replacement
// characters, where the library's default would throw. The empty string returned on failure is not
// valid JSON, and ParseJson refuses it.
std::string DumpCompact(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail here.
    return std::string();
  }
}

std::optional<json> ParseJson(const char* text, size_t length) {
  if (text == nullptr || length == 0) return std::nullopt;
  // The depth is checked on the raw text, before a tree is built, because later work on the tree
  // such as dump recurses once per level and would use stack accordingly.
  if (!NorvJson::NestsWithin(std::string_view(text, length), kMaxJsonDepth)) return std::nullopt;
  try {
    // The whole range must be one JSON value, so other text after it is an error. The text null
    // succeeds and gives a JSON null, which differs from the empty optional of a failure.
    json value = json::parse(text, text + length);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Accepts exactly three fields separated by semicolons with one of three codes in the middle,
// matched case-sensitively: a;NS;b passes, while a;ns;b and NS alone do not.
bool IsIpcActionContext(const std::string& context) {
  std::vector<std::string> fields = NorvString::Split(context, ';');
  if (fields.size() != 3) return false;
  return fields[1] == "LA" || fields[1] == "NS" || fields[1] == "US";
}

// JsonObject

JsonObject::~JsonObject() = default;

std::string JsonObject::Dump() const { return DumpCompact(json_); }

// Null and empty objects or arrays count as absent, but 0, false and an empty string count as
// present. An importance of 0 therefore satisfies Validate.
bool JsonObject::Has(const char* key) const {
  const json* member = Member(json_, key);
  if (member == nullptr || member->is_null()) return false;
  if (member->is_object() || member->is_array()) return !member->empty();
  return true;
}

// Checks that members are present, not that their types are right. Even kValidateAny requires an
// object, and an unknown mode is refused.
bool JsonObject::Validate(int mode) const {
  if (!json_.is_object()) return false;
  bool event = Has("category") && Has("type") && Has("importance") && Has("begin_time");
  switch (mode) {
    case kValidateNewEvent:
      return event;
    case kValidateStoredEvent:
      return event && Has("ref_id");
    case kValidateRefId:
      return Has("ref_id");
    case kValidateAny:
      return true;
    default:
      return false;
  }
}

// JsonEvent

JsonEvent::JsonEvent(const std::u16string& type, int32_t importance, int32_t category)
    : JsonObject(kFromJson, json::object()) {
  // The clock is read once, so a new event begins and ends at the same second. It has no ref_id
  // yet and so passes kValidateNewEvent but not kValidateStoredEvent.
  int64_t now = JsonEvent::CurrentTime();
  json_["type"] = NorvString::WideToUtf8(type);
  json_["importance"] = importance;
  json_["category"] = category;
  json_["begin_time"] = now;
  json_["end_time"] = now;
}

// Holds an id and nothing else, which is enough for kValidateRefId but not for the event modes.
JsonEvent::JsonEvent(int64_t refId) : JsonObject(kFromJson, json::object()) {
  json_["ref_id"] = refId;
}

int64_t JsonEvent::CurrentTime() const { return static_cast<int64_t>(std::time(nullptr)); }

// -1 stands for a missing, non-numeric or out-of-range ref_id.
int64_t JsonEvent::GetRefId() const { return AsInt64(Member(json_, "ref_id")).value_or(-1); }

// Returns the action's type, or 0 with cleared outputs when the event has no action object. flags
// may be null if the caller does not need it.
int JsonEvent::GetAction(int* flags, std::string& context, std::string& parameters) const {
  int ignoredFlags = 0;
  int& flagsOut = flags != nullptr ? *flags : ignoredFlags;
  flagsOut = 0;
  context.clear();
  parameters.clear();
  try {
    const json* action = Member(json_, "action");
    if (action == nullptr || !action->is_object()) return 0;
    const int kind = AsInt32(Member(*action, "type"), 0);
    flagsOut = AsInt32(Member(*action, "flags"), 0);
    context = AsText(Member(*action, "context"));
    const json* stored = Member(*action, "parameters");
    // Type 4 keeps its parameters as an object and gets them back as JSON text with the event's id
    // added: {"a":1} in an event with ref_id 7 gives {"a":1,"refId":7}. The addition goes into a
    // copy, so the event is unchanged. For other types the parameters must be a string, and
    // anything else reads as empty.
    if (kind == 4) {
      json object = stored != nullptr && stored->is_object() ? *stored : json::object();
      object["refId"] = GetRefId();
      parameters = DumpCompact(object);
    } else {
      parameters = AsText(stored);
    }
    return kind;
  } catch (const std::exception&) {
    // The outputs may be half filled when an exception arrives, so they are cleared again to agree
    // with the returned 0.
    flagsOut = 0;
    context.clear();
    parameters.clear();
    return 0;
  }
}

std::string JsonEvent::GetSid() const { return AsText(Member(json_, "sid")); }

std::string JsonEvent::GetType() const { return AsText(Member(json_, "type")); }

// The writers replace a member; they fail (logged) only when the event is not an object.

void JsonEvent::SetSid(const std::string& sid) {
  try {
    // An empty sid is written as null, which the database stores as NULL, and MakeDefaultPredicate
    // shows such an event to every caller. An empty string would match neither of its sid
    // conditions.
    if (sid.empty()) {
      json_["sid"] = nullptr;
    } else {
      json_["sid"] = sid;
    }
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetSid", e);
  }
}

void JsonEvent::SetRefId(int64_t refId) {
  try {
    // The library's [] turns a null value into an object first and throws for other types that are
    // not objects.
    json_["ref_id"] = refId;
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetRefId", e);
  }
}

// Leaves end_time alone; SetTimestamps sets both.
void JsonEvent::SetBeginTime(int64_t beginTime) {
  try {
    json_["begin_time"] = beginTime;
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetBeginTime", e);
  }
}

void JsonEvent::SetTimestamps(int64_t beginTime, int64_t endTime) {
  try {
    json_["begin_time"] = beginTime;
    json_["end_time"] = endTime;
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetTimestamps", e);
  }
}

// Takes a point in time in seconds since the epoch, as the default filter compares it with the
// current time. 0 does not mean unlimited: it lies in the past, so the event counts as expired. An
// event without an expiry must lack the member or hold null.
void JsonEvent::SetExpiration(int64_t expirationTime) {
  try {
    json_["expiration_time"] = expirationTime;
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetExpiration", e);
  }
}

void JsonEvent::SetProperty(const std::u16string& name, const std::u16string& value) {
  try {
    // Creates the parameters object if it is missing and replaces a property of the same name. If
    // parameters holds something else, such as a string, the library throws and the failure is
    // logged. These are the event's own parameters, separate from those inside its action.
    json_["parameters"][NorvString::WideToUtf8(name)] = NorvString::WideToUtf8(value);
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetProperty", e);
  }
}

void JsonEvent::RemoveProperty(const std::u16string& name) {
  // A value that is no object gives end() here, so the test below covers it together with a
  // missing member. An unknown name is ignored, and removing the last property leaves an empty
  // object.
  auto parameters = json_.is_object() ? json_.find("parameters") : json_.end();
  if (parameters == json_.end() || !parameters->is_object()) return;
  parameters->erase(NorvString::WideToUtf8(name));
}

// The parameters must suit the type, as GetAction expects an object for type 4 and a string
// otherwise. It also reads type and flags as 32-bit numbers, so a larger value comes back as 0.
void JsonEvent::SetAction(int64_t kind, int64_t flags, const std::string& context,
                          json parameters) {
  try {
    json action = json::object();
    action["type"] = kind;
    action["flags"] = flags;
    action["context"] = context;
    action["parameters"] = std::move(parameters);
    // Attached only when complete, so an exception while building leaves the previous action in
    // place.
    json_["action"] = std::move(action);
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::SetAction", e);
  }
}

void JsonEvent::RemoveAction() {
  // The check is needed because erasing by key throws on a value that is no object; a missing
  // action is ignored.
  if (json_.is_object()) json_.erase("action");
}

void JsonEvent::AddRecord(const Record& row) {
  try {
    json object = json::object();
    for (const auto& [column, text] : row) object[column] = text;
    // Each call appends one row object. Looking the member up creates it as null when it is
    // missing, and the first row turns that into an array.
    json& table = json_["table"];
    if (table.is_null()) table = json::array();
    table.push_back(std::move(object));
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonEvent::AddRecord", e);
  }
}

// JsonListRequest

JsonListRequest::JsonListRequest(const json& filter, uint64_t offset, uint64_t count)
    : JsonObject(kFromJson, json::object()) {
  // Both are stored as 64-bit values but read back as 32-bit ones, so an offset of 3000000000
  // comes back from GetOffset as -1.
  json_["offset"] = offset;
  json_["count"] = count;
  // A null filter is left out, and GetFilter then reports no filter.
  if (!filter.is_null()) json_["filter"] = filter;
}

int32_t JsonListRequest::GetOffset() const { return AsInt32(Member(json_, "offset"), -1); }

int32_t JsonListRequest::GetCount() const { return AsInt32(Member(json_, "count"), -1); }

int32_t JsonListRequest::GetListId() const { return AsInt32(Member(json_, "list_id"), -1); }

// An absent filter gives an empty optional, while an explicit null is returned as a JSON null. The
// Filter constructor treats the two alike.
std::optional<json> JsonListRequest::GetFilter() const {
  const json* member = Member(json_, "filter");
  if (member == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Failed to get event filter:%hs",
                       u"JsonListRequest::GetFilter", MissingMemberText(json_, "filter").c_str());
    return std::nullopt;
  }
  return *member;
}

void JsonListRequest::SetListId(int32_t listId) {
  try {
    json_["list_id"] = static_cast<int64_t>(listId);
  } catch (const std::exception& e) {
    LogJsonFailure(u"JsonListRequest::SetListId", e);
  }
}

// JsonCloseList

JsonCloseList::JsonCloseList(int32_t listId) : JsonObject(kFromJson, json::object()) {
  json_["list_id"] = static_cast<int64_t>(listId);
}

int32_t JsonCloseList::GetListId() const { return AsInt32(Member(json_, "list_id"), -1); }

// JsonNotification

JsonNotification::JsonNotification(const json& event, uint32_t hint)
    : JsonObject(kFromJson, json::object()) {
  json_["event"] = event;
  json_["hint"] = hint;
}

// The mode argument is ignored; the hint decides how complete the event must be. A deletion needs
// just a non-empty object, while other notifications need a stored event with its ref_id. Has
// accepts a hint of 0, so a notification without any bits is valid.
bool JsonNotification::IsAcceptable(int) const {
  if (!Has("event") || !Has("hint")) return false;
  JsonObject event(kFromJson, json_.at("event"));
  return event.Validate((GetHint() & kHintDeleted) != 0 ? kValidateAny : kValidateStoredEvent);
}

std::optional<json> JsonNotification::GetEvent() const {
  const json* member = Member(json_, "event");
  if (member == nullptr) return std::nullopt;
  return *member;
}

// A boolean reads as 1 or 0, and a missing, negative or too large number as 0. An unusable hint
// such as 4294967296 thus lacks the deleted bit, and IsAcceptable then asks for a complete event.
uint32_t JsonNotification::GetHint() const {
  const json* member = Member(json_, "hint");
  if (member != nullptr && member->is_boolean()) return member->get<bool>() ? 1 : 0;
  std::optional<int64_t> number = AsInt64(member);
  if (!number || *number < 0 || *number > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(*number);
}

// JsonResponse

JsonResponse::JsonResponse(uint32_t status, const json& data)
    : JsonObject(kFromJson, json::object()) {
  json_["status"] = status;
  // Null data is omitted, so GetData finds no member and logs an error when such a response is
  // read.
  if (!data.is_null()) json_["data"] = data;
}

std::optional<int32_t> JsonResponse::GetStatusCode() const {
  const json* member = Member(json_, "status");
  std::optional<int64_t> number = AsInt64(member);
  // The constructor takes an unsigned status, but reading is limited to int32_t: a status above
  // 2147483647 gives no value and is logged.
  if (!number || *number < std::numeric_limits<int32_t>::min() ||
      *number > std::numeric_limits<int32_t>::max()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get status code:%hs",
                       u"JsonResponse::GetStatusCode", MissingMemberText(json_, "status").c_str());
    return std::nullopt;
  }
  return static_cast<int32_t>(*number);
}

// Distinguishes a missing member, which is logged and gives an empty optional, from a data member
// that holds null, which is returned.
std::optional<json> JsonResponse::GetData() const {
  const json* member = Member(json_, "data");
  if (member == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get response data:%hs",
                       u"JsonResponse::GetData", MissingMemberText(json_, "data").c_str());
    return std::nullopt;
  }
  return *member;
}

int64_t JsonResponse::GetRefId() const {
  const json* data = Member(json_, "data");
  const json* refId = data != nullptr ? Member(*data, "ref_id") : nullptr;
  std::optional<int64_t> number =
      refId != nullptr && refId->is_number() ? AsInt64(refId) : std::nullopt;
  if (!number) {
    // Names the level where the lookup stopped: the data member itself, or ref_id inside it.
    std::string reason =
        data != nullptr ? MissingMemberText(*data, "ref_id") : MissingMemberText(json_, "data");
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get refId:%hs",
                       u"JsonResponse::GetRefId", reason.c_str());
    return -1;
  }
  return *number;
}

// JsonLoader

template <typename T>
std::unique_ptr<T> JsonLoader::LoadFromString(const char* text, size_t length, int mode) {
  std::optional<json> value = ParseJson(text, length);
  if (!value) {
    // ParseJson also refuses a null pointer, and a string must not be built from one.
    std::string shown = text != nullptr ? std::string(text, length) : std::string();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Cannot create object, invalid json:'%hs'",
                       u"JsonLoader::LoadFromString", shown.c_str());
    return nullptr;
  }
  try {
    auto object = std::make_unique<T>(kFromJson, std::move(*value));
    if (!object->IsAcceptable(mode)) return nullptr;
    return object;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The template is defined in this source file, so a message type can be loaded from other sources
// only if it is instantiated here; a new type needs its own line.
template std::unique_ptr<JsonEvent> JsonLoader::LoadFromString<JsonEvent>(const char*, size_t, int);
template std::unique_ptr<JsonListRequest> JsonLoader::LoadFromString<JsonListRequest>(const char*,
                                                                                      size_t, int);
template std::unique_ptr<JsonCloseList> JsonLoader::LoadFromString<JsonCloseList>(const char*,
                                                                                  size_t, int);
template std::unique_ptr<JsonNotification> JsonLoader::LoadFromString<JsonNotification>(const char*,
                                                                                        size_t,
                                                                                        int);
template std::unique_ptr<JsonResponse> JsonLoader::LoadFromString<JsonResponse>(const char*, size_t,
                                                                                int);

}  // namespace norv::events
