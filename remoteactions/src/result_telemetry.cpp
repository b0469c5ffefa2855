/*
 * Reports one command's state as telemetry: the four values are put into a JSON document, written
 * out as text and passed to the telemetry library under a fixed name and version. The bool handed
 * back to the caller answers whether trying again is pointless, so it is true after a delivery and
 * also after errors that a repeat would not cure.
 */
#include "remoteactions/result_telemetry.h"

#include <nlohmann/json.hpp>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "remoteactions/client_imports.h"

namespace remoteactions {
namespace {

using norv::logging::LogMessage;

constexpr char16_t kStatusName[] = u"status";
constexpr char16_t kStatusVersion[] = u"obrik-status-message-v1";
// The telemetry library's answer that its service did not take the message, which a later
// attempt may turn into a delivery (a missing library or bad arguments stay as they are).
constexpr int kNotDelivered = 3;

bool sendAlertToPELMO(const nlohmann::json& document) {
  constexpr char16_t kPrefix[] = u"sendAlertToPELMO";
  // Invalid UTF-8 in the document is replaced here; with the default handler dump would throw.
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Sending alert to PELMO: " << text;
  DelayLoadErrorInfo error{};
  int loaded = DelayLoadLibrary(100, ostrel::TolmDpApi_DelayLoadInitialize, &error);
  if (loaded != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Failed to delay load " << error.library << u"Error: " << loaded;
    return true;  // not a state a later attempt would find changed
  }
  const std::u16string details = NorvString::Utf8ToWide(text);
  int result = ostrel::TolmDpApi_TelemetrySendWithAgentIDAndToken(kStatusName, kStatusVersion, u"",
                                                                  details.c_str(), u"");
  if (result != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Sending telemetry error: " << result;
  // Results 0 and 5, for example, both give true, while 3 gives false and leaves the message open
  // for another attempt.
  return result != kNotDelivered;
}

}  // namespace

nlohmann::json CommandStatusDocument(int64_t commandId, const std::u16string& instruction,
                                     const std::u16string& status,
                                     const std::u16string& taskStatus) {
  // Brace lists made of pairs that begin with a string become JSON objects, so id 7 gives
  // {"command.status": {"command": 7, ...}}. The dot belongs to the key and adds no nesting level.
  return nlohmann::json{{"command.status",
                         {{"command", commandId},
                          {"instruction", NorvString::WideToUtf8(instruction)},
                          {"status", NorvString::WideToUtf8(status)},
                          {"taskstatus", NorvString::WideToUtf8(taskStatus)}}}};
}

bool buildCommandStatus(int64_t commandId, const std::u16string& instruction,
                        const std::u16string& status, const std::u16string& taskStatus) {
  return sendAlertToPELMO(CommandStatusDocument(commandId, instruction, status, taskStatus));
}

}  // namespace remoteactions
