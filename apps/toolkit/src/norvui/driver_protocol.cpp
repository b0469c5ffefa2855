/*
 * Converts driver requests between their struct and the bytes that travel: a numeric command type
 * plus a small JSON object with the control id, text or key. Decoding checks type, length and
 * payload before it reads a field, and gives a reason instead of a request when a check fails.
 * Encoding writes the same fields, and the type travels beside the payload, not in it.
 */
#include "norvui/driver_protocol.h"

#include <nlohmann/json.hpp>

namespace NorvUI {

// Process 4242 with template 101 gives "NORVUI_DIALOG_4242_101"; both ends must build the name
// from the same two numbers.
std::string DriverChannel(long processId, int templateId) {
  return "NORVUI_DIALOG_" + std::to_string(processId) + "_" + std::to_string(templateId);
}

std::optional<DriverRequest> DecodeDriverRequest(unsigned type, const void* data, size_t length,
                                                 std::string* error) {
  std::string ignored;
  // The reference is bound even when the caller passes no string, so the branches below can write
  // a reason without a null test.
  std::string& why = error != nullptr ? *error : ignored;
  // The range test must come before the cast below, which would accept a number that is no
  // command.
  if (type < static_cast<unsigned>(DriverCommand::kList) ||
      type > static_cast<unsigned>(DriverCommand::kClose)) {
    why = "unknown request type " + std::to_string(type);
    return std::nullopt;
  }
  if (length > kMaxDriverRequest) {
    why = "request over " + std::to_string(kMaxDriverRequest) + " bytes";
    return std::nullopt;
  }
  if (length > 0 && data == nullptr) {
    why = "no payload";
    return std::nullopt;
  }
  DriverRequest request;
  request.command = static_cast<DriverCommand>(type);
  nlohmann::json body = nlohmann::json::object();
  if (length > 0) {
    // With exceptions switched off, malformed JSON comes back as a discarded value and is refused
    // below instead of throwing.
    body = nlohmann::json::parse(static_cast<const char*>(data),
                                 static_cast<const char*>(data) + length, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      why = "the payload is no JSON object";
      return std::nullopt;
    }
  }
  const auto id = body.find("id");
  if (id != body.end()) {
    if (!id->is_number_integer() || id->get<long long>() < 0 || id->get<long long>() > 0xFFFF) {
      why = "\"id\" is no control id";
      return std::nullopt;
    }
    // A list and the close box are of the whole dialog: an id there means nothing.
    if (request.command != DriverCommand::kList && request.command != DriverCommand::kClose)
      request.id = static_cast<int>(id->get<long long>());
  }
  // A grab or a key may come without an id and then keeps the request's default one.
  const bool needsId =
      request.command == DriverCommand::kClick || request.command == DriverCommand::kType ||
      request.command == DriverCommand::kHover || request.command == DriverCommand::kLeave;
  if (needsId && id == body.end()) {
    why = "\"id\" missing";
    return std::nullopt;
  }
  if (request.command == DriverCommand::kType) {
    const auto text = body.find("text");
    if (text == body.end() || !text->is_string()) {
      why = "\"text\" missing or no text";
      return std::nullopt;
    }
    request.text = text->get<std::string>();
  }
  if (request.command == DriverCommand::kKey) {
    const auto key = body.find("key");
    if (key == body.end() || !key->is_string() || key->get<std::string>().empty()) {
      why = "\"key\" missing or empty";
      return std::nullopt;
    }
    request.key = key->get<std::string>();
  }
  return request;
}

std::string EncodeDriverRequest(const DriverRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  switch (request.command) {
    case DriverCommand::kList:
    case DriverCommand::kClose:
      // The decoder reads an empty payload as an empty object, which is enough for these two.
      return {};
    case DriverCommand::kGrab:
      // Id 0 stands for no particular control here, so it is left out.
      if (request.id != 0) body["id"] = request.id;
      break;
    case DriverCommand::kKey:
      if (request.id != 0) body["id"] = request.id;
      body["key"] = request.key;
      break;
    case DriverCommand::kType:
      body["id"] = request.id;
      body["text"] = request.text;
      break;
    default:
      body["id"] = request.id;
      break;
  }
  return body.dump();
}

}  // namespace NorvUI
