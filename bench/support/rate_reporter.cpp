/*
 * Prints runs as usual and keeps each rate by name, a later run of the same name replacing the
 * earlier.
 */
#include "support/rate_reporter.h"

namespace bench {

void RateReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs) {
    auto it = run.counters.find("items_per_second");
    if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
  }
}

}  // namespace bench
