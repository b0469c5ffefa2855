// Reading the client core's answers: the reply bytes as JSON and the members the exports take
// from them. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace istrel {

// The reply as JSON: null for no bytes and for bytes that do not parse.
nlohmann::json ParseReply(const void* bytes, size_t length);

// The member "agent_id" (the empty text when it is missing); false when the reply is not an
// object or the member is not a text.
bool AgentIdFromReply(const nlohmann::json& reply, std::string& agentId);

// The member "value" when it is a boolean; false for everything else.
bool LoggedInFromReply(const nlohmann::json& reply);

}  // namespace istrel
