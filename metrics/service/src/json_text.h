// Parsing of JSON text that comes from outside the plug-in (channel bodies, the counters file,
// payloads): nested no deeper than the foundation's bound, and the parser's own message on
// failure, so that a log line says what was wrong and where. Thread-safe (no state).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norv/json_bounds.h"

namespace dulvane {

// The parsed value, or discarded with the parser's message (position and what it met) in `error`.
inline nlohmann::json ParseJsonText(const char* begin, const char* end, std::string& error) {
  try {
    return NorvJson::ParseOrThrow(std::string_view(begin, static_cast<size_t>(end - begin)));
  } catch (const nlohmann::json::exception& failure) {
    error = failure.what();
  }
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

inline nlohmann::json ParseJsonText(const std::string& text, std::string& error) {
  return ParseJsonText(text.data(), text.data() + text.size(), error);
}

}  // namespace dulvane
