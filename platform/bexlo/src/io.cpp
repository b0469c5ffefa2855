#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "win32/base.h"

namespace bexlo {

bool Buffer::Grow(size_t capacity) {
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
  if (!grown) return false;
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
  return true;
}

void CopyBytes(uint8_t* to, const uint8_t* from, size_t size) {
  constexpr size_t kPiece = 2048;
  for (; size > kPiece; size -= kPiece, to += kPiece, from += kPiece) std::memcpy(to, from, kPiece);
  if (size != 0) std::memcpy(to, from, size);
}

bool Buffer::Assign(const void* bytes, size_t size) {
  size_ = 0;
  if (!Resize(size)) return false;
  if (size != 0) CopyBytes(data_.get(), static_cast<const uint8_t*>(bytes), size);
  return true;
}

void Buffer::Release() {
  data_.reset();
  size_ = capacity_ = 0;
}

Deadline Deadline::AfterMs(uint32_t ms) {
  if (ms == INFINITE) return Never();
  return Deadline{Clock::now() + std::chrono::milliseconds(ms), false};
}

int Deadline::PollTimeout() const {
  if (infinite) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so that a wait does not end just short of the deadline and spin.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

bool Deadline::MoreThan(uint32_t ms) const {
  return infinite || at - Clock::now() > std::chrono::milliseconds(ms);
}

int PrepareReceiveSlice(int fd, uint32_t sliceMs) {
  timeval slice{static_cast<time_t>(sliceMs / 1000),
                static_cast<suseconds_t>(sliceMs % 1000) * 1000};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
    return static_cast<int>(Win32ErrorFromErrno(errno));
  return 0;
}

namespace {

// Waits for the descriptor; 0 ready, 4 time-out, else an error.
int WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, deadline.PollTimeout());
    if (n > 0) return 0;  // errors and hang-ups show in the next call
    if (n == 0) {
      if (deadline.Passed()) return kIoTimeout;
      continue;
    }
    if (errno != EINTR) return static_cast<int>(Win32ErrorFromErrno(errno));
  }
}

}  // namespace

int WaitReadable(int fd, const Deadline& deadline) { return WaitFor(fd, POLLIN, deadline); }

namespace {

bool IsBroken(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

// The most bytes of several pieces that SendAll copies together to send them at once.
constexpr size_t kGatherBytes = 2048;

// SendAll, with the deadline `*deadline`, or (null) `timeoutMs` after the socket is first full.
int SendPieces(int fd, iovec* iov, int count, const Deadline* deadline, uint32_t timeoutMs,
               uint32_t stallMs, size_t* taken) {
  Deadline started;
  if (taken != nullptr) *taken = 0;
  // Empty pieces at the end (an answer without a response) leave the rest to go as one.
  while (count > 1 && iov[count - 1].iov_len == 0) --count;
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    // A short message in pieces goes out from one copy with a plain send: the kernel then
    // imports no vector of pieces, which costs more than copying a few hundred bytes.
    size_t total = 0;
    for (int i = 0; i < count && total <= kGatherBytes; ++i) total += iov[i].iov_len;
    ssize_t n;
    if (count == 1) {
      // One piece, as a server's acknowledgement of a post is: a plain send, which imports no
      // message header and vector of pieces from this side.
      n = ::send(fd, iov->iov_base, iov->iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (total <= kGatherBytes) {
      uint8_t staged[kGatherBytes];
      size_t at = 0;
      for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        std::memcpy(staged + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
      }
      n = ::send(fd, staged, total, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (deadline == nullptr) {
          started = Deadline::AfterMs(timeoutMs);
          deadline = &started;
        }
        // Each wait follows a send that took bytes (or the start), so the stall window counts
        // from the peer's last progress.
        Deadline wait = *deadline;
        if (stallMs != 0) {
          Deadline stall = Deadline::AfterMs(stallMs);
          if (wait.infinite || stall.at < wait.at) wait = stall;
        }
        if (int r = WaitFor(fd, POLLOUT, wait); r != 0) return r;
        continue;
      }
      return IsBroken(errno) ? kIoBroken : static_cast<int>(Win32ErrorFromErrno(errno));
    }
    auto left = static_cast<size_t>(n);
    if (taken != nullptr) *taken += left;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

int SendAll(int fd, iovec* iov, int count, const Deadline& deadline, uint32_t stallMs,
            size_t* taken) {
  return SendPieces(fd, iov, count, &deadline, 0, stallMs, taken);
}

int SendAllWithin(int fd, iovec* iov, int count, uint32_t timeoutMs, uint32_t stallMs) {
  return SendPieces(fd, iov, count, nullptr, timeoutMs, stallMs, nullptr);
}

int RecvAll(int fd, void* buffer, size_t size, const Deadline& deadline, bool* closedClean,
            uint32_t sliceMs) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  if (closedClean != nullptr) *closedClean = false;
  while (got < size) {
    // A receive that waits ends within a slice, so it never outlasts a deadline further away.
    const bool wait = sliceMs != 0 && deadline.MoreThan(sliceMs);
    ssize_t n = ::recv(fd, p + got, size - got, wait ? MSG_WAITALL : MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (closedClean != nullptr) *closedClean = (got == 0);
      return kIoBroken;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait) continue;  // the slice passed; the deadline is looked at again
      if (int r = WaitFor(fd, POLLIN, deadline); r != 0) return r;
      continue;
    }
    return IsBroken(errno) ? kIoBroken : static_cast<int>(Win32ErrorFromErrno(errno));
  }
  return 0;
}

}  // namespace bexlo
