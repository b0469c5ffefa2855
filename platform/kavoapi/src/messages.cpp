/*
 * Turns JSON from the engine's channel into typed values, or refuses it, without throwing on a
 * member of an unexpected type. Read picks the kind of message, then passes its optional members
 * through Member, which hands each to a small reader that fills the Incoming being built; the
 * first failing member ends the read with its name in the reason. ReadSettingAnswer is the
 * separate path for typed settings and reports a bad status member as a status instead of a
 * reason.
 */
#include "messages.h"

#include <limits>

#include "kavoapi/kavoapi.h"

namespace kavo::messages {

using nlohmann::json;

namespace {

// A 32-bit number: statuses are written both as unsigned codes and, by some writers, as their
// signed form (0x80000005 as -2147483643), which the library takes as the same bits.
bool ReadUint32(const json& value, bool signedToo, uint32_t* out) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(number);
    return true;
  }
  // The JSON library stores a parsed non-negative integer as unsigned, so parsed text reaches this
  // branch only with negative values; signed non-negative ones come from JSON built in code.
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    if (number < 0 && (!signedToo || number < std::numeric_limits<int32_t>::min())) return false;
    if (number > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
    *out = static_cast<uint32_t>(number);
    return true;
  }
  return false;
}

// Reads the optional member `name` with `read`; false (and `why`) when it is there but wrong.
template <typename Read>
bool Member(const json& message, const char* name, std::string* why, Read&& read) {
  auto found = message.find(name);
  // An absent member is no fault: the reader is not called and its target keeps the default, an
  // empty optional or 0.
  if (found == message.end()) return true;
  if (read(*found)) return true;
  *why = std::string("member \"") + name + "\" has the wrong type or range";
  return false;
}

}  // namespace

std::optional<Incoming> Read(const json& message, std::string* why) {
  if (!message.is_object()) {
    *why = "not an object";
    return std::nullopt;
  }
  Incoming in;
  if (message.contains("hello"))
    in.kind = Incoming::Kind::kHello;
  else if (message.contains("ev"))
    in.kind = Incoming::Kind::kEvent;
  auto status = [&](const json& v) {
    uint32_t n = 0;
    if (!ReadUint32(v, true, &n)) return false;
    in.status = n;
    return true;
  };
  auto taskId = [&](const json& v) {
    uint32_t n = 0;
    if (!ReadUint32(v, false, &n)) return false;
    in.taskId = n;
    return true;
  };
  auto text = [&](const json& v) {
    if (!v.is_string()) return false;
    in.text = v.get<std::string>();
    return true;
  };
  switch (in.kind) {
    case Incoming::Kind::kHello:
      if (!Member(message, "r", why, status)) return std::nullopt;
      return in;
    case Incoming::Kind::kEvent: {
      const json& ev = message["ev"];
      if (!ev.is_string()) {
        *why = "member \"ev\" is not a text";
        return std::nullopt;
      }
      in.event = ev.get<std::string>();
      // The number of an event goes by two names: "completed" has it in "status", any other event
      // in "type", and both land in in.number. A "type" in a completion is ignored.
      const char* numberName = in.event == "completed" ? "status" : "type";
      auto number = [&](const json& v) { return ReadUint32(v, false, &in.number); };
      if (!Member(message, "tskid", why, taskId) || !Member(message, "text", why, text) ||
          !Member(message, numberName, why, number))
        return std::nullopt;
      return in;
    }
    case Incoming::Kind::kAnswer: {
      auto id = [&](const json& v) {
        // get<int64_t> is reached only for a signed number, so an id above the signed maximum
        // still passes through the unsigned test.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
          return false;
        in.id = v.get<uint64_t>();
        return true;
      };
      // What the callers read of an answer: its status, a query's result text, and the task it
      // made.
      auto result = [](const json& v) { return v.is_string(); };
      if (!Member(message, "id", why, id) || !Member(message, "r", why, status) ||
          !Member(message, "tskid", why, taskId) || !Member(message, "result", why, result))
        return std::nullopt;
      return in;
    }
  }
  return std::nullopt;
}

SettingAnswer ReadSettingAnswer(const json& answer, uint32_t connectionError) {
  // The caller's connection error stands when the answer is no object or has no "r"; the value
  // stays null unless the status is OK.
  SettingAnswer read{connectionError, json()};
  if (!answer.is_object()) return read;
  auto status = answer.find("r");
  if (status == answer.end()) return read;
  if (!ReadUint32(*status, true, &read.status)) {
    read.status = NORVKAVO_FAILED;
    return read;
  }
  if (read.status == NORVKAVO_OK) read.value = answer.value("value", json());
  return read;
}

}  // namespace kavo::messages
