// The members of the pending table `windows.remote_actions_pending` as the back end writes them:
// name = pending id, value = {"<action>": {"trigger", "command_id", "params"}}. The parser takes
// outside bytes and never throws; a malformed member gives an empty entry and one error line.
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace remoteactions {

// One parsed pending member. An empty entry has empty texts, zero numbers and a null params.
struct PendingAction {
  std::u16string action;
  std::u16string pendingId;
  int64_t trigger = 0;
  int64_t commandId = 0;
  nlohmann::json params;  // null when absent
};

// The result of a finished request, as reported and recorded in the done table.
struct ActionResult {
  int64_t commandId = 0;
  std::u16string instruction;
  std::u16string status;
  std::u16string taskStatus;
};

// The longest name segment an action or pending id may be: its name becomes one segment of a
// settings path (the record, the done table's member, the pending member to delete).
inline constexpr size_t kMaxNameSegment = 64;

// True for one name segment of the settings path grammar: an ASCII letter, then letters, digits,
// '_' and '-', at most kMaxNameSegment characters. Anything else ("a.b", "5", "") would address
// another record or an array element.
bool IsNameSegment(std::string_view text);

// Parses one member of the pending table (name as UTF-8).
PendingAction getRemoteActionOptFromPendingList(const std::string& name,
                                                const nlohmann::json& value);

// The key of the group whose requests run one at a time: the two network-isolation actions share
// one, every other action is its own group.
std::u16string pendingGroupKey(const std::u16string& action);

// "id_" followed by the decimal trigger (a minus sign for negative values).
std::u16string DoneIdOf(int64_t trigger);

}  // namespace remoteactions
