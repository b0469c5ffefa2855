// Fuzz target of what the simulator reads from clients for its remote-action orders: an ingestion
// body searched for command status messages, and a settings patch (with the merged document)
// searched for the orders' records and done entries. Any bytes leave the state a JSON document
// within its bounds. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "simulator.h"

namespace {

using nlohmann::json;

int FuzzOrderResults(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json state = {{"remote_actions",
                 {{"vessa",
                   {{"next_trigger", 3},
                    {"next_command", 1003},
                    {"orders",
                     {{{"member", "id_1"},
                       {"action", "isolate_from_network"},
                       {"trigger", 1},
                       {"command_id", 1001}},
                      {{"member", "id_2"}, {"raw", 5}}}}}}}}};
  backend::NoteCommandStatuses(state, text);
  json patch = json::parse(text, nullptr, false);
  if (!patch.is_discarded()) backend::NoteRemoteActionResults(state, "vessa", patch, patch);
  if (!state.is_object() || state["remote_actions"]["vessa"]["orders"].size() != 2) std::abort();
  if (state.contains("remote_action_statuses") && state["remote_action_statuses"].size() > 1000)
    std::abort();
  (void)state.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOrderResults(data, size);
}
#else
#include <gtest/gtest.h>

TEST(OrderResultsFuzz, SeedsReplayThroughTheFuzzEntry) {
  const std::string seeds[] = {
      R"({"name":"status","details":"[{\"command.status\":{\"command\":1001,\"status\":\"Finished\"}}]"})",
      R"([{"command.status":{"command":"x"}},{"command.status":5},{"command.status":{}}])",
      R"({"windows":{"remote_actions":{"isolate_from_network":{"trigger":1,"state":3}},)"
      R"("remote_actions_handler":{"done_remote_actions":{"id_1":{"status":"Finished"},"id_2":1}}}})",
      R"({"windows":{"remote_actions":5,"remote_actions_handler":[]}})",
      R"({"windows":{"remote_actions":{"isolate_from_network":null}}})",
      R"("[[[[[[[[[[[[[[[[[[[[{\"command.status\":{\"command\":1}}]]]]]]]]]]]]]]]]]]]]")",
      "command.status",
      "{\"command.status\":{\"command\":1e400}}",
      std::string("\0\xff{", 3)};
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOrderResults(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
