// The agent's service channel: <root>/jelko/agent.sock, served by `jelko serve` as the machine's
// owner. The agent's state is the owner's alone; an administrator of another account (a user's
// session) records its check requests through the channel, which takes the requester from the
// peer's kernel credentials. A request is the client's name (1 to kMaxServiceClientBytes
// printable ASCII bytes, then the end of the stream); the answer is one byte, the result.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace jelko {

constexpr size_t kMaxServiceClientBytes = 256;

// Whether the calling process runs as the machine's owner (who writes the agent's state itself).
bool CallerOwnsMachine();

// Records a check request of `client` by that process (administrators only).
int RecordCheck(const std::string& client, pid_t pid, uid_t uid);

// Whether `request` is a client's name the channel takes.
bool IsValidServiceRequest(std::string_view request);

// Asks the service to record a check request of the calling process for `client`;
// NORVJELKO_ERROR when the service does not answer.
int RequestCheckThroughService(const std::string& client);

// Serves the channel until `stop` is set (looked at every 200 ms). The machine's owner only;
// false, with the reason on stderr, when the channel cannot be made.
bool Serve(const std::atomic<bool>& stop);

}  // namespace jelko
