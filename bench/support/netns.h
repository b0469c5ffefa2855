// Network namespaces and programs for benchmarks that filter packets: a namespace of /run/netns
// with a pair of links, programs run in it, and their wall time. Plain functions; call from one
// thread (they fork).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Runs `args` (looked up in PATH) and waits; its exit code, -1 when it did not exit. Its standard
// output goes to `out` when given, else to /dev/null; in the namespace `ns` when not empty.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr,
               const std::string& ns = {});

// Makes /run/netns/NS with one end of a pair of Ethernet links up and addressed (198.18.0.2/24),
// so that the namespace has an interface besides loopback; false when it could not be made.
bool MakeNamespace(const std::string& ns);
void DeleteNamespace(const std::string& ns);

// Starts `args` (an absolute path) in the namespace `ns` with its output and errors discarded;
// its pid, or -1.
pid_t StartInNamespace(const std::string& ns, const std::vector<std::string>& args);

// The wall time of RunProgram(args, nullptr, ns) in milliseconds; negative when it failed.
double TimedRun(const std::vector<std::string>& args, const std::string& ns);

}  // namespace bench
