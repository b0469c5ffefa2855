// The engine's quarantine tasks and the tool's quarantine requests, served from a Store:
//   "quartool" with "action" "list" (completion {"status":0,"quartool":[items]}) or "delete"
//   (with "qrid"), and "unquar" (with "qrid", and "restfile" for another path). A failure
//   completes with "status" 1, "err1" (the engine result code) and "error"; listing, deleting
//   and restoring need an administrator.
//   Tool requests: "quarantine-add" {"path", "iname", "itype", "time", "hold"}, "quarantine-list",
//   and for tests "quarantine-hold-restore" {"hold"} (holds the next restore) and
//   "quarantine-held" (where an operation is held now).
//   After every change of the items the engine sends the event {"rl":"av_ui.evt.quar.cont"} of
//   the topic "av_ui.evt.quar.cont" to the contexts subscribed to it.
// Registered before the engine starts; the store is opened once the engine's folder exists.
// Thread-safe as the store is.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "engine.h"
#include "quarantine.h"

namespace kavo::quarantine {

// The store's bounds from the engine's settings (kavo.standin.quarantine.max_bytes and
// .max_items), their defaults when a setting is missing or not a positive integer.
Bounds BoundsFromSettings(engine::Engine& engine);

// The topic of the event that says the quarantine's items have changed.
inline constexpr char kContentChangedTopic[] = "av_ui.evt.quar.cont";

void RegisterQuarantine(engine::Engine& engine, std::shared_ptr<Store> store);

// The completion text of one quartool or unquar task, from its command and parameters; exposed
// so that bad parameters can be tried without a service.
nlohmann::json RunQuarantineTool(Store& store, bool administrator, const nlohmann::json& command,
                                 const nlohmann::json& parameters);
nlohmann::json RunRestore(Store& store, bool administrator, const nlohmann::json& parameters);

}  // namespace kavo::quarantine
