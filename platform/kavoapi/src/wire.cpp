/*
 * Frames bodies for the engine's Unix socket, splits the received stream back into bodies, and
 * opens connections to the engine. Encode and FrameDecoder::Next agree on a four-byte length in
 * front of the body. The decoder consumes by moving offset_ and compacts buffer_ only when it runs
 * short or is used up, so a batch of small frames is not shifted once per frame. ConnectToEngine
 * gives out a descriptor only after PeerUid has told which account is behind the socket.
 */
#include "wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/identity.h"
#include "win32/machine.h"

namespace kavo::wire {

std::filesystem::path EngineFolder() { return win32::machine::Root() / "kavo"; }
std::filesystem::path SocketPath() { return EngineFolder() / "engine.sock"; }
std::filesystem::path DataFolder() { return EngineFolder() / "data"; }

std::string Encode(std::string_view body) {
  std::string frame(4 + body.size(), '\0');
  uint32_t length = static_cast<uint32_t>(body.size());
  // Lowest byte first: a body of 300 bytes (0x12c) gets the prefix 2c 01 00 00.
  for (int i = 0; i < 4; ++i)
    frame[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

FrameDecoder::Result FrameDecoder::Next(std::string* body) {
  size_t available = buffer_.size() - offset_;
  if (available < 4) {
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    return Result::kNeedMore;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  uint32_t length = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  // Refused without waiting for the body and without moving offset_, so a later call gives
  // kTooLong again.
  if (length > kMaxFrame) return Result::kTooLong;
  if (available - 4 < length) {
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    return Result::kNeedMore;
  }
  body->assign(buffer_, offset_ + 4, length);
  offset_ += 4 + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return Result::kFrame;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which by default would end the process.
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::optional<uid_t> PeerUid(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

int ConnectToEngine() {
  std::string path = SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL needs room too, so a path exactly as long as the array is refused.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  std::optional<uid_t> peer = PeerUid(fd);
  if (!peer || (*peer != ::geteuid() && !win32::identity::IsAdministratorUid(*peer))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kavo::wire
