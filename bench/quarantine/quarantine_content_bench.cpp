// A content update of the quarantine plug-in (a request of the quarantine operations through the
// engine session and the provider, the engine's list task, its answer read into items and the
// content event written) from the request to the event, beside its floor measured in the same
// run: the engine's list task alone, launched through the platform library on a context of its
// own and waited for until its completion arrives. The engine's quarantine holds ITEMS rows (as
// quarantining writes them, put in while the service is stopped). Prints the median of both over
// the rounds, the ratio and the goal (within 1.5x).
//
// Then the whole update as the plug-in's handler makes it, to the published table: the content
// event's items made into table rows and the document written to the real store (Zorvel in a
// Garrow, its full syncs on), beside the list task alone and one store write of the same document
// through the same client, measured in the same rounds. Goal: within 2x of their sum.
//
// Run: build/bench/quarantine_content_bench [ITEMS] [ROUNDS] (a fresh machine root in /tmp; the
// engine service and the store are started on it and ended afterwards; the root is removed).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavo_api/kavo_api_provider.h"
#include "norv/logging/log.h"
#include "norv/quarantine/engine_quarantine.h"
#include "norv/quarantine/quarantine_table.h"
#include "norv/quarantine/settings_holder.h"
#include "support/arguments.h"
#include "support/kavo_engine.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "win32/utf.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

int Run(long items, int rounds) {
  // The service makes its folders and the store's schema; the rows go in while it is stopped.
  pid_t engine =
      bench::StartEngineWithQuarantine(KAVO_ENGINE_PATH, items, "quarantine_content_bench");
  if (engine < 0) return 1;
  int code = 1;
  {
    bench::ListTaskFloor listTask;
    bench::Completions connected;
    norv::kavo_api::KavoApiProvider provider(std::to_string(::getpid()) +
                                             "QuarantineHandlerPluginSession");
    provider.addConnectedHandler([&] { connected.Add(0); });
    if (!listTask.Open() || !provider.start() || !connected.WaitFor(1)) {
      std::fprintf(stderr, "quarantine_content_bench: no platform context\n");
    } else {
      norv::kavo_api::Quarantine quarantine(provider.session());
      norv::json_structs::QuarantineRequest request;
      request.type.set(norv::json_structs::quarantine_request::Type::ContentUpdate);
      bench::Completions events;
      size_t listed = 0;
      auto handler = [&](const norv::json_structs::QuarantineEvent& event) {
        listed = event.contentParams.value().items.value().size();
        events.Add(event.text.size());
      };
      // The handler's part: rows of the items, the table published; the document kept for the
      // floor's write.
      norv::quarantine_handler::TolmZendraSettingsHolder settings;
      bench::Completions published;
      bool publishedOk = true;
      std::u16string document;
      auto publisher = [&](const norv::json_structs::QuarantineEvent& event) {
        std::vector<norv::fennick::QuarantineTableRow> rows;
        for (const auto& item : event.contentParams.value().items.value())
          rows.push_back(norv::fennick::makeTableRow(item));
        publishedOk = norv::fennick::sendQuarantineTable(settings, rows) && publishedOk &&
                      rows.size() == static_cast<size_t>(items);
        if (document.empty())
          document = win32::Utf8ToUtf16(norv::fennick::quarantineDocument(rows, 1700000000));
        published.Add(rows.size());
      };
      std::vector<double> publishTimes;
      std::vector<double> writeTimes;
      std::vector<double> listTimes;
      std::vector<double> floorTimes;
      std::vector<double> contentTimes;
      bool ok = true;
      // Round 0 warms both paths up and is not counted.
      for (int round = 0; ok && round <= rounds; ++round) {
        auto start = Clock::now();
        ok = listTask.List();
        double floor = std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        quarantine.requestOperation(request, handler);
        ok = ok && events.WaitFor(round + 1) && listed == static_cast<size_t>(items);
        double content = std::chrono::duration<double>(Clock::now() - start).count();

        // The whole update to the published table, and its floors: the list task alone again
        // (measured beside it, so that both see the same machine) and one write of the document.
        start = Clock::now();
        quarantine.requestOperation(request, publisher);
        ok = ok && published.WaitFor(round + 1) && publishedOk;
        double publish = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        ok = ok && listTask.List();
        double list = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        ok = ok && settings.SetObjectFromString(u"status.windows.quarantine", document) == 0;
        double write = std::chrono::duration<double>(Clock::now() - start).count();
        if (round > 0) {
          floorTimes.push_back(floor);
          contentTimes.push_back(content);
          publishTimes.push_back(publish);
          listTimes.push_back(list);
          writeTimes.push_back(write);
        }
      }
      if (!ok) {
        std::fprintf(stderr, "quarantine_content_bench: a round failed (%zu items listed)\n",
                     listed);
      } else {
        double floor = bench::Median(floorTimes);
        double content = bench::Median(contentTimes);
        double ratio = floor > 0 ? content / floor : 0;
        std::printf("items                                  %ld\n", items);
        std::printf("list completion text                   %zu bytes\n", listTask.Bytes());
        std::printf("content event text                     %zu bytes\n", events.bytes);
        std::printf("engine's list task alone, median       %.2f ms\n", floor * 1e3);
        std::printf("content update to its event, median    %.2f ms\n", content * 1e3);
        std::printf("ratio (content update / list task)     %.2fx   goal: within 1.5x   %s\n",
                    ratio, ratio > 0 && ratio <= 1.5 ? "met" : "NOT met");
        const double publish = bench::Median(publishTimes);
        const double list = bench::Median(listTimes);
        const double write = bench::Median(writeTimes);
        const double sum = list + write;
        const double publishRatio = sum > 0 ? publish / sum : 0;
        std::printf("published document                     %zu bytes\n",
                    win32::Utf16ToUtf8(document).size());
        std::printf("list task alone, median                %.2f ms\n", list * 1e3);
        std::printf("one store write of the table, median   %.2f ms\n", write * 1e3);
        std::printf("update to the published table, median %.2f ms\n", publish * 1e3);
        std::printf("ratio (published update / their sum)   %.2fx   goal: within 2x     %s\n",
                    publishRatio, publishRatio > 0 && publishRatio <= 2.0 ? "met" : "NOT met");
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
      argc, argv, 2,
      "Usage: quarantine_content_bench [ITEMS] [ROUNDS]\n"
      "A content update of the quarantine plug-in (a request of the quarantine\n"
      "operations through the engine session and the provider, the engine's list\n"
      "task, its answer read into items and the content event written) from the\n"
      "request to the event, beside its floor measured in the same run: the engine's\n"
      "list task alone, launched through the platform library on a context of its own\n"
      "and waited for until its completion arrives.\n"
      "See bench/quarantine/quarantine_content_bench.cpp for the defaults and the goal.\n");
  long items = argc > 1 ? std::atol(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  if (items <= 0 || rounds <= 0) {
    std::fprintf(stderr, "Usage: quarantine_content_bench [ITEMS] [ROUNDS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::MachineRoot root("quarantine-content-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  int code = 1;
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  if (!bench::BindEngineLibrary(KAVOAPI32_PATH)) {
    std::fprintf(stderr, "quarantine_content_bench: the engine library did not load\n");
  } else if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                          {u"Skarn.dll", SKARN_PATH},
                                          {u"Quillet_32.dll", QUILLET_32_PATH}},
                                         ZORVEL_PATH) ||
             (store = bench::StartStore(GARROW_PATH)) < 0 ||
             !TolmZendraSettings::DelayLoadInitialize()) {
    std::fprintf(stderr, "quarantine_content_bench: the store did not start\n");
  } else {
    // The plug-in's log at the level an installation logs.
    NorvTolmLog_OpenW(u"Tessaline", u"Morvik.u", NORV_TOLM_LOG_INFO, 0);
    code = Run(items, rounds);
    NorvTolmLog_Close();
  }
  bench::StopProcess(store);
  return code;
}
