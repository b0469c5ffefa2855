// The back end's ingestion service: POST "/pelmo/v1/tenant/T/topic/P/contentformat/F" takes one
// payload (any bytes) and answers 200 with an empty body. A request passes with an "apikey"
// header equal to the key configured for its topic, or with a bearer token that the token
// endpoint issued and that has not expired (or the expected token, when one is set); anything
// else gets 401. Every request, its headers and its body are in the request log ("apikey" masked).
// State: state["pelmo"] = {"apikeys": {topic: key}}.
#include <chrono>
#include <string>

#include "simulator.h"

namespace backend {
namespace {

using nlohmann::json;

json& IngestionState(json& state) {
  json& service = state["pelmo"];
  if (!service.is_object()) service = json::object();
  if (!service.contains("apikeys") || !service["apikeys"].is_object())
    service["apikeys"] = json::object();
  return service;
}

bool IsIssued(const std::string& token, const json& state) {
  auto service = state.find("client_auth");
  if (service == state.end() || !service->is_object()) return false;
  auto tokens = service->find("tokens");
  if (tokens == service->end() || !tokens->is_object()) return false;
  auto it = tokens->find(token);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return it != tokens->end() && it->is_object() && it->value("expires", int64_t{0}) > now;
}

}  // namespace

void AddIngestionService(Simulator& sim) {
  sim.AddEndpoint(
      "pelmo.ingest", "POST", "/pelmo/v1/tenant/([^/]+)/topic/([^/]+)/contentformat/([^/]+)",
      [&sim](const Call& call, Reply& reply) {
        const std::string& topic = call.captures.at(1);
        std::string apikey = call.Header("apikey");
        bool passed = false;
        sim.WithState(
            [&](json& state) {
              if (!apikey.empty()) {
                const json& keys = IngestionState(state)["apikeys"];
                auto it = keys.find(topic);
                passed = it != keys.end() && it->is_string() && *it == apikey;
              } else if (!call.token.empty()) {
                std::string expected = state.value("token", "");
                passed =
                    (!expected.empty() && call.token == expected) || IsIssued(call.token, state);
              }
            },
            false);
        if (!passed) {
          reply.Json(401, {{"error", "invalid_token"}});
          return;
        }
        // The remote-action plug-in's command status messages, for the order list.
        if (call.body.find("command.status") != std::string::npos)
          sim.WithState([&](json& state) { NoteCommandStatuses(state, call.body); });
        reply.status = 200;
        reply.body.clear();
      },
      /*bearer=*/false);

  // Control: the anonymous key of a topic (an empty body removes it).
  sim.AddEndpoint("control.pelmo.apikey", "PUT", "/_sim/pelmo/apikeys/([^/]+)",
                  [&sim](const Call& call, Reply& reply) {
                    sim.WithState([&](json& state) {
                      json& keys = IngestionState(state)["apikeys"];
                      if (call.body.empty())
                        keys.erase(call.captures.at(0));
                      else
                        keys[call.captures.at(0)] = call.body;
                    });
                    reply.status = 204;
                  });
}

}  // namespace backend
