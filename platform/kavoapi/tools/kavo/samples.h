// The test files that the engine's default databases match: "eicar" (the standard test file),
// "virus", "spyware", "riskware" and "archived" (matched only inside an archive), written as they
// are or inside a zip or tar.gz archive (compressed, so that the archive's own bytes match
// nothing). Thread-safe (no state).
#pragma once

#include <string>

namespace kavo::samples {

enum class Container { kNone, kZip, kTarGz };

// The bytes of a sample kind; empty for an unknown kind.
std::string Bytes(const std::string& kind);
// Writes the sample (in its container) to `path`; false with a message in `error`.
bool Write(const std::string& kind, Container container, const std::string& path,
           std::string* error);

}  // namespace kavo::samples
