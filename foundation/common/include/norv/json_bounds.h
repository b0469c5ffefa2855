// Parsing JSON text that comes from outside the process (channels, callers, the back end, files
// another account may have written) with a bound on its nesting, so that no recursive walk of the
// value (checks, serialisation, comparison) can exhaust a thread's stack. Thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace NorvJson {

// The nesting of arrays and objects that outside text may have: far beyond any document or
// message of the product, far below what a recursive walk needs to overflow a stack.
inline constexpr int kMaxDepth = 128;

// False when the text nests arrays and objects deeper than maxDepth (strings are skipped).
// Looks at the brackets only: for text that parses as JSON this is its real depth.
bool NestsWithin(std::string_view text, int maxDepth = kMaxDepth);

// The text as JSON; a discarded value (is_discarded()) when it is not JSON or nests deeper than
// maxDepth. Never throws for bad text.
nlohmann::json Parse(std::string_view text, int maxDepth = kMaxDepth);

// The same, raising nlohmann::json::parse_error for text that is not JSON or nests too deeply,
// for callers that report the parser's message; a number beyond every number type ("1e400")
// raises nlohmann::json::out_of_range instead, so callers catch nlohmann::json::exception.
nlohmann::json ParseOrThrow(std::string_view text, int maxDepth = kMaxDepth);

// The nesting of a value built in memory, looked at without recursion; stops counting at limit + 1.
int DepthOf(const nlohmann::json& value, int limit = kMaxDepth);

}  // namespace NorvJson
