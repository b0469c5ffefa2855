// The settings provider's reading of the current profile's rules (FWSettings::getRules: names
// cleaned, keywords mapped, address lists normalised, duplicates and blocking rules checked) for a
// profile of 1,000 rules with addresses, subnets, ranges and keywords but no host names, beside
// its floor measured in the same run: the same profile fetched from the store and every member of
// every rule read with the settings client alone. Prints both means and the ratio
// provider / client.
//
// Run: build/bench/firewall_rules_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "fw_settings.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "zendra_access.h"

namespace {

constexpr size_t kRules = 1000;
std::map<std::string, double> g_mean;  // milliseconds per reading, by benchmark name
// Borrowed from the unique_ptr in main, which sets it just before the benchmarks run and destroys
// the provider only after they have finished.
FWSettings* g_provider = nullptr;
// Opened by main and used both to store the profile and by WalkProfile to fetch it, so it has to
// stay open until the benchmarks are done.
void* g_handle = nullptr;

std::string ProfileRules() {
  std::string rules = "[";
  for (size_t i = 0; i < kRules; ++i) {
    // snprintf cuts a longer rule short instead of overflowing, which would leave broken JSON, so
    // enlarge this buffer when adding members to the rule.
    char rule[1024];
    const unsigned a = static_cast<unsigned>(i / 250), b = static_cast<unsigned>(i % 250);
    // The strings are raw, so the doubled backslashes in the path reach the JSON as they stand and
    // are its escape for a single one. The first %s puts a comma before each rule but the first.
    std::snprintf(rule, sizeof rule,
                  R"(%s{"name":"Benchmark rule %04zu","description":"rule %zu",)"
                  R"("direction":"%s","action":"%s","network_type":"private","protocol":"%s",)"
                  R"("application_path":"C:\\Program Files\\App%zu\\app.exe",)"
                  R"("local_ports":"%u","remote_ports":"80, 443,8000-8080",)"
                  R"("local_addresses":"192.168.%u.%u, LocalSubnet",)"
                  R"("remote_addresses":"10.%u.%u.1,10.%u.0.0/16,10.%u.%u.1-10.%u.%u.9,)"
                  R"(fe80::%x/64,2001:db8::%x,10.%u.%u.0/255.255.255.0,dhcp,DefaultGateway",)"
                  R"("interface_types":"All","interfaces":[],"allow_edge_traversal":false,)"
                  R"("enabled":true})",
                  i == 0 ? "" : ",", i, i, i % 2 ? "out" : "in", i % 3 ? "allow" : "block",
                  i % 2 ? "6" : "17", i, 1000 + b, a, b, a, b, a, a, b, a, b,
                  static_cast<unsigned>(i), static_cast<unsigned>(i), a, b);
    rules += rule;
  }
  return rules + "]";
}

// Turns the time of a whole loop into a mean per iteration: 2,400 ms over 800 iterations is 3 ms.
// The library may call a benchmark several times with growing iteration counts, and each call
// overwrites the entry, so main sees the mean of the last and longest one.
void Record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::duration elapsed) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count() /
              static_cast<double>(state.iterations());
  g_mean[name] = ms;
  state.counters["ms_per_reading"] = ms;
}

void ProviderGetRules(benchmark::State& state) {
  size_t count = 0;
  // A clock of its own is read around the loop because main needs the mean after the library has
  // finished with its state.
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) count = g_provider->getRules().size();
  Record(state, "provider", std::chrono::steady_clock::now() - begin);
  // A reading that lost rules would look faster than it is, so a wrong count marks the benchmark
  // as failed.
  if (count != kRules) state.SkipWithError("the provider did not read every rule");
}
BENCHMARK(ProviderGetRules)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Every member the provider reads, read with the client and kept as it is.
size_t WalkProfile() {
  int error = 0;
  fwkeltra::ObjectHolder profiles(
      fwkeltra::TolmZendra_GetObject(g_handle, u"windows.firewall.profiles", &error));
  // Each early return gives 0, which can't equal kRules, so ClientWalk reports the failed fetch as
  // an error.
  if (!profiles) return 0;
  // The stored document has a single profile, the current one, so index 0 is the one the provider
  // reads too.
  fwkeltra::ObjectHolder profile(fwkeltra::TolmZendra_ArrayGetItem(profiles.get(), 0, &error));
  if (!profile) return 0;
  fwkeltra::ObjectHolder rules(
      fwkeltra::TolmZendra_ObjectGetObject(profile.get(), u"rules", &error));
  if (!rules || !fwkeltra::TolmZendra_ObjectIsArray(rules.get())) return 0;
  size_t read = 0;
  const intptr_t size = fwkeltra::TolmZendra_ArrayGetSize(rules.get());
  for (intptr_t i = 0; i < size; ++i) {
    fwkeltra::ObjectHolder rule(
        fwkeltra::TolmZendra_ArrayGetItem(rules.get(), static_cast<size_t>(i), &error));
    // A rule that can't be fetched isn't counted, so the total falls short of kRules and the
    // benchmark fails.
    if (!rule) continue;
    size_t characters = 0;
    // ProfileRules writes no service_name or icmp_types_and_codes; these lookups pass an empty
    // default and stay in the list because the provider reads them as well.
    for (const char16_t* member :
         {u"name", u"description", u"direction", u"service_name", u"local_addresses",
          u"remote_addresses", u"protocol", u"action", u"network_type", u"application_path",
          u"local_ports", u"remote_ports", u"icmp_types_and_codes", u"interface_types"})
      characters += fwkeltra::TakeString(
                        fwkeltra::TolmZendra_ObjectGetString(rule.get(), member, u"", nullptr))
                        .size();
    // The summed lengths give the string reads a result that is used, so the compiler can't drop
    // the work being timed.
    benchmark::DoNotOptimize(characters);
    benchmark::DoNotOptimize(Zendra::getStrArrayFromObject(rule.get(), u"interfaces"));
    benchmark::DoNotOptimize(
        fwkeltra::TolmZendra_ObjectGetBool(rule.get(), u"allow_edge_traversal", false, nullptr));
    benchmark::DoNotOptimize(
        fwkeltra::TolmZendra_ObjectGetBool(rule.get(), u"enabled", true, nullptr));
    ++read;
  }
  return read;
}

void ClientWalk(benchmark::State& state) {
  size_t count = 0;
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) count = WalkProfile();
  Record(state, "client", std::chrono::steady_clock::now() - begin);
  if (count != kRules) state.SkipWithError("the walk did not read every rule");
}
BENCHMARK(ClientWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("firewall-rules-bench");
  if (!root.Made()) return 1;
  // Stays 1 through every failed step below and becomes 0 only once the benchmarks have run.
  int status = 1;
  pid_t store = -1;
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH}},
                                  ZORVEL_PATH)) {
    std::fprintf(stderr, "firewall_rules_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "firewall_rules_bench: the store did not start\n");
  } else {
    auto provider = std::make_unique<FWSettings>();
    int error = -1;
    if (!provider->start({})) {
      // The order of the conditions matters: the handle must be open before the profile is written
      // through it, and a null handle ends the chain before the write.
      std::fprintf(stderr, "firewall_rules_bench: the provider did not start\n");
    } else if ((g_handle = fwkeltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"firewall-bench",
                                                           &error)) == nullptr ||
               fwkeltra::TolmZendra_SetObjectFromStringUtf8(
                   g_handle, u"windows.firewall",
                   (R"({"current_profile_name":"office","profiles":[{"profile_name":"office",)"
                    R"("rules":)" +
                    ProfileRules() + "}]}")
                       .c_str()) != 0) {
      std::fprintf(stderr, "firewall_rules_bench: the profile could not be stored: %d\n", error);
    } else {
      g_provider = provider.get();
      bench::RunBenchmarks(argc, argv);
      // Indexing the map yields 0 for a benchmark that didn't run, for example one left out by a
      // filter argument; the ratio is then not printed, which also avoids dividing by zero.
      double ours = g_mean["provider"], floor = g_mean["client"];
      if (ours > 0 && floor > 0)
        std::printf(
            "getRules %.2f ms, client walk %.2f ms: provider/client %.2f (goal at most 3)\n", ours,
            floor, ours / floor);
      status = 0;
    }
    // The handle and the provider both work against the store, so they are let go before its
    // process is stopped.
    if (g_handle != nullptr) fwkeltra::TolmZendra_CloseHandle(g_handle);
    provider.reset();
  }
  bench::StopProcess(store);
  return status;
}
