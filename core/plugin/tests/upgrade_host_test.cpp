// The product upgrade end to end: Corlith in a real Garrow beside the store and Quessa, the
// simulator's update service naming a newer version, the update agent fetching the package from
// its depot, and the package's own installer started by the plug-in and finalised by its poll.
// The finalisation's reports are followed to where they land: the update page, the flyer in the
// user's session and the event in the events store Vendrel, and the upgrade telemetry through the
// metrics plug-in Dulvane at the simulator's ingestion.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "corlith_fixture.h"
#include "flyer_store.h"
#include "imports.h"
#include "jelko_handler.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "notifier_testing.h"
#include "registry_settings.h"
#include "settings.h"
#include "state.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/utf.h"

namespace {

namespace fs = std::filesystem;
using corlith::UpdateStatus;
using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using corlith_test::kOperatorId;
using corlith_test::Pages;
using corlith_test::WaitForCorlithLog;
using nlohmann::json;
using win32::testing::WaitFor;

constexpr char kChannel[] = "HALVRIN_CORE_PLUGIN";
constexpr char kHostSeries[] = "halvrin-win32";
constexpr uint32_t kProductId = 45;
constexpr char16_t kHostMainKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char kSynchronised[] = "Synchronize:  [RWA] 'halvrin_core' (S-1-5-18)";
constexpr char kMetricsChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
constexpr char kEventsChannel[] = "EVENTSHISTORY_SERVER";
constexpr char kProductUpdate[] = "halvrin.product.update";

void SetText(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  Win32Registry registry;
  registry.CreateKey(key);
  ASSERT_TRUE(registry.WriteString(key, name, value));
}

TOLM_TEST_CHILD(UpgradeServiceManager) { return win32::scm::RunManager(); }

class UpgradeHostTest : public CorlithTest {
 protected:
  void SetUp() override {
    CorlithTest::SetUp();
    RegisterStore();
    RegisterQuessa();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  }
  void TearDown() override {
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    corlith::ZendraInstance::CloseHandle();
    NorvTolmLog_Close();
    CorlithTest::TearDown();
  }

  // The installation, the update service's answer and the depot holding series version 3 with the
  // package's installer; then Corlith in the host beside the events store and Dulvane, with the
  // notifier's and the telemetry's libraries and the machine account logged in, so that Dulvane
  // posts with its bearer token.
  void Start(const std::string& params, bool withPacks = false) {
    Prepare(params, withPacks);
    corlith_test::MapNotifierLibraries();
    corlith_test::PrepareUpdateMessages();
    // Every envelope names the product's language.
    SetText(kHostMainKey, u"Language", u"en-US");
    Register(100, corlith_test::EventsStoreRegistration(WindowsPath(VENDREL_PATH)));
    RegisterDulvane(DULVANE_PATH);
    host_ = StartServices();
    for (const char* channel : {kChannel, kMetricsChannel, kEventsChannel})
      ASSERT_TRUE(WaitForChannel(channel)) << channel << CorlithLog();
    ASSERT_EQ(Login("S-1-5-18", "machine-uuid", "machine-password"), 0) << QuessaLog();
  }

  // Everything but Corlith's host; Corlith registered.
  void Prepare(const std::string& params, bool withPacks = false) {
    host_ = StartServices();
    LoadLibrariesInProcess();
    ASSERT_TRUE(corlith::ZendraSettings::SetString(
        u"windows.trellan.spi.update_server",
        u"https://127.0.0.1:" + NorvString::Utf8ToWide(std::to_string(Backend().Port()))));
    ASSERT_TRUE(
        corlith::ZendraSettings::SetInt32(u"windows.trellan.subscriptions.product_id", kProductId));
    PointDataPipelineAtBackend();
    json document = {
        {"config", {{"operator", kOperatorId}, {"product", kProductId}, {"version", 7}}},
        {"upgrades",
         {{"win32",
           {{"version", "4.1.0.0"},
            {"mossel2_series", kHostSeries},
            {"mossel2_version", 3},
            {"mossel2_cookie", "c3"}}}}}};
    if (withPacks) {
      for (const char* type : {"settings", "customization", "localization", "help"}) {
        auto reply = Backend().Control("PUT", std::string("/_sim/packs/") + type,
                                       std::string("pack ") + type);
        ASSERT_EQ(reply.status, 200) << reply.body;
        document["latebounds"][type] = "https://127.0.0.1:" + std::to_string(Backend().Port()) +
                                       json::parse(reply.body).value("path", "");
      }
    }
    ASSERT_EQ(Backend().Control("PUT", "/_sim/update/documents/123/45", document.dump()).status,
              204);
    SetText(kHostMainKey, u"Version", u"4.0.0.0");
    SetText(kHostMainKey, u"FriendlyVersion", u"4.0");
    SetText(kHostMainKey, u"Config", u"corp");
    SetText(std::u16string(kHostMainKey) + u"\\Latebound", u"LateboundCommand",
            WindowsPath(INSTALLER_PATH));
    record_ = root() / "installer-runs.jsonl";
    SetText(u"SOFTWARE\\Norvane\\UpgradeTest", u"RecordFile", win32::Utf8ToUtf16(record_.string()));
    const fs::path depot = root() / "depot";
    const fs::path package = depot / kHostSeries / "3";
    fs::create_directories(package);
    json metadata = {{"version", "4.1.0.0"},
                     {"config", "corp"},
                     {"update", {{"command", "setup"}, {"params", params}}}};
    std::ofstream(package / "metadata.json") << metadata.dump();
    fs::copy_file(INSTALLER_PATH, package / "setup");
    SetText(u"SOFTWARE\\Norvane\\Jelko", u"DepotPath", WindowsPath(depot.string()));

    EXPECT_EQ(StopServices(host_), 0);
    host_ = -1;
    RegisterCorlith();
    NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
  }

  // Garrow as the machine's service "hosterservice", started by a service manager of this test.
  void StartServiceHost() {
    ASSERT_NO_FATAL_FAILURE(RegisterHosterService(GARROW_PATH));
    manager_ = win32::testing::SpawnChild("UpgradeServiceManager");
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(WaitForChannel(kChannel)) << CorlithLog();
  }

  std::vector<json> InstallRuns() const {
    std::vector<json> runs;
    for (json& run : corlith_test::ReadJsonLines(record_))
      if (run["arguments"].empty() || run["arguments"][0] != "--verify") runs.push_back(run);
    return runs;
  }

  // The product-update actions the simulator's ingestion took, each with the authorisation it
  // came with.
  std::vector<std::pair<std::string, json>> IngestedProductUpdates() {
    std::vector<std::pair<std::string, json>> actions;
    for (const json& request : Backend().IngestRequests("analytics", "base-v2-client")) {
      json envelope = json::parse(request.value("body", ""), nullptr, false);
      if (envelope.is_object() && envelope.value("type", "") == "application_action" &&
          envelope["application_action"].value("action_id", "") == kProductUpdate)
        actions.emplace_back(request.value("auth", ""), std::move(envelope));
    }
    return actions;
  }

  static uint32_t AgentStatus() {
    jelko::State state;
    if (jelko::ReadState(state) != 0) return 0xFFFF;
    return state.series[kHostSeries].versions[3].status;
  }

  pid_t host_ = -1;
  pid_t manager_ = -1;
  fs::path record_;
};

// What the installer leaves and what the finalisation makes of it.
struct FinalisedCase {
  const char* name;
  const char* installerArguments;  // the result and what the installer changes
  corlith::InstallationState state;
  const char* line;            // of UpdateHandler::FinalizeUpdate
  const char* currentVersion;  // the installed version when it finalises
  json error;                  // the telemetry's error record; null: none
  const char* summary;         // the end of the finalisation's summary line
};
void PrintTo(const FinalisedCase& value, std::ostream* out) { *out << value.name; }

class UpgradeHostResultTest : public UpgradeHostTest,
                              public ::testing::WithParamInterface<FinalisedCase> {};

TEST_P(UpgradeHostResultTest, ASynchronisationFetchesThePackageLaunchesItsInstallerAndFinalises) {
  const FinalisedCase& c = GetParam();
  const fs::path go = root() / "go";
  ASSERT_NO_FATAL_FAILURE(Start("--wait-for " + go.string() + " " + c.installerArguments +
                                    " --s \"%LB_SETTINGS%\" --c \"%LB_CUSTOMIZATION%\" --l "
                                    "\"%LB_LOCALIZATION%\" --h \"%LB_HELP%\"",
                                true));
  const DWORD session = corlith_test::LogonNotifiedUser();
  EXPECT_EQ(Send(kChannel, 3, {}), 0);
  // The agent downloads on its own time: the plug-in waits for it, and the download's
  // notification queues the check that launches the installer; or the download has ended by the
  // time the plug-in looks (before or right after it asked to be told).
  ASSERT_TRUE(WaitForCorlithLog("UpdateHandler::LaunchUpdate: Update launched", 60000))
      << CorlithLog();
  const std::string log = CorlithLog();
  EXPECT_TRUE(
      log.find("JelkoHandler::WaitForVersion: Desired version 3 already downloaded") !=
          std::string::npos ||
      (log.find("UpdateHandler::UpdateProduct: Waiting for MOSSEL2 download...") !=
           std::string::npos &&
       log.find("JelkoContext::UpdateCallback: Series 'halvrin-win32' download notification") !=
           std::string::npos))
      << log;
  ASSERT_TRUE(WaitFor([&] { return InstallRuns().size() == 1; }));
  EXPECT_EQ(fs::canonical(InstallRuns()[0]["cwd"].get<std::string>()),
            fs::canonical(jelko::VersionFolder(kHostSeries, 3)));
  // The packs of the upgrade, downloaded beside the ordinary ones, are there while it installs.
  const json arguments = InstallRuns()[0]["arguments"];
  std::vector<fs::path> packs;
  for (const char* type : {"settings", "customization", "localization", "help"}) {
    auto named = std::find(arguments.begin(), arguments.end(), std::string("--") + type[0]);
    ASSERT_NE(named, arguments.end()) << arguments.dump();
    auto path = win32::ToPosixPath(win32::Utf8ToUtf16((named + 1)->get<std::string>()));
    ASSERT_TRUE(path) << arguments.dump();
    EXPECT_EQ(path->filename(), std::string(type) + "_update.zip");
    std::ifstream file(*path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), std::string("pack ") + type);
    packs.push_back(*path);
  }
  std::ofstream(go) << "";
  const size_t synchronisations = CountInLog(u"ZendraPlugin", kSynchronised);

  // The next 20-second poll finalises; the user is told before the Update subkey goes.
  ASSERT_TRUE(WaitFor([] { return !UpdateStatus::IsUpdateInProgress(); }, 60000)) << CorlithLog();
  EXPECT_EQ(AgentStatus(), static_cast<uint32_t>(c.state));
  EXPECT_TRUE(WaitForCorlithLog(std::string("UpdateHandler::FinalizeUpdate: ") + c.line));
  // How the upgrade ended, which the client information tool does not show, in one line.
  EXPECT_NE(CorlithLog().find("UpdateHandler::FinalizeUpdate: Upgrade to 4.1.0.0 (series "
                              "'halvrin-win32' version 3) ended with result " +
                              std::string(c.summary)),
            std::string::npos)
      << CorlithLog();
  for (const fs::path& pack : packs) EXPECT_FALSE(fs::exists(pack)) << pack;
  const bool success = c.error.is_null();
  if (success) {
    // The page, the flyer in the user's session linking to it and the event for every user.
    const std::vector<fs::path> pages = Pages();
    ASSERT_EQ(pages.size(), 1u) << CorlithLog();
    EXPECT_EQ(corlith_test::FileText(pages[0]), corlith_test::kPageText);
    const std::string url =
        "file:///C:/ProgramData/Norvane/Halvrin/UpdateMessages/" + pages[0].filename().string();
    const std::vector<marrick::FlyerRecord> flyers = marrick::ReadRecords();
    ASSERT_EQ(flyers.size(), 1u);
    EXPECT_EQ(flyers[0].session, session);
    EXPECT_EQ(flyers[0].title, "Product updated");
    EXPECT_EQ(flyers[0].text, "Version 4.1 is installed (4.1).");
    ASSERT_TRUE(flyers[0].action.has_value());
    EXPECT_EQ(flyers[0].action->link, url);
    EXPECT_EQ(flyers[0].trackingId, "product_update");
    const json events = corlith_test::EventsForAllUsers();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["type"], "product_updated");
    EXPECT_EQ(events[0]["parameters"],
              json({{"PRODUCT_NAME", "Vessa Protect"}, {"PRODUCT_VERSION", "4.1"}}));
    EXPECT_EQ(events[0]["action"]["context"], url);
    EXPECT_TRUE(WaitFor(
        [&] { return CountInLog(u"ZendraPlugin", kSynchronised) > synchronisations; }, 30000));
  } else {
    EXPECT_TRUE(Pages().empty());
    EXPECT_TRUE(marrick::ReadRecords().empty());
    EXPECT_TRUE(corlith_test::EventsForAllUsers().empty());
  }

  // The telemetry of the outcome, posted with the machine account's token.
  ASSERT_TRUE(WaitFor([&] { return !IngestedProductUpdates().empty(); }, 60000))
      << ReadLog(u"MetricsPlugin") << CorlithLog();
  const auto updates = IngestedProductUpdates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& [auth, envelope] = updates[0];
  EXPECT_EQ(auth, "ok");
  EXPECT_EQ(envelope["application_action"]["context"],
            json({{"current_version", c.currentVersion}, {"target_version", "4.1.0.0"}}))
      << envelope.dump();
  if (success) {
    EXPECT_FALSE(envelope.contains("error")) << envelope.dump();
  } else {
    EXPECT_EQ(envelope.value("error", json()), c.error) << envelope.dump();
  }

  // The lock goes last, after the subkey.
  EXPECT_TRUE(WaitFor([] {
    jelko::State agent;
    return jelko::ReadState(agent) == 0 && agent.locks.empty();
  }));
  EXPECT_EQ(StopServices(host_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Results, UpgradeHostResultTest,
    ::testing::Values(FinalisedCase{"Installed", "--result 0 --version 4.1.0.0 --friendly 4.1",
                                    corlith::InstallationState::Installed,
                                    "Update was successful: 0", "4.1.0.0", nullptr,
                                    "0 (installed); installed version 4.1.0.0; installer "
                                    "message ''"},
                      FinalisedCase{"NotSupported",
                                    "--result 200 --message \"not for this machine\"",
                                    corlith::InstallationState::NotSupported,
                                    "Update is not supported", "4.0.0.0",
                                    json({{"reason", "core.update_not_supported"},
                                          {"code", "200"},
                                          {"message", "not for this machine"}}),
                                    "200 (not supported); installed version 4.0.0.0; installer "
                                    "message 'not for this machine'"}),
    [](const ::testing::TestParamInfo<FinalisedCase>& info) { return info.param.name; });

TEST_F(UpgradeHostTest, AnInstallerThatRestartsTheServiceHostIsFinalisedByTheNewHost) {
  Prepare("--restart-service hosterservice --result 0 --version 4.1.0.0 --friendly 4.1");
  StartServiceHost();
  EXPECT_EQ(Send(kChannel, 3, {}), 0);
  ASSERT_TRUE(WaitForCorlithLog("UpdateHandler::LaunchUpdate: Update launched", 60000))
      << CorlithLog();
  // The new host's plug-in takes the lock again from the Update subkey and finalises.
  ASSERT_TRUE(WaitFor([] { return !UpdateStatus::IsUpdateInProgress(); }, 90000))
      << CorlithLog() << "\nthe installer's service steps:\n"
      << corlith_test::FileText(record_.string() + ".steps");
  EXPECT_EQ(AgentStatus(), static_cast<uint32_t>(corlith::InstallationState::Installed));
  const std::string log = CorlithLog();
  const size_t second = log.find("HalvrinCorePlugin::PluginMain: Running",
                                 log.find("HalvrinCorePlugin::PluginMain: Running") + 1);
  ASSERT_NE(second, std::string::npos) << log;
  const size_t success = log.find("UpdateHandler::FinalizeUpdate: Update was successful: 0");
  ASSERT_NE(success, std::string::npos) << log;
  EXPECT_LT(second, success);
  EXPECT_EQ(log.find("Failed to lock series"), std::string::npos);
  ASSERT_EQ(InstallRuns().size(), 1u);
}

}  // namespace
