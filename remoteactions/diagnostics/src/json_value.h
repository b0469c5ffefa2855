// Reading one member of a JSON object of outside text without letting a JSON exception escape.
// Thread-safe (no state).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "norv/logging/log_message.h"

namespace remoteactions::diagnostics {

// The key's value as T; any JSON exception (missing key, another type, not an object) is logged
// as a warning and gives `fallback`.
template <typename T>
T getValueFromJson(const nlohmann::json& object, const std::string& key, const T& fallback) {
  try {
    return object.at(key).get<T>();
  } catch (const nlohmann::json::exception& e) {
    ::norv::logging::LogMessage(NORV_TOLM_LOG_WARNING, u"getValueFromJson")
        << "json exception: " << e.what();
    return fallback;
  }
}

}  // namespace remoteactions::diagnostics
