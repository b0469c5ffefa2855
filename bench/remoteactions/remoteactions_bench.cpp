// The remote-action plug-in's pass over a pending table of 1,000 members (spread over the twelve
// remote actions of the catalogue, whose records are all busy, so that the pass reads, parses,
// groups and sorts every member and copies none), against the real store (Zorvel in a Garrow) on
// a fresh machine root, beside its floor measured in the same run: one read of the same table
// through the settings client and its parse. The two are timed in alternating order and the best
// round of each is kept. Prints both times, the ratio and the goal (within 2x).
//
// Run: build/bench/remoteactions_bench [MEMBERS] [ROUNDS] (a fresh machine root in /tmp; the
// store is started on it and ended afterwards).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "remoteactions/client_imports.h"
#include "remoteactions/remote_action_plugin.h"
#include "support/arguments.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "win32/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace keltra = remoteactions::keltra;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The table: member id_<n> asks for the n-th request of one of the remote actions.
json PendingTable(int members) {
  json table = json::object();
  const auto& catalogue = remoteactions::Catalogue();
  for (int i = 0; i < members; ++i) {
    const auto& record = catalogue[static_cast<size_t>(i % 12)];
    std::string action(record.action.begin(), record.action.end());
    table["id_" + std::to_string(i + 1)] = {
        {action, {{"trigger", i + 1}, {"command_id", 1000 + i}, {"params", {{"n", i}}}}}};
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: remoteactions_bench [MEMBERS] [ROUNDS]\n"
      "The remote-action plug-in's pass over a pending table of 1,000 members (spread\n"
      "over the twelve remote actions of the catalogue, whose records are all busy,\n"
      "so that the pass reads, parses, groups and sorts every member and copies\n"
      "none), against the real store (Zorvel in a Garrow) on a fresh machine root,\n"
      "beside its floor measured in the same run: one read of the same table through\n"
      "the settings client and its parse.\n"
      "See bench/remoteactions/remoteactions_bench.cpp for the defaults and the goal.\n");
  int members = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  bench::MachineRoot root("remoteactions-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  int status = 1;
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH)) {
    std::fprintf(stderr, "remoteactions_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "remoteactions_bench: the store did not start\n");
  } else if (DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, nullptr) != 0) {
    std::fprintf(stderr, "remoteactions_bench: the settings client could not be bound\n");
  } else {
    int error = -1;
    TolmZendraHandle raw =
        keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"remoteactions-bench", &error);
    bool ok = raw != nullptr;
    // Every record busy: the pass copies nothing, so each round sees the same table.
    for (const auto& record : remoteactions::Catalogue())
      if (ok && record.kind == remoteactions::ActionDescriptor::kRemote)
        ok = keltra::TolmZendra_SetObjectFromStringUtf8(
                 raw, (u"windows.remote_actions." + record.action).c_str(),
                 R"({"state":1,"trigger":0,"command_id":0})") == 0;
    const std::string table = PendingTable(members).dump();
    ok = ok && keltra::TolmZendra_SetObjectFromStringUtf8(raw, remoteactions::kPendingTablePath,
                                                          table.c_str()) == 0;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
      remoteactions::RemoteActionHandlerPlugin plugin;
      ok = ok && plugin.loadZendra(stop);
      if (!ok) {
        std::fprintf(stderr, "remoteactions_bench: the store refused the set-up: %d\n", error);
      } else {
        plugin.checkForPendingRemoteActions();  // makes the records' sides once
        double floor = 1e9, pass = 1e9;
        size_t parsed = 0;
        auto measureFloor = [&] {
          Clock::time_point start = Clock::now();
          int readError = 0;
          char* text = keltra::TolmZendra_GetObjectAsStringUtf8(
              raw, remoteactions::kPendingTablePath, &readError);
          json document = NorvJson::Parse(text != nullptr ? text : "");
          if (text != nullptr) keltra::TolmZendra_FreeString(text);
          parsed = document.is_object() ? document.size() : 0;
          floor = std::min(floor, Seconds(start));
        };
        auto measurePass = [&] {
          Clock::time_point start = Clock::now();
          plugin.checkForPendingRemoteActions();
          pass = std::min(pass, Seconds(start));
        };
        for (int round = 1; round <= rounds; ++round) {
          if (round % 2 == 1) {
            measureFloor();
            measurePass();
          } else {
            measurePass();
            measureFloor();
          }
        }
        int readError = 0;
        char* left = keltra::TolmZendra_GetObjectAsStringUtf8(raw, remoteactions::kPendingTablePath,
                                                              &readError);
        const size_t remaining = left != nullptr ? json::parse(left, nullptr, false).size() : 0;
        if (left != nullptr) keltra::TolmZendra_FreeString(left);
        if (parsed != static_cast<size_t>(members) || remaining != static_cast<size_t>(members)) {
          std::fprintf(stderr, "remoteactions_bench: the table changed (%zu, %zu members)\n",
                       parsed, remaining);
        } else {
          const double ratio = pass / floor;
          std::printf(
              "pass over %d pending members: %.2f ms; one read and parse of the table: %.2f ms; "
              "ratio %.2f (goal within 2x: %s)\n",
              members, pass * 1e3, floor * 1e3, ratio, ratio <= 2.0 ? "met" : "missed");
          status = 0;
        }
      }
      plugin.closeZendraHandles();
    }
    CloseHandle(stop);
    if (raw != nullptr) keltra::TolmZendra_CloseHandle(raw);
  }
  bench::StopProcess(store);
  return status;
}
