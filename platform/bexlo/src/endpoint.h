// Where servers live: one Unix-domain socket per server below the machine root, in a namespace
// folder (<root>/bexlo/session-<n>/ for named servers of session n, <root>/bexlo/callback/ for
// servers with library-chosen names), with a lock file beside it that the running server holds.
// Names are escaped into a single file name, so no name can address a path outside its folder.
// Thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace bexlo {

// 1 to 255 bytes (the C string guarantees there is no NUL).
bool IsValidName(std::string_view name);

// The file name of a server's socket in its folder: the name with every byte outside
// [A-Za-z0-9_-] (and a leading '.') written as %XX; names whose escaped form is long are shortened
// to a prefix and a hash (the server checks the full name of every request).
std::string EndpointLeaf(std::string_view name);

// Namespace folders: "session-<n>" and "callback".
std::string SessionNamespace(uint32_t session);
constexpr const char* kCallbackNamespace = "callback";

// The namespaces a scope looks in, in order, for a sender in `senderSession`; empty for an
// unknown scope.
std::vector<std::string> ScopeNamespaces(int scope, uint32_t senderSession);

// The machine root.
std::filesystem::path MachineRoot();

// <root>/bexlo/<ns>; created (mode 1777, like the kernel-object folder) when `create` is set.
std::filesystem::path NamespaceFolder(const std::string& ns, bool create);

// A running server's hold on its name. Move-only; Release() gives the name up.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) = default;
  Registration& operator=(Registration&&) = default;
  ~Registration() { Release(); }

  // Takes the name in the namespace and returns the listening socket in *listenFd. 0, or 183
  // when a live server holds the name, 5 when a stale endpoint cannot be replaced, else an error.
  // A stale endpoint (its server was killed) is replaced.
  int Register(const std::string& ns, const std::string& name, int backlog, UniqueFd* listenFd);
  // Removes the socket so that no new sender reaches this server; the name stays taken.
  void Unpublish();
  // Unpublishes and lets the name go.
  void Release();

 private:
  std::filesystem::path socketPath_;
  std::filesystem::path lockPath_;
  ino_t socketIno_ = 0;
  dev_t socketDev_ = 0;
  UniqueFd lockFd_;
  bool published_ = false;
};

// True when a live server holds the name in the namespace and its socket is in place.
bool IsRegistered(const std::string& ns, const std::string& name);

// Connects a non-blocking socket to the server of that name in the namespace, waiting at most
// until the deadline while its queue is full. 0 with *out set; 3 no server (no endpoint, or a
// stale one); 5 access denied; 4 time-out; else an error code.
int ConnectEndpoint(const std::string& ns, const std::string& name, const Deadline& deadline,
                    UniqueFd* out);

// The process id of the server that listens on that name in the namespace, if one does.
std::optional<pid_t> ListenerPid(const std::string& ns, const std::string& name);

// The session namespaces that exist, in ascending order of session.
std::vector<uint32_t> ExistingSessions();

}  // namespace bexlo
