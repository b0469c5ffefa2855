/*
 * Converts requests and replies to and from their byte form. Decoding runs in two stages: the
 * fixed header is checked first, so that its lengths can be relied on, and the body is then split
 * by those lengths. Parsing a request yields views into the caller's bytes, which DecodeRequest
 * copies into owned strings and a vector. Encoding writes the header through one shared routine,
 * and the whole-frame functions append the variable parts in the order the parser expects. The
 * functions share no mutable state.
 */
#include "frame.h"

#include <cstring>

#include "bexlo/bexlo.h"

namespace bexlo {
namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Write32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Lengths are narrowed to their fields without a check, so callers must keep them in range: a name
// of 65536 bytes would be written as length 0.
void EncodeHeader(uint8_t* out, uint8_t kind, uint16_t flags, uint32_t word, int32_t code,
                  size_t nameLength, size_t senderLength, size_t payloadLength) {
  Write32(out, kFrameMagic);
  out[4] = kFrameVersion;
  out[5] = kind;
  Write16(out + 6, flags);
  Write32(out + 8, word);
  Write32(out + 12, static_cast<uint32_t>(code));
  Write16(out + 16, static_cast<uint16_t>(nameLength));
  Write16(out + 18, static_cast<uint16_t>(senderLength));
  Write32(out + 20, static_cast<uint32_t>(payloadLength));
}

// The length test comes first because an empty part may come with a null pointer, which memchr
// must not be given.
bool HasNul(const uint8_t* p, size_t n) { return n != 0 && std::memchr(p, 0, n) != nullptr; }

}  // namespace

std::optional<FrameHeader> DecodeHeader(const uint8_t* bytes, size_t size, uint8_t expectedKind) {
  // Success therefore implies at least 24 bytes, which lets the whole-frame decoders subtract
  // kHeaderSize from the size without wrapping.
  if (bytes == nullptr || size < kHeaderSize) return std::nullopt;
  if (Read32(bytes) != kFrameMagic || bytes[4] != kFrameVersion || bytes[5] != expectedKind)
    return std::nullopt;
  FrameHeader h;
  h.kind = bytes[5];
  h.flags = Read16(bytes + 6);
  h.word = Read32(bytes + 8);
  h.code = static_cast<int32_t>(Read32(bytes + 12));
  h.nameLength = Read16(bytes + 16);
  h.senderLength = Read16(bytes + 18);
  h.payloadLength = Read32(bytes + 20);
  if (h.payloadLength > BEXLO_MAX_MESSAGE_SIZE) return std::nullopt;
  if (expectedKind == kKindRequest) {
    // Unknown flag bits are refused, not ignored: flags 3 leaves 2 after the mask and fails.
    if ((h.flags & ~kFlagPost) != 0 || h.code != 0) return std::nullopt;
    if (h.nameLength == 0 || h.nameLength > BEXLO_MAX_NAME_LENGTH ||
        h.senderLength > BEXLO_MAX_NAME_LENGTH)
      return std::nullopt;
  } else {
    if (h.flags != 0 || h.nameLength != 0 || h.senderLength != 0) return std::nullopt;
  }
  return h;
}

std::optional<RequestView> ParseRequestBody(const FrameHeader& header, const uint8_t* body,
                                            size_t size) {
  // The exact match keeps the pointers below inside the body: name length 2, sender length 0 and
  // payload length 3 need exactly 5 bytes, with the payload at offset 2.
  if (size != header.BodySize() || (size != 0 && body == nullptr)) return std::nullopt;
  const uint8_t* name = body;
  const uint8_t* sender = name + header.nameLength;
  const uint8_t* payload = sender + header.senderLength;
  if (HasNul(name, header.nameLength) || HasNul(sender, header.senderLength)) return std::nullopt;
  RequestView r;
  r.messageType = header.word;
  r.post = (header.flags & kFlagPost) != 0;
  r.name = std::string_view(reinterpret_cast<const char*>(name), header.nameLength);
  r.sender = std::string_view(reinterpret_cast<const char*>(sender), header.senderLength);
  r.payload = header.payloadLength != 0 ? payload : nullptr;
  r.payloadLength = header.payloadLength;
  return r;
}

std::optional<Request> DecodeRequest(const uint8_t* bytes, size_t size) {
  auto header = DecodeHeader(bytes, size, kKindRequest);
  if (!header) return std::nullopt;
  auto view = ParseRequestBody(*header, bytes + kHeaderSize, size - kHeaderSize);
  if (!view) return std::nullopt;
  Request r;
  r.messageType = view->messageType;
  r.post = view->post;
  r.name = std::string(view->name);
  r.sender = std::string(view->sender);
  if (view->payloadLength != 0)
    r.payload.assign(view->payload, view->payload + view->payloadLength);
  return r;
}

std::optional<Reply> DecodeReply(const uint8_t* bytes, size_t size) {
  auto header = DecodeHeader(bytes, size, kKindReply);
  // The whole remainder is payload, since DecodeHeader refuses a reply with a name or sender
  // length.
  if (!header || size - kHeaderSize != header->payloadLength) return std::nullopt;
  Reply r;
  r.status = header->word;
  r.returnCode = header->code;
  r.payload.assign(bytes + kHeaderSize, bytes + size);
  return r;
}

void EncodeRequestHeader(uint8_t out[kHeaderSize], uint32_t messageType, bool post,
                         size_t nameLength, size_t senderLength, size_t payloadLength) {
  // The code is 0 because DecodeHeader rejects a request carrying anything else there.
  EncodeHeader(out, kKindRequest, post ? kFlagPost : 0, messageType, 0, nameLength, senderLength,
               payloadLength);
}

void EncodeReplyHeader(uint8_t out[kHeaderSize], uint32_t status, int32_t returnCode,
                       size_t payloadLength) {
  EncodeHeader(out, kKindReply, 0, status, returnCode, 0, 0, payloadLength);
}

std::vector<uint8_t> EncodeRequest(const Request& request) {
  std::vector<uint8_t> out(kHeaderSize);
  EncodeRequestHeader(out.data(), request.messageType, request.post, request.name.size(),
                      request.sender.size(), request.payload.size());
  // The header holds only lengths, no offsets, so this order must match ParseRequestBody.
  out.insert(out.end(), request.name.begin(), request.name.end());
  out.insert(out.end(), request.sender.begin(), request.sender.end());
  out.insert(out.end(), request.payload.begin(), request.payload.end());
  return out;
}

std::vector<uint8_t> EncodeReply(const Reply& reply) {
  std::vector<uint8_t> out(kHeaderSize);
  EncodeReplyHeader(out.data(), reply.status, reply.returnCode, reply.payload.size());
  out.insert(out.end(), reply.payload.begin(), reply.payload.end());
  return out;
}

}  // namespace bexlo
