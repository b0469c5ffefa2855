// The parser of the pending table's members: any text the back end may put into the table, read
// as the pass reads it, member by member.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "norv/json_bounds.h"
#include "remoteactions/pending_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json table =
      NorvJson::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (table.is_discarded() || !table.is_object()) return 0;
  for (const auto& [name, value] : table.items()) {
    remoteactions::PendingAction entry =
        remoteactions::getRemoteActionOptFromPendingList(name, value);
    if (!entry.pendingId.empty()) {
      // A kept entry names one settings segment each, so its paths address its own record.
      if (!remoteactions::IsNameSegment(name)) __builtin_trap();
      (void)remoteactions::pendingGroupKey(entry.action);
      (void)remoteactions::DoneIdOf(entry.trigger);
    }
  }
  return 0;
}
