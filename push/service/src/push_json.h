// The JSON forms of the push back end: the registration request and answer, the poll answer with
// its messages, the invalid-token answer and the acknowledgement. Parsers of back-end bytes; they
// throw std::exception (the parser's message) for what does not have the form.
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ravelle {

struct RegisterResponse {
  std::string pnsId;
  std::string pollToken;
  int64_t lifetimeSeconds = 0;
};
RegisterResponse ParseRegisterResponse(const std::string& text);

// The "tokens" of a 403 answer to a poll.
std::vector<std::string> ParseInvalidTokens(const std::string& text);

// Calls `process` (poll token, message id, signed token) for every message of every successful
// result, in order; true acknowledges the message. The acknowledgement entries, one per result
// with an acknowledged message; a malformed part ends the walk (logged) and keeps the earlier
// entries.
using MessageProcessor = std::function<bool(const std::string& pollToken,
                                            const std::string& messageId, const std::string& jwt)>;
nlohmann::json CollectPollMessages(const std::string& text, const MessageProcessor& process);

}  // namespace ravelle
