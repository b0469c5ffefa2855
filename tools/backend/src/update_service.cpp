// The update service of the client core: GET "/update/spi/55/operators/OP/products/PROD" with the
// optional query values provisioning_group, version and agent_id answers the document kept for
// (operator, product, group), else the one for (operator, product) without a group, else 404.
// The request log keeps the decoded query values. Faults (status, bodies that are not JSON or not
// text, large bodies, stalls) come from the fault rules of the endpoint "update.spi".
// State: state["update"] = {"documents": {"OP/PROD/GROUP": document}} (GROUP empty: any group).
#include <string>

#include "simulator.h"

namespace backend {
namespace {

using json = nlohmann::json;

json& UpdateState(json& state) {
  json& service = state["update"];
  if (!service.is_object()) service = json::object();
  if (!service.contains("documents") || !service["documents"].is_object())
    service["documents"] = json::object();
  return service;
}

std::string Key(const std::string& op, const std::string& product, const std::string& group) {
  return op + "/" + product + "/" + group;
}

std::string QueryValue(const Call& call, const std::string& name) {
  auto it = call.query.find(name);
  return it == call.query.end() ? std::string() : it->second;
}

}  // namespace

void AddUpdateService(Simulator& sim) {
  sim.AddEndpoint(
      "update.spi", "GET", "/update/spi/55/operators/([0-9]+)/products/([0-9]+)",
      [&sim](const Call& call, Reply& reply) {
        const std::string& op = call.captures.at(0);
        const std::string& product = call.captures.at(1);
        const std::string group = QueryValue(call, "provisioning_group");
        sim.WithState(
            [&](json& state) {
              const json& documents = UpdateState(state)["documents"];
              for (const std::string& key : {Key(op, product, group), Key(op, product, "")}) {
                if (documents.contains(key)) {
                  reply.Json(200, documents[key]);
                  return;
                }
              }
              reply.Json(404, {{"error", "no update document for operator " + op + ", product " +
                                             product + ", group '" + group + "'"}});
            },
            false);
      },
      /*bearer=*/false);

  // Control: the documents per operator, product and group (the group part may be empty).
  sim.AddEndpoint(
      "control.update.document.put", "PUT", "/_sim/update/documents/([0-9]+)/([0-9]+)(?:/(.*))?",
      [&sim](const Call& call, Reply& reply) {
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object()) {
          reply.Json(400, {{"error", "expected a JSON object"}});
          return;
        }
        const std::string group = call.captures.size() > 2 ? call.captures[2] : "";
        sim.WithState([&](json& state) {
          UpdateState(state)["documents"][Key(call.captures.at(0), call.captures.at(1), group)] =
              body;
        });
        reply.status = 204;
      });
  sim.AddEndpoint("control.update.get", "GET", "/_sim/update", [&sim](const Call&, Reply& reply) {
    sim.WithState([&](json& state) { reply.Json(200, UpdateState(state)); }, false);
  });
}

}  // namespace backend
