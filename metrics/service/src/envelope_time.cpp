/*
 * Formats the current UTC time and stamps it into an envelope as its send time.
 */
#include "envelope_time.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "norv/json_bounds.h"
#include "norv/logging/log.h"

namespace dulvane {

std::string CurrentUtcTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) return {};
  char text[80];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string ChangeSendTimestamp(const std::string& envelope) {
  nlohmann::json value = NorvJson::Parse(envelope);
  // The object test precedes the lookups, because operator[] throws on other types such as arrays.
  if (value.is_discarded() || !value.is_object() || !value.contains("time") ||
      !value["time"].is_object()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to parse json string: %hs",
                       u"DpEventMaker::ChangeSendTimestamp",
                       value.is_discarded() ? "parse error" : "no time member");
    return {};
  }
  // Adds the member or overwrites an earlier time; the envelope's other members keep their values.
  value["time"]["send_timestamp"] = CurrentUtcTimestamp();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dulvane
