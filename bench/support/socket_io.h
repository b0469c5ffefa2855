// Whole reads and writes on a blocking socket, for the bare-socket floors the benchmarks measure
// beside the product's paths. A floor sends each message with one call and reads it with as few
// as its arrival allows: the cheapest way to move the same bytes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline bool ReadAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one message of a peer that waits for the answer before it sends again: a u32 length
// (native order) at `lengthAt`, after `lengthAt + 4` bytes of header, and that many bytes after
// the header. Each read takes whatever has arrived, so a message that is there whole costs one
// read. The header and body are left at the start of `buffer`, which only grows (a floor pays for
// no zero-filling), and *size tells their length; false at the end or on error.
inline bool ReadMessage(int fd, std::vector<char>& buffer, size_t lengthAt, size_t* size) {
  const size_t header = lengthAt + sizeof(uint32_t);
  if (buffer.size() < header + 4096) buffer.resize(header + 4096);
  size_t got = 0, want = header;
  bool sized = false;
  while (got < want) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (!sized && got >= header) {
      uint32_t length = 0;
      std::memcpy(&length, buffer.data() + lengthAt, sizeof length);
      want = header + length;
      if (buffer.size() < want) buffer.resize(want);
      sized = true;
    }
  }
  *size = want;
  return true;
}

// The floor's end of a one-way fan-out in a subscriber process: listens on the Unix socket at
// `path` and, on a thread of its own, takes length-prefixed records (a u32 length, then a
// sequence number first) on each kept connection, handing each record's sequence number to
// `mark` as a notification's callback would. Ends the process with 3 when it cannot listen.
template <typename Mark>
void ListenForSequences(const std::string& path, Mark mark) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(addr.sun_path);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0)
    ::_exit(3);
  std::thread([listener, mark] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::vector<char> buffer;
      size_t size = 0;
      while (ReadMessage(fd, buffer, 0, &size)) {
        int64_t sequence = 0;
        if (size < sizeof(uint32_t) + sizeof sequence) continue;
        std::memcpy(&sequence, buffer.data() + sizeof(uint32_t), sizeof sequence);
        mark(sequence);
      }
      ::close(fd);
    }
  }).detach();
}

}  // namespace bench
