// The push channel "PushService": the message types that travel between the push service and its
// clients, the service's return codes, and the UTF-16 payload form every message uses (text without
// a terminating zero, two bytes a character, little-endian). Shared by the push client library and
// the push service. Thread-safe: the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace push {

constexpr char kPushServiceChannel[] = "PushService";

enum class PushMessageType : unsigned {
  Register = 1,    // client to the service: the user SID the client registers for
  Unregister = 2,  // client to the service: the user SID
  Message = 3,     // service to the client's channel: one verified push message
  PnsId = 4,       // service to the client's channel: the PNS id of the client's subscription
  EndSession = 5,  // service to the client's channel: empty; the client registers again later
};

// Return codes of "PushService" (the message's return code; no response payload).
enum class PushServiceCode : int {
  Done = 0,
  Failed = 1,           // registration not taken, or an unknown message type
  NoSenderChannel = 2,  // the sender named no channel of its own
  NotRegistered = 3,    // unregister of a channel the service does not hold for that account
  AccessDenied = 4,
};

// Server flags the two ends start their servers with.
constexpr unsigned kPushServiceServerFlags = 96;
constexpr unsigned kPushClientServerFlags = 2;

// The payload of a text: its UTF-16 code units as little-endian bytes, no terminator.
std::vector<uint8_t> EncodePushText(const std::u16string& text);
// The text of a payload: byte count / 2 characters (an odd last byte is not part of it).
std::u16string DecodePushText(const void* data, size_t length);

}  // namespace push
