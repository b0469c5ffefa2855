/*
 * Splits a comma-separated list by hand, turns each piece into a small JSON object and wraps the
 * lot in a one-element array.
 */
#include "isolation_controllers.h"

#include <nlohmann/json.hpp>

namespace settingssync {

std::string IsolationControllersJson(const std::string& types) {
  using nlohmann::json;
  json controllers = json::array();
  size_t start = 0;
  for (;;) {
    size_t comma = types.find(',', start);
    // On the last piece comma is npos, so the count is huge and substr stops at the end of the
    // text. After a trailing comma start equals types.size(), which substr still accepts, giving
    // an empty piece.
    controllers.push_back({{"type", types.substr(start, comma - start)}});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Members in ascending key order: "controllers" before "name".
  json entry = {{"controllers", std::move(controllers)}, {"name", "full-network-isolation"}};
  return json::array({std::move(entry)}).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace settingssync
