// Socket helpers of the messaging library: a byte buffer that grows without
// zero-filling, deadlines, and whole-buffer sends and receives on non-blocking sockets that give
// up at a deadline. Thread-safe (no shared state).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "win32/owners.h"

namespace bexlo {

using UniqueFd = win32::UniqueFd;

// A descriptor held by several owners (a server's connection and the deferred answer of its
// request): closed when the last of them lets it go, so that its number passes to no other file
// while one of them may still use it. Each owner's copy is used by one thread at a time.
class SharedFd {
 public:
  SharedFd() = default;
  explicit SharedFd(UniqueFd fd) : fd_(std::make_shared<UniqueFd>(std::move(fd))) {}
  // -1 once this owner let it go.
  int get() const { return fd_ ? fd_->get() : -1; }
  bool valid() const { return get() >= 0; }
  // Lets it go: it is closed unless another owner still holds it.
  void Reset() { fd_.reset(); }

 private:
  std::shared_ptr<UniqueFd> fd_;
};

// Bytes of a message: grows on demand, keeps its storage for reuse, and leaves new bytes
// uninitialised (they are always overwritten by a receive or a copy). Not thread-safe.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Makes room for `capacity` bytes, keeping the current ones; false when memory ran out.
  bool Reserve(size_t capacity) { return capacity <= capacity_ || Grow(capacity); }
  // Sets the size, growing the storage (to exactly `size`) when needed; false when memory ran out.
  bool Resize(size_t size) {
    if (!Reserve(size)) return false;
    size_ = size;
    return true;
  }
  bool Assign(const void* bytes, size_t size);  // copies with CopyBytes
  // Gives the storage back.
  void Release();

 private:
  bool Grow(size_t capacity);

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Copies `size` bytes in pieces of at most 2 KiB. The C library moves larger blocks with a string
// instruction that becomes many times slower when source and destination lie only a few bytes
// apart modulo 4 KiB, as a payload at its odd offset in a request buffer often does from the
// answer's storage; below that size it copies with vector registers, at full speed whatever the
// offsets.
void CopyBytes(uint8_t* to, const uint8_t* from, size_t size);

using Clock = std::chrono::steady_clock;

// A point in time after which an operation gives up; `infinite` never passes.
struct Deadline {
  Clock::time_point at;
  bool infinite = false;

  static Deadline AfterMs(uint32_t ms);
  static Deadline Never() { return Deadline{Clock::time_point::max(), true}; }
  bool Passed() const { return !infinite && Clock::now() >= at; }
  // Milliseconds left for poll(): -1 for no limit, 0 when passed.
  int PollTimeout() const;
  // Whether more than `ms` is left (always, for `infinite`).
  bool MoreThan(uint32_t ms) const;
};

// Results of the helpers: 0 done, 4 the deadline passed, 109 the peer closed or reset the
// connection, another Windows error code for other failures.
constexpr int kIoTimeout = 4;
constexpr int kIoBroken = 109;

// Sends all bytes of the buffers (which are consumed) by the deadline. With `stallMs`, it also
// gives up when the peer takes nothing for that long, so a slow but steady reader of a large
// message is served while one that stopped reading is not waited for.
// `*taken` (when given) counts the bytes the peer took, also when the send fails.
int SendAll(int fd, iovec* iov, int count, const Deadline& deadline, uint32_t stallMs = 0,
            size_t* taken = nullptr);
// As SendAll, with a time-out of `timeoutMs` counted from the first time the peer's socket is
// full rather than from the call: a send that the socket takes at once, as a short answer
// nearly always is, reads no clock. The wait still ends at that deadline, and the stall window
// (`stallMs`, 0 for none) is kept as in SendAll.
int SendAllWithin(int fd, iovec* iov, int count, uint32_t timeoutMs, uint32_t stallMs = 0);
// Waits until the descriptor is readable (or writable); 0, 4 at the deadline, else an error.
int WaitReadable(int fd, const Deadline& deadline);
// Receives exactly `size` bytes. A connection closed before the first byte gives 109 as well;
// `*closedClean` (when given) tells that case apart. With `sliceMs`, the socket is one that
// PrepareReceiveSlice made: while more than a slice is left before the deadline, the bytes are
// waited for in the receive itself (one system call for all of them when they come together);
// closer to it, a poll ends the wait at the deadline.
int RecvAll(int fd, void* buffer, size_t size, const Deadline& deadline,
            bool* closedClean = nullptr, uint32_t sliceMs = 0);

// Makes a connected socket's receives wait in the kernel, each for at most `sliceMs`: a receive
// without MSG_DONTWAIT then takes the bytes as soon as they come, without a poll before it, and
// ends with EAGAIN when the slice passes. Sends and the receives that pass MSG_DONTWAIT are not
// changed. 0 or an error code.
int PrepareReceiveSlice(int fd, uint32_t sliceMs);

}  // namespace bexlo
