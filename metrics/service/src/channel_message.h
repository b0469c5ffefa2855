// The bodies of the metrics channel's messages, read into what the worker hands on: the
// telemetry's topic, content format and payload; an action's or interaction's ids, data, error
// context and consent flag; a counter's area and name. Reading never throws: a body that does
// not parse, or members of the wrong type, give their log line and defaults.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dulvane {

// The error context of an application action or user interaction; present only with a reason.
struct ErrorContext {
  std::u16string reason;
  int32_t category = 1;
  std::u16string code;
  std::u16string message;
};

struct ChannelMessage {
  uint32_t type = 0;
  // Type 0.
  int32_t familyId = 0;
  std::string name;
  // Type 1.
  std::u16string topic;
  std::u16string contentFormat;
  std::string details;
  // Types 2, 3 and 5.
  std::u16string actionId;  // "action_id" or "view_id"
  std::u16string elementId;
  bool click = false;
  std::u16string data;
  std::optional<ErrorContext> error;
  bool ignoreConsent = false;
  std::string sid;  // type 5
};

// False (with the log line) when the body is not JSON.
bool ReadChannelMessage(uint32_t type, const std::string& body, ChannelMessage& out);
// The members of a body parsed already (within the foundation's nesting bound).
void ReadChannelMembers(uint32_t type, const nlohmann::json& value, ChannelMessage& out);

}  // namespace dulvane
