// Socket helpers of the messaging library: an owned descriptor, deadlines, and whole-buffer
// sends and receives on non-blocking sockets that give up at a deadline. Thread-safe (no state).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bexlo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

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
};

// Results of the helpers: 0 done, 4 the deadline passed, 109 the peer closed or reset the
// connection, another Windows error code for other failures.
constexpr int kIoTimeout = 4;
constexpr int kIoBroken = 109;

// Sends all bytes of the buffers (which are consumed).
int SendAll(int fd, iovec* iov, int count, const Deadline& deadline);
// Receives exactly `size` bytes. A connection closed before the first byte gives 109 as well;
// `*closedClean` (when given) tells that case apart.
int RecvAll(int fd, void* buffer, size_t size, const Deadline& deadline,
            bool* closedClean = nullptr);

}  // namespace bexlo
