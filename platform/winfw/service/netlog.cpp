// The nflog group's messages into classify-drop records.
#include "netlog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

#include "events.h"
#include "win32/identity.h"
#include "win32/utf.h"

namespace winfw::service {
namespace {

// Reads the logged drops on a thread of its own and publishes them to the event hub. Loop receives
// a datagram, the library calls OnMessage for the packets in it, and OnPacket counts each, has
// Translate turn its prefix and bytes into a record, and adds the filter id. Start sets up the
// handle, the group, the stop pipe and the thread in that order; Stop undoes whatever part of this
// exists, so it also serves a failed Start and the destructor.
constexpr uint16_t kLayerConnectV4 = 48, kLayerConnectV6 = 50;
constexpr uint16_t kLayerAcceptV4 = 44, kLayerAcceptV6 = 46;

// Works by fixed columns: the direction at index 6, a space at 7, and from 8 on either "d" or a
// decimal position. "winfw o 12" gives outbound and 1 * 10 + 2 = 12. On false the direction may
// already be set, so origin counts only on true.
bool ParsePrefix(std::string_view prefix, NetLogReader::Origin* origin) {
  // "winfw o 12", "winfw i d"; the kernel may hand the prefix with its NUL.
  while (!prefix.empty() && prefix.back() == '\0') prefix.remove_suffix(1);
  if (prefix.size() < 9 || prefix.substr(0, 6) != "winfw " || prefix[7] != ' ') return false;
  if (prefix[6] != 'o' && prefix[6] != 'i') return false;
  origin->outbound = prefix[6] == 'o';
  std::string_view what = prefix.substr(8);
  if (what == "d") {
    origin->isDefault = true;
    return true;
  }
  // At most nine digits: 999999999 fits even a 32-bit size_t, so the loop below cannot overflow.
  if (what.empty() || what.size() > 9) return false;
  size_t position = 0;
  for (char c : what) {
    if (c < '0' || c > '9') return false;
    position = position * 10 + static_cast<size_t>(c - '0');
  }
  origin->position = position;
  return true;
}

// TCP, UDP and SCTP, whose headers all begin with the source and destination ports, two bytes
// each.
bool HasPorts(uint8_t protocol) { return protocol == 6 || protocol == 17 || protocol == 132; }

int OnMessage(struct nflog_g_handle*, struct nfgenmsg*, struct nflog_data* data, void* context) {
  auto* reader = static_cast<NetLogReader*>(context);
  const char* prefix = nflog_get_prefix(data);
  char* payload = nullptr;
  int length = nflog_get_payload(data, &payload);
  uint32_t uid = 0;
  // Optional, because uid 0 is a real account (root) and cannot stand for "none".
  std::optional<uint32_t> account;
  if (nflog_get_uid(data, &uid) == 0) account = uid;
  reader->OnPacket(prefix != nullptr ? std::string_view(prefix) : std::string_view(),
                   reinterpret_cast<const uint8_t*>(payload),
                   length > 0 && payload != nullptr ? static_cast<size_t>(length) : 0, account);
  return 0;
}

}  // namespace

// Reads only within `length`, as the packet may have been cut when it was copied. Without a whole
// IP header there is no record; a packet cut after it still gives one, only without ports.
std::optional<wire::NetEventRecord> NetLogReader::Translate(std::string_view prefix,
                                                            const uint8_t* payload, size_t length,
                                                            std::optional<uint32_t> uid,
                                                            Origin* origin, Skip* skip) {
  *skip = Skip::kNone;
  if (!ParsePrefix(prefix, origin)) {
    *skip = Skip::kPrefix;
    return std::nullopt;
  }
  if (payload == nullptr || length < 1) {
    *skip = Skip::kTruncated;
    return std::nullopt;
  }
  const int version = payload[0] >> 4;
  wire::NetEventRecord record;
  record.type = 3;
  record.direction = origin->outbound ? 0 : 1;
  size_t transport = 0, addressBytes = 0;
  const uint8_t *source = nullptr, *destination = nullptr;
  if (version == 4) {
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the least a header has.
    // Options make it longer and move the ports.
    const size_t header = static_cast<size_t>(payload[0] & 0x0F) * 4;
    if (length < 20 || header < 20 || length < header) {
      *skip = Skip::kTruncated;
      return std::nullopt;
    }
    record.protocol = payload[9];
    source = payload + 12;
    destination = payload + 16;
    addressBytes = 4;
    transport = header;
    record.ipVersion = 4;
    record.layerId = origin->outbound ? kLayerConnectV4 : kLayerAcceptV4;
  } else if (version == 6) {
    if (length < 40) {
      *skip = Skip::kTruncated;
      return std::nullopt;
    }
    record.protocol = payload[6];
    source = payload + 8;
    destination = payload + 24;
    addressBytes = 16;
    transport = 40;
    record.ipVersion = 6;
    record.layerId = origin->outbound ? kLayerConnectV6 : kLayerAcceptV6;
  } else {
    *skip = Skip::kFamily;
    return std::nullopt;
  }
  // The local end is the source of an outbound packet but the destination of an inbound one; the
  // ports below follow the same rule.
  std::memcpy(record.localAddress, origin->outbound ? source : destination, addressBytes);
  std::memcpy(record.remoteAddress, origin->outbound ? destination : source, addressBytes);
  record.flags |= wire::NetEventRecord::kLocalAddress | wire::NetEventRecord::kRemoteAddress;
  if (HasPorts(record.protocol) && length >= transport + 4) {
    // Network byte order: the bytes 0x01 0xBB give 256 + 187 = 443.
    const uint16_t sourcePort =
        static_cast<uint16_t>(payload[transport] << 8 | payload[transport + 1]);
    const uint16_t destinationPort =
        static_cast<uint16_t>(payload[transport + 2] << 8 | payload[transport + 3]);
    record.localPort = origin->outbound ? sourcePort : destinationPort;
    record.remotePort = origin->outbound ? destinationPort : sourcePort;
    record.flags |= wire::NetEventRecord::kLocalPort | wire::NetEventRecord::kRemotePort;
  }
  if (uid)
    record.user = win32::Utf16ToUtf8(win32::identity::SidStringForUid(static_cast<uid_t>(*uid)));
  return record;
}

NetLogReader::NetLogReader(EventHub& hub, FilterOfRule filterOfRule)
    : hub_(hub), filterOfRule_(std::move(filterOfRule)) {}

NetLogReader::~NetLogReader() { Stop(); }

bool NetLogReader::Start(std::string* error) {
  handle_ = nflog_open();
  if (handle_ == nullptr) {
    *error = std::string("nflog_open: ") + std::strerror(errno);
    return false;
  }
  group_ = nflog_bind_group(handle_, kGroup);
  // 128 bytes of each packet suffice: the longest IPv4 header is 60 bytes, the IPv6 one 40, and
  // the ports take 4 more.
  if (group_ == nullptr || nflog_set_mode(group_, NFULNL_COPY_PACKET, 128) < 0 ||
      nflog_callback_register(group_, &OnMessage, this) < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    *error = std::string("cannot bind the nflog group: ") + std::strerror(errno);
    Stop();
    return false;
  }
  // Last, as Loop uses the handle and the pipe without checking them.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void NetLogReader::Stop() {
  if (thread_.joinable()) {
    // The byte ends a poll that has no timeout. The join comes before the closing below, since
    // Loop uses the handle and the pipe until it returns.
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &byte, 1);
    thread_.join();
  }
  if (group_ != nullptr) nflog_unbind_group(group_);
  group_ = nullptr;
  if (handle_ != nullptr) nflog_close(handle_);
  handle_ = nullptr;
  // Back to -1, so that a second Stop, such as the destructor's, closes nothing twice.
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void NetLogReader::Loop() {
  const int fd = nflog_fd(handle_);
  // Aligned because the library reads the netlink headers in place.
  alignas(8) char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so that a steady stream of packets cannot put off a stop.
    if (fds[1].revents != 0) return;
    // Does not block even if poll's report left nothing to read; a blocked recv would not notice
    // the stop pipe.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      // A burst the socket's buffer could not hold is lost; reading goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    // OnMessage runs inside this call, on this thread.
    if (nflog_handle_packet(handle_, buffer, static_cast<int>(n)) < 0) ++skipped_;
  }
}

void NetLogReader::OnPacket(std::string_view prefix, const uint8_t* payload, size_t length,
                            std::optional<uint32_t> uid) {
  ++packets_;
  // Spares the parsing when nobody listens; the packet is counted all the same.
  if (!hub_.Collecting()) return;
  Origin origin;
  Skip skip = Skip::kNone;
  std::optional<wire::NetEventRecord> record =
      Translate(prefix, payload, length, uid, &origin, &skip);
  if (!record) {
    ++skipped_;
    return;
  }
  // The defaults have fixed ids and no position. A position without a filter gives 0, and the
  // event is still published.
  record->filterId = origin.isDefault ? (origin.outbound ? EventHub::kDefaultOutboundFilter
                                                         : EventHub::kDefaultInboundFilter)
                                      : filterOfRule_(origin.position);
  hub_.PublishNetEvent(*record);
}

}  // namespace winfw::service
