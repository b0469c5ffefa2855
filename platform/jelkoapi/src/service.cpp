#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "jelkoapi/jelkoapi.h"
#include "state.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/owners.h"

namespace jelko {
namespace {

using win32::UniqueFd;

constexpr char kSocketName[] = "agent.sock";
// How long a connection may take to send its request or read its answer.
constexpr int kTimeoutSeconds = 2;

// The socket's address through the agent's open folder, which keeps the address short whatever
// the machine root's length and follows no link on the way.
bool SocketAddress(int folder, sockaddr_un* address, const char* name = kSocketName) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  int length = std::snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s",
                             folder, name);
  return length > 0 && static_cast<size_t>(length) < sizeof address->sun_path;
}

void SetTimeouts(int fd) {
  timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void Answer(int fd, int result) {
  const unsigned char byte = static_cast<unsigned char>(result);
  (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
}

void ServeConnection(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
  // Refused before anything it sent is read.
  if (!win32::identity::IsAdministratorUid(peer.uid)) return Answer(fd, NORVJELKO_ACCESS_DENIED);
  SetTimeouts(fd);
  std::string request;
  char buffer[kMaxServiceClientBytes + 1];
  while (request.size() <= kMaxServiceClientBytes) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // timed out or broken: nothing recorded
    if (got == 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  if (!IsValidServiceRequest(request)) return Answer(fd, NORVJELKO_INVALID_ARGUMENT);
  Answer(fd, RecordCheck(request, peer.pid, peer.uid));
}

}  // namespace

bool CallerOwnsMachine() {
  struct stat st {};
  return ::stat(win32::machine::Root().c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

int RecordCheck(const std::string& client, pid_t pid, uid_t uid) {
  return ChangeState([&](State& state) {
    CheckRecord check;
    check.time = static_cast<int64_t>(::time(nullptr));
    check.pid = pid;
    check.uid = uid;
    check.client = client;
    state.checks.push_back(check);
    while (state.checks.size() > kMaxCheckRecords) state.checks.pop_front();
    ++state.checkCount;
    return static_cast<int>(NORVJELKO_OK);
  });
}

bool IsValidServiceRequest(std::string_view request) {
  if (request.empty() || request.size() > kMaxServiceClientBytes) return false;
  for (char c : request)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

int RequestCheckThroughService(const std::string& client) {
  if (!IsValidServiceRequest(client)) return NORVJELKO_INVALID_ARGUMENT;
  UniqueFd folder(::open((win32::machine::Root() / "jelko").c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  sockaddr_un address{};
  if (!folder || !SocketAddress(folder.get(), &address)) return NORVJELKO_ERROR;
  // Only the machine's owner serves the channel: a socket another account made is not asked.
  struct stat st {};
  struct stat root {};
  if (::fstatat(folder.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(st.st_mode) || ::stat(win32::machine::Root().c_str(), &root) != 0 ||
      st.st_uid != root.st_uid)
    return NORVJELKO_ERROR;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return NORVJELKO_ERROR;
  SetTimeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return NORVJELKO_ERROR;
  if (::send(fd.get(), client.data(), client.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(client.size()) ||
      ::shutdown(fd.get(), SHUT_WR) != 0)
    return NORVJELKO_ERROR;
  unsigned char result = 0;
  for (;;) {
    ssize_t got = ::recv(fd.get(), &result, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? static_cast<int>(result) : static_cast<int>(NORVJELKO_ERROR);
  }
}

bool Serve(const std::atomic<bool>& stop) {
  if (!CallerOwnsMachine()) {
    std::fprintf(stderr, "jelko: serve: only the machine's owner serves the agent's channel\n");
    return false;
  }
  UniqueFd folder(win32::machine::OpenOwnedFolder("jelko", 0755));
  // The socket listens under a name of its own first and then takes the channel's name, so that
  // a client never finds the name on a socket that does not listen yet.
  const std::string staged = std::string(kSocketName) + "." + std::to_string(::getpid());
  sockaddr_un address{};
  if (!folder || !SocketAddress(folder.get(), &address, staged.c_str())) {
    std::fprintf(stderr, "jelko: serve: the agent's folder cannot be opened\n");
    return false;
  }
  ::unlinkat(folder.get(), staged.c_str(), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Every account may connect; the peer's credentials decide what it may do.
  const mode_t mask = ::umask(0);
  const bool bound = listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                                        sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::listen(listener.get(), 64) != 0 ||
      ::renameat(folder.get(), staged.c_str(), folder.get(), kSocketName) != 0) {
    std::fprintf(stderr, "jelko: serve: %s\n", std::strerror(errno));
    if (bound) ::unlinkat(folder.get(), staged.c_str(), 0);
    return false;
  }
  while (!stop.load()) {
    pollfd entry{listener.get(), POLLIN, 0};
    if (::poll(&entry, 1, 200) <= 0) continue;
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) ServeConnection(connection.get());
  }
  ::unlinkat(folder.get(), kSocketName, 0);
  return true;
}

}  // namespace jelko
