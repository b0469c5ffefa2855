/*
 * Turns reply bytes into JSON without throwing on bad syntax, and checks the type before each read
 * so that an unexpected shape ends as false.
 */
#include "reply.h"

namespace istrel {

nlohmann::json ParseReply(const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return nullptr;
  const char* text = static_cast<const char*>(bytes);
  // With exceptions off, a syntax error comes back as a discarded value, which must become null
  // before callers see it.
  nlohmann::json reply = nlohmann::json::parse(text, text + length, nullptr, false);
  if (reply.is_discarded()) return nullptr;
  return reply;
}

bool AgentIdFromReply(const nlohmann::json& reply, std::string& agentId) {
  if (!reply.is_object()) return false;
  auto member = reply.find("agent_id");
  if (member == reply.end()) {
    agentId.clear();
    return true;
  }
  if (!member->is_string()) return false;
  agentId = member->get<std::string>();
  return true;
}

bool LoggedInFromReply(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto member = reply.find("value");
  return member != reply.end() && member->is_boolean() && member->get<bool>();
}

}  // namespace istrel
