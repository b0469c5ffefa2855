// The component packs: the simulator serves four packs from its download area, the update
// service's answer names them, and a test installer registered as the installation's installer
// tool records every run. The packs' download and installation in this process against the real
// download library, and Corlith in a real Garrow acting on a synchronisation.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corlith_fixture.h"
#include "download_api.h"
#include "imports.h"
#include "latebound_packages.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "process_run.h"
#include "registry_settings.h"
#include "settings.h"
#include "update_handler.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

namespace fs = std::filesystem;
using corlith::LateboundPackages;
using corlith::SpiUpdate;
using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using corlith_test::CountInCorlithLog;
using corlith_test::kOperatorId;
using nlohmann::json;
using win32::testing::WaitFor;

// Checks that the component packs are downloaded, installed in a fixed order, and taken again only
// after a change or a failure. PacksTest prepares the registry and publishes packs, and the answer
// that names them, in the simulator. In-process tests then call the update handler or
// LateboundPackages directly, while hosted tests send a synchronisation to the running plug-in and
// wait for its effects. Marker files steer the test installer, and results are read from its
// recorded runs, the simulator's request log, the work folder and the plug-in's log. Packs and
// answer have to be published before the check that should see them.
constexpr char kLateboundChannel[] = "HALVRIN_CORE_PLUGIN";
constexpr uint32_t kLateboundProductId = 45;
constexpr char16_t kWorkFolder[] = u"C:\\ProgramData\\Norvane\\Halvrin\\Download";

std::string Utf8(const std::u16string& text) { return NorvString::WideToUtf8(text); }
std::u16string Wide(const std::string& text) { return NorvString::Utf8ToWide(text); }

fs::path LateboundPosix(const std::u16string& windowsPath) {
  auto path = win32::ToPosixPath(windowsPath);
  // A path that cannot be converted becomes an empty one, for which fs::exists is false.
  return path ? *path : fs::path();
}

// TOLM_ROOT has to be set: getenv gives null for a missing variable, and a path cannot be built
// from that.
fs::path InstallerFolder() { return fs::path(std::getenv("TOLM_ROOT")) / "test-installer"; }

// The installer's runs so far, in order.
std::vector<json> InstallerRuns() {
  return corlith_test::ReadJsonLines(InstallerFolder() / "runs.jsonl");
}

// The pack types of the runs from `from` on.
std::vector<std::string> InstalledTypes(size_t from = 0) {
  std::vector<std::string> types;
  std::vector<json> runs = InstallerRuns();
  // Argument 1 is the type option, and dropping its two dashes turns "--help" into "help". A
  // `from` at or past the end gives an empty list, which is how tests state that nothing new was
  // installed.
  for (size_t i = from; i < runs.size(); ++i)
    types.push_back(runs[i]["args"].at(1).get<std::string>().substr(2));
  return types;
}

void SetInstallerExit(const std::string& type, int code) {
  fs::create_directories(InstallerFolder());
  // The file stays in force until it is written again, so a test that wants the type to succeed
  // later has to write 0.
  std::ofstream(InstallerFolder() / (type + ".exit")) << code;
}
void SetInstallerHang(const std::string& type) {
  fs::create_directories(InstallerFolder());
  std::ofstream(InstallerFolder() / (type + ".hang")) << "";
}
// If the folder does not exist, the stream quietly fails to open and nothing is written. That
// suits TearDown after a test that never used the installer.
void ReleaseInstaller() { std::ofstream(InstallerFolder() / "release") << ""; }

// The package file of a type in the work folder.
fs::path PackageFile(const std::string& type, bool forUpgrade = false) {
  // For "help" the two names are help.zip and help_update.zip. They lie side by side, so one kind
  // can be deleted without touching the other.
  return LateboundPosix(std::u16string(kWorkFolder) + u"\\" + Wide(type) +
                        (forUpgrade ? u"_update.zip" : u".zip"));
}

// The download library's table with every proxy handed over recorded.
struct RecordingApi {
  // Static because the replaced table entries are captureless lambdas. The values outlive a test,
  // so PacksTest::SetUp resets them.
  static std::mutex mutex;
  static std::vector<std::optional<std::u16string>> proxies;
  static std::atomic<int> cancels;
  static corlith::DownloadApi Make() {
    // Starts from a copy of the bound table, so the calls not replaced below go straight to the
    // library.
    corlith::DownloadApi api = corlith::BoundDownloadApi();
    api.SetProxy = [](const char16_t* address) {
      {
        std::lock_guard lock(mutex);
        // A null address is kept as nullopt, so a cleared proxy can be told from an empty string.
        proxies.push_back(address == nullptr ? std::nullopt
                                             : std::optional<std::u16string>(address));
      }
      // Forwarded after the lock is released, so no library code runs under this mutex and the
      // setting still takes effect.
      corlith::BoundDownloadApi().SetProxy(address);
    };
    api.CancelJob = [](TolmDownload::DownloadJob* job) {
      ++cancels;
      corlith::BoundDownloadApi().CancelJob(job);
    };
    return api;
  }
};
std::mutex RecordingApi::mutex;
std::vector<std::optional<std::u16string>> RecordingApi::proxies;
std::atomic<int> RecordingApi::cancels{0};

class PacksTest : public CorlithTest {
 protected:
  void SetUp() override {
    CorlithTest::SetUp();
    RegisterStore();
    RegisterQuessa();
    Win32Registry registry;
    registry.CreateKey(std::u16string(corlith::RegistrySettings::kLateboundKey));
    // The plug-in finds its installer tool through this value, so with the test installer here
    // each run is recorded in runs.jsonl.
    registry.WriteString(std::u16string(corlith::RegistrySettings::kLateboundKey),
                         u"LateboundCommand", WindowsPath(TEST_INSTALLER_PATH));
    registry.CreateKey(std::u16string(corlith::RegistrySettings::kMainKey));
    // This is the same version that PutAnswer offers for win32, so the answer never holds a newer
    // product and the packs are all there is to act on.
    registry.WriteString(std::u16string(corlith::RegistrySettings::kMainKey), u"Version",
                         std::u16string(u"4.0.0.0"));
    {
      std::lock_guard lock(RecordingApi::mutex);
      RecordingApi::proxies.clear();
    }
    RecordingApi::cancels = 0;
  }
  void TearDown() override {
    // An installer a test left waiting ends now.
    ReleaseInstaller();
    corlith::ZendraInstance::CloseHandle();
    NorvTolmLog_Close();
    CorlithTest::TearDown();
  }

  // The store and Quessa running, the update server set; the download library and the settings
  // client bound in this process.
  void StartServicesAndBind() {
    // A failed assertion in this function returns only from here; the SetUp or test that called it
    // carries on.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    host_ = StartServices();
    LoadLibrariesInProcess();
    DelayLoadErrorInfo error{};
    ASSERT_EQ(DelayLoadLibrary(100, corlith::zobrel::TolmDownload_Delayload, &error), 0);
    ASSERT_EQ(DelayLoadLibrary(100, corlith::jelkoapi::NORVJELKO_DelayLoadInitialize, &error), 0);
    ASSERT_TRUE(
        corlith::ZendraSettings::SetString(u"windows.trellan.spi.update_server", Wide(Server())));
    // The product has to match the one in PutAnswer's document path and config.
    ASSERT_TRUE(corlith::ZendraSettings::SetInt32(u"windows.trellan.subscriptions.product_id",
                                                  kLateboundProductId));
  }

  // The scheme has to be HTTPS, because a URL with any other is turned down before a download
  // starts. The port is known only at run time.
  std::string Server() { return "https://127.0.0.1:" + std::to_string(Backend().Port()); }

  // Puts a pack in the simulator; its URL.
  std::string PutPack(const std::string& type, const std::string& bytes,
                      const std::string& language = "") {
    // The control path is /_sim/packs/help for a plain pack and /_sim/packs/localization/de for
    // one with a language. Putting the same pack again replaces its content, which is how tests
    // make a changed pack.
    auto reply = Backend().Control(
        "PUT", "/_sim/packs/" + type + (language.empty() ? "" : "/" + language), bytes);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Server() + json::parse(reply.body).value("path", "");
  }

  // The four packs (localization per language, named with %LANG%) in the update document.
  json FourPacks(const std::string& version = "1") {
    json latebounds = json::object();
    latebounds["settings"] = PutPack("settings", "settings " + version);
    latebounds["customization"] = PutPack("customization", "customization " + version);
    PutPack("localization", "localization en " + version, "en");
    PutPack("localization", "localization deutsch " + version, "de");
    // Both localization packs share this one URL. The plug-in puts its language in place of
    // %LANG%, so "de" asks for /downloads/packs/localization/de/localization.zip.
    latebounds["localization"] = Server() + "/downloads/packs/localization/%LANG%/localization.zip";
    latebounds["help"] = PutPack("help", "help " + version);
    return latebounds;
  }

  void PutAnswer(const json& latebounds) {
    json document = {
        {"config", {{"operator", kOperatorId}, {"product", kLateboundProductId}, {"version", 7}}},
        {"upgrades", {{"win32", {{"version", "4.0.0.0"}}}}},
        {"latebounds", latebounds}};
    // The document is stored per operator and product, so a second call replaces the answer for
    // the checks that follow. Success is 204 here, whereas PutPack expects 200.
    ASSERT_EQ(Backend()
                  .Control("PUT",
                           "/_sim/update/documents/" + std::to_string(kOperatorId) + "/" +
                               std::to_string(kLateboundProductId),
                           document.dump())
                  .status,
              204);
  }

  std::vector<json> Downloads(const std::string& part) {
    std::vector<json> found;
    // A request counts when its endpoint starts with "downloads." (rfind at position 0 looks only
    // there) and its path contains `part`. An empty result therefore shows that the pack was not
    // even asked for.
    for (const json& request : Backend().Requests())
      if (request.value("endpoint", "").rfind("downloads.", 0) == 0 &&
          request.value("path", "").find(part) != std::string::npos)
        found.push_back(request);
    return found;
  }

  // Has to be set again at each start, since StopServices is given this process.
  pid_t host_ = -1;
};

// The packs in this process: an update handler on the real services, as the plug-in runs it.
class PacksInProcessTest : public PacksTest {
 protected:
  void SetUp() override {
    PacksTest::SetUp();
    StartServicesAndBind();
    NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
    // A manual-reset event: once set it stays set, so the running wait and later downloads see the
    // same stop.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    scheduler_ = std::make_shared<Norv::TaskScheduler>();
    handler_ = std::make_unique<corlith::UpdateHandler>(
        stop_, scheduler_, [] {}, [] {});
  }
  void TearDown() override {
    // The handler was given the stop event, so it has to be gone before that handle is closed.
    handler_.reset();
    CloseHandle(stop_);
    PacksTest::TearDown();
  }
  // One update check with its answer handled.
  void Check() { handler_->CheckFromServer(); }

  HANDLE stop_ = nullptr;
  std::shared_ptr<Norv::TaskScheduler> scheduler_;
  std::unique_ptr<corlith::UpdateHandler> handler_;
};

TEST_F(PacksInProcessTest, ChangedPacksAreInstalledInOrderAndAFailedOneAgainAtTheNextCheck) {
  PutAnswer(FourPacks("1"));
  // Exit code 3 fails only this pack; localization and help, which come after it, are still
  // installed.
  SetInstallerExit("customization", 3);
  Check();
  ASSERT_EQ(InstalledTypes(),
            (std::vector<std::string>{"settings", "customization", "localization", "help"}))
      << CorlithLog();
  std::vector<json> runs = InstallerRuns();
  for (const json& run : runs) {
    const std::string type = run["args"][1].get<std::string>().substr(2);
    EXPECT_EQ(run["args"],
              json({"--install", "--" + type, Utf8(kWorkFolder) + "\\" + type + ".zip"}));
    EXPECT_EQ(run["uid"], 0);  // the plug-in's account: SYSTEM
  }
  // No language set: "en".
  EXPECT_EQ(runs[2]["content"], "localization en 1");
  EXPECT_EQ(runs[0]["content"], "settings 1");
  std::string log = CorlithLog();
  EXPECT_NE(log.find("UpdateHandler::InstallLatebound: Installing latebound settings: success"),
            std::string::npos);
  EXPECT_NE(
      log.find("UpdateHandler::InstallLatebound: Installing latebound customization: failure"),
      std::string::npos);
  // The log shows the file path in quotes, while the arguments the installer recorded hold it
  // without them.
  EXPECT_NE(log.find("Process::Run: " + Utf8(WindowsPath(TEST_INSTALLER_PATH)) +
                     " --install --settings \"" + Utf8(kWorkFolder) + "\\settings.zip\""),
            std::string::npos);
  // The failed pack is gone with its metafile; the installed ones stay.
  EXPECT_FALSE(fs::exists(PackageFile("customization")));
  EXPECT_FALSE(fs::exists(PackageFile("customization").string() + ".dl"));
  EXPECT_TRUE(fs::exists(PackageFile("settings")));

  // Unchanged packs are not installed again; the failed one is, and now succeeds.
  SetInstallerExit("customization", 0);
  Check();
  // Runs add up over the whole test. The first check left runs 0 to 3 and this one adds run 4, so
  // index 5 is where the later checks begin.
  EXPECT_EQ(InstalledTypes(4), std::vector<std::string>{"customization"}) << CorlithLog();
  Check();
  EXPECT_EQ(InstalledTypes(5), std::vector<std::string>{});

  // A changed pack and another language: those two are installed.
  Win32Registry registry;
  registry.WriteString(std::u16string(corlith::RegistrySettings::kMainKey), u"Language",
                       std::u16string(u"de"));
  PutPack("settings", "settings 2 is longer");
  Check();
  // The new language changes the localization URL although no localization pack was put again.
  // Customization and help stay as they were and are left out.
  ASSERT_EQ(InstalledTypes(5), (std::vector<std::string>{"settings", "localization"}))
      << CorlithLog();
  runs = InstallerRuns();
  EXPECT_EQ(runs[5]["content"], "settings 2 is longer");
  EXPECT_EQ(runs[6]["content"], "localization deutsch 1");
  EXPECT_FALSE(Downloads("/localization/de/").empty());
}

TEST_F(PacksInProcessTest, AMissingOrEmptyPackIsSkippedSilently) {
  struct Case {
    const char* name;
    json help;  // null: no member
  };
  // A null value leaves the member out of the answer, while "" puts it in with an empty URL. Both
  // have to be skipped in the same way.
  const Case cases[] = {{"missing", json()}, {"empty", ""}};
  for (const Case& c : cases) {
    // The content names the case, so settings is a changed pack in both rounds. With equal content
    // the second round would install nothing.
    json latebounds = {{"settings", PutPack("settings", std::string("settings for ") + c.name)}};
    if (!c.help.is_null()) latebounds["help"] = c.help;
    PutAnswer(latebounds);
    size_t before = InstallerRuns().size();
    Check();
    EXPECT_EQ(InstalledTypes(before), std::vector<std::string>{"settings"}) << c.name;
  }
  // Skipping means no request at all, not a download that fails.
  EXPECT_TRUE(Downloads("/help/").empty());
  std::string log = CorlithLog();
  EXPECT_EQ(log.find("/latebounds/help"), std::string::npos) << log;
  EXPECT_EQ(log.find("/latebounds/customization"), std::string::npos) << log;
}

TEST_F(PacksInProcessTest, APackIsInstalledOnlyWhenItCameWholeOverAVerifiedConnection) {
  const std::string url = PutPack("settings", std::string(200000, 's'));
  struct Case {
    const char* name;
    std::string url;
    std::string fault;          // of the simulator's endpoints
    std::string downloadFault;  // of the pack's path
  };
  // Each case breaks one thing: the scheme, the certificate, the length (1000 of 200000 bytes
  // arrive) or the existence of the pack.
  const Case cases[] = {
      {"plain HTTP",
       "http://127.0.0.1:" + std::to_string(Backend().Port()) +
           "/downloads/packs/settings/settings.zip",
       "", ""},
      {"another certificate", url, "downloads.get wrong-cert", ""},
      {"cut off every time", url, "", R"({"cut_after": 1000})"},
      {"missing", Server() + "/downloads/packs/nothing.zip", "", ""},
  };
  LateboundPackages packages(stop_, kWorkFolder);
  for (const Case& c : cases) {
    // Endpoint faults and download path faults are kept apart in the simulator, so both have to be
    // cleared or a case would also run under the fault of the one before.
    Backend().ClearFaults();
    Backend().Control("DELETE", "/_sim/downloads/faults");
    if (!c.fault.empty()) Backend().Fault(c.fault);
    if (!c.downloadFault.empty()) {
      ASSERT_EQ(
          Backend()
              .Control("PUT", "/_sim/downloads/faults/packs/settings/settings.zip", c.downloadFault)
              .status,
          204);
    }
    // An empty path is the answer for "nothing to install", and a failed download gives the same
    // one.
    EXPECT_EQ(packages.DownloadLatebound(u"settings", Wide(c.url), false), u"") << c.name;
    EXPECT_TRUE(InstallerRuns().empty()) << c.name;
  }
  EXPECT_TRUE(Downloads("http:").empty());
  EXPECT_NE(CorlithLog().find("UpdateHandler::DownloadFile: Downloading 'http://127.0.0.1:" +
                              std::to_string(Backend().Port()) +
                              "/downloads/packs/settings/settings.zip' failed: not an HTTPS URL"),
            std::string::npos);
  EXPECT_NE(CorlithLog().find("/downloads/packs/nothing.zip' failed: HttpNotFound"),
            std::string::npos)
      << CorlithLog();
  // Whole and verified at last.
  Backend().ClearFaults();
  Backend().Control("DELETE", "/_sim/downloads/faults");
  // The same URL and target file now work, so the failed attempts left nothing behind that blocks
  // a retry or passes for a complete pack.
  EXPECT_EQ(packages.DownloadLatebound(u"settings", Wide(url), false),
            std::u16string(kWorkFolder) + u"\\settings.zip");
  EXPECT_EQ(fs::file_size(PackageFile("settings")), 200000u);
}

TEST_F(PacksInProcessTest, UpgradePacksComeUpToDateTooAndAreDeletedTogether) {
  const std::string url = PutPack("help", "help for the upgrade");
  LateboundPackages packages(stop_, kWorkFolder);
  EXPECT_EQ(packages.GetPackagePath(u"help", false), std::u16string(kWorkFolder) + u"\\help.zip");
  const std::u16string path = std::u16string(kWorkFolder) + u"\\help_update.zip";
  EXPECT_EQ(packages.GetPackagePath(u"help", true), path);
  // Up to date: the ordinary update has nothing to install, the upgrade still takes the file.
  EXPECT_EQ(packages.DownloadLatebound(u"help", Wide(url), true), path);
  EXPECT_EQ(packages.DownloadLatebound(u"help", Wide(url), true), path);
  // The ordinary file is separate from the upgrade file, so this first ordinary call still has to
  // fetch it and returns its path. The next call finds it unchanged and returns an empty one.
  EXPECT_EQ(packages.DownloadLatebound(u"help", Wide(url), false),
            std::u16string(kWorkFolder) + u"\\help.zip");
  EXPECT_EQ(packages.DownloadLatebound(u"help", Wide(url), false), u"");
  EXPECT_TRUE(fs::exists(PackageFile("help", true)));
  packages.DeleteUpdatePackages();
  EXPECT_FALSE(fs::exists(PackageFile("help", true)));
  EXPECT_FALSE(fs::exists(PackageFile("help", true).string() + ".dl"));
  EXPECT_TRUE(fs::exists(PackageFile("help")));
  packages.DeleteUpdatePackages();  // nothing there: fine
  // DownloadLatebound only fetches; running the installer takes a separate InstallLatebound call.
  EXPECT_TRUE(InstallerRuns().empty());
}

TEST_F(PacksInProcessTest, EveryDownloadSetsTheProxyAndAnEmptyOneClearsIt) {
  const std::string url = PutPack("settings", "settings");
  corlith::DownloadApi api = RecordingApi::Make();
  LateboundPackages packages(stop_, kWorkFolder, api);
  bool fresh = false;
  // A proxy where nothing listens: the first attempt fails over to a direct one.
  ASSERT_TRUE(corlith::ZendraSettings::SetString(u"windows.mossel2.current_proxy", u"127.0.0.1:1"));
  EXPECT_TRUE(packages.DownloadFile(Wide(url), std::u16string(kWorkFolder) + u"\\a.zip", fresh));
  ASSERT_TRUE(corlith::ZendraSettings::SetString(u"windows.mossel2.current_proxy", u""));
  EXPECT_TRUE(packages.DownloadFile(Wide(url), std::u16string(kWorkFolder) + u"\\b.zip", fresh));
  std::lock_guard lock(RecordingApi::mutex);
  // One entry for each DownloadFile call: the first one's fallback to a direct connection does not
  // go through SetProxy again.
  ASSERT_EQ(RecordingApi::proxies.size(), 2u);
  EXPECT_EQ(RecordingApi::proxies[0], std::optional<std::u16string>(u"127.0.0.1:1"));
  // The empty setting reaches the library as a null address, not as an empty string.
  EXPECT_EQ(RecordingApi::proxies[1], std::nullopt);
}

TEST_F(PacksInProcessTest, ACancelOrAStopEndsAStalledDownloadAndAHungInstaller) {
  const std::string url = PutPack("settings", std::string(100000, 'x'));
  // The body stops after 1000 of its 100000 bytes for two minutes, so within the canceller's
  // 30-second wait the download cannot finish by itself.
  ASSERT_EQ(Backend()
                .Control("PUT", "/_sim/downloads/faults/packs/settings/settings.zip",
                         R"({"stall_after": 1000, "stall_ms": 120000})")
                .status,
            204);
  corlith::DownloadApi api = RecordingApi::Make();
  LateboundPackages packages(stop_, kWorkFolder, api);
  // The request is logged before its body is sent, which then stalls.
  std::thread canceller([&] {
    WaitFor([&] { return !Downloads("/packs/settings/").empty(); }, 30000);
    packages.CancelDownloads();
  });
  // This call blocks until the download ends, which is why the cancel has to come from another
  // thread.
  EXPECT_EQ(packages.DownloadLatebound(u"settings", Wide(url), false), u"");
  canceller.join();
  EXPECT_EQ(RecordingApi::cancels, 1);
  EXPECT_NE(CorlithLog().find("failed: Cancelled"), std::string::npos) << CorlithLog();

  // The installer hangs: the stop event ends the wait as a failure and leaves it running.
  Backend().Control("DELETE", "/_sim/downloads/faults");
  SetInstallerHang("settings");
  std::thread stopper([&] {
    WaitFor([] { return InstallerRuns().size() == 1; }, 30000);
    SetEvent(stop_);
  });
  EXPECT_EQ(packages.DownloadLatebound(u"settings", Wide(url), false),
            std::u16string(kWorkFolder) + u"\\settings.zip");
  // False means only that the wait ended without a success; the installer process itself is not
  // touched.
  EXPECT_FALSE(
      packages.InstallLatebound(u"settings", std::u16string(kWorkFolder) + u"\\settings.zip"));
  stopper.join();
  const pid_t installer = InstallerRuns().at(0)["pid"];
  // Signal 0 sends nothing and only tests whether the process exists, so 0 means the installer is
  // still running.
  EXPECT_EQ(::kill(installer, 0), 0);
  EXPECT_NE(CorlithLog().find("Process::Run: Stopped waiting for"), std::string::npos);
  EXPECT_NE(CorlithLog().find("Installing latebound settings: failure"), std::string::npos);
  // With the stop set, no download starts.
  size_t requests = Downloads("/settings/").size();
  // Asked for as an upgrade pack, where an unchanged file would still give its path. The empty
  // result therefore comes from the stop and not from a pack that is up to date.
  EXPECT_EQ(packages.DownloadLatebound(u"settings", Wide(url), true), u"");
  EXPECT_EQ(Downloads("/settings/").size(), requests);
  ReleaseInstaller();
  // The call fails only once the process is gone and has been reaped, since a zombie still answers
  // to signal 0.
  EXPECT_TRUE(WaitFor([&] { return ::kill(installer, 0) != 0; }, 30000));
}

TEST_F(PacksInProcessTest, WithoutAnInstallerEveryInstallFails) {
  // An empty program gives 9999 and one that is not there gives 1, as checked at the end. Neither
  // is 0, so both count as a failed installation.
  EXPECT_EQ(corlith::Process::Run(u"", u"--install --settings \"x\""), 9999u);
  Win32Registry registry;
  registry.DeleteValue(std::u16string(corlith::RegistrySettings::kLateboundKey),
                       u"LateboundCommand");
  const std::string url = PutPack("settings", "settings");
  LateboundPackages packages(stop_, kWorkFolder);
  const std::u16string path = packages.DownloadLatebound(u"settings", Wide(url), false);
  // The download does not need the installer tool, so only the installation step is affected by
  // the missing value.
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(packages.InstallLatebound(u"settings", path));
  EXPECT_NE(CorlithLog().find("Installing latebound settings: failure"), std::string::npos);
  // A program that is not there fails as well.
  registry.WriteString(std::u16string(corlith::RegistrySettings::kLateboundKey),
                       u"LateboundCommand", std::u16string(u"C:\\nothing\\installer.exe"));
  EXPECT_EQ(corlith::Process::Run(u"C:\\nothing\\installer.exe", u""), 1u);
}

// Corlith in a real Garrow.
class PacksHostedTest : public PacksTest {
 protected:
  void StartCorlith() {
    StartServicesAndBind();
    // The first start serves only to store the settings. The services are then stopped and started
    // again with Corlith registered, so the plug-in finds its update server and product from the
    // beginning.
    EXPECT_EQ(StopServices(host_), 0);
    // A stop that overran this would end the host with a dump instead of exit code 0.
    RegisterCorlith(false, {{u"HangTimeout", 30}});
    host_ = StartServices();
    ASSERT_TRUE(WaitForChannel(kLateboundChannel)) << CorlithLog();
  }
  size_t UpdateRequests() {
    size_t count = 0;
    for (const json& request : Backend().Requests())
      if (request.value("endpoint", "") == "update.spi") ++count;
    return count;
  }
  // A synchronisation, waited for until its check has asked the update service.
  void Synchronize() {
    // Counted before sending, so a request from an earlier synchronisation cannot be taken for
    // this one's.
    size_t before = UpdateRequests();
    ASSERT_EQ(Send(kLateboundChannel, 3, {}), 0);
    // Returns once the request is in the simulator's log, which is before the packs are dealt
    // with. Callers have to wait for the installer's runs themselves.
    ASSERT_TRUE(WaitFor([&] { return UpdateRequests() > before; }, 30000)) << CorlithLog();
  }
};

TEST_F(PacksHostedTest, ASynchronisationInstallsThePacksAndTheNextOneOnlyWhatChanged) {
  PutAnswer(FourPacks("1"));
  StartCorlith();
  Synchronize();
  ASSERT_TRUE(WaitFor([] { return InstallerRuns().size() == 4; }, 60000)) << CorlithLog();
  EXPECT_EQ(InstalledTypes(),
            (std::vector<std::string>{"settings", "customization", "localization", "help"}));
  for (const json& run : InstallerRuns()) EXPECT_EQ(run["uid"], 0);
  // The new content has to be there before the synchronisation, or its check would find all four
  // packs unchanged.
  PutPack("help", "help 2, changed");
  Synchronize();
  ASSERT_TRUE(WaitFor([] { return InstallerRuns().size() == 5; }, 60000)) << CorlithLog();
  // The check after it has its answer only once this one's packs are done (one scheduler thread).
  Synchronize();
  // The host is stopped before the runs are compared, so no further installation can be added in
  // the meantime.
  EXPECT_EQ(StopServices(host_), 0);
  EXPECT_EQ(InstalledTypes(4), std::vector<std::string>{"help"});
  EXPECT_EQ(InstallerRuns()[4]["content"], "help 2, changed");
}

TEST_F(PacksHostedTest, AHostStopEndsAStalledDownloadAndAHungInstallerWithinTheHangTimeout) {
  PutAnswer(FourPacks("1"));
  // The pack "settings 1" has 10 bytes, so stopping after 4 leaves it unfinished. The stall of
  // five minutes outlasts the waits in this test.
  ASSERT_EQ(Backend()
                .Control("PUT", "/_sim/downloads/faults/packs/settings/settings.zip",
                         R"({"stall_after": 4, "stall_ms": 300000})")
                .status,
            204);
  StartCorlith();
  Synchronize();
  ASSERT_TRUE(WaitFor([&] { return !Downloads("/packs/settings/").empty(); }, 30000))
      << CorlithLog();
  // Exit code 0 shows that the stop got through the stalled download; overrunning the hang timeout
  // would have ended the host with a dump.
  EXPECT_EQ(StopServices(host_), 0) << ReadLog(u"Hoster");
  // The partly downloaded pack did not reach the installer, and the stop kept the other three
  // packs from being installed too.
  EXPECT_TRUE(InstallerRuns().empty());

  // The settings pack comes now, and its installer hangs.
  Backend().Control("DELETE", "/_sim/downloads/faults");
  SetInstallerHang("settings");
  // A plain start is enough here, because the registration and settings from StartCorlith are
  // still in place.
  host_ = StartServices();
  ASSERT_TRUE(WaitForChannel(kLateboundChannel)) << CorlithLog();
  Synchronize();
  ASSERT_TRUE(WaitFor([] { return InstallerRuns().size() == 1; }, 60000)) << CorlithLog();
  EXPECT_EQ(StopServices(host_), 0) << ReadLog(u"Hoster");
  // Settings comes first in the order, so a stop during its installer leaves customization,
  // localization and help without a run.
  EXPECT_EQ(InstalledTypes(), std::vector<std::string>{"settings"});
  EXPECT_NE(CorlithLog().find("Process::Run: Stopped waiting for"), std::string::npos);
}

}  // namespace
