// Schema validation of a settings write beside a plain JSON parse of the same bytes, in the same
// run: a document against a 10,000-node schema, and a 99,999-element array with "uniqueItems".
// Prints each validation's time as a ratio of its parse (target: within 3x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "schema.h"

namespace {

using nlohmann::json;

// The schema maps top-level names to their nodes, and path picks the node that bytes is validated
// against, so bytes holds only the value below that path.
struct Workload {
  json schema;
  std::string bytes;  // the written value
  const char* path;
};

// 100 groups of 99 leaves of every kind with their keywords: 10,000 schema nodes with the groups.
Workload WideDocument() {
  Workload work;
  json values = json::object();
  for (int g = 0; g < 100; ++g) {
    json properties = json::object();
    json group = json::object();
    for (int l = 0; l < 99; ++l) {
      std::string name = "leaf" + std::to_string(l);
      // Over l = 0 to 98 the first three kinds get 25 leaves each and the enum kind 24. Each value
      // has to satisfy its own keywords, or Validate reports an error: the largest integer is 99 *
      // 100 + 96 = 9996, below the maximum.
      switch (l % 4) {
        case 0:
          properties[name] = {
              {"type", "integer"}, {"minimum", 0}, {"maximum", 1000000}, {"default", 0}};
          group[name] = g * 100 + l;
          break;
        case 1:
          properties[name] = {
              {"type", "string"}, {"maxLength", 64}, {"pattern", "[a-z]+[0-9]*"}, {"default", "a"}};
          group[name] = "value" + std::to_string(l);
          break;
        case 2:
          properties[name] = {{"type", "boolean"}, {"default", false}};
          group[name] = (l & 1) != 0;
          break;
        default:
          properties[name] = {
              {"type", "string"}, {"enum", {"low", "medium", "high"}}, {"default", "low"}};
          group[name] = "medium";
      }
    }
    work.schema["group" + std::to_string(g)] = {{"type", "object"}, {"properties", properties}};
    values["group" + std::to_string(g)] = group;
  }
  // The right side is built from the old work.schema before the assignment replaces it, which
  // nests the groups under "windows". The values get no such wrapper, because validation starts at
  // the node the path leads to.
  work.schema = {{"windows", {{"type", "object"}, {"properties", work.schema}}}};
  work.bytes = values.dump();
  work.path = "windows";
  return work;
}

Workload LongUniqueArray() {
  Workload work;
  json array = json::array();
  // The numbers rise by 7 from 3 to 699989, so no two are equal and "uniqueItems" holds over the
  // whole array.
  for (int i = 0; i < 99999; ++i) array.push_back(i * 7 + 3);
  work.schema = {
      {"list", {{"type", "array"}, {"uniqueItems", true}, {"items", {{"type", "integer"}}}}}};
  work.bytes = array.dump();
  work.path = "list";
  return work;
}

const Workload& Get(int which) {
  // The first call builds both workloads, whichever is asked for. Callers fetch theirs before the
  // timed loop, so that building stays out of the figures.
  static const Workload wide = WideDocument();
  static const Workload array = LongUniqueArray();
  return which == 0 ? wide : array;
}

void Parse(benchmark::State& state) {
  const Workload& work = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(work.bytes));
}

void Validate(benchmark::State& state) {
  const Workload& work = Get(static_cast<int>(state.range(0)));
  // Parsed once ahead of the loop, so the validation time holds no parsing.
  json value = json::parse(work.bytes);
  zendra::ZendraPath path = zendra::ZendraPath::FromText(work.path);
  for (auto _ : state) {
    // A new node is made and walked to the path in every iteration, so both steps count towards
    // the validation time.
    Schema::SchemaNode node(work.schema);
    path.Walk(node);
    std::optional<json> described, free;
    int result = node.Validate(value, described, free);
    if (result != 0) state.SkipWithError("the workload must validate");
    benchmark::DoNotOptimize(described);
  }
}

// The argument is the index Get takes and becomes the name's suffix, as in "Parse/0", which main
// looks up. Both benchmarks need the same unit for their quotient to be a plain ratio.
BENCHMARK(Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Keeps the time per iteration in the run's own unit; a later run of the same name replaces
    // the earlier one.
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* names[] = {"document against a 10,000-node schema", "99,999-element unique array"};
  for (int i = 0; i < 2; ++i) {
    auto parse = reporter.times.find("Parse/" + std::to_string(i));
    auto validate = reporter.times.find("Validate/" + std::to_string(i));
    // A pair is passed over if a benchmark filter left out either half.
    if (parse == reporter.times.end() || validate == reporter.times.end() || parse->second <= 0)
      continue;
    double ratio = validate->second / parse->second;
    // A parse of 2 ms and a validation of 5 ms print ratio 2.50 and "met". A missed target changes
    // only this text, not the exit code.
    std::printf("%s: validation %.3f ms, parse %.3f ms, ratio %.2f (target <= 3): %s\n", names[i],
                validate->second, parse->second, ratio, ratio <= 3 ? "met" : "NOT met");
  }
  return 0;
}
