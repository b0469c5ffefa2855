// The engine's channel: frames of a 32-bit little-endian length and a UTF-8 JSON object, over the
// private Unix socket <root>/kavo/engine.sock. FrameDecoder takes bytes as they arrive and hands
// back whole frames; nothing is allocated from an announced length. Not thread-safe: one decoder
// per connection, used by its reading thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::wire {

// The longest text a call carries, and the longest frame (a text escaped in JSON, with room).
constexpr size_t kMaxText = 1u << 20;
constexpr size_t kMaxFrame = 7u << 20;

std::filesystem::path EngineFolder();  // <root>/kavo
std::filesystem::path SocketPath();    // <root>/kavo/engine.sock
std::filesystem::path DataFolder();    // <root>/kavo/data, the service's own

// The frame of a body: its length, then its bytes.
std::string Encode(std::string_view body);

class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kTooLong };
  void Feed(const char* data, size_t size) { buffer_.append(data, size); }
  // The next whole frame's body in `body`; kTooLong when a frame announces more than kMaxFrame
  // (the stream cannot be followed past it).
  Result Next(std::string* body);
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  size_t offset_ = 0;
};

// Writes all of `data`, retrying on EINTR; false on any error (the peer has gone).
bool WriteAll(int fd, std::string_view data);

// Connects to the engine's socket (close-on-exec, blocking); -1 when nobody listens. The peer must
// be an administrator or this process's own account: nobody else can stand in for the engine.
int ConnectToEngine();

// The peer's account of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd);

}  // namespace kavo::wire
