// The wire format between a sender and a server. On a connection the sender sends a request frame
// and the server answers with one reply frame; the sender may then send its next request on the
// same connection. A posted request is answered (status only) as soon as it is read, before its
// callback runs; the sender reads that answer before it sends its next request on the connection,
// so a server never finds more than one request of a connection to read. Pure functions;
// thread-safe.
//
// Every frame starts with a 24-byte little-endian header:
//   0  u32  magic 0x4F4C5842 ("BXLO")
//   4  u8   version 1
//   5  u8   kind: 1 request, 2 reply
//   6  u16  flags: request bit 0 = post (the reply is sent before the callback runs); others 0
//   8  u32  request: message type;  reply: status (0 delivered, 3 no such server, 5 denied)
//   12 i32  request: 0;             reply: the callback's return code
//   16 u16  request: target name length (1..255); reply: 0
//   18 u16  request: sender channel length (0..255); reply: 0
//   20 u32  payload length (at most BEXLO_MAX_MESSAGE_SIZE)
// followed by the target name, the sender channel (neither holding a NUL) and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo {

constexpr uint32_t kFrameMagic = 0x4F4C5842;
constexpr uint8_t kFrameVersion = 1;
constexpr size_t kHeaderSize = 24;
constexpr uint8_t kKindRequest = 1;
constexpr uint8_t kKindReply = 2;
constexpr uint16_t kFlagPost = 1;

struct FrameHeader {
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t word = 0;  // message type or status
  int32_t code = 0;   // return code (reply)
  uint16_t nameLength = 0;
  uint16_t senderLength = 0;
  uint32_t payloadLength = 0;

  size_t BodySize() const { return size_t{nameLength} + senderLength + payloadLength; }
};

struct Request {
  uint32_t messageType = 0;
  bool post = false;
  std::string name;
  std::string sender;
  std::vector<uint8_t> payload;
};

struct Reply {
  uint32_t status = 0;
  int32_t returnCode = 0;
  std::vector<uint8_t> payload;
};

// The header of a frame of the expected kind, or nothing when the 24 bytes are malformed
// (magic, version, kind, flags, reserved fields, lengths out of bounds).
std::optional<FrameHeader> DecodeHeader(const uint8_t* bytes, size_t size, uint8_t expectedKind);

// A request's body seen in place: views into the bytes it was parsed from.
struct RequestView {
  uint32_t messageType = 0;
  bool post = false;
  std::string_view name;
  std::string_view sender;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
};

// A request from its header and body; nothing when the size does not match the header or a
// name holds a NUL byte.
std::optional<RequestView> ParseRequestBody(const FrameHeader& header, const uint8_t* body,
                                            size_t size);

// A whole request or reply frame from exactly `size` bytes; nothing when malformed or when the
// length does not match.
std::optional<Request> DecodeRequest(const uint8_t* bytes, size_t size);
std::optional<Reply> DecodeReply(const uint8_t* bytes, size_t size);

// The 24-byte headers; the caller sends the names and payload after them.
void EncodeRequestHeader(uint8_t out[kHeaderSize], uint32_t messageType, bool post,
                         size_t nameLength, size_t senderLength, size_t payloadLength);
void EncodeReplyHeader(uint8_t out[kHeaderSize], uint32_t status, int32_t returnCode,
                       size_t payloadLength);

// Whole frames, for tests and the fuzz target.
std::vector<uint8_t> EncodeRequest(const Request& request);
std::vector<uint8_t> EncodeReply(const Reply& reply);

}  // namespace bexlo
