/*
 * Builds one report per product upgrade and hands it to a library that is loaded on first need.
 * TrackProductUpdate makes sure of the library, packs the two versions as JSON, adds an error
 * record for a non-zero result and makes the call. Failures are logged and returned as false.
 */
#include "telemetry.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "notifier_imports.h"

namespace corlith {
namespace {

constexpr size_t kMaxMessageChars = 4096;

}  // namespace

bool Telemetry::Initialize() {
  static std::once_flag once;
  static bool loaded = false;
  // Concurrent first callers wait here until the load is done, so each of them reads the final
  // value of loaded.
  std::call_once(once, [] {
    DelayLoadErrorInfo error{};
    loaded = DelayLoadLibrary(100, ostrel::TolmDpApi_DelayLoadInitialize, &error) == 0;
    if (!loaded)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to load '%hs': %d",
                         u"Telemetry::Initialize", error.library, static_cast<int>(error.code));
  });
  return loaded;
}

// Returns string literals, so the pointer stays valid and needs no freeing. Codes without a case
// of their own, such as 1, give "core.update_failed".
const char16_t* Telemetry::ReasonOf(uint32_t resultCode) {
  switch (resultCode) {
    case 0:
      return u"";
    case 70:
      return u"core.update_rejected";
    case 101:
      return u"core.update_reboot";
    case 200:
      return u"core.update_not_supported";
    default:
      return u"core.update_failed";
  }
}

bool Telemetry::TrackProductUpdate(const std::string& installedVersion, uint32_t resultCode,
                                   const std::string& targetVersion,
                                   const std::u16string& errorMessage) {
  if (!Initialize()) return false;
  const nlohmann::json details = {{"current_version", installedVersion},
                                  {"target_version", targetVersion}};
  // Versions come from the registry and the update service: text that is not UTF-8 is sent
  // with replacement characters rather than dropping the report.
  const std::u16string data = NorvString::Utf8ToWide(
      details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Counted in UTF-16 units. If unit 4096 is the first half of a pair, it is dropped and 4095
  // units are sent.
  std::u16string message = errorMessage.substr(0, kMaxMessageChars);
  // Never end on half a surrogate pair.
  if (message.size() == kMaxMessageChars && message.back() >= 0xD800 && message.back() <= 0xDBFF)
    message.pop_back();
  const std::u16string code = NorvString::Utf8ToWide(std::to_string(resultCode));
  // The record only points at code and message, so both strings must live until the call below has
  // returned.
  DpApiError error{};
  error.size = DP_API_ERROR_SIZE;
  error.reason = ReasonOf(resultCode);
  error.category = 1;
  error.code = code.c_str();
  error.message = message.empty() ? nullptr : message.c_str();
  // For result code 0 no record is passed, although it has been filled in.
  const DpApiResult result = ostrel::TolmDpApi_ApplicationAction(
      u"halvrin.product.update", data.c_str(), resultCode != 0 ? &error : nullptr, 1);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to track event: %d",
                       u"Telemetry::TrackProductUpdate", static_cast<int>(result));
    return false;
  }
  return true;
}

}  // namespace corlith
