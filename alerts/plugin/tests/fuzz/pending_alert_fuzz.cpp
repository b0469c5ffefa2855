// Fuzz target of the pending alert queue, whose records any local process may write through the
// alert library: the first byte bounds the queue, the rest is the queue object's JSON. Every
// record reads as a record or is left out, and dropping the oldest beyond the bound keeps
// exactly the bound, whatever the ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alert_processor.h"
#include "norv/json_bounds.h"

namespace {

class QueueBound : public norv::alerts::AlertProcessor {
 public:
  QueueBound() : AlertProcessor({}) {}
  using AlertProcessor::dropOverLimit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static QueueBound* const processor = new QueueBound();
  const int64_t limit = data[0] % 8;
  nlohmann::json pending =
      NorvJson::Parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (pending.is_discarded()) return 0;
  std::vector<norv::alerts::PendingAlert> alerts = norv::alerts::ParsePendingAlerts(pending);
  if (alerts.size() > (pending.is_object() ? pending.size() : 0)) std::abort();
  for (const auto& alert : alerts) {
    if (!alert.record.alertData.is_object()) std::abort();
  }
  const size_t before = alerts.size();
  size_t deleted = 0;
  processor->dropOverLimit(alerts, limit, [&](const std::u16string&) { ++deleted; });
  const size_t kept =
      limit > 0 && before > static_cast<size_t>(limit) ? static_cast<size_t>(limit) : before;
  if (alerts.size() != kept || deleted != before - kept) std::abort();
  return 0;
}
