// What the engine sends a context, checked member by member before the library reads it: the
// answer to the introduction, an event, or the answer to a call. A message whose members have
// other types than these is refused with the reason, so that no thread of the library ever meets
// a member it cannot read. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kavo::messages {

struct Incoming {
  enum class Kind { kHello, kEvent, kAnswer } kind = Kind::kAnswer;
  // "r": the status of the introduction or the call; absent in events.
  std::optional<uint32_t> status;
  uint64_t id = 0;                  // "id" of an answer (0 when absent)
  std::string event;                // "ev" of an event
  std::optional<uint32_t> taskId;   // "tskid"
  std::optional<std::string> text;  // "text"
  uint32_t number = 0;              // an event's "type" or a completion's "status"
};

// The message read into its members, or nothing with `why` saying which member is wrong.
std::optional<Incoming> Read(const nlohmann::json& message, std::string* why);

// The answer of a typed-settings call: its status, and the value of a successful one. A member of
// another type than the call reads makes the status "failed".
struct SettingAnswer {
  uint32_t status = 0;
  nlohmann::json value;
};
SettingAnswer ReadSettingAnswer(const nlohmann::json& answer, uint32_t connectionError);

}  // namespace kavo::messages
