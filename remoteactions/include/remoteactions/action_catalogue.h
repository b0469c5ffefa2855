// The remote-action plug-in's fixed tables: the 13 catalogue records (which actions exist, their
// queue and settings keys), the back-end command names, the state-to-result tables, the
// diagnostics and upload code tables, and the lookup that turns a key into a mapped value.
// Built once, on first use, and read-only afterwards: thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace remoteactions {

// One catalogue record, held by value.
struct ActionDescriptor {
  enum Kind : int32_t { kRemote = 0, kLocal = 1 };
  int32_t kind = kRemote;
  std::u16string queue;
  std::u16string action;
  std::u16string triggerKey;
  std::u16string commandIdKey;        // empty for the local action
  std::u16string acknowledgementKey;  // empty for remote actions
  std::u16string paramsKey;           // empty when the action takes none
};

inline constexpr char16_t kQueueFast[] = u"fast";
inline constexpr char16_t kQueueSlow[] = u"slow";
inline constexpr char16_t kQueueNorvdiag[] = u"norvdiag";
inline constexpr char16_t kQueueTrabo[] = u"trabo";

// The remote order that the quarantine plug-in executes itself; it has no catalogue record.
inline constexpr char16_t kQuarantineAction[] = u"quarantine_action";

// The records in their fixed order (which is the order queues, executing sides and local handlers
// are created in).
const std::array<ActionDescriptor, 13>& Catalogue();
// The remote record of `action`, or null for a name the catalogue does not serve remotely.
const ActionDescriptor* FindRemoteAction(const std::u16string& action);

using ValueMap = std::map<std::u16string, std::u16string>;
const ValueMap& ActionCommandNames();
const ValueMap& StateToStatus();
const ValueMap& StateToTaskStatus();
// Diagnostics result codes to action states; HTTP request results to upload result codes.
const std::map<int32_t, std::u16string>& DiagnosticsCodeStates();
const std::map<int32_t, int32_t>& UploadResultCodes();

namespace Actions {
// The value mapped to `key` (exact match), else `defaultValue`, with a warning line when `warn`.
std::u16string getValueFromMap(const ValueMap& map, const std::u16string& key,
                               const std::u16string& defaultValue, bool warn);
}  // namespace Actions

// The result texts of one state, as the executing side writes them and the status messages send
// them: the instruction (no warning), the status and the task status (a warning each for a state
// outside the tables).
struct ResultTexts {
  std::u16string instruction;
  std::u16string status;
  std::u16string taskStatus;
};
ResultTexts ResultTextsOf(const std::u16string& action, const std::u16string& state);

}  // namespace remoteactions
