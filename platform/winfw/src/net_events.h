// The network events of the filtering engine as the service hands them to a collecting
// subscriber: one record per event, with the fields the engine's event header and its drop or
// failure part carry. A subscriber's wait is answered with a batch of records in a compact field
// encoding rather than JSON text, so that an event costs its subscriber no parse of field names:
//
//   "WFNE", lost (u64), count (u32), then count times: length (u16) and that many bytes of
//   type (u32), protocol (u8), ipVersion (u8), flags (u8), localPort (u16), remotePort (u16),
//   filterId (u64), layerId (u16), direction (u32), failure (u32), local and remote address (16
//   bytes each), application and user (each a u16 length and its UTF-8 bytes).
//
// Little-endian throughout. Every other answer of the service stays JSON (a JSON answer never
// starts with the batch's mark). Plain functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace winfw::wire {

struct NetEventRecord {
  // Which optional fields the record has.
  enum Flag : uint8_t {
    kLocalAddress = 1,
    kRemoteAddress = 2,
    kLocalPort = 4,
    kRemotePort = 8,
    kLoopback = 16,
  };
  uint32_t type = 0;
  uint8_t protocol = 0;
  uint8_t ipVersion = 4;  // 4, 6, or 0 for none
  uint8_t flags = 0;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint64_t filterId = 0;
  uint16_t layerId = 0;
  uint32_t direction = 0;
  uint32_t failure = 0;
  // The address's bytes in network order: an IPv4 address in the first four.
  uint8_t localAddress[16] = {};
  uint8_t remoteAddress[16] = {};
  std::string application;  // UTF-8; empty for none
  std::string user;         // SID text; empty for none
};

constexpr char kNetEventBatchMark[4] = {'W', 'F', 'N', 'E'};
// Texts longer than this are cut (at a character's start) so that a record's length fits.
constexpr size_t kMaxNetEventText = 4096;

// The record of an event given as JSON fields (as the winfw tool reports them): numbers and texts
// of the wrong kind read as absent, addresses as text in the record's IP version.
NetEventRecord NetEventFromJson(const nlohmann::json& event);

// Appends one record's encoding (its length and bytes) to `out`.
void AppendNetEvent(const NetEventRecord& record, std::string* out);
// A batch of records already encoded one after another by AppendNetEvent.
std::string NetEventBatch(std::string_view records, uint32_t count, uint64_t lost);
// Whether `body` is a batch (starts with the mark), rather than a JSON answer.
bool IsNetEventBatch(std::string_view body);
// Decodes a batch; false for anything that is not one whole (cut short, a count or length that
// does not match, trailing bytes). Unknown trailing bytes inside a record are skipped.
bool DecodeNetEventBatch(std::string_view body, std::vector<NetEventRecord>* records,
                         uint64_t* lost);

}  // namespace winfw::wire
