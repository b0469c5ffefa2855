// Network event records and their batches.
#include "net_events.h"

#include <arpa/inet.h>

#include <cstring>

namespace winfw::wire {
namespace {

using nlohmann::json;

// Reads the value in the form the parser stored it in. Sending integers through double would round
// those above 2^53, which a 64-bit filterId can reach.
template <typename T>
T Number(const json& event, const char* field) {
  auto found = event.find(field);
  if (found == event.end() || !found->is_number()) return T{};
  if (found->is_number_float()) return static_cast<T>(found->get<double>());
  if (found->is_number_unsigned()) return static_cast<T>(found->get<uint64_t>());
  return static_cast<T>(found->get<long long>());
}

std::string Text(const json& event, const char* field) {
  auto found = event.find(field);
  return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so an IPv4 address leaves the other 12 bytes
// of the record's field at zero. The result decides whether the caller sets the address's flag.
bool Address(const std::string& text, uint8_t version, uint8_t* bytes) {
  if (text.empty() || version == 0) return false;
  return ::inet_pton(version == 6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

// Fixed part of a record: type 4, protocol, version, flags 3, ports 4, filter 8, layer 2,
// direction 4, failure 4, addresses 32.
constexpr size_t kFixedBytes = 4 + 3 + 4 + 8 + 2 + 4 + 4 + 32;

// Writes the lowest byte first, whatever the machine's own order: 0x1234 in 2 bytes becomes 34 12.
// Bits above the given width are dropped.
void Put(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves back until it stands at the
// start of a character. If a two-byte character occupies bytes 4095 and 4096, end goes from 4096
// to 4095 and the whole character is left out.
std::string_view Cut(std::string_view text) {
  if (text.size() <= kMaxNetEventText) return text;
  size_t end = kMaxNetEventText;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Reads little-endian numbers and byte runs from a body, failing once past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Take(size_t count, std::string_view* out) {
    // at_ never passes the size, so the subtraction cannot wrap, whereas at_ + count could for a
    // huge count. The view handed out points into the body and is valid only as long as the body
    // is.
    if (bytes_.size() - at_ < count) return false;
    *out = bytes_.substr(at_, count);
    at_ += count;
    return true;
  }
  template <typename T>
  bool Get(T* value) {
    std::string_view raw;
    if (!Take(sizeof(T), &raw)) return false;
    uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift, since shifting a plain int by 32 or more
    // is undefined.
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{static_cast<uint8_t>(raw[i])} << (8 * i);
    *value = static_cast<T>(v);
    return true;
  }
  bool Text(std::string* out) {
    uint16_t length = 0;
    std::string_view raw;
    // Longer texts are never sent (AppendNetEvent cuts them).
    if (!Get(&length) || length > kMaxNetEventText || !Take(length, &raw)) return false;
    out->assign(raw);
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// The || chain runs left to right, so its order is the order of the fields on the wire and must
// match AppendNetEvent. Get takes sizeof(T) bytes, so changing a field's type in NetEventRecord
// also changes the format read here, and the widths given to Put must follow.
bool DecodeRecord(std::string_view bytes, NetEventRecord* record) {
  Reader in(bytes);
  std::string_view local, remote;
  if (!in.Get(&record->type) || !in.Get(&record->protocol) || !in.Get(&record->ipVersion) ||
      !in.Get(&record->flags) || !in.Get(&record->localPort) || !in.Get(&record->remotePort) ||
      !in.Get(&record->filterId) || !in.Get(&record->layerId) || !in.Get(&record->direction) ||
      !in.Get(&record->failure) || !in.Take(16, &local) || !in.Take(16, &remote) ||
      !in.Text(&record->application) || !in.Text(&record->user))
    return false;
  std::memcpy(record->localAddress, local.data(), 16);
  std::memcpy(record->remoteAddress, remote.data(), 16);
  return true;
}

}  // namespace

NetEventRecord NetEventFromJson(const json& event) {
  NetEventRecord record;
  if (!event.is_object()) return record;
  record.type = Number<uint32_t>(event, "type");
  record.protocol = Number<uint8_t>(event, "protocol");
  const std::string version = Text(event, "ipVersion");
  // A missing version counts as IPv4. Any other text gives 0, which makes Address refuse both
  // addresses and leaves their flags unset.
  record.ipVersion = version == "6" ? 6 : (version == "4" || version.empty() ? 4 : 0);
  if (Address(Text(event, "localAddress"), record.ipVersion, record.localAddress))
    record.flags |= NetEventRecord::kLocalAddress;
  if (Address(Text(event, "remoteAddress"), record.ipVersion, record.remoteAddress))
    record.flags |= NetEventRecord::kRemoteAddress;
  // The flag is what tells a port of 0 from an event without a port, as localPort is 0 in both
  // cases.
  if (event.contains("localPort")) {
    record.localPort = Number<uint16_t>(event, "localPort");
    record.flags |= NetEventRecord::kLocalPort;
  }
  if (event.contains("remotePort")) {
    record.remotePort = Number<uint16_t>(event, "remotePort");
    record.flags |= NetEventRecord::kRemotePort;
  }
  auto loopback = event.find("loopback");
  if (loopback != event.end() && loopback->is_boolean() && loopback->get<bool>())
    record.flags |= NetEventRecord::kLoopback;
  record.filterId = Number<uint64_t>(event, "filterId");
  record.layerId = Number<uint16_t>(event, "layerId");
  record.direction = Number<uint32_t>(event, "direction");
  record.failure = Number<uint32_t>(event, "failure");
  record.application = Text(event, "application");
  record.user = Text(event, "user");
  return record;
}

void AppendNetEvent(const NetEventRecord& record, std::string* out) {
  const std::string_view application = Cut(record.application), user = Cut(record.user);
  // The length leaves out its own two bytes. With both texts empty it is 61 + 2 + 2 = 65, and with
  // both at the 4096 limit 8257, which fits the u16; without Cut a long text could overflow it.
  const size_t length = kFixedBytes + 2 + application.size() + 2 + user.size();
  Put(out, length, 2);
  Put(out, record.type, 4);
  Put(out, record.protocol, 1);
  Put(out, record.ipVersion, 1);
  Put(out, record.flags, 1);
  Put(out, record.localPort, 2);
  Put(out, record.remotePort, 2);
  Put(out, record.filterId, 8);
  Put(out, record.layerId, 2);
  Put(out, record.direction, 4);
  Put(out, record.failure, 4);
  out->append(reinterpret_cast<const char*>(record.localAddress), 16);
  out->append(reinterpret_cast<const char*>(record.remoteAddress), 16);
  Put(out, application.size(), 2);
  out->append(application);
  Put(out, user.size(), 2);
  out->append(user);
}

// The count must equal the number of encoded records passed in: the decoder reads exactly that
// many and refuses a body with too few or with bytes left over. The 12 reserved bytes are lost (8)
// and count (4).
std::string NetEventBatch(std::string_view records, uint32_t count, uint64_t lost) {
  std::string body(kNetEventBatchMark, sizeof kNetEventBatchMark);
  body.reserve(sizeof kNetEventBatchMark + 12 + records.size());
  Put(&body, lost, 8);
  Put(&body, count, 4);
  body.append(records);
  return body;
}

bool IsNetEventBatch(std::string_view body) {
  // The size is tested first because memcmp reads all four bytes of the mark.
  return body.size() >= sizeof kNetEventBatchMark &&
         std::memcmp(body.data(), kNetEventBatchMark, sizeof kNetEventBatchMark) == 0;
}

// Checks the mark, reads lost and count, then takes one length-prefixed slice per record and
// decodes it alone, so a bad field cannot read into the next record. On a failure midway, the
// records decoded so far and lost remain set, so the outputs count only when the result is true.
bool DecodeNetEventBatch(std::string_view body, std::vector<NetEventRecord>* records,
                         uint64_t* lost) {
  records->clear();
  *lost = 0;
  if (!IsNetEventBatch(body)) return false;
  Reader in(body.substr(sizeof kNetEventBatchMark));
  uint32_t count = 0;
  if (!in.Get(lost) || !in.Get(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t length = 0;
    std::string_view bytes;
    // Each record takes at least its length and fixed part: a count beyond the body's bytes
    // fails here, before anything is kept for it.
    if (!in.Get(&length) || !in.Take(length, &bytes)) return false;
    NetEventRecord record;
    if (!DecodeRecord(bytes, &record)) return false;
    records->push_back(std::move(record));
  }
  return in.done();
}

}  // namespace winfw::wire
