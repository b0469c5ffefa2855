/*
 * Turns a channel message's JSON text into a ChannelMessage. ReadChannelMessage parses the text
 * and passes the tree to ReadChannelMembers, which callers holding a parsed body can use directly.
 * The type number decides which members are looked up. A missing or ill-typed member leaves its
 * default, so only text that does not parse makes the reading fail.
 */
#include "channel_message.h"

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace dulvane {
namespace {

using nlohmann::json;

// A body that is no object, an absent member and a non-string all give an empty string; the type
// is tested first because get would throw on another type.
std::string Text(const json& body, const char* name) {
  auto it = body.is_object() ? body.find(name) : body.end();
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::u16string Wide(const json& body, const char* name) {
  return NorvString::Utf8ToWide(Text(body, name));
}

// "error": {"reason", "category", "code", "message"}; used only with a reason.
std::optional<ErrorContext> ReadError(const json& body) {
  auto it = body.is_object() ? body.find("error") : body.end();
  if (it == body.end()) return std::nullopt;
  const json& error = *it;
  // The contains test must come first: operator[] on a const object requires the key to exist.
  auto member = [&](const char* name) {
    return error.is_object() && error.contains(name) ? &error[name] : nullptr;
  };
  // One ill-typed member discards the whole context, while an absent one is fine. A member that is
  // present but null, such as "code": null, counts as ill-typed.
  bool wrongType = !error.is_object();
  for (const char* name : {"reason", "code", "message"})
    if (const json* value = member(name); value != nullptr && !value->is_string()) wrongType = true;
  // The range is tested at 64 bits, so 2147483648 is refused here instead of being cut by the
  // int32_t read below.
  if (const json* value = member("category");
      value != nullptr && (!value->is_number_integer() || value->get<int64_t>() < INT32_MIN ||
                           value->get<int64_t>() > INT32_MAX))
    wrongType = true;
  if (wrongType) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Invalid error context: %hs",
                       u"DpErrorDataHelper::FromJson", "a member of the wrong type");
    return std::nullopt;
  }
  ErrorContext context;
  context.reason = Wide(error, "reason");
  if (const json* value = member("category")) context.category = value->get<int32_t>();
  context.code = Wide(error, "code");
  context.message = Wide(error, "message");
  if (context.reason.empty()) return std::nullopt;
  return context;
}

// Only a JSON true counts; 1 or "true" leaves the flag false.
bool ReadIgnoreConsent(const json& body) {
  auto flags = body.is_object() ? body.find("flags") : body.end();
  if (flags == body.end() || !flags->is_object()) return false;
  auto value = flags->find("ignore_consent");
  return value != flags->end() && value->is_boolean() && value->get<bool>();
}

}  // namespace

bool ReadChannelMessage(uint32_t type, const std::string& body, ChannelMessage& out) {
  out = ChannelMessage{};
  out.type = type;
  std::string error;
  json value = ParseJsonText(body, error);
  if (value.is_discarded()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse JSON %hs",
                       u"EventListener::ProcessIpcEvent", error.c_str());
    return false;
  }
  ReadChannelMembers(type, value, out);
  return true;
}

void ReadChannelMembers(uint32_t type, const json& value, ChannelMessage& out) {
  out = ChannelMessage{};
  out.type = type;
  switch (type) {
    case 0: {
      // An id outside int32_t stays 0, for which FamilyIdToArea has no area, so nothing is
      // counted.
      auto id = value.is_object() ? value.find("familyId") : value.end();
      if (id != value.end() && id->is_number_integer() && id->get<int64_t>() >= INT32_MIN &&
          id->get<int64_t>() <= INT32_MAX)
        out.familyId = id->get<int32_t>();
      out.name = Text(value, "name");
      break;
    }
    case 1:
      out.topic = Wide(value, "name");
      out.contentFormat = Wide(value, "version");
      out.details = Text(value, "details");
      break;
    case 2:
    case 5:
      out.actionId = Wide(value, "action_id");
      out.data = Wide(value, "data");
      out.error = ReadError(value);
      out.ignoreConsent = ReadIgnoreConsent(value);
      if (type == 5) out.sid = Text(value, "sid");
      break;
    // The view's id shares actionId with the actions. Only interaction_type 1 is a click and has
    // its element read; any other value is a view.
    case 3: {
      out.actionId = Wide(value, "view_id");
      out.data = Wide(value, "data");
      out.error = ReadError(value);
      out.ignoreConsent = ReadIgnoreConsent(value);
      auto kind = value.is_object() ? value.find("interaction_type") : value.end();
      out.click = kind != value.end() && kind->is_number_integer() && kind->get<int64_t>() == 1;
      if (out.click) out.elementId = Wide(value, "element_id");
      break;
    }
    // Type 4 needs nothing from its body; unknown types also end here with just their number.
    default:
      break;
  }
}

}  // namespace dulvane
