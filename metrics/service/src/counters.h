// The usage counters file "metrics.json" of the cache folder: per area and event name the count
// of the current period, {"ver": 4, "period_start": time, "events": {area: {name: count}}},
// rewritten at every count. An unreadable, unparsable or foreign file is reset (its counts are
// lost, with an error line); a file that cannot be opened makes every count fail.
// Threads: the plug-in's worker counts, reads and resets; CloseCounters runs after the worker was
// joined. The lock guards the file and the document.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "win32/base.h"

namespace dulvane {

inline constexpr char16_t kCountersSddl[] = u"D:(A;;FA;;;BA)(A;;FA;;;SY)";

// The counters document read from the file's text: null (with its error line) when the text
// does not parse or is not a document of this version, so that the caller resets the file.
nlohmann::json ParseCountersDocument(const std::string& text);
// Counts one event of (area, name) in the document: 0 with the new count, 3 for an empty area or
// name, 4 for a document that is null, empty or not an object. A count stays at its maximum.
int CountInDocument(nlohmann::json& document, const std::string& area, const std::string& name,
                    int64_t* count);
// The metric items of the document's period, ending `now`; null when there is nothing to report.
nlohmann::json MetricItems(const nlohmann::json& document, const std::string& now);

class MetricsHandle {
 public:
  using Now = std::function<std::string()>;
  explicit MetricsHandle(Now now = {});
  ~MetricsHandle();
  MetricsHandle(const MetricsHandle&) = delete;
  MetricsHandle& operator=(const MetricsHandle&) = delete;

  void Open(const std::u16string& path);
  // 0 when counted and saved; 3 for an empty area or name; 4 without a usable document; else
  // the system error of the save.
  int StoreEvent(const std::string& area, const std::string& name);
  // The period's metric items, one per area; null when there is nothing to report.
  nlohmann::json GetCounters();
  void ResetCounters();
  void CloseCounters();

  nlohmann::json DocumentForTesting();

 private:
  void ResetLocked();
  DWORD SaveLocked();

  Now now_;
  std::mutex lock_;  // guards file_, size_ and document_
  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint64_t size_ = 0;
  nlohmann::json document_;
};

}  // namespace dulvane
