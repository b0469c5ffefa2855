/*
 * Limits how deeply JSON may nest, both as text and as a built value. The two parse functions run
 * the same bracket scan before the parser; text that is too deep or malformed comes back from one
 * as a discarded value and from the other as a parse_error.
 */
#include "norv/json_bounds.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace NorvJson {

bool NestsWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

nlohmann::json Parse(std::string_view text, int maxDepth) {
  if (!NestsWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

nlohmann::json ParseOrThrow(std::string_view text, int maxDepth) {
  if (!NestsWithin(text, maxDepth))
    throw nlohmann::json::parse_error::create(
        101, 0, "JSON nested deeper than " + std::to_string(maxDepth) + " levels", nullptr);
  return nlohmann::json::parse(text.begin(), text.end());
}

int DepthOf(const nlohmann::json& value, int limit) {
  int deepest = 0;
  // An explicit stack replaces recursion. The root counts as level 1, so [[1]] gives 2 and a bare
  // scalar gives 0.
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return limit + 1;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace NorvJson
