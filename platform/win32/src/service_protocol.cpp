/*
 * Turns lists of strings into length-prefixed frames on a stream socket and back, and builds
 * single request-and-reply exchanges with the service manager on top. Call opens a connection,
 * writes one frame, reads one frame and closes the descriptor, so nothing carries over between
 * calls. ReadFrame checks the announced size before taking the body and leaves the split into
 * fields to ParseFrameBody. The remaining helpers check service names, find their registered
 * spelling and encode recovery settings as bytes.
 */
#include "service_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "win32/little_endian.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/service.h"

namespace win32::scm::detail {
namespace {

void PutU32(std::string& out, uint32_t v) { win32::AppendU32LE(out, v); }

uint32_t GetU32(const unsigned char* p) { return win32::LoadU32LE(p); }

// Reads exactly n bytes before the deadline (none: wait without limit).
bool ReadExact(int fd, unsigned char* p, size_t n,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A stream socket may hand over fewer bytes than asked for, so the loop advances p until n is
  // used up. The deadline is a point in time, so a slow trickle of bytes cannot extend the wait.
  while (n > 0) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      // Less than a millisecond left rounds to 0 and counts as expired. A negative value must not
      // reach poll, which would take it as an unlimited wait.
      if (left <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed the stream; even after some bytes have arrived the read fails as
    // a whole.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// The request {"ping"} goes out as 12 bytes: the body size 8, the field size 4, then the four
// letters.
bool WriteFrame(int fd, const Fields& fields) {
  std::string body;
  for (const auto& f : fields) {
    PutU32(body, static_cast<uint32_t>(f.size()));
    body += f;
  }
  // Both limits are checked before the first byte is sent, so a refused frame leaves the stream
  // untouched. The 4-byte count of each field is part of the size.
  if (body.size() > kMaxFrame || fields.size() > kMaxFields) return false;
  std::string frame;
  PutU32(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  const char* p = frame.data();
  size_t n = frame.size();
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

std::optional<Fields> ReadFrame(int fd, int timeoutMs) {
  // One deadline covers the size and the body together.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs >= 0)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char head[4];
  if (!ReadExact(fd, head, 4, deadline)) return std::nullopt;
  uint32_t size = GetU32(head);
  // The announced bytes stay unread here, so the connection cannot be used for another frame
  // afterwards.
  if (size > kMaxFrame) return std::nullopt;
  // The body grows as its bytes arrive, so an announced size alone holds no memory.
  constexpr size_t kChunk = 4096;
  std::string body;
  while (body.size() < size) {
    size_t at = body.size();
    // A size of 10000 grows the body to 4096, 8192 and then 10000 bytes.
    body.resize(at + std::min<size_t>(kChunk, size - at));
    if (!ReadExact(fd, reinterpret_cast<unsigned char*>(body.data() + at), body.size() - at,
                   deadline))
      return std::nullopt;
  }
  return ParseFrameBody(body);
}

std::optional<Fields> ParseFrameBody(const std::string& body) {
  if (body.size() > kMaxFrame) return std::nullopt;
  Fields fields;
  size_t at = 0;
  // An empty body gives an empty list, not a failure, so callers must check before they use the
  // first field.
  while (at < body.size()) {
    if (body.size() - at < 4 || fields.size() >= kMaxFields) return std::nullopt;
    uint32_t len = GetU32(reinterpret_cast<const unsigned char*>(body.data() + at));
    at += 4;
    // Comparing with what remains, instead of adding len to at, cannot wrap around.
    if (len > body.size() - at) return std::nullopt;
    fields.emplace_back(body, at, len);
    at += len;
  }
  return fields;
}

std::optional<DWORD> ParseDword(const std::string& text) {
  // 4294967295 has ten digits, and no ten-digit number overflows the 64-bit sum below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(v);
}

std::string Num(uint64_t value) { return std::to_string(value); }

int ConnectToManager() {
  std::string path = SocketPath().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return -1;
  }
  return fd;
}

// Each path returns at least one field, and that field is a decimal number, so callers may read
// reply[0] unchecked.
Fields Call(const Fields& request, int timeoutMs) {
  int fd = ConnectToManager();
  if (fd < 0) return {Num(RPC_S_SERVER_UNAVAILABLE)};
  Fields reply{Num(RPC_S_SERVER_UNAVAILABLE)};
  if (WriteFrame(fd, request)) {
    auto got = ReadFrame(fd, timeoutMs);
    if (got && !got->empty() && ParseDword((*got)[0])) reply = std::move(*got);
  }
  ::close(fd);
  return reply;
}

bool ValidServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == 0) return false;
  return true;
}

std::optional<std::u16string> RegisteredName(std::u16string_view name) {
  if (!ValidServiceName(name)) return std::nullopt;
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::u16string> found;
  std::u16string folded = win32::registry::FoldName(name);
  for (DWORD i = 0;; ++i) {
    char16_t buffer[MAX_KEY_NAME_CHARS + 1];
    // The call replaces this capacity with the length of the name, so it is set again in each
    // round.
    DWORD chars = MAX_KEY_NAME_CHARS + 1;
    if (RegEnumKeyExW(services, i, buffer, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    std::u16string candidate(buffer, chars);
    if (win32::registry::FoldName(candidate) == folded) {
      found = candidate;
      break;
    }
  }
  RegCloseKey(services);
  return found;
}

}  // namespace win32::scm::detail

namespace win32::scm {

std::filesystem::path SocketPath() { return win32::machine::StateFolder("machine") / "scm.sock"; }

std::filesystem::path StatusFilePath() {
  return win32::machine::StateFolder("machine") / "scm-status";
}

bool IsManagerRunning() {
  auto reply = detail::Call({"ping"}, 5000);
  return reply[0] == "0";
}

std::vector<uint8_t> EncodeFailureActions(DWORD resetPeriodSeconds,
                                          const std::vector<FailureAction>& actions) {
  std::string out;
  auto put = [&](uint32_t v) {
    // Shifting writes the low byte first whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The stored form of the recovery settings: reset period, two unused words where the
  // reboot message and command would be referenced, the count, an unused word, then the actions.
  put(resetPeriodSeconds);
  put(0);
  put(0);
  put(static_cast<uint32_t>(actions.size()));
  // 0x14 is 20, the size in bytes of the five words that precede the first action. Two actions
  // give 20 + 2 * 8 = 36 bytes in total.
  put(actions.empty() ? 0 : 0x14);
  for (const auto& a : actions) {
    put(a.type);
    put(a.delayMs);
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace win32::scm
