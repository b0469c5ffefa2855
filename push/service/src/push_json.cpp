/*
 * Turns back-end answers into typed values, checking the members it reads and throwing when one
 * has the wrong shape. The two Parse functions let the exception reach their caller, while
 * CollectPollMessages catches std::exception itself, so a broken poll answer still yields the
 * acknowledgements gathered before the fault.
 */
#include "push_json.h"

#include <stdexcept>

#include "norv/json_bounds.h"
#include "norv/logging/log.h"

namespace ravelle {

using nlohmann::json;

namespace {

// A member read as a string; empty when missing, a type error when it is something else.
std::string StringMember(const json& object, const char* name) {
  auto member = object.find(name);
  return member == object.end() ? std::string() : member->get<std::string>();
}

}  // namespace

RegisterResponse ParseRegisterResponse(const std::string& text) {
  json parsed = NorvJson::ParseOrThrow(text);
  if (!parsed.is_object()) throw std::runtime_error("the answer is not a JSON object");
  RegisterResponse response;
  response.pnsId = StringMember(parsed, "pns_id");
  response.pollToken = StringMember(parsed, "poll_token");
  auto lifetime = parsed.find("poll_token_expiry_seconds");
  if (lifetime != parsed.end()) {
    if (!lifetime->is_number())
      throw std::runtime_error("poll_token_expiry_seconds is not a number");
    // Whole seconds of 32 bits (a fraction is cut off); anything beyond is refused rather than
    // converted outside the type's range.
    double seconds = lifetime->get<double>();
    // Both bounds are open so that a fraction may still be cut to a value that fits: 2147483647.5
    // passes and becomes 2147483647, while 2147483648 is refused. Written as a negated test, it
    // would refuse NaN too.
    if (!(seconds > -2147483649.0 && seconds < 2147483648.0))
      throw std::runtime_error("poll_token_expiry_seconds is out of range");
    response.lifetimeSeconds =
        lifetime->is_number_float() ? static_cast<int32_t>(seconds) : lifetime->get<int32_t>();
  }
  // Missing members are no error here: the strings stay empty and the lifetime stays 0, which
  // ServerRegister::HandleResponseData then rejects.
  return response;
}

std::vector<std::string> ParseInvalidTokens(const std::string& text) {
  json parsed = NorvJson::ParseOrThrow(text);
  // Throws when the answer is not an object or lacks "tokens". One entry that is not a string also
  // throws, which discards the tokens read before it.
  const json& tokens = parsed.at("tokens");
  if (!tokens.is_array()) throw std::runtime_error("tokens is not an array");
  std::vector<std::string> list;
  for (const json& token : tokens) list.push_back(token.get<std::string>());
  return list;
}

json CollectPollMessages(const std::string& text, const MessageProcessor& process) {
  json entries = json::array();
  try {
    json parsed = NorvJson::ParseOrThrow(text);
    if (!parsed.is_structured()) throw std::runtime_error("the answer is not an array or object");
    for (const json& result : parsed) {
      if (!result.is_object()) throw std::runtime_error("a result is not an object");
      // A missing code reads as empty and skips this one result; a code that is not a string
      // throws and ends the walk.
      if (StringMember(result, "code") != "success") {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: 'code' is not 'success'",
                           u"ServerPoll::HandlePollMessageData");
        continue;
      }
      std::string pollToken = StringMember(result, "poll_token");
      const json& messages = result.at("messages");
      if (!messages.is_array()) throw std::runtime_error("messages is not an array");
      json acknowledged = json::array();
      // Messages already handed on stay acknowledged when a later one of the result is malformed.
      auto keep = [&] {
        if (!acknowledged.empty())
          entries.push_back({{"message_ids", std::move(acknowledged)}, {"poll_token", pollToken}});
      };
      try {
        for (const json& message : messages) {
          if (!message.is_object()) throw std::runtime_error("a message is not an object");
          std::string id = StringMember(message, "message_id");
          if (process(pollToken, id, StringMember(message, "jwt"))) acknowledged.push_back(id);
        }
      } catch (...) {
        // If the third of three messages is not an object, keep() first records whichever of the
        // first two `process` accepted; the rethrow then leaves the loop over the results.
        keep();
        throw;
      }
      keep();
    }
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed processing JSON: %hs",
                       u"ServerPoll::HandlePollMessageData", e.what());
  }
  return entries;
}

}  // namespace ravelle
