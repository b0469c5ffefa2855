// Submissions to the data pipeline: the telemetry event "alert" (or "status") with the compact
// JSON text as details, through Ostrel_32.
#include "pelmo_sink.h"

#include <exception>
#include <memory>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "ostrel_imports.h"

namespace norv::alerts {

namespace {

using logging::LogMessage;
using nlohmann::json;

// AlertSenderTelemetry::sendAlert spells the same name and version as literals, so a change here
// has to be made there too.
constexpr char16_t kAlertName[] = u"alert";
constexpr char16_t kAlertVersion[] = u"obrik-alert-message-v1";
// Results of the data-pipeline library that say the service cannot take anything now.
constexpr int kDpLoadFailed = 1;
constexpr int kDpNotDelivered = 3;

int Submit(const std::u16string& name, const std::u16string& version,
           const std::u16string& details) {
  return ostrel::TolmDpApi_TelemetrySendWithAgentIDAndToken(name.c_str(), version.c_str(), u"",
                                                            details.c_str(), u"");
}

}  // namespace

// The off filter comes first on purpose to keep: isFiltered stops at the first refusal, so an
// alert that is switched off does not start a flood period.
TolmPelmoAlertSink::TolmPelmoAlertSink() {
  filters_.push_back(std::make_shared<SinkFilterOff>(kPelmoOffFilterPath));
  filters_.push_back(std::make_shared<SinkFilterFlood>(kPelmoFloodFilterPath));
}

// A filtered alert counts as done and returns true. Otherwise the library's result decides: 0 is
// success, 1 and 3 raise sink_unavailable so the record is kept, and any other value returns
// false.
bool TolmPelmoAlertSink::sendAlert(const AlertRecord& alert) {
  constexpr const char16_t* kFunction = u"norv::alerts::TolmPelmoAlertSink::sendAlert";
  if (isFiltered(alert.alertType)) return true;
  int result = 0;
  try {
    // The date is divided as an integer, dropping the remainder: 12345678 is sent as 1234.
    json details = {{"alertType", alert.alertType},
                    {"clientDate", alert.clientDate / 10000},
                    {"alertData", alert.alertData}};
    std::string text = details.dump();
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "jsonPayload: " << text;
    result = Submit(kAlertName, kAlertVersion, NorvString::Utf8ToWide(text));
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Failed to send alert, error: " << error.what();
    // Serialising raises, for example, on a string that is not valid UTF-8. Another try with the
    // same record would fail in the same way, so this is a plain failure and not sink_unavailable.
    return false;
  }
  // Evaluated after the try block, so the exception raised below goes to the caller instead of
  // into the handler above, which would turn it into false.
  if (result == 0) return true;
  LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Cannot send alert, error: " << result;
  // The alert itself is fine: keep it queued until the metrics service takes it.
  if (result == kDpNotDelivered || result == kDpLoadFailed) {
    // Offered again later: its flood period must not start with this failed try.
    undoFilters(alert.alertType);
    throw sink_unavailable("the data pipeline cannot be reached (" + std::to_string(result) + ")");
  }
  return false;
}

}  // namespace norv::alerts

// The permission is asked anew for each alert. There is no result: a refusal, a failed submission
// and an exception are only logged, and the alert is not kept for another try.
void AlertSenderTelemetry::sendAlert(const nlohmann::json& value) {
  constexpr const char16_t* kFunction = u"AlertSenderTelemetry::sendAlert";
  try {
    if (!settings_.isSendingAllowed()) {
      norv::logging::LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Sending not allowed";
      return;
    }
    if (!sendImpl("alert", "obrik-alert-message-v1", value))
      norv::logging::LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "Failed to send alert to telemetry";
  } catch (const std::exception& error) {
    norv::logging::LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Exception: " << error.what();
  }
}

bool AlertSenderTelemetry::sendSettingsUpstream(const nlohmann::json& value) {
  constexpr const char16_t* kFunction = u"AlertSenderTelemetry::sendSettingsUpstream";
  try {
    if (!settings_.isSendingAllowed()) {
      norv::logging::LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Sending not allowed";
      // Not a failure: with sending switched off, false would tell the caller to try again for
      // nothing.
      return true;
    }
    return sendImpl("status", "obrik-status-message-v1", value);
  } catch (const std::exception& error) {
    norv::logging::LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Exception: " << error.what();
  }
  return false;
}

// Serialising may raise; both callers catch it. Unlike the sink, this treats each non-zero result
// alike.
bool AlertSenderTelemetry::sendImpl(const std::string& name, const std::string& version,
                                    const nlohmann::json& value) {
  constexpr const char16_t* kFunction = u"AlertSenderTelemetry::sendImpl";
  std::string text = value.dump();
  norv::logging::LogMessage(NORV_TOLM_LOG_VERBOSE, kFunction)
      << "Sending type: " << name << ", version: " << version << ": " << text;
  // The converted texts are temporaries that live until the end of this full expression, so their
  // pointers are valid during the call but not after it.
  int result = norv::alerts::ostrel::TolmDpApi_TelemetrySendWithAgentIDAndToken(
      NorvString::Utf8ToWide(name).c_str(), NorvString::Utf8ToWide(version).c_str(), u"",
      NorvString::Utf8ToWide(text).c_str(), u"");
  if (result != 0) {
    norv::logging::LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Error: " << result;
    return false;
  }
  return true;
}
