// The shared connection to winfwd.
#include "client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "generation.h"
#include "rule_model.h"

namespace winfw::client {
namespace {

using nlohmann::json;

std::mutex g_connectionMutex;
int g_fd = -1;  // guarded by g_connectionMutex
// Counts the connections made, so that a mark names the one it was taken on.
unsigned long long g_connection = 0;  // guarded by g_connectionMutex
generation::View g_generation;        // of the service at g_fd; guarded by g_connectionMutex
std::atomic<int> g_passDepth{0};
// The connection that the open pass was opened on by a change; 0 before its first change.
unsigned long long g_passConnection = 0;  // guarded by g_connectionMutex

void Close() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_generation.Close();
}

// The answers are read as each request is made, so a kept connection has nothing to read unless
// the service closed it (it stopped, restarted or was killed).
bool StillOpen() {
  if (g_fd < 0) return false;
  pollfd descriptor{g_fd, POLLIN, 0};
  return ::poll(&descriptor, 1, 0) == 0;
}

Mark Take() {
  Mark mark;
  mark.connection = g_connection;
  if (auto generation = g_generation.Read()) {
    mark.valid = true;
    mark.generation = *generation;
  }
  return mark;
}

bool Connect() {
  std::string path = wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  g_fd = fd;
  ++g_connection;
  // The page must be the one of the very process that serves this connection.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) g_generation.Open(peer.pid);
  return true;
}

}  // namespace

HRESULT Call(const wire::Request& request, json* answer, Mark* mark) {
  std::string body = wire::EncodeRequest(request);
  if (mark != nullptr) *mark = Mark();
  std::lock_guard<std::mutex> lock(g_connectionMutex);
  // The mark is taken before the request goes out: a change committed after it raises the
  // generation, so an answer read before that change is never taken for a later one.
  Mark taken;
  auto send = [&] {
    taken = Take();
    return wire::WriteFrame(g_fd, body);
  };
  // A kept connection that the service closed (it stopped or restarted) refuses the write at
  // once, before the service could have seen the request: it is made again and the request sent
  // once more. A connection lost after the request went out is the service gone.
  bool sent = g_fd >= 0 && send();
  if (!sent) {
    Close();
    if (!Connect()) return kServiceGone;
    sent = send();
  }
  if (sent && request.pass) g_passConnection = g_connection;
  std::string reply;
  if (sent && InPass()) wire::AwaitReadable(g_fd, wire::kPassSpin);
  if (!sent || wire::ReadFrame(g_fd, wire::kMaxAnswerBytes, &reply) != wire::ReadResult::kFrame) {
    Close();
    return kServiceGone;
  }
  json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("hr") ||
      !parsed["hr"].is_number_integer()) {
    Close();
    return E_FAIL;
  }
  HRESULT hr = static_cast<HRESULT>(parsed["hr"].get<long long>());
  if (answer != nullptr) *answer = std::move(parsed);
  if (mark != nullptr && SUCCEEDED(hr)) *mark = taken;
  return hr;
}

void BeginPass() { ++g_passDepth; }

HRESULT EndPass() {
  for (int depth = g_passDepth.load();;) {
    if (depth == 0) return S_OK;
    if (g_passDepth.compare_exchange_weak(depth, depth - 1)) {
      if (depth > 1) return S_OK;
      break;
    }
  }
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(g_connectionMutex);
    opened = g_passConnection != 0 && g_passConnection == g_connection && StillOpen();
    g_passConnection = 0;
  }
  if (!opened) return S_OK;
  wire::Request end;
  end.op = wire::Op::kPassEnd;
  return Call(end, nullptr);
}

bool InPass() { return g_passDepth.load(std::memory_order_relaxed) > 0; }

bool Unchanged(const Mark& mark) {
  if (!mark.valid) return false;
  std::lock_guard<std::mutex> lock(g_connectionMutex);
  if (mark.connection != g_connection || !StillOpen()) return false;
  auto generation = g_generation.Read();
  return generation && *generation == mark.generation;
}

Binding Binding::Current() {
  Binding binding;
  json answer;
  wire::Request hello;
  if (SUCCEEDED(client::Call(hello, &answer)) && answer.contains("instance") &&
      answer["instance"].is_string())
    binding.instance_ = answer["instance"].get<std::string>();
  return binding;
}

Binding::Binding(const Binding& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  instance_ = other.instance_;
}

HRESULT Binding::Call(wire::Request request, json* answer, Mark* mark) {
  std::string instance;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    instance = instance_;
  }
  if (instance.empty()) {
    Binding now = Current();
    std::lock_guard<std::mutex> lock(mutex_);
    if (instance_.empty()) instance_ = now.instance_;
    instance = instance_;
    if (instance.empty()) return kServiceGone;
  }
  request.instance = instance;
  request.pass = InPass() && wire::IsChange(request.op);
  return client::Call(request, answer, mark);
}

}  // namespace winfw::client
