// One request to the engine over a connection of its own: the typed settings calls of the
// library, the kavo tool and the tests' fixture. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kavo::client {

// Sends the introduction of `kind` ("call", "tool") and the request; the engine's answer, or
// {"r": connection error} when the engine cannot be reached or goes away.
nlohmann::json Exchange(const std::string& kind, nlohmann::json request);

// The words of a status: "Failed", "Access denied", ...
std::string StatusText(uint32_t status);

}  // namespace kavo::client
