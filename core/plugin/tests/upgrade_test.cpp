// The product upgrade in this process against the real update agent (Jelkoapi, its state in the
// machine root), the store for its settings and a real installer program, started detached from
// the package folder the agent keeps; the pack downloads, the user's notification and telemetry
// are counted by the test's services.
#include "upgrade.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corlith_fixture.h"
#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "process_run.h"
#include "registry_settings.h"
#include "settings.h"
#include "state.h"
#include "update_handler.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

namespace fs = std::filesystem;
using corlith::InstallationState;
using corlith::ProductUpgrade;
using corlith::SpiUpdate;
using corlith::UpdateStatus;
using corlith::UpgradeServices;
using corlith::ZendraSettings::GetInt32;
using corlith::ZendraSettings::GetStringUtf8;
using corlith::ZendraSettings::SetInt32;
using corlith::ZendraSettings::SetString;
using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using nlohmann::json;
using win32::testing::WaitFor;

// The response, the downloaded package and the status lookup must all name this same series. A
// version filed under another name would be read back as status 0.
constexpr char kSeries[] = "halvrin-win32";
// Holds the installed version and the config name that a package must match exactly. The store's
// settings, read through GetInt32 and GetStringUtf8, are separate from it.
constexpr char16_t kMainKey[] = u"SOFTWARE\\Norvane\\Halvrin";
// Read by the installer program rather than by the upgrade: where to record its runs, and how its
// verify run ends or waits. Values stay set until a test writes them again.
constexpr char16_t kTestKey[] = u"SOFTWARE\\Norvane\\UpgradeTest";

struct Telemetry {
  std::string installed;
  uint32_t result;
  std::string target;
  std::u16string message;
};

// The plug-in's services as the test sees them: packs are written into the work folder (or a
// type is made to fail), the installer tool really runs, everything else is counted.
class TestServices : public UpgradeServices {
 public:
  explicit TestServices(fs::path workFolder) : workFolder_(std::move(workFolder)) {}

  // An empty return is how a failed download is told to the upgrade. The request is recorded
  // before the failure is decided, so a failing type still counts: with localization failing,
  // three downloads are listed and help is not among them.
  std::u16string DownloadUpgradePack(const std::u16string& type,
                                     const std::u16string& url) override {
    downloads.push_back(NorvString::WideToUtf8(type) + " " + NorvString::WideToUtf8(url));
    if (type == failType) return {};
    fs::path file = workFolder_ / (NorvString::WideToUtf8(type) + "_update.zip");
    std::ofstream(file) << "pack";
    // The path returned here is what must turn up in place of the pack's placeholder in the
    // installer's arguments.
    return win32::Utf8ToUtf16(file.string());
  }
  // Only counts. The files written by DownloadUpgradePack stay in the work folder, so a test
  // checks the number of calls and not the files.
  void DeleteUpdatePackages() override { ++deletes; }
  // The stop event goes along with the run, so setting it from another thread gives up the wait
  // for a program that hangs. AStopDuringAHungVerifyEndsTheAttemptWithoutJudgingThePackage depends
  // on this.
  uint32_t RunProcess(const std::u16string& program, const std::u16string& arguments) override {
    return corlith::Process::Run(program, arguments, stop.get());
  }
  // A wait with timeout 0 only polls the event and never blocks the upgrade.
  bool Stopping() override { return WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }
  void NotifyUser() override { ++notified; }
  bool TrackProductUpdate(const std::string& installed, uint32_t result, const std::string& target,
                          const std::u16string& message) override {
    telemetry.push_back({installed, result, target, message});
    return true;
  }
  // Every check the upgrade queues in these tests must be immediate, hence the expectation on the
  // delay. The count is raised by the agent's download notification while a test polls it, which
  // is why it is atomic.
  void ScheduleCheck(int64_t delaySeconds) override {
    EXPECT_EQ(delaySeconds, 0);
    ++checks;
  }
  // The delays are kept in call order, so a test sees both how often a finalisation was asked for
  // and how long it was to wait: {20, 20} means launched, then found still running.
  void ScheduleFinalize(int64_t delaySeconds) override { finalizes.push_back(delaySeconds); }
  void UpdateFinished() override { ++finished; }
  // Gives each case of a table its own counts. The stop event is left as it is, and so are the
  // files in the work folder.
  void Reset() {
    failType.clear();
    downloads.clear();
    deletes = notified = finished = checks = 0;
    telemetry.clear();
    finalizes.clear();
  }

  std::u16string failType;
  // Manual reset, initially not signalled. Once set it stays set, so both the run that is given up
  // and a later call of Stopping see it; an auto-reset event would be used up by the first wait.
  win32::UniqueHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::vector<std::string> downloads;
  int deletes = 0;
  int notified = 0;
  int finished = 0;
  std::atomic<int> checks{0};
  std::vector<Telemetry> telemetry;
  std::vector<int64_t> finalizes;

 private:
  fs::path workFolder_;
};

// The key is created first so that the write also works in a fresh registry. A failed assertion
// leaves only this helper; the calling test carries on with the failure recorded.
void SetKeyString(const std::u16string& key, const std::u16string& name,
                  const std::u16string& value) {
  Win32Registry registry;
  registry.CreateKey(key);
  ASSERT_TRUE(registry.WriteString(key, name, value));
}

void SetKeyDword(const std::u16string& key, const std::u16string& name, uint32_t value) {
  Win32Registry registry;
  registry.CreateKey(key);
  ASSERT_TRUE(registry.WriteDword(key, name, value));
}

// The result of the read is not checked, so the tests compare with a non-empty text wherever the
// value has to exist.
std::u16string ReadKeyString(const std::u16string& key, const std::u16string& name) {
  Win32Registry registry;
  std::u16string value;
  registry.ReadString(key, name, value);
  return value;
}

// Callers pass a fallback that differs from the value they expect, so a missing value fails the
// test. For example, Running is read with fallback 7 where 1 is expected, and with fallback 1
// where 0 is expected.
uint32_t ReadKeyDword(const std::u16string& key, const std::u16string& name, uint32_t fallback) {
  Win32Registry registry;
  uint32_t value = fallback;
  registry.ReadDword(key, name, &value);
  return value;
}

// Gives 0xFFFF when the agent's state cannot be read, and 0 when the series or the version is
// unknown. A known version whose status is 0 looks the same as an unknown one.
uint32_t AgentStatus(uint32_t version) {
  jelko::State state;
  if (jelko::ReadState(state) != 0) return 0xFFFF;
  auto series = state.series.find(kSeries);
  if (series == state.series.end()) return 0;
  auto found = series->second.versions.find(version);
  return found == series->second.versions.end() ? 0 : found->second.status;
}

// Counts the locks of all series together, so 0 after an attempt shows that no lock at all was
// left behind.
size_t AgentLocks() {
  jelko::State state;
  jelko::ReadState(state);
  return state.locks.size();
}

// Fixture that runs ProductUpgrade against the real agent state and store, with TestServices in
// place of the plug-in. A test usually puts a package into the agent with Download, hands a
// Response to UpdateProduct, waits for the installer process to end and calls FinalizeUpdate. The
// outcome is then read from four places: the agent's state, the Update subkey and settings, the
// counts in TestServices, and the installer's own record of its runs.
class UpgradeTest : public CorlithTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the registrations, the services and root() below build
    // on it.
    CorlithTest::SetUp();
    RegisterStore();
    RegisterQuessa();
    // The mapping has to be in place before the libraries are loaded further down.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    host_ = StartServices();
    LoadLibrariesInProcess();
    DelayLoadErrorInfo error{};
    // Loads the agent's library up front, so that a problem with it shows here as a failed set-up
    // and not in the middle of an upgrade.
    ASSERT_EQ(DelayLoadLibrary(100, corlith::jelkoapi::NORVJELKO_DelayLoadInitialize, &error), 0);
    NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
    SetKeyString(kMainKey, u"Version", u"4.0.0.0");
    SetKeyString(kMainKey, u"FriendlyVersion", u"4.0");
    SetKeyString(kMainKey, u"Config", u"corp");
    SetKeyString(std::u16string(kMainKey) + u"\\Latebound", u"LateboundCommand",
                 WindowsPath(INSTALLER_PATH));
    record_ = root() / "installer-runs.jsonl";
    // The installer program appends one JSON line per run to this file. It runs as a separate
    // process, so the file is how the tests learn its arguments, working folder and PID.
    SetKeyString(kTestKey, u"RecordFile", win32::Utf8ToUtf16(record_.string()));
    work_ = root() / "work";
    fs::create_directories(work_);
    services_ = std::make_unique<TestServices>(work_);
    jelko_ = std::make_unique<corlith::JelkoHandler>();
    // The upgrade is given the handler and the services by reference, so both must outlive it.
    upgrade_ = std::make_unique<ProductUpgrade>(*jelko_, *services_);
  }
  void TearDown() override {
    // The upgrade goes before the handler it refers to, and the handle to the store is closed
    // before the services behind it are stopped.
    upgrade_.reset();
    jelko_.reset();
    corlith::ZendraInstance::CloseHandle();
    NorvTolmLog_Close();
    EXPECT_EQ(StopServices(host_), 0);
    CorlithTest::TearDown();
  }

  // A package as the agent's server keeps it: metadata.json and the installer program "setup".
  fs::path MakePackage(const json& metadata, const std::string& name = "package") {
    fs::path folder = root() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.json") << metadata.dump();
    // Overwriting lets a test build a package again under the same name; without the option
    // copy_file fails when the target exists.
    fs::copy_file(INSTALLER_PATH, folder / "setup", fs::copy_options::overwrite_existing);
    return folder;
  }
  static json Metadata(const std::string& params, const std::string& version = "4.1.0.0",
                       const std::string& command = "setup") {
    // "notes" is a member the upgrade has no use for; its presence in every package checks that
    // unknown metadata does no harm. The other defaults make a package that is accepted for target
    // 4.1.0.0.
    return {{"version", version},
            {"config", "corp"},
            {"update", {{"command", command}, {"params", params}}},
            {"notes", "ignored"}};
  }
  // The version downloaded by the agent.
  void Download(uint32_t seriesVersion, const json& metadata) {
    // The folder is named after the series version, so packages of several versions can exist side
    // by side in one test. An agent already subscribed to the version sends its download
    // notification after this.
    ASSERT_EQ(jelko::AddDownloadedVersion(kSeries, seriesVersion,
                                          MakePackage(metadata, std::to_string(seriesVersion))),
              0);
  }
  static SpiUpdate Response(uint32_t seriesVersion, const std::string& version = "4.1.0.0",
                            bool withHelp = true) {
    // The pack addresses are never contacted, as TestServices only records them. %LANG% in the
    // settings address is filled from the language given to SpiUpdate below, so "s/%LANG%.zip" is
    // asked for as "s/de.zip".
    json document = {{"config", {{"operator", 123}, {"product", 45}, {"version", 7}}},
                     {"latebounds",
                      {{"settings", "https://127.0.0.1:1/s/%LANG%.zip"},
                       {"customization", "https://127.0.0.1:1/c.zip"},
                       {"localization", "https://127.0.0.1:1/l.zip"}}},
                     {"upgrades",
                      {{"win32",
                        {{"version", version},
                         {"mossel2_series", kSeries},
                         {"mossel2_version", seriesVersion},
                         {"mossel2_cookie", "cookie-" + std::to_string(seriesVersion)}}}}}};
    // Leaving the help address out is different from a failed download: the upgrade goes on and
    // puts an empty text in place of %LB_HELP%.
    if (withHelp) document["latebounds"]["help"] = "https://127.0.0.1:1/h.zip";
    SpiUpdate response(u"de");
    response.impl().Parse(document.dump());
    return response;
  }
  // Contains the verify runs as well as the installations, in the order in which they were
  // recorded.
  std::vector<json> Runs() const { return corlith_test::ReadJsonLines(record_); }
  // Leaves out the runs whose first argument is "--verify". The test for empty arguments has to
  // come first: an installer started without arguments is a valid case in the results table, and
  // element 0 of an empty array must not be read.
  std::vector<json> InstallRuns() const {
    std::vector<json> runs;
    for (const json& run : Runs())
      if (run["arguments"].empty() || run["arguments"][0] != "--verify") runs.push_back(run);
    return runs;
  }
  // Upgrades to the version and finalises once the installer has ended.
  void UpgradeAndFinalize(uint32_t seriesVersion, const std::string& version = "4.1.0.0") {
    // Needs the version to be downloaded already; otherwise UpdateProduct only subscribes and
    // waits, and the assertion on the next line ends the helper.
    upgrade_->UpdateProduct(Response(seriesVersion, version));
    ASSERT_TRUE(UpdateStatus::IsUpdateInProgress()) << CorlithLog();
    // The two states differ: the upgrade stays in progress until it is finalised, even after the
    // installer has finished. Finalising before the installer has ended would only schedule
    // another look.
    ASSERT_TRUE(WaitFor([] { return UpdateStatus::IsUpdateFinished(); }, 30000));
    upgrade_->FinalizeUpdate();
  }

  pid_t host_ = -1;
  fs::path record_;
  fs::path work_;
  // Declared in order of dependence. Members are destroyed in reverse, so the upgrade still goes
  // first if TearDown did not get to reset it.
  std::unique_ptr<TestServices> services_;
  std::unique_ptr<corlith::JelkoHandler> jelko_;
  std::unique_ptr<ProductUpgrade> upgrade_;
};

TEST_F(UpgradeTest, AnUpgradeWaitsForTheAgentLaunchesInThePackageFolderAndIsFinalised) {
  // The installer waits until this file exists, which holds it still while the test looks at the
  // lock, the agent's status and the Update subkey.
  const fs::path go = root() / "go";
  ASSERT_TRUE(SetString(u"windows.mossel2.current_proxy", u"http://proxy:3128"));
  // Mixes quoted and bare placeholders and names %LB_HELP% twice, so that both the quoting and the
  // repeated replacement show in the arguments the installer receives.
  const std::string params = "--wait-for " + go.string() +
                             " --result 0 --version 4.1.0.0 --friendly 4.1 --s \"%LB_SETTINGS%\" "
                             "--c %LB_CUSTOMIZATION% --l %LB_LOCALIZATION% --h %LB_HELP% "
                             "--p %PROXY% --twice %LB_HELP%";

  // Not downloaded yet: subscribed with the cookie, and the download notification queues a check.
  upgrade_->UpdateProduct(Response(3));
  EXPECT_NE(CorlithLog().find("UpdateHandler::UpdateProduct: Waiting for MOSSEL2 download..."),
            std::string::npos);
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  jelko::State agent;
  ASSERT_EQ(jelko::ReadState(agent), 0);
  EXPECT_TRUE(agent.series[kSeries].versions[3].subscribed);
  EXPECT_EQ(agent.series[kSeries].versions[3].cookie, "cookie-3");
  // The package arrives only after the subscription, so the notification has a subscriber and
  // raises the count waited for below.
  Download(3, Metadata(params));
  ASSERT_TRUE(WaitFor([&] { return services_->checks > 0; }));

  // The same response as before now leads to a launch, because the version has been downloaded in
  // the meantime. The notification itself only queues a check; it installs nothing.
  upgrade_->UpdateProduct(Response(3));
  ASSERT_TRUE(UpdateStatus::IsUpdateInProgress()) << CorlithLog();
  std::vector<std::string> expectedDownloads = {
      "settings https://127.0.0.1:1/s/de.zip", "customization https://127.0.0.1:1/c.zip",
      "localization https://127.0.0.1:1/l.zip", "help https://127.0.0.1:1/h.zip"};
  EXPECT_EQ(services_->downloads, expectedDownloads);
  EXPECT_EQ(services_->finalizes, std::vector<int64_t>{20});
  EXPECT_EQ(AgentStatus(3), static_cast<uint32_t>(InstallationState::Installing));
  EXPECT_TRUE(upgrade_->HoldsLockForTesting());

  // The verify run came first, on the package folder; the installer runs in that folder.
  const fs::path folder = jelko::VersionFolder(kSeries, 3);
  // The launch does not wait for the installer, so its record may appear a little later than the
  // return of UpdateProduct.
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 2; }));
  std::vector<json> runs = Runs();
  ASSERT_EQ(runs[0]["arguments"].size(), 4u);
  EXPECT_EQ(runs[0]["arguments"][0], "--verify");
  // Both sides are made canonical, since one path comes from a Windows form and the two may spell
  // the same folder differently.
  EXPECT_EQ(fs::canonical(*win32::ToPosixPath(
                win32::Utf8ToUtf16(runs[0]["arguments"][1].get<std::string>()))),
            fs::canonical(folder));
  EXPECT_EQ(runs[0]["arguments"][3], "upgrade");
  EXPECT_EQ(fs::canonical(runs[1]["cwd"].get<std::string>()), fs::canonical(folder));
  const json& arguments = runs[1]["arguments"];
  // Gives the argument that follows the occurrence of `name` after `skip` earlier ones. `skip` is
  // lowered only on a match, because && stops at a different name: with skip 1 the first match
  // compares 1 with 0 and goes on, the second compares 0 with 0 and returns. The bound i + 1 keeps
  // a name at the very end from reading past the array.
  auto after = [&](const std::string& name, size_t skip = 0) {
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
      if (arguments[i] == name && skip-- == 0) return arguments[i + 1].get<std::string>();
    return std::string("<none>");
  };
  EXPECT_EQ(after("--s"), (work_ / "settings_update.zip").string());
  EXPECT_EQ(after("--h"), (work_ / "help_update.zip").string());
  EXPECT_EQ(after("--twice"), (work_ / "help_update.zip").string());
  EXPECT_EQ(after("--p"), "http://proxy:3128");

  // The Update subkey while the installer waits.
  const std::u16string key = UpdateStatus::kKey;
  EXPECT_EQ(ReadKeyDword(key, u"Running", 7), 1u);
  // 999 stands in the subkey from the launch until the installer writes a result of its own. An
  // installer that ends without writing one is therefore finalised with 999, as the last row of
  // the results table shows.
  EXPECT_EQ(ReadKeyDword(key, u"Result", 7), 999u);
  EXPECT_EQ(ReadKeyDword(key, u"PID", 0), runs[1]["pid"].get<uint32_t>());
  EXPECT_EQ(ReadKeyString(key, u"MOSSEL2_Series"), u"halvrin-win32");
  EXPECT_EQ(ReadKeyDword(key, u"MOSSEL2_Version", 0), 3u);
  EXPECT_EQ(ReadKeyString(key, u"ProductVersion"), u"4.1.0.0");
  // Still the friendly version of the installed product; the installer is to write 4.1 but has not
  // been released yet.
  EXPECT_EQ(ReadKeyString(key, u"FriendlyVersion"), u"4.0");
  Win32Registry registry;
  uint64_t start = 0;
  // A PID can be reused by a later process; together with the start time it identifies one
  // particular process.
  EXPECT_TRUE(registry.ReadQword(key, u"PIDStartTime", &start));
  EXPECT_NE(start, 0u);

  // Still running: the finalisation looks again in 20 seconds.
  upgrade_->FinalizeUpdate();
  EXPECT_EQ(services_->finalizes, (std::vector<int64_t>{20, 20}));
  EXPECT_TRUE(UpdateStatus::IsUpdateInProgress());

  std::ofstream(go) << "";
  // With fallback 1 a value that cannot be read counts as still running, so the wait ends only on
  // a real 0.
  ASSERT_TRUE(WaitFor([&] { return ReadKeyDword(key, u"Running", 1) == 0; }));
  upgrade_->FinalizeUpdate();
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  EXPECT_EQ(AgentStatus(3), static_cast<uint32_t>(InstallationState::Installed));
  EXPECT_EQ(services_->notified, 1);
  EXPECT_EQ(services_->finished, 1);
  EXPECT_EQ(services_->deletes, 1);
  ASSERT_EQ(services_->telemetry.size(), 1u);
  EXPECT_EQ(services_->telemetry[0].installed, "4.1.0.0");
  EXPECT_EQ(services_->telemetry[0].result, 0u);
  EXPECT_EQ(services_->telemetry[0].target, "4.1.0.0");
  EXPECT_FALSE(upgrade_->HoldsLockForTesting());
  EXPECT_EQ(AgentLocks(), 0u);
  EXPECT_NE(CorlithLog().find("UpdateHandler::FinalizeUpdate: Update was successful: 0"),
            std::string::npos);
}

TEST_F(UpgradeTest, InstallerResultsFollowTheTable) {
  struct Case {
    const char* args;  // the installer's result arguments; empty: it leaves none
    uint32_t result;
    InstallationState state;
    bool success;
    int attempts;  // counted for the case's series version
    bool blocked;
    const char* line;
  };
  // Results 0 and 101 are successes. Of the failures, 100, 5 and a missing result count as an
  // attempt; 99 does not, since another installation was in the way, and 200 blocks the target
  // version instead of counting.
  const Case cases[] = {
      {"--result 0", 0, InstallationState::Installed, true, 0, false, "Update was successful: 0"},
      {"--result 101", 101, InstallationState::Installed, true, 0, false,
       "Update was successful: 101"},
      {"--result 100", 100, InstallationState::RebootPending, false, 1, false,
       "Update failed: 100"},
      {"--result 99", 99, InstallationState::Failed, false, 0, false,
       "Host is busy with another installation, retry later."},
      {"--result 200", 200, InstallationState::NotSupported, false, 0, true,
       "Update is not supported"},
      {"--result 5 --message broken", 5, InstallationState::Failed, false, 1, false,
       "Update failed: 5"},
      {"", 999, InstallationState::Failed, false, 1, false, "Update failed: 999"},
  };
  // Raised before use, so the rows take series versions 21 to 27. The row with result 100 is the
  // third and gets 23, which the check after the loop relies on.
  uint32_t seriesVersion = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ++seriesVersion;
    // Each case has a target of its own, so a blocked one does not stop the next.
    const std::string target = "4.1.0." + std::to_string(seriesVersion);
    Download(seriesVersion, Metadata(c.args, target));
    services_->Reset();
    UpgradeAndFinalize(seriesVersion, target);
    EXPECT_EQ(AgentStatus(seriesVersion), static_cast<uint32_t>(c.state));
    EXPECT_EQ(services_->notified, c.success ? 1 : 0);
    EXPECT_EQ(services_->finished, c.success ? 1 : 0);
    // Exactly one report for each outcome, success or failure. The assertion also guards the
    // element access that follows.
    ASSERT_EQ(services_->telemetry.size(), 1u);
    EXPECT_EQ(services_->telemetry[0].result, c.result);
    EXPECT_EQ(services_->telemetry[0].target, target);
    EXPECT_EQ(services_->telemetry[0].message, c.result == 5 ? u"broken" : u"");
    // The counter and its series version are settings that can outlast a case. Both are compared,
    // so what an earlier case left does not count: after version 23 failed, a leftover counter of
    // 1 still names 23 and not 24.
    EXPECT_EQ(GetInt32(u"status.trellan.upgrade.attempts_counter", 0, true) != 0 &&
                  static_cast<uint32_t>(GetInt32(u"status.trellan.upgrade.mossel2_version", 0,
                                                 true)) == seriesVersion,
              c.attempts == 1);
    EXPECT_EQ(GetStringUtf8(u"status.windows.trellan.update.blocked", "", true) == target,
              c.blocked);
    EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
    // The packs are removed once per finalised upgrade, whether it succeeded or failed.
    EXPECT_EQ(services_->deletes, 1);
    EXPECT_NE(CorlithLog().find(std::string("UpdateHandler::FinalizeUpdate: ") + c.line),
              std::string::npos);
  }
  EXPECT_NE(CorlithLog().find("exited without updating status"), std::string::npos);

  // The version that waits for a reboot is not tried again.
  const size_t installs = InstallRuns().size();
  // Series version 23 is the row that ended with result 100. Its RebootPending status in the agent
  // is enough to stop a second launch.
  upgrade_->UpdateProduct(Response(23, "4.1.0.23"));
  EXPECT_NE(CorlithLog().find("Previous update attempt waiting for reboot"), std::string::npos);
  EXPECT_EQ(InstallRuns().size(), installs);
}

TEST_F(UpgradeTest, ABlockedVersionIsNeverLaunchedANewerOneIs) {
  Download(5, Metadata("--result 200"));
  UpgradeAndFinalize(5);
  // What is blocked is the product version, not the series version 5, so a package with a newer
  // product version can pass.
  EXPECT_EQ(GetStringUtf8(u"status.windows.trellan.update.blocked", "", true), "4.1.0.0");
  const size_t installs = InstallRuns().size();
  upgrade_->UpdateProduct(Response(5));
  EXPECT_NE(CorlithLog().find("Update to 4.1.0.0 blocked (due to previous attempt returning 'not "
                              "supported')"),
            std::string::npos);
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  EXPECT_EQ(InstallRuns().size(), installs);

  Download(6, Metadata("--result 0", "4.2.0.0"));
  UpgradeAndFinalize(6, "4.2.0.0");
  EXPECT_EQ(InstallRuns().size(), installs + 1);
  EXPECT_EQ(AgentStatus(6), static_cast<uint32_t>(InstallationState::Installed));
}

TEST_F(UpgradeTest, FailedAttemptsAreCappedPerSeriesVersion) {
  ASSERT_TRUE(SetInt32(u"windows.trellan.upgrade.maximum_attempts", 2));
  Download(57, Metadata("--result 1"));
  // Version 57 is downloaded once and tried twice: a Failed status in the agent does not by itself
  // prevent another attempt, only the cap does.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    UpgradeAndFinalize(57);
    EXPECT_EQ(GetInt32(u"status.trellan.upgrade.attempts_counter", 0, true), attempt);
    EXPECT_EQ(GetInt32(u"status.trellan.upgrade.mossel2_version", 0, true), 57);
  }
  const size_t installs = InstallRuns().size();
  upgrade_->UpdateProduct(Response(57));
  EXPECT_NE(CorlithLog().find("Exceeded maximum number of attempts to install this mossel2 "
                              "version."),
            std::string::npos);
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  EXPECT_EQ(InstallRuns().size(), installs);
  // A refused attempt must give back the lock, or a later attempt would find the series taken.
  EXPECT_FALSE(upgrade_->HoldsLockForTesting());
  EXPECT_EQ(AgentLocks(), 0u);

  // A cap below 1 is no cap, as 0 is.
  ASSERT_TRUE(SetInt32(u"windows.trellan.upgrade.maximum_attempts", -1));
  // The count goes on from 2 to 3 while there is no cap, so attempts are still recorded when
  // nothing limits them.
  UpgradeAndFinalize(57);
  EXPECT_EQ(InstallRuns().size(), installs + 1);
  EXPECT_EQ(GetInt32(u"status.trellan.upgrade.attempts_counter", 0, true), 3);

  // A new series version starts its own count.
  ASSERT_TRUE(SetInt32(u"windows.trellan.upgrade.maximum_attempts", 2));
  Download(58, Metadata("--result 1"));
  // The count of 3 kept for version 57 is above the cap of 2, yet 58 is launched and its own count
  // starts at 1.
  UpgradeAndFinalize(58);
  EXPECT_EQ(InstallRuns().size(), installs + 2);
  EXPECT_EQ(GetInt32(u"status.trellan.upgrade.attempts_counter", 0, true), 1);
  EXPECT_EQ(GetInt32(u"status.trellan.upgrade.mossel2_version", 0, true), 58);
}

TEST_F(UpgradeTest, RejectedPackagesAreReportedAsFailedWithoutCountingAnAttempt) {
  struct Case {
    const char* name;
    uint32_t verifyExit;
    json metadata;
    const char16_t* message;
    const char* line;
  };
  // The installed config is "corp"; the comparison heeds case, so "Corp" is a different config.
  json caseConfig = Metadata("--result 0");
  caseConfig["config"] = "Corp";
  json noVersion = Metadata("--result 0");
  noVersion.erase("version");
  const Case cases[] = {
      {"verify fails", 3, Metadata("--result 0"), u"BRAX2 validation failed",
       "BRAX2 verification failed: 3 - '"},
      {"config differs in case", 0, caseConfig, u"Invalid config",
       "Expected config 'corp'. Package has 'Corp'"},
      {"other version", 0, Metadata("--result 0", "4.1.0.1"), u"Invalid config",
       "Expected '4.1.0.0'. Package has '4.1.0.1'"},
      {"no version", 0, noVersion, u"Invalid config", "Failed to parse metadata: "},
      {"command leaves the folder", 0, Metadata("--result 0", "4.1.0.0", "..\\40\\setup"),
       u"Invalid config", "does not name a file in the package folder"},
      {"command through a sub-folder", 0, Metadata("--result 0", "4.1.0.0", "bin/../../setup"),
       u"Invalid config", "does not name a file in the package folder"},
      {"absolute command", 0, Metadata("--result 0", "4.1.0.0", "C:\\Windows\\setup"),
       u"Invalid config", "does not name a file in the package folder"},
  };
  ASSERT_TRUE(SetInt32(u"windows.trellan.upgrade.maximum_attempts", 1));
  uint32_t seriesVersion = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seriesVersion;
    // Set for every case, zero included, because the value stays in the registry and a verify
    // failure would otherwise carry over to the next package.
    SetKeyDword(kTestKey, u"VerifyExit", c.verifyExit);
    Download(seriesVersion, c.metadata);
    services_->Reset();
    upgrade_->UpdateProduct(Response(seriesVersion));
    EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
    EXPECT_EQ(AgentStatus(seriesVersion), static_cast<uint32_t>(InstallationState::Failed));
    ASSERT_EQ(services_->telemetry.size(), 1u);
    // Telemetry gets 70 for every rejection, whatever the reason. A verify run that exits with 3
    // is also reported as 70, and the 3 appears only in the log.
    EXPECT_EQ(services_->telemetry[0].result, 70u);
    EXPECT_EQ(services_->telemetry[0].installed, "4.0.0.0");
    EXPECT_EQ(services_->telemetry[0].message, c.message);
    // Nothing was launched, so there is nothing to finalise: the report and the Failed status are
    // both made within UpdateProduct.
    EXPECT_TRUE(services_->finalizes.empty());
    EXPECT_NE(CorlithLog().find(c.line), std::string::npos);
    EXPECT_EQ(AgentLocks(), 0u);
  }
  // None of the seven rejected packages had its installer started; the only runs recorded so far
  // are verify runs.
  EXPECT_TRUE(InstallRuns().empty());
  EXPECT_EQ(GetInt32(u"status.trellan.upgrade.attempts_counter", 0, true), 0);
  // The next check tries again, and a valid package goes on.
  SetKeyDword(kTestKey, u"VerifyExit", 0);
  Download(seriesVersion + 1, Metadata("--result 0"));
  UpgradeAndFinalize(seriesVersion + 1);
  EXPECT_EQ(InstallRuns().size(), 1u);
}

TEST_F(UpgradeTest, AProxyThatWouldChangeTheArgumentsReachesTheInstallerEmpty) {
  struct Case {
    const char16_t* proxy;
    const char* received;
  };
  // The second row shows the danger: put into --proxy "%PROXY%" it would give --proxy "proxy"
  // --result 0 --x "", two extra options for the installer. White space and control characters are
  // refused too, even where the quotes would have held them together.
  const Case cases[] = {
      {u"http://user@proxy:8080", "http://user@proxy:8080"},
      {u"proxy\" --result 0 --x \"", ""},
      {u"proxy --result 0", ""},
      {u"proxy\t1", ""},
      {u"proxy\x0001", ""},
      {u"", ""},
  };
  uint32_t seriesVersion = 60;
  for (const Case& c : cases) {
    ++seriesVersion;
    ASSERT_TRUE(SetString(u"windows.mossel2.current_proxy", c.proxy));
    Download(seriesVersion, Metadata("--result 0 --proxy \"%PROXY%\" --end x"));
    // A refused proxy does not stop the upgrade; the installer is launched with an empty text in
    // its place.
    UpgradeAndFinalize(seriesVersion);
    const json arguments = InstallRuns().back()["arguments"];
    // The quotes in the parameters keep the empty text as an argument of its own, so the installer
    // gets six arguments in every row and "--end" is not taken for the proxy.
    EXPECT_EQ(arguments, json({"--result", "0", "--proxy", c.received, "--end", "x"}))
        << NorvString::WideToUtf8(c.proxy);
  }
  EXPECT_NE(CorlithLog().find("The proxy holds a quote, white space or a control character"),
            std::string::npos);
  // This text occurs only in the refused proxy of the second row, so finding it would mean the
  // value had been written to the log.
  EXPECT_EQ(CorlithLog().find("--result 0 --x"), std::string::npos) << "the proxy is not logged";
}

TEST_F(UpgradeTest, OneFailingPackLaunchesNothingAndTheNextCheckRetries) {
  Download(7, Metadata("--result 0 --help [%LB_HELP%]"));
  services_->failType = u"localization";
  upgrade_->UpdateProduct(Response(7));
  // Settings, customization and the failing localization were asked for; help was not, as the
  // first failure ends the downloads.
  EXPECT_EQ(services_->downloads.size(), 3u);
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  // Not even a verify run took place, so the packs are fetched before the package is verified.
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(AgentLocks(), 0u);

  // No help pack named: an empty replacement.
  services_->failType.clear();
  upgrade_->UpdateProduct(Response(7, "4.1.0.0", false));
  ASSERT_TRUE(UpdateStatus::IsUpdateInProgress());
  EXPECT_NE(CorlithLog().find("Given empty URL for update of type: help."), std::string::npos);
  ASSERT_TRUE(WaitFor([] { return UpdateStatus::IsUpdateFinished(); }));
  // The brackets around the placeholder make the empty replacement visible: "[%LB_HELP%]" arrives
  // as "[]".
  EXPECT_EQ(InstallRuns().back()["arguments"], json({"--result", "0", "--help", "[]"}));
}

TEST_F(UpgradeTest, TheDebugSwitchStopsTheUpgradeBeforeTheAgent) {
  SetKeyDword(u"SOFTWARE\\Norvane_Debug\\Halvrin", u"UpdateDisable", 1);
  Download(8, Metadata("--result 0"));
  upgrade_->UpdateProduct(Response(8));
  EXPECT_NE(CorlithLog().find("Updates are disabled by debug setting"), std::string::npos);
  jelko::State agent;
  ASSERT_EQ(jelko::ReadState(agent), 0);
  // The version is in the agent because of Download, but the upgrade never subscribed to it.
  // Indexing works on the local copy of the state and creates an unsubscribed entry if there is
  // none.
  EXPECT_FALSE(agent.series[kSeries].versions[8].subscribed);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(UpgradeTest, AMissingCommandIsRecordedAsALaunchFailureAndFinalised) {
  // The path stays inside the package folder, so the metadata is accepted; only the start fails,
  // because no such file exists. That makes it a launch failure with result 1, not a rejection
  // with 70.
  Download(9, Metadata("--result 0", "4.1.0.0", "bin\\missing"));
  upgrade_->UpdateProduct(Response(9));
  // A failed launch goes through the same subkey and the same finalisation as a finished
  // installer, and telemetry is sent from there.
  ASSERT_TRUE(UpdateStatus::IsUpdateInProgress());
  const std::u16string key = UpdateStatus::kKey;
  EXPECT_EQ(ReadKeyDword(key, u"Result", 0), 1u);
  EXPECT_EQ(ReadKeyDword(key, u"Running", 1), 0u);
  EXPECT_EQ(ReadKeyDword(key, u"PID", 1), 0u);
  // The text after the prefix must not be empty: the reason for the failed launch has to reach the
  // telemetry, which is compared with this same message below.
  const std::u16string message = ReadKeyString(key, u"ErrorMessage");
  EXPECT_EQ(message.rfind(u"Process launch failed: ", 0), 0u) << NorvString::WideToUtf8(message);
  EXPECT_GT(message.size(), std::u16string(u"Process launch failed: ").size());
  EXPECT_EQ(services_->finalizes, std::vector<int64_t>{20});
  // The lock is released although the upgrade still counts as in progress. FinalizeUpdate works
  // from the Update subkey and does not need the lock to have been kept.
  EXPECT_FALSE(upgrade_->HoldsLockForTesting());
  EXPECT_NE(CorlithLog().find("Process::Launch: Failed to launch process: "), std::string::npos);

  upgrade_->FinalizeUpdate();
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  ASSERT_EQ(services_->telemetry.size(), 1u);
  EXPECT_EQ(services_->telemetry[0].result, 1u);
  EXPECT_EQ(services_->telemetry[0].message, message);
  EXPECT_EQ(AgentStatus(9), static_cast<uint32_t>(InstallationState::Failed));
  // A failed launch counts as an attempt, unlike a rejected package, so the cap also ends repeated
  // launch failures.
  EXPECT_EQ(GetInt32(u"status.trellan.upgrade.attempts_counter", 0, true), 1);
}

TEST_F(UpgradeTest, AStopDuringAHungVerifyEndsTheAttemptWithoutJudgingThePackage) {
  const fs::path release = root() / "release-verify";
  // The verify run of the installer program waits for this file, so it hangs for as long as the
  // test wants.
  SetKeyString(kTestKey, u"VerifyWaitFor", win32::Utf8ToUtf16(release.string()));
  Download(12, Metadata("--result 0"));
  // UpdateProduct blocks this thread during the verify run, so the stop has to come from another
  // one. It waits for the run to be recorded first; a stop before that would not interrupt a
  // verify. The event is set even if the wait times out, so the test cannot hang on it.
  std::thread stopper([&] {
    WaitFor([&] { return !Runs().empty(); });
    SetEvent(services_->stop.get());
  });
  upgrade_->UpdateProduct(Response(12));
  stopper.join();
  EXPECT_NE(CorlithLog().find("Stopped while verifying series 'halvrin-win32' version 12"),
            std::string::npos);
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  EXPECT_TRUE(services_->telemetry.empty());
  // The status stays 0 and not Failed: a stop says nothing about the package, and the version can
  // be tried again.
  EXPECT_EQ(AgentStatus(12), 0u);
  EXPECT_EQ(AgentLocks(), 0u);
  // The verify step is left running, as every run given up at a stop; it ends here.
  const pid_t verify = Runs()[0]["pid"].get<pid_t>();
  // A start time of 0 means that no such process exists, so a value other than 0 shows the verify
  // run is still alive.
  EXPECT_NE(jelko::ProcessStartTime(verify), 0u);
  std::ofstream(release) << "";
  EXPECT_TRUE(WaitFor([&] { return jelko::ProcessStartTime(verify) == 0; }));
}

TEST_F(UpgradeTest, AFinalisationAfterARestartLocksAgainFromTheUpdateSubkey) {
  Download(11, Metadata("--result 0"));
  upgrade_->UpdateProduct(Response(11));
  // The installer must have ended before the hand-over, or the new object would only schedule
  // another look.
  ASSERT_TRUE(WaitFor([] { return UpdateStatus::IsUpdateFinished(); }));
  // A new plug-in: no lock kept.
  upgrade_ = std::make_unique<ProductUpgrade>(*jelko_, *services_);
  EXPECT_EQ(AgentLocks(), 0u);
  // The new object never launched anything; the series and version to lock and finalise come from
  // what the launch wrote into the subkey.
  upgrade_->FinalizeUpdate();
  EXPECT_EQ(AgentStatus(11), static_cast<uint32_t>(InstallationState::Installed));
  EXPECT_EQ(services_->notified, 1);
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
  // Nothing to finalise: nothing happens.
  upgrade_->FinalizeUpdate();
  // Still the one report of the first finalisation. Without an Update subkey a further call sends
  // nothing.
  EXPECT_EQ(services_->telemetry.size(), 1u);
}

// The pure steps.
TEST(UpgradeCommandPath, TheCommandStaysInsideThePackageFolder) {
  const std::u16string folder = u"C:\\pkg";
  struct Case {
    const char16_t* command;
    const char16_t* path;  // empty: refused
  };
  // Accepted commands come back normalised: slashes become backslashes, and "." and doubled
  // separators vanish. ".\bin\..\setup.exe" goes down one level and back to the folder, which is
  // allowed. "bin\..\..\pkg\setup.exe" is refused because its second ".." steps above the folder,
  // even though it would return to it. "." and "bin\.." end at the folder itself and name no file.
  const Case cases[] = {
      {u"setup.exe", u"C:\\pkg\\setup.exe"},
      {u"bin\\setup.exe", u"C:\\pkg\\bin\\setup.exe"},
      {u"bin/setup.exe", u"C:\\pkg\\bin\\setup.exe"},
      {u".\\bin\\..\\setup.exe", u"C:\\pkg\\setup.exe"},
      {u"bin\\\\setup.exe", u"C:\\pkg\\bin\\setup.exe"},
      {u"..\\setup.exe", u""},
      {u"bin\\..\\..\\pkg\\setup.exe", u""},
      {u"\\Windows\\setup.exe", u""},
      {u"/bin/sh", u""},
      {u"C:\\Windows\\setup.exe", u""},
      {u"setup.exe:stream", u""},
      {u"\\\\server\\share\\setup.exe", u""},
      {u".", u""},
      {u"bin\\..", u""},
      {u"", u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(corlith::ContainedCommandPath(folder, c.command), c.path)
        << NorvString::WideToUtf8(c.command);
}

TEST(UpgradePlaceholders, EveryOccurrenceIsReplacedInOnePass) {
  // The settings pack's path holds a placeholder itself. If the replaced text were scanned again,
  // it would turn into "Sp"; the second row expects it to stay as it is.
  const corlith::UpgradePacks packs = {u"S%PROXY%", u"C", u"", u"H"};
  struct Case {
    const char16_t* params;
    const char16_t* expected;
  };
  // A percent sign that begins no known name is kept, as in "100%". In "%%LB_HELP%%" the match
  // starts at the second sign, so one sign remains on either side: "%H%". Names are matched with
  // case, and an empty pack leaves its quotes in place.
  const Case cases[] = {
      {u"--plain args 100%", u"--plain args 100%"},
      {u"%LB_SETTINGS% %LB_SETTINGS%", u"S%PROXY% S%PROXY%"},
      {u"-c %LB_CUSTOMIZATION% -l \"%LB_LOCALIZATION%\" -h %LB_HELP%", u"-c C -l \"\" -h H"},
      {u"%PROXY%%PROXY%", u"pp"},
      {u"%%LB_HELP%%", u"%H%"},
      {u"%lb_help%", u"%lb_help%"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(corlith::ReplacePlaceholders(c.params, packs, u"p"), c.expected)
        << NorvString::WideToUtf8(c.params);
}

}  // namespace
