// The back end's ingestion service: POST "/pelmo/v1/tenant/T/topic/P/contentformat/F" takes one
// payload (any bytes) and answers 200 with an empty body. A request passes with an "apikey"
// header equal to the key configured for its topic, or with a bearer token that the token
// endpoint issued and that has not expired (or the expected token, when one is set); anything
// else gets 401. Every request, its headers and its body are in the request log ("apikey" masked).
// An alert that carries an "alertId" already taken is a repeat (its sender offered it again after
// an answer it did not get): it is answered 200 like any other, left out of what was taken, and
// its log entry says "repeat": true.
// State: state["pelmo"] = {"apikeys": {topic: key}, "alert_ids": [the newest 10,000 alert ids
// taken, oldest first]}.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

constexpr size_t kMaxAlertIds = 10000;

// The alert ids an ingestion body carries: the "alertId" of each object in it (a body is the
// array of the pipeline's events).
std::vector<std::string> AlertIdsOf(const std::string& body) {
  std::vector<std::string> ids;
  if (body.find("alertId") == std::string::npos) return ids;
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return ids;
  if (!parsed.is_array()) parsed = json::array({parsed});
  for (const json& event : parsed) {
    if (!event.is_object()) continue;
    auto id = event.find("alertId");
    if (id != event.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

bool NoteAlertIds(json& state, const std::string& body) {
  const std::vector<std::string> ids = AlertIdsOf(body);
  if (ids.empty()) return false;
  json& taken = IngestionState(state)["alert_ids"];
  if (!taken.is_array()) taken = json::array();
  bool repeat = true;
  for (const std::string& id : ids) {
    if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
    repeat = false;
    taken.push_back(id);
  }
  while (taken.size() > kMaxAlertIds) taken.erase(taken.begin());
  return repeat;
}

namespace {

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
        if (call.body.find("alertId") != std::string::npos) {
          bool repeat = false;
          sim.WithState([&](json& state) { repeat = NoteAlertIds(state, call.body); });
          if (repeat) {
            reply.logged["repeat"] = true;
            reply.status = 200;
            reply.body.clear();
            return;
          }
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
