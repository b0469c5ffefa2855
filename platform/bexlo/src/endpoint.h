// Where servers live: one Unix-domain socket per server below the machine root, in a namespace
// folder (<root>/bexlo/session-<n>/ for named servers of session n, <root>/bexlo/callback/ for
// servers with library-chosen names), with a lock file beside it that the running server holds.
// Names are escaped into a single file name, so no name can address a path outside its folder.
// Folders are opened without following links and used only with the owner and mode they must
// have; every file below them is reached relative to the opened folder. Thread-safe.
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

// The namespaces a scope looks in, in order, for a sender in `senderSession` looking for the
// server `name`; empty for an unknown scope. In scope 3 a library-chosen name is looked for in
// callback/ alone: only there is a name tied to the process and account that chose it, and the
// same name in a session's folder may be anyone's.
std::vector<std::string> ScopeNamespaces(int scope, uint32_t senderSession,
                                         std::string_view name = {});

// The first of those that are known without listing the sessions that exist, in the same order
// (ScopeNamespaces begins with them): a send tries them first, and lists the sessions only when
// none of them holds its server, so a message to a server that is where it is looked for first
// reads no folder.
std::vector<std::string> LeadingScopeNamespaces(int scope, uint32_t senderSession,
                                                std::string_view name = {});

// The machine root.
std::filesystem::path MachineRoot();

// <root>/bexlo/<ns> (a path for messages and tests; every operation below opens it itself).
std::filesystem::path NamespaceFolder(const std::string& ns);

// A namespace folder, opened without following links and checked: a directory owned by the
// machine's owner (root on a real machine), or for a user session also by its logged-on user;
// writable by nobody else (callback/, whose names the library chooses, is world-writable with
// the sticky bit). `owner` is the folder's owner.
struct NamespaceDir {
  UniqueFd fd;
  uid_t owner = 0;
};

// Opens a namespace folder. With `create` a missing folder is made with its final owner and mode
// (by root, or by the account that is to own it). Root takes back a folder found with the wrong
// owner or mode, or anything else in its place (it is moved aside), whether or not `create` is
// set; others refuse it, with a line in the debug output. 0; 3 missing (without `create`); 5
// refused or not creatable by this account.
int OpenNamespace(const std::string& ns, bool create, NamespaceDir* out);

// The credentials of a listening server, as its senders see them.
struct ServerPeer {
  pid_t pid = 0;
  uid_t uid = 0;
};

// A running server's hold on its name. Move-only; Release() gives the name up.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) = default;
  Registration& operator=(Registration&&) = default;
  ~Registration() { Release(); }

  // Takes the name in the namespace and returns the listening socket in *listenFd. 0; 183 when a
  // live server of this account holds the name; 5 when a server of another account holds it (a
  // line in the debug output names that account), when the namespace is not this account's to
  // use, or when a stale endpoint cannot be replaced; else an error. A stale endpoint (its server
  // was killed) is replaced.
  int Register(const std::string& ns, const std::string& name, int backlog, UniqueFd* listenFd);
  // Removes the socket so that no new sender reaches this server; the name stays taken.
  void Unpublish();
  // Unpublishes and lets the name go.
  void Release();

 private:
  UniqueFd folder_;
  std::string leaf_;
  ino_t socketIno_ = 0;
  dev_t socketDev_ = 0;
  UniqueFd lockFd_;
  bool published_ = false;
};

// True when a live server holds the name in the namespace and its socket is in place.
bool IsRegistered(const std::string& ns, const std::string& name);

// Connects a non-blocking socket to the server of that name in the namespace, waiting at most
// until the deadline while its queue is full, and checks who listens there: in session 0 an
// administrator or the machine's owner, in a user session also the folder's owner, in callback/
// the process whose id, running under the account whose uid, the library put into the name. 0 with
// *out (and *peer) set; 3 no server (no endpoint, a stale one, or a namespace folder that is
// refused); 5 access denied, or a listener that may not serve that namespace; 4 time-out; else an
// error code.
int ConnectEndpoint(const std::string& ns, const std::string& name, const Deadline& deadline,
                    UniqueFd* out, ServerPeer* peer = nullptr);

// The process id of the server that listens on that name in the namespace, if one does.
std::optional<pid_t> ListenerPid(const std::string& ns, const std::string& name);

// The session namespaces that exist, in ascending order of session.
std::vector<uint32_t> ExistingSessions();

// A library-chosen name for a server of this process under its effective account, and the
// process and account such a name holds: only that process, while it runs under that account,
// can serve the name, so a notification sent to it reaches the subscriber or nobody.
struct CallbackOwner {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::string CallbackName(uint32_t counter, uint32_t random);
std::optional<CallbackOwner> CallbackNameOwner(std::string_view name);

// A line in the debug output (the platform's diagnostics channel), prefixed "Bexlo: ".
void DebugLine(const std::string& text);

}  // namespace bexlo
