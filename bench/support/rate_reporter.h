// The benchmark library's console report that also keeps each run's rate (items_per_second) by
// its name, so that a benchmark's main can print the ratio of a path to its floor. Called on the
// benchmark thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  std::map<std::string, double> rates;  // items per second, by benchmark name
};

}  // namespace bench
