// The scan summary's road: Tavrel run with -s as a scheduled task, over samples of the engine
// stand-in, on a machine with the settings store and Quessa in the service family's host, the
// metrics plug-in Dulvane in a host of its own and the back-end simulator accepting only the
// tokens it issued. The summary reaches the simulator's ingestion service as one
// "av-scan-report" record naming the task; with the upload setting off nothing is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e_road_testing.h"
#include "engine_process.h"
#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "tavrel_test_support.h"
#include "win32/wts.h"

namespace {

namespace fs = std::filesystem;
using alert_road_test::AlertRoadTest;
using alert_road_test::Placement;
using kavo_test::EngineProcess;
using nlohmann::json;
using win32::testing::WaitFor;

class ReportUploadRoadTest : public AlertRoadTest {
 protected:
  void SetUp() override {
    AlertRoadTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // asked for here before building on a half-made machine.
    if (HasFatalFailure()) return;
    // Both registry views get the values, so that 32-bit and 64-bit readers find the same
    // settings.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
      registry.CreateKey(logging);
      registry.WriteDword(logging, u"LogLevel", 6);
      registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"));
      registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                           std::u16string(u"InstallPath"),
                           std::u16string(u"C:\\Program Files\\Norvane\\Vessa"));
    }
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Tressick.dll", TRESSICK_PATH));
    fs::path texts = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(texts);
    // Walks from Customization up through Norvane to Program Files, stopping before drive_c. Each
    // folder becomes readable and passable for group and others, so that a process under another
    // account can reach the text file.
    for (fs::path p = texts; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(REPORT_TEXTS, texts / "200.txt", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    ASSERT_EQ(win32::wts::WriteSessions({{0, WTSDisconnected, std::nullopt, u"Services"}}),
              ERROR_SUCCESS);
    // The plug-in is registered for a host of its own, which is why a plug-in host is started
    // besides the services. Registration comes before both starts.
    RegisterPlugins(Placement::kOwnHost);
    services_ = StartServicesLoggedOn();
    plugins_ = StartPluginHost();
  }
  void TearDown() override {
    // The ids are still -1 when SetUp ended early, so only hosts that were started are stopped,
    // the plug-in host before the services.
    if (plugins_ > 0) StopPluginHost(plugins_);
    if (services_ > 0) StopServices(services_);
    engine_.Kill();
    AlertRoadTest::TearDown();
  }

  // Samples of those kinds in a new folder of drive C:.
  std::string Samples(const std::string& folder, const std::vector<std::string>& kinds) {
    // The folder is created through its path under the test root, but returned in the form the
    // scanner is given: "samples" becomes "C:\samples".
    fs::path posix = root() / "drive_c" / folder;
    fs::create_directories(posix);
    int n = 0;
    for (const std::string& kind : kinds) {
      // The running number keeps samples of the same kind apart: {"eicar", "virus"} makes
      // eicar0.exe and virus1.exe. A failure is recorded with EXPECT, because ASSERT cannot be
      // used in a function that returns a value.
      auto run = win32::testing::RunProgram(
          EngineProcess::ToolPath(),
          {"sample", kind, (posix / (kind + std::to_string(n++) + ".exe")).string()});
      EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    return "C:\\" + folder;
  }

  // The summaries the simulator took in under their kind and version, parsed.
  std::vector<json> Summaries() {
    return Backend().Ingested("av-scan-report", "av-scan-report-v1");
  }
  static std::string TavrelLog() { return tavrel_test::ReadLogs("Tavrel"); }

  EngineProcess engine_;
  pid_t services_ = -1;
  pid_t plugins_ = -1;
};

TEST_F(ReportUploadRoadTest, AScheduledScanSendsOneSummaryNamingItsTask) {
  const std::string target = Samples("samples", {"eicar", "virus"});
  // The task tool starts Tavrel under the name "Weekly scan". That name is not among Tavrel's own
  // arguments, so finding it in the summary shows that the scanner learned it from the task.
  auto run = win32::testing::RunProgram(
      TASKS_TOOL, {"run", "Weekly scan", TAVREL_PATH, "-s", "-f", "-t", target}, {}, {}, 120000);
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err << TavrelLog();
  EXPECT_NE(TavrelLog().find("OdsReport::SendJsonReportToPelmo: Scanning report is uploaded to "
                             "PELMO"),
            std::string::npos)
      << TavrelLog();
  // The record still has to travel through other processes after Tavrel has exited, so its arrival
  // is waited for. The count is checked on a copy taken afterwards.
  ASSERT_TRUE(WaitFor([&] { return !Summaries().empty(); }, 60000)) << Logs();
  const std::vector<json> summaries = Summaries();
  ASSERT_EQ(summaries.size(), 1u) << json(summaries).dump();
  const std::string text = json(summaries).dump();
  // Wherever the pipeline puts the details, they are the scan's summary.
  json details;
  // Searches objects and arrays at any depth and also JSON packed into strings. For example, a
  // string holding {"source":"ods","scan_count":2} is parsed and then matched as an object.
  // Parsing without exceptions turns ordinary text into a discarded value, and a string such as
  // "12" becomes a number; neither is structured, so the search stops there. The lambda captures
  // find by reference in order to call itself.
  std::function<void(const json&)> find = [&](const json& value) {
    if (value.is_object()) {
      if (value.contains("source") && value.contains("scan_count")) details = value;
      for (const auto& [key, member] : value.items()) find(member);
    } else if (value.is_array()) {
      for (const json& member : value) find(member);
    } else if (value.is_string()) {
      json inner = json::parse(value.get<std::string>(), nullptr, false);
      if (inner.is_structured()) find(inner);
    }
  };
  find(summaries[0]);
  // details stays null when nothing matched, and this stops the test before the lookups below.
  ASSERT_TRUE(details.is_object()) << text;
  EXPECT_EQ(details["source"], "ods");
  EXPECT_EQ(details["scheduled_task"], "Weekly scan");
  EXPECT_EQ(details["targets"], json::array({target}));
  // One entry for each of the two samples made above.
  EXPECT_EQ(details["infected_objects"].size(), 2u) << details.dump();
  EXPECT_TRUE(details["start_time"].is_number_integer());
  EXPECT_TRUE(details["end_time"].is_number_integer());
  EXPECT_FALSE(details["engines"].empty()) << details.dump();
}

TEST_F(ReportUploadRoadTest, WithTheSettingOffAScheduledScanSendsNothing) {
  int error = -1;
  TolmZendraHandle handle = nullptr;
  // Opening is retried, because the store may not be ready for clients yet when the services have
  // just been started.
  ASSERT_TRUE(WaitFor([&] {
    handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ReportUploadRoadTest", &error);
    return handle != nullptr;
  }));
  ASSERT_EQ(TolmZendra_SetBool(handle, u"windows.datapipeline.scanning_reports.enabled", false), 0);
  TolmZendra_CloseHandle(handle);
  const std::string target = Samples("samples", {"virus"});
  // Started directly rather than by the task tool: no task name is checked here, and -s alone
  // makes it a scheduled scan.
  auto run = win32::testing::RunProgram(TAVREL_PATH, {"-s", "-f", "-t", target}, {}, {}, 120000);
  ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
  const std::string log = TavrelLog();
  // An empty list at the simulator could also mean that a record is merely late. The log entry
  // settles it: the finished run itself decided not to send.
  EXPECT_NE(
      log.find("OdsReport::SendJsonReportToPelmo: Uploading of scanning report is disabled or "
               "not configured"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("Scanning report is uploaded"), std::string::npos);
  EXPECT_TRUE(Summaries().empty());
}

}  // namespace
