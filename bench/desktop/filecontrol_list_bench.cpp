// A "list" of the file-control protocol through desktopui and the helper Gorvath (desktopui
// starts the helper elevated, sends the requests, the helper runs the engine's list task through
// its adapter, reads the blocked and excluded lists from the real store, and answers with every
// item), beside its floor measured in the same run: the engine's list task alone, launched
// through the platform library on a context of its own and waited for until its completion
// arrives. The engine's quarantine holds ITEMS rows, put in while the service is stopped.
//
// One desktopui run sends LISTS "list" requests back to back to one helper; a run with no request
// (the helper's start, its status message and "end") is measured beside it, and the difference
// divided by LISTS is the cost of one "list". Prints the medians over the rounds, the ratio to the
// list task and the goal (within 2x), and the whole run's ratio as well.
//
// Run: build/bench/filecontrol_list_bench [ITEMS] [ROUNDS] [LISTS] (a fresh machine root in /tmp;
// the engine service and the store are started on it and ended afterwards; the root is removed).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/arguments.h"
#include "support/kavo_engine.h"
#include "support/machine_root.h"
#include "support/store_host.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One desktopui run with `lists` "list" requests; its seconds, and the items of each reply in
// `items` (empty when the run failed).
double RunUi(const std::filesystem::path& root, int lists, std::vector<size_t>* items) {
  std::filesystem::path input = root / "requests.txt";
  std::filesystem::path output = root / "replies.txt";
  {
    std::ofstream out(input);
    for (int i = 0; i < lists; ++i)
      out << R"({"command":"list","key":"k"})"
          << "\n";
  }
  std::vector<std::string> args = {DESKTOPUI_PATH, "filecontrol", "--helper",
                                   GORVATH_PATH,   "--key",       "k",
                                   "--timeout-ms", "120000",      "--stdin"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = Clock::now();
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 1;
  if (error == 0) ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  items->clear();
  if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return seconds;
  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    json reply = json::parse(line, nullptr, false);
    items->push_back(reply.is_object() && reply.value("result", "") == "ok"
                         ? reply.value("items", json::array()).size()
                         : 0);
  }
  return seconds;
}

int Run(const std::filesystem::path& root, long items, int rounds, int lists) {
  pid_t engine =
      bench::StartEngineWithQuarantine(KAVO_ENGINE_PATH, items, "filecontrol_list_bench");
  if (engine < 0) return 1;
  int code = 1;
  {  // the floor's context ends before the engine
    bench::ListTaskFloor listTask;
    if (!listTask.Open()) {
      std::fprintf(stderr, "filecontrol_list_bench: no platform context\n");
    } else {
      std::vector<double> floorTimes, emptyTimes, runTimes, listTimes;
      bool ok = true;
      std::vector<size_t> listed;
      // Round 0 warms every path up and is not counted.
      for (int round = 0; ok && round <= rounds; ++round) {
        double floor = 0;
        for (int i = 0; ok && i < lists; ++i) {
          auto start = Clock::now();
          ok = listTask.List();
          floor += std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::vector<size_t> none;
        double empty = RunUi(root, 0, &none);
        double run = RunUi(root, lists, &listed);
        ok = ok && listed.size() == static_cast<size_t>(lists) &&
             std::all_of(listed.begin(), listed.end(),
                         [&](size_t n) { return n == static_cast<size_t>(items); });
        if (round > 0) {
          floorTimes.push_back(floor / lists);
          emptyTimes.push_back(empty);
          runTimes.push_back(run);
          listTimes.push_back((run - empty) / lists);
        }
      }
      if (!ok) {
        std::fprintf(stderr, "filecontrol_list_bench: a round failed (%zu replies)\n",
                     listed.size());
      } else {
        double floor = bench::Median(floorTimes);
        double list = bench::Median(listTimes);
        double empty = bench::Median(emptyTimes);
        double run = bench::Median(runTimes);
        double ratio = floor > 0 ? list / floor : 0;
        double runRatio = floor > 0 ? run / (floor * lists) : 0;
        std::printf("items                                     %ld\n", items);
        std::printf("lists per desktopui run                   %d\n", lists);
        std::printf("list completion text                      %zu bytes\n", listTask.Bytes());
        std::printf("engine's list task alone, median          %.2f ms\n", floor * 1e3);
        std::printf("desktopui run without requests, median    %.2f ms\n", empty * 1e3);
        std::printf("desktopui run with the lists, median      %.2f ms\n", run * 1e3);
        std::printf("one \"list\" through desktopui and Gorvath  %.2f ms\n", list * 1e3);
        std::printf("ratio (one list / list task)              %.2fx   goal: within 2x   %s\n",
                    ratio, ratio > 0 && ratio <= 2.0 ? "met" : "NOT met");
        std::printf("ratio (whole run / its list tasks)        %.2fx   (start and end included)\n",
                    runRatio);
        code = 0;
      }
    }
  }
  bench::StopProcess(engine);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 3,
      "Usage: filecontrol_list_bench [ITEMS] [ROUNDS] [LISTS]\n"
      "A \"list\" of the file-control protocol through desktopui and the helper Gorvath\n"
      "(desktopui starts the helper elevated, sends the requests, the helper runs the\n"
      "engine's list task through its adapter, reads the blocked and excluded lists\n"
      "from the real store, and answers with every item), beside its floor measured\n"
      "in the same run: the engine's list task alone, launched through the platform\n"
      "library on a context of its own and waited for until its completion arrives.\n"
      "See bench/desktop/filecontrol_list_bench.cpp for the defaults and the goal.\n");
  long items = argc > 1 ? std::atol(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  int lists = argc > 3 ? std::atoi(argv[3]) : 10;
  if (items <= 0 || rounds <= 0 || lists <= 0) {
    std::fprintf(stderr, "Usage: filecontrol_list_bench [ITEMS] [ROUNDS] [LISTS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::MachineRoot root("filecontrol-list-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  int code = 1;
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  if (!bench::MapEngineLibrary(u"json-c.dll", JSONC_PATH) ||
      !bench::BindEngineLibrary(KAVOAPI32_PATH)) {
    std::fprintf(stderr, "filecontrol_list_bench: the engine library did not load\n");
  } else if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                          {u"Skarn.dll", SKARN_PATH},
                                          {u"Quillet_32.dll", QUILLET_32_PATH}},
                                         ZORVEL_PATH) ||
             (store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "filecontrol_list_bench: the store did not start\n");
  } else {
    code = Run(root.Path(), items, rounds, lists);
  }
  bench::StopProcess(store);
  return code;
}
