// The network-isolation controller description the system converter hands the engine: the
// store's comma-separated controller types as one isolation entry. Free of both client
// libraries. Thread-safe: a pure function.
#pragma once

#include <string>

namespace settingssync {

// [{"controllers":[{"type":piece},...],"name":"full-network-isolation"}] as compact JSON, one
// controller per piece of `types` split at every ",", empty pieces included (so "a," gives two
// controllers, the second with an empty type). Bytes that are not UTF-8 are replaced.
std::string IsolationControllersJson(const std::string& types);

}  // namespace settingssync
