// The bodies of the metrics channel's messages: members sorted by name (the JSON library's
// object order), texts converted from UTF-16 to UTF-8, the caller's data checked to be a JSON
// object and stored as the caller's own text.
#include "event_sender.h"

#include <nlohmann/json.hpp>

#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace ostrel {

namespace {

using nlohmann::json;

// The record's size in the caller's process: the record is the contract's version.
constexpr size_t kErrorRecordSize = DP_API_ERROR_SIZE;

// false when the text is not valid UTF-16 (an unpaired surrogate), which no JSON text can hold.
bool ToUtf8(const char16_t* text, std::string& out) {
  std::u16string wide(text);
  out = NorvString::WideToUtf8(wide);
  // WideToUtf8 hands back an empty text when it cannot convert, so an empty result from a
  // non-empty input is the failure sign. An empty input also gives an empty result, but counts as
  // success.
  return !(out.empty() && !wide.empty());
}

// For required texts, null and "" are refused alike. Optional texts are mostly compared with
// nullptr instead, so there an empty text still counts as given.
bool Empty(const char16_t* text) { return text == nullptr || *text == 0; }

// `text` must not be null, since ToUtf8 builds a string from it unchecked; callers test it first.
// On failure `body` is left unchanged and one line is logged under the caller's name.
bool PutText(json& body, const char* member, const char16_t* text, const char16_t* function) {
  std::string utf8;
  if (!ToUtf8(text, utf8)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Text of '%hs' is not valid UTF-16", function,
                       member);
    return false;
  }
  body[member] = std::move(utf8);
  return true;
}

// Null data is fine and leaves "data" out of the body.
bool AddUserDataToJson(json& body, const char16_t* data) {
  constexpr const char16_t* kFunction = u"AddUserDataToJson";
  if (data == nullptr) return true;
  std::string utf8;
  if (!ToUtf8(data, utf8)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse user data: %hs - '%ls'",
                       kFunction, "the text is not valid UTF-16", data);
    return false;
  }
  json parsed;
  try {
    // Only JSON errors are caught here; other exceptions, such as a failed allocation, travel up
    // to Guarded in the exports, which also answers 2.
    parsed = NorvJson::ParseOrThrow(utf8);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse user data: %hs - '%ls'",
                       kFunction, error.what(), data);
    return false;
  }
  // Valid JSON of another kind, such as [1] or 5, is refused too.
  if (!parsed.is_object()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: User data is not object: %ls", kFunction, data);
    return false;
  }
  // The parsed value served only for the check. The text goes in as a JSON string, so {"a":1} is
  // sent as "data":"{\"a\":1}", with the caller's spacing, member order and number forms kept.
  body["data"] = std::move(utf8);
  return true;
}

bool AddErrorToJson(json& body, const DpApiError* error) {
  constexpr const char16_t* kFunction = u"AddErrorToJson";
  if (error == nullptr) return true;
  // The size is tested before any other field is read, because a record of another size may lay
  // out its fields differently.
  if (error->size != kErrorRecordSize) {
    // An older or newer caller's record: the event still goes out, without the error.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Incompatible error struct size", kFunction);
    return true;
  }
  if (error->reason == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: 'reason' missing", kFunction);
    return false;
  }
  json record = json::object();
  if (!PutText(record, "reason", error->reason, kFunction)) return false;
  // The record's numbers are shifted by one so that 0 can mean "not given": 3 (network) is sent as
  // 2. Widening before the subtraction keeps the lowest int32 value from overflowing.
  if (error->category != 0) record["category"] = static_cast<int64_t>(error->category) - 1;
  if (error->code != nullptr && !PutText(record, "code", error->code, kFunction)) return false;
  if (error->message != nullptr && !PutText(record, "message", error->message, kFunction))
    return false;
  // Attached only once complete, so a refused text never leaves half a record in the body.
  body["error"] = std::move(record);
  return true;
}

void AddFlagsToJson(json& body, uint32_t flags) {
  // Bits other than bit 0 are ignored without a log line; when bit 0 is clear the member is
  // absent, not false.
  if ((flags & DP_FLAG_IGNORE_CONSENT) != 0) body["flags"] = json{{"ignore_consent", true}};
}

DpApiResult Send(unsigned type, const json& body) {
  return EventSender::SendIpc(type, body.dump());
}

}  // namespace

DpApiResult EventSender::SendMinorEvent(int32_t familyId, const char16_t* name) {
  constexpr const char16_t* kFunction = u"EventSender::SendMinorEvent";
  if (Empty(name)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid event name", kFunction);
    return DP_API_INVALID_ARGUMENTS;
  }
  json body = json::object();
  body["familyId"] = familyId;
  if (!PutText(body, "name", name, kFunction)) return DP_API_INVALID_ARGUMENTS;
  return Send(DP_MESSAGE_MINOR_EVENT, body);
}

DpApiResult EventSender::SendTelemetry(const char16_t* name, const char16_t* version,
                                       const char16_t* details) {
  constexpr const char16_t* kFunction = u"EventSender::SendTelemetry";
  if (Empty(name) || Empty(version)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid event information.", kFunction);
    return DP_API_INVALID_ARGUMENTS;
  }
  json body = json::object();
  if (!PutText(body, "name", name, kFunction) || !PutText(body, "version", version, kFunction))
    return DP_API_INVALID_ARGUMENTS;
  if (!Empty(details)) {
    std::string text;
    if (!ToUtf8(details, text)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Text of '%hs' is not valid UTF-16", kFunction,
                         "details");
      return DP_API_INVALID_ARGUMENTS;
    }
    // A JSON array text carried as one string, never parsed here.
    body["details"] = "[" + text + "]";
  }
  return Send(DP_MESSAGE_TELEMETRY, body);
}

DpApiResult EventSender::SendApplicationAction(const char16_t* actionId, const char16_t* data,
                                               const DpApiError* error, uint32_t flags,
                                               const char16_t* sid) {
  constexpr const char16_t* kFunction = u"EventSender::SendApplicationAction";
  if (Empty(actionId)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Empty action id", kFunction);
    return DP_API_INVALID_ARGUMENTS;
  }
  json body = json::object();
  // The checks stop at the first failure, so a refused call logs one line.
  if (!PutText(body, "action_id", actionId, kFunction) || !AddUserDataToJson(body, data) ||
      !AddErrorToJson(body, error))
    return DP_API_INVALID_ARGUMENTS;
  // An empty sid still counts as given and selects type 5; only null selects type 2.
  if (sid != nullptr && !PutText(body, "sid", sid, kFunction)) return DP_API_INVALID_ARGUMENTS;
  AddFlagsToJson(body, flags);
  return Send(
      sid != nullptr ? DP_MESSAGE_APPLICATION_ACTION_AS_USER : DP_MESSAGE_APPLICATION_ACTION, body);
}

DpApiResult EventSender::SendUserInteraction(bool click, const char16_t* viewId,
                                             const char16_t* elementId, const char16_t* data,
                                             const DpApiError* error, uint32_t flags) {
  constexpr const char16_t* kFunction = u"EventSender::SendUserInteraction";
  if (Empty(viewId)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Empty viewId", kFunction);
    return DP_API_INVALID_ARGUMENTS;
  }
  json body = json::object();
  body["interaction_type"] = click ? 1 : 0;
  if (!PutText(body, "view_id", viewId, kFunction)) return DP_API_INVALID_ARGUMENTS;
  // A click without an element id is still sent, just without "element_id".
  if (click && elementId != nullptr && !PutText(body, "element_id", elementId, kFunction))
    return DP_API_INVALID_ARGUMENTS;
  if (!AddUserDataToJson(body, data) || !AddErrorToJson(body, error))
    return DP_API_INVALID_ARGUMENTS;
  AddFlagsToJson(body, flags);
  return Send(DP_MESSAGE_USER_INTERACTION, body);
}

DpApiResult EventSender::SendUninstall(const DpApiError* error, uint32_t flags) {
  // The first member added turns the null into an object: flags 1 gives
  // {"flags":{"ignore_consent":true}}. With nothing added, also when the error record was ignored
  // for its size, the message body is the text null.
  json body;  // null unless an error or flags are added
  if (!AddErrorToJson(body, error)) return DP_API_INVALID_ARGUMENTS;
  AddFlagsToJson(body, flags);
  return Send(DP_MESSAGE_UNINSTALL, body);
}

}  // namespace ostrel
