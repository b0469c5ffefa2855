// The median and 99th percentile of a benchmark's samples, as every latency benchmark reports them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench {

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Sorts `samples` in place; both zero when there are none.
inline Percentiles ComputePercentiles(std::vector<double>& samples) {
  Percentiles result;
  if (samples.empty()) return result;
  std::sort(samples.begin(), samples.end());
  result.p50 = samples[samples.size() / 2];
  result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return result;
}

// As ComputePercentiles, also shown as the run's p50_us and p99_us counters.
inline Percentiles ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  Percentiles result = ComputePercentiles(micros);
  state.counters["p50_us"] = result.p50;
  state.counters["p99_us"] = result.p99;
  return result;
}

}  // namespace bench
