// The firewall service (winfwd) for the benchmarks that run it: its registration to enforce in a
// network namespace of the benchmark's own, and one request on its socket. Plain functions; any
// thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace bench {

// Registers the firewall from `programFolder` and has its service enforce in the network
// namespace `ns`; false when either could not be written.
bool RegisterFirewall(const std::string& programFolder, const std::string& ns);

// Sends `request` to the service on a connection of its own and reads the answer; a null value
// when there was none.
nlohmann::json AskFirewall(const nlohmann::json& request);

}  // namespace bench
