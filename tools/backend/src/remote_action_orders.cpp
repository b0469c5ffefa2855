// The back end's remote-action orders. An order goes into the product's base document as a
// member of `windows.remote_actions_pending` ("id_<trigger>": {action: {"trigger", "command_id",
// "params"}}), with a new entity tag and, when the node has a PNS id, a settings refresh push; the
// client's results come back in its settings patches (the record `windows.remote_actions.<action>`
// and the done entry `windows.remote_actions_handler.done_remote_actions.id_<trigger>`) and as
// command status messages at the ingestion service.
// State: state["remote_actions"][product] = {"next_trigger", "next_command", "orders": [{"member",
// "action", "trigger", "command_id", "params", "record", "done"} or {"member", "raw"}]};
// state["remote_action_statuses"][command id] = [status objects, in arrival order].
#include <string>

#include "simulator.h"

namespace backend {
namespace {

using nlohmann::json;

// Bounds of what a test or a client can make the simulator keep.
constexpr size_t kMaxOrders = 1000;
constexpr size_t kMaxStatusCommands = 1000;
constexpr size_t kMaxStatusesPerCommand = 100;
// How deep a status message is looked for in an ingestion body (JSON texts in strings count).
constexpr int kMaxStatusDepth = 8;

const char kOrdersPath[] = "/_sim/products/([a-z0-9_-]{1,64})/orders";

const char kRefreshPayload[] = R"({"data":{"pns_message_type_id":"zendra.settings.refresh"}})";

json& OrdersOf(json& state, const std::string& product) {
  json& product_state = state["remote_actions"][product];
  if (!product_state.is_object()) product_state = json::object();
  if (!product_state["orders"].is_array()) product_state["orders"] = json::array();
  if (!product_state["next_trigger"].is_number_integer()) product_state["next_trigger"] = 1;
  if (!product_state["next_command"].is_number_integer()) product_state["next_command"] = 1001;
  return product_state;
}

// The member of a JSON object at a path of names; null when any step is missing.
const json* Find(const json& value, std::initializer_list<const char*> names) {
  const json* at = &value;
  for (const char* name : names) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Writes a member into the product's pending table (a new entity tag); the node's PNS id to push
// to, empty when it has none. False when the product has no base document.
bool PlaceMember(json& state, const std::string& product, const std::string& member,
                 const json& value, std::string& pnsId) {
  json& settings = state["settings"];
  if (!settings.is_object() || !settings.contains(product)) return false;
  json& record = settings[product];
  json& values = record["document"]["data"]["values"];
  if (!values.is_object()) values = json::object();
  json& windows = values["windows"];
  if (!windows.is_object()) windows = json::object();
  json& pending = windows["remote_actions_pending"];
  if (!pending.is_object()) pending = json::object();
  pending[member] = value;
  record["generation"] = record.value("generation", uint64_t{0}) + 1;
  pnsId = record.value("pns_id", std::string());
  return true;
}

void KeepOrder(json& orders, json order) {
  orders.push_back(std::move(order));
  while (orders.size() > kMaxOrders) orders.erase(orders.begin());
}

void CollectStatuses(const json& value, int depth, std::vector<json>& found) {
  if (depth > kMaxStatusDepth) return;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
    json inner = json::parse(text, nullptr, false);
    if (!inner.is_discarded()) CollectStatuses(inner, depth + 1, found);
    return;
  }
  if (value.is_array()) {
    for (const json& item : value) CollectStatuses(item, depth + 1, found);
    return;
  }
  if (!value.is_object()) return;
  auto status = value.find("command.status");
  if (status != value.end() && status->is_object() && status->contains("command")) {
    found.push_back(*status);
    return;
  }
  for (const auto& [key, item] : value.items()) CollectStatuses(item, depth + 1, found);
}

// The command id of a status message as text (the key it is kept under).
std::string CommandKey(const json& command) {
  if (command.is_number_integer()) return std::to_string(command.get<int64_t>());
  if (command.is_string()) return command.get<std::string>();
  return command.dump();
}

}  // namespace

void NoteRemoteActionResults(json& state, const std::string& product, const json& patch,
                             const json& values) {
  if (!state.contains("remote_actions") || !state["remote_actions"].contains(product)) return;
  const json* records = Find(patch, {"windows", "remote_actions"});
  const json* done = Find(patch, {"windows", "remote_actions_handler", "done_remote_actions"});
  if (records == nullptr && done == nullptr) return;
  for (json& order : OrdersOf(state, product)["orders"]) {
    if (order.contains("raw")) continue;
    const std::string member = order.value("member", std::string());
    if (done != nullptr && done->is_object()) {
      auto entry = done->find(member);
      if (entry != done->end() && entry->is_object()) order["done"] = *entry;
    }
    const std::string action = order.value("action", std::string());
    if (records != nullptr && records->is_object() && records->contains(action)) {
      const json* record = Find(values, {"windows", "remote_actions", action.c_str()});
      if (record != nullptr && record->is_object() && record->contains("trigger") &&
          (*record)["trigger"] == order["trigger"])
        order["record"] = *record;
    }
  }
}

void NoteCommandStatuses(json& state, const std::string& body) {
  if (body.find("command.status") == std::string::npos) return;
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return;
  std::vector<json> found;
  CollectStatuses(parsed, 0, found);
  if (found.empty()) return;
  json& statuses = state["remote_action_statuses"];
  if (!statuses.is_object()) statuses = json::object();
  for (json& status : found) {
    const std::string key = CommandKey(status["command"]);
    if (!statuses.contains(key) && statuses.size() >= kMaxStatusCommands) continue;
    json& list = statuses[key];
    if (!list.is_array()) list = json::array();
    if (list.size() < kMaxStatusesPerCommand) list.push_back(std::move(status));
  }
}

void AddRemoteActionOrders(Simulator& sim) {
  // Places an order: {"action": text, "params": any JSON (optional)}; answers the member, the
  // trigger and the command id.
  sim.AddEndpoint(
      "control.orders.place", "POST", kOrdersPath, [&sim](const Call& call, Reply& reply) {
        const std::string& product = call.captures.at(0);
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string() ||
            body["action"].get_ref<const std::string&>().empty()) {
          reply.Json(400, {{"error", "expected {\"action\": text, \"params\": value}"}});
          return;
        }
        std::string pnsId;
        bool placed = false;
        sim.WithState([&](json& state) {
          json& orders = OrdersOf(state, product);
          const int64_t trigger = orders["next_trigger"].get<int64_t>();
          const int64_t command = orders["next_command"].get<int64_t>();
          const std::string action = body["action"].get<std::string>();
          const std::string member = "id_" + std::to_string(trigger);
          json request = {{"trigger", trigger}, {"command_id", command}};
          if (body.contains("params")) request["params"] = body["params"];
          if (!PlaceMember(state, product, member, {{action, request}}, pnsId)) return;
          placed = true;
          orders["next_trigger"] = trigger + 1;
          orders["next_command"] = command + 1;
          json order = {{"member", member},
                        {"action", action},
                        {"trigger", trigger},
                        {"command_id", command}};
          if (body.contains("params")) order["params"] = body["params"];
          KeepOrder(orders["orders"], order);
          reply.Json(200, order);
        });
        if (!placed) {
          reply.Json(404, {{"error", "unknown product"}});
          return;
        }
        if (!pnsId.empty()) QueuePushMessage(sim, pnsId, kRefreshPayload);
      });
  // Places a member of any name and value as it is (a malformed order, for example).
  sim.AddEndpoint(
      "control.orders.raw", "PUT", std::string(kOrdersPath) + "/raw/([^/]{1,256})",
      [&sim](const Call& call, Reply& reply) {
        const std::string& product = call.captures.at(0);
        const std::string& member = call.captures.at(1);
        json value = json::parse(call.body, nullptr, false);
        if (value.is_discarded()) {
          reply.Json(400, {{"error", "expected a JSON value"}});
          return;
        }
        std::string pnsId;
        bool placed = false;
        sim.WithState([&](json& state) {
          if (!PlaceMember(state, product, member, value, pnsId)) return;
          placed = true;
          KeepOrder(OrdersOf(state, product)["orders"], {{"member", member}, {"raw", value}});
        });
        if (!placed) {
          reply.Json(404, {{"error", "unknown product"}});
          return;
        }
        reply.Json(200, {{"member", member}});
        if (!pnsId.empty()) QueuePushMessage(sim, pnsId, kRefreshPayload);
      });
  // The orders, oldest first, each with what came back: "record" and "done" from the patches,
  // "statuses" (the status messages carrying its command id, in arrival order) and "pending"
  // (whether its member is still in the base document).
  sim.AddEndpoint(
      "control.orders.list", "GET", kOrdersPath, [&sim](const Call& call, Reply& reply) {
        const std::string& product = call.captures.at(0);
        sim.WithState(
            [&](json& state) {
              json list = json::array();
              if (state.contains("remote_actions") && state["remote_actions"].contains(product))
                list = state["remote_actions"][product]["orders"];
              const json* pending = nullptr;
              if (state.contains("settings") && state["settings"].contains(product))
                pending = Find(state["settings"][product],
                               {"document", "data", "values", "windows", "remote_actions_pending"});
              const json* statuses = Find(state, {"remote_action_statuses"});
              for (json& order : list) {
                const std::string member = order.value("member", std::string());
                order["pending"] =
                    pending != nullptr && pending->is_object() && pending->contains(member);
                if (order.contains("raw")) continue;
                json found = json::array();
                const std::string key = CommandKey(order["command_id"]);
                if (statuses != nullptr && statuses->is_object() && statuses->contains(key))
                  found = (*statuses)[key];
                order["statuses"] = found;
              }
              reply.Json(200, list);
            },
            false);
      });
}

}  // namespace backend
