// The engine adapter's settings against the real store (Zorvel in a real Garrow) and the admin
// relay Wardel: a detection excluded as root, once; another account that cannot elevate; the engine
// action of each action text of the manual-scan settings, and of none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine_process.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "scanner/engine/scan_api_adapter.h"
#include "scanner/infections/infection.h"
#include "scanner/ods_settings.h"
#include "scanner/scanning_task.h"
#include "tavrel_test_support.h"
#include "win32/debug.h"
#include "win32/wts.h"
#include "win32_testing.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/roots.h"

namespace {

using nlohmann::json;
using win32::testing::WaitFor;

// Used as both uid and gid of the child process. It must be an account that cannot elevate, or the
// exclusion would not be skipped.
constexpr uid_t kUser = 65534;

// The path is the same for every detection: the exclusion list checked below holds only name and
// type.
Infection Detection(const char* name, int type) {
  Infection infection;
  infection.SetType(type);
  infection.SetName(name);
  infection.SetObject(InfectedObject(InfectedObject::kFile, "C:\\Users\\u\\x.exe"));
  return infection;
}

// As the account it runs as: the scanner's adapter excludes a detection. Exit code 1 when it
// was excluded.
TOLM_TEST_CHILD(ExcludingScanner) {
  auto controller =
      std::make_shared<Exclusions::Controller>(u"vessa", u"S-1-5-18", u"Tavrel", false);
  // Declared before the adapter, which gets a plain pointer to it, so it is destroyed after the
  // adapter.
  NullDataPeer peer;
  ScanApiAdapter adapter(&peer, controller);
  Infection infection = Detection("Trojan.Child", Infection::kTypeVirus);
  return adapter.ExcludeMalware(&infection) ? 1 : 0;
}

// Runs a store process and reaches it two ways: through the controller that the adapter uses, and
// through a raw handle with which tests write settings and read back what was stored. Each test
// creates adapter_ itself, since some need settings in place first or want an adapter without any.
class AdapterSettingsTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Written to both registry views, so the values are found whether a reader uses the 32-bit or
    // the 64-bit one.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      std::u16string key = u"Software\\Norvane\\TOLM\\Zendra";
      registry.CreateKey(key);
      registry.WriteString(key, std::u16string(u"WardelPath"), WindowsPath(WARDEL_PATH));
      std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
      registry.CreateKey(logging);
      // The tests count lines in the logs, so debug output and the verbose level have to be on
      // before the code under test runs.
      registry.WriteDword(logging, u"DebugOutputLogging", 1);
      registry.WriteDword(logging, u"LogLevel", NORV_TOLM_LOG_VERBOSE);
    }
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    // The store may not answer right after its start, so opening is tried again for up to 30
    // seconds. error keeps the code of the last try for the failure message.
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"AdapterSettingsTestRaw", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    controller_ = std::make_shared<Exclusions::Controller>(u"vessa", u"S-1-5-18", u"Tavrel", false);
    ASSERT_TRUE(controller_->IsValid());
  }
  void TearDown() override {
    // The adapter goes first, then the controller and the raw handle, and the store process only
    // when none of them is left to use it.
    adapter_.reset();
    controller_.reset();
    // GoogleTest calls TearDown even after a failed assertion in SetUp, so the handle and the
    // process may not exist here.
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    if (store_ > 0) StopStore(store_);
    StoreTest::TearDown();
  }

  // A read that reports an error gives a JSON null, which a test can tell from a stored empty
  // list.
  json StoredList() {
    int error = -1;
    char16_t* text =
        TolmZendra_GetObjectAsString(raw_, u"windows.varnek.internal.excluded_apps", &error);
    // Copied before the store's buffer is freed on the next line.
    std::string utf8 = text != nullptr ? NorvString::WideToUtf8(text) : std::string();
    TolmZendra_FreeString(text);
    if (error != 0) return json();
    // With exceptions turned off, a malformed text gives a discarded value and the comparison
    // fails, instead of the test being ended by a throw.
    return json::parse(utf8, nullptr, false);
  }
  static std::string AdapterLog() { return tavrel_test::ReadLogs("ModernApi"); }

  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  std::shared_ptr<Exclusions::Controller> controller_;
  // Stands before adapter_, which holds a plain pointer to it: members are destroyed in reverse
  // order.
  NullDataPeer peer_;
  std::unique_ptr<ScanApiAdapter> adapter_;
};

// Three calls are made and only the first may change the list. The repeat and the null detection
// both return false, and the log lines counted at the end show that each was refused for its own
// reason.
TEST_F(AdapterSettingsTest, AnAdministratorExcludesADetectionOnce) {
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, controller_);
  const Infection riskware = Detection("Riskware.Tool", Infection::kTypeRiskware);
  EXPECT_TRUE(adapter_->ExcludeMalware(&riskware)) << ReadLog(u"Wardel");
  // The numeric type is stored as a word, and the object's path is left out.
  EXPECT_EQ(StoredList(), json::parse(R"([{"name":"Riskware.Tool","type":"Riskware"}])"));
  EXPECT_FALSE(adapter_->ExcludeMalware(&riskware));
  EXPECT_FALSE(adapter_->ExcludeMalware(nullptr));
  EXPECT_EQ(StoredList().size(), 1u);
  // Every elevation was given back.
  EXPECT_EQ(controller_->GetScope().elevationCount(), 0);
  const std::string log = AdapterLog();
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::ExcludeMalware: App was already excluded"), 1u)
      << log;
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::ExcludeMalware: No infections to exclude"), 1u)
      << log;
}

TEST_F(AdapterSettingsTest, AnotherAccountSkipsTheExclusion) {
  win32::testing::ChildOptions options;
  options.uid = options.gid = kUser;
  DWORD session = 0;
  // The child's account gets a session of its own, whose number is passed on through the
  // environment.
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(session)};
  // 0 is the child's code for a detection that was not excluded; the log line checked below shows
  // that missing admin settings were the reason.
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("ExcludingScanner", {}, options), 60000),
      0);
  const std::string output = ReadFile(win32::DebugOutputLogPath().string());
  EXPECT_NE(output.find("ScanApiAdapter::ExcludeMalware: No admin settings, skip exclusions"),
            std::string::npos)
      << output;
  // Null means that the list could not be read at all: an empty list left behind by the child
  // would fail here.
  EXPECT_TRUE(StoredList().is_null());
}

// The adapter is asked first without scan settings, when every option has its off value, and then
// once for each action text.
TEST_F(AdapterSettingsTest, TheActionTextsGiveTheirEngineActions) {
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, controller_);
  // Without scan settings, report only.
  EXPECT_EQ(adapter_->GetActionOnInfection(), 0);
  EXPECT_FALSE(adapter_->NormalPriority());
  EXPECT_FALSE(adapter_->ScanInsideArchives());
  EXPECT_FALSE(adapter_->ScanOnlyKnownFileTypes());
  EXPECT_TRUE(adapter_->IncludedExtensions().isEmpty());
  OdsSettings settings(&peer_, controller_);
  adapter_->SetScanSettings(&settings);
  struct Case {
    const char* text;
    int action;
  };
  // Texts are matched exactly and with case, so "Delete_Automatically" counts as unknown and gives
  // 0. Clean and quarantine share action 1.
  const Case cases[] = {
      {"report_only", 0},
      {"ask_after_scan", 0},
      {"", 0},
      {"delete_automatically", 2},
      {"rename_automatically", 3},
      {"clean_automatically", 1},
      {"quarantine_automatically", 1},
      {"Delete_Automatically", 0},
      {"remove everything", 0},
  };
  // The settings object stays the same throughout, so each pass also shows that a newly stored
  // text is seen without calling SetScanSettings again.
  for (const Case& c : cases) {
    ASSERT_EQ(
        TolmZendra_SetStringUtf8(raw_, u"windows.manual_scanning.action_on_infection", c.text), 0);
    EXPECT_EQ(adapter_->GetActionOnInfection(), c.action) << c.text;
  }
  const std::string log = AdapterLog();
  EXPECT_EQ(tavrel_test::Count(log,
                               "ScanApiAdapter::GetActionOnInfection: Unknown action: "
                               "remove everything"),
            1u)
      << log;
  EXPECT_EQ(tavrel_test::Count(log, "Unknown action: Delete_Automatically"), 1u);
  // Exactly the two unknown texts are logged: the empty text gives 0 too, but silently.
  EXPECT_EQ(tavrel_test::Count(log, "Unknown action"), 2u);
  // settings is local and ends with this body, before TearDown runs, so the adapter that points to
  // it has to go first.
  adapter_.reset();
}

}  // namespace

// The scan command of a part with the settings of the store.
class ScanSettingsCommandTest : public AdapterSettingsTest {
 protected:
  // The engine is started after the store, and the adapter is left to the tests, which store their
  // settings before creating it.
  void SetUp() override {
    AdapterSettingsTest::SetUp();
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
  }
  void TearDown() override {
    // Released while the engine still runs; the base class then finds the pointer already empty.
    adapter_.reset();
    engine_.Kill();
    AdapterSettingsTest::TearDown();
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on. The same holds for
  // SetBool, Publish and PublishAndSettle.
  void SetText(const char16_t* path, const char* value) {
    ASSERT_EQ(TolmZendra_SetStringUtf8(raw_, path, value), 0);
  }
  void SetBool(const char16_t* path, bool value) {
    ASSERT_EQ(TolmZendra_SetBool(raw_, path, value), 0);
  }
  // The launch texts of this process, parsed.
  std::vector<json> Launches() {
    std::vector<json> launches;
    // The defaults of -1 drop log lines that lack a pid or a ctl. The launch text is JSON held as
    // a string inside the line's own JSON, hence the second parse.
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid() && line.value("ctl", -1) == 0)
        launches.push_back(json::parse(line.value("text", "null"), nullptr, false));
    return launches;
  }

  kavo_test::EngineProcess engine_;
};

TEST_F(ScanSettingsCommandTest, TheSettingsActionAppliesWhenTheTaskHasNone) {
  SetText(u"windows.manual_scanning.action_on_infection", "delete_automatically");
  SetBool(u"windows.manual_scanning.priority", false);
  SetBool(u"windows.manual_scanning.scan_inside_archives", true);
  SetBool(u"windows.manual_scanning.scan_only_known_file_types", false);
  SetBool(u"windows.manual_scanning.excluded_extensions_enabled", true);
  SetText(u"windows.manual_scanning.excluded_extensions", "tmp;log");
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, controller_);
  ASSERT_TRUE(adapter_->Initialize(true));
  OdsSettings settings(&peer_, controller_);
  adapter_->SetScanSettings(&settings);
  // The folder that the tasks name as C:\empty. With no files in it, the scans find nothing and
  // the test depends on the launch texts alone.
  std::filesystem::create_directories(root() / "drive_c/empty");
  ManualScanningSubTask fromSettings;
  fromSettings.SetTarget("C:\\empty");
  ASSERT_TRUE(adapter_->StartManualScanningTask(&fromSettings));
  // Sets an action for viruses only, to show what happens to the other target.
  ManualScanningSubTask ownActions;
  ownActions.SetTarget("C:\\empty");
  ownActions.SetVirusAction(2);
  ASSERT_TRUE(adapter_->StartManualScanningTask(&ownActions));
  // The engine logs a launch while it starts the task: the line may follow the call's answer.
  std::vector<json> launches;
  EXPECT_TRUE(WaitFor([&] {
    launches = Launches();
    return launches.size() >= 2;
  }));
  // Has to hold before the launches are indexed below.
  ASSERT_EQ(launches.size(), 2u);
  // Compares the whole object, so an extra member fails too. "delete_automatically" gives action 2
  // for both targets, priority false gives 0, archives true gives 1, and the known-file-types
  // option, being off, adds no member.
  EXPECT_EQ(launches[0]["par"],
            json({{"priority", 0},
                  {"mode", "filescan"},
                  {"trgts", {{{"action", 2}, {"id", "vir"}}, {{"action", 2}, {"id", "spy"}}}},
                  {"arch", 1},
                  {"excl", "tmp;log"},
                  {"files", {"C:\\empty"}}}));
  // One action of its own is enough to set the stored one aside: "spy" gets 0 here, not the 2 of
  // the settings.
  EXPECT_EQ(launches[1]["par"]["trgts"],
            json({{{"action", 2}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}));
  // The context ends before the parts and the settings that its callbacks and reads use.
  adapter_.reset();
}

namespace {

// The records that alerts gave, as a handler receives them on the platform's thread.
class RecordingHandler : public OasAlertHandler {
 public:
  void OnOasAlertInfection(const Infection& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Returns a copy, so a test can look through the records without the lock while further alerts
  // arrive.
  std::vector<Infection> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Infection> records_;  // guarded by mutex_
};

// Alerts published with the engine's control tool to a running adapter.
class OasAlertTest : public ScanSettingsCommandTest {
 protected:
  void SetUp() override {
    ScanSettingsCommandTest::SetUp();
    adapter_ = std::make_unique<ScanApiAdapter>(&peer_, controller_);
    ASSERT_TRUE(adapter_->Initialize(true)) << AdapterLog();
    // The registration and subscription reach the engine once the context is connected.
    ASSERT_TRUE(engine_.WaitForState([](const json& state) {
      // Waits until this process's connection lists nine topics. An alert published earlier could
      // be lost, and a change in the number of topics the adapter subscribes to has to be made
      // here as well.
      for (const json& connection : state.value("connections", json::array()))
        if (connection.value("pid", -1) == ::getpid() &&
            connection.value("topics", json::array()).size() == 9)
          return true;
      return false;
    }));
  }
  void Publish(const std::string& topic, const std::string& text) {
    auto run =
        win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(), {"publish", topic, text});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // Publishes an alert and then one that gives a record, and waits for that record: the alerts of
  // one context are delivered in order, so the first has been handled by then.
  void PublishAndSettle(const std::string& topic, const std::string& text) {
    const size_t before = handler_.Records().size();
    Publish(topic, text);
    Publish("kavo.evt.oas.alert", kSentinel);
    ASSERT_TRUE(WaitFor([&] {
      auto records = handler_.Records();
      // The count must have grown as well: the last record of the previous round is a sentinel too
      // and would end the wait at once.
      return !records.empty() && records.size() > before &&
             records.back().GetName() == QStringLiteral("Sentinel");
    }));
  }
  std::string SavedAlert() {
    // Reads through a controller of its own, so the result comes from the store and not from
    // anything the adapter holds.
    ZendraSettings::Controller<VarnUserSettings> settings(u"vessa", u"", u"Reader", false);
    if (!settings.Load()) return "<not loaded>";
    return settings.Get().last_oas_alert_json.Get();
  }

  // PublishAndSettle recognises this record by its name, so no alert under test may use the name
  // Sentinel.
  static constexpr const char* kSentinel =
      R"({"rl":"kavo.evt.oas.alert","rv":{"iname":"Sentinel","obj":{"ref":"C:\\s"}}})";
  RecordingHandler handler_;
};

TEST_F(OasAlertTest, BehaviouralBlocksAreSavedAndEachAlertKindGivesItsRecord) {
  adapter_->SetOasAlertHandler(&handler_);
  // The cases without a record leave out the last three fields, which the loop does not read for
  // them.
  struct Case {
    const char* topic;
    std::string text;
    bool record;  // a record before the sentinel's
    int type;
    const char* reason;
    int action;
  };
  // Left open after the comma: each case appends its Reason and the closing braces.
  const std::string block =
      R"({"rl":"kavo.evt.sr.block","rv":{"Path":"C:\\p.exe","Hash":"ab12","Detection":"Sr.X",)";
  // Reasons 5 and 12 have no name in SentrelReasonText, one being the empty slot and the other the
  // first index past the table, so both expect SUSPICIOUS_BEHAVIOR. The two "kavo.evt.oas.alert"
  // cases with "act" "del" differ only in "qrid": with it the action is 2, without it 16. Of the
  // web alerts, the one with an empty Reputation gives a record and the one with "bad" gives none.
  const std::vector<Case> cases = {
      {"kavo.evt.sr.block", block + R"("Reason":5}})", true, 5, "SUSPICIOUS_BEHAVIOR", 0},
      {"kavo.evt.sr.block", block + R"("Reason":10,"Exploit":"C:\\e.dll"}})", true, 6, "EXPLOIT",
       0},
      {"kavo.evt.sr.block", block + R"("Reason":12}})", true, 8, "SUSPICIOUS_BEHAVIOR", 0},
      {"kavo.evt.sr.block", block + R"("Reason":7}})", true, 5, "RISKWARE", 0},
      {"kavo.evt.oas.alert",
       R"({"rl":"kavo.evt.oas.alert","rv":{"iname":"Eicar","itype":"malware","act":"del","qrid":0,"obj":{"ref":"C:\\x"}}})",
       true, 1, "", 2},
      {"kavo.evt.oas.alert",
       R"({"rl":"kavo.evt.oas.alert","rv":{"iname":"Eicar","itype":"malware","act":"del","obj":{"ref":"C:\\x"}}})",
       true, 1, "", 16},
      {"kavo.evt.oas.ac.file_block",
       R"({"rl":"kavo.evt.oas.ac.file_block","rv":{"ProcessPath":"C:\\w.exe"}})", true, 7, "", 0},
      {"kavo.evt.wts.block",
       R"({"rl":"kavo.evt.wts.block","rv":{"iname":"Phish","Reputation":"","URL":"http://b.example/","itype":"malware"}})",
       true, 1, "", 0},
      // Given no record.
      {"kavo.evt.wts.block",
       R"({"rl":"kavo.evt.wts.block","rv":{"iname":"Phish","Reputation":"bad","URL":"http://b/"}})",
       false},
      {"kavo.evt.oas.error", R"({"rl":"kavo.evt.oas.error","rv":{}})", false},
      {"kavo.evt.oas", R"({"rl":"rl.other","rv":{}})", false},
      {"kavo.evt.sr.block", R"({"rl":"kavo.evt.sr.block","rv":{"Path":"C:\\p.exe"}})", false},
      {"kavo.evt.oas", "not json {", false},
      {"kavo.evt.oas", R"(["kavo.evt.oas.alert"])", false},
      {"kavo.evt.oas", R"({"rl":"kavo.evt.oas.alert"})", false},
      {"kavo.evt.oas", R"({"rl":"kavo.evt.oas.alert","rv":"text"})", false},
      {"kavo.evt.oas", R"({"rl":"kavo.evt.oas.ac.file_block","rv":[1]})", false},
      {"kavo.evt.oas", R"({"rl":7,"rv":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = handler_.Records().size();
    PublishAndSettle(c.topic, c.text);
    auto records = handler_.Records();
    // The sentinel adds one record to every case, so a case with a record of its own adds two.
    ASSERT_EQ(records.size(), before + (c.record ? 2 : 1));
    if (!c.record) continue;
    // The case's own record comes before its sentinel, at the old end of the list.
    const Infection& r = records[before];
    EXPECT_EQ(r.GetType(), c.type);
    EXPECT_EQ(r.GetReason().toStdString(), c.reason);
    EXPECT_EQ(r.GetAction(), c.action);
  }
  // The cases with a record come first and take two places each, so case n, counted from 0, is at
  // 2n: the exploit block at 2, the access-control block at 12, the web alert at 14. Adding or
  // moving a case shifts these indexes.
  auto records = handler_.Records();
  // The behavioural block's objects, the web address, the access-control block.
  EXPECT_EQ(records[0].GetObject().GetType(), InfectedObject::kFile);
  EXPECT_EQ(records[0].GetObject().path.toStdString(), "C:\\p.exe");
  EXPECT_EQ(records[0].GetObject().detail.toStdString(), "ab12");
  EXPECT_EQ(records[0].GetName().toStdString(), "Sr.X");
  EXPECT_EQ(records[2].GetSecondaryObject().path.toStdString(), "C:\\e.dll");
  EXPECT_EQ(records[12].GetName().toStdString(), "Ransomware:AccessControl");
  EXPECT_EQ(records[12].GetObject().path.toStdString(), "C:\\w.exe");
  EXPECT_EQ(records[14].GetObject().GetType(), InfectedObject::kWebAddress);
  EXPECT_EQ(records[14].GetName().toStdString(), "Phish");

  // The last behavioural block is the one saved, even when it gave no record.
  EXPECT_EQ(SavedAlert(), R"({"rl":"kavo.evt.sr.block","rv":{"Path":"C:\\p.exe"}})");
  const std::string log = AdapterLog();
  EXPECT_EQ(
      tavrel_test::Count(log, "ScanApiAdapter::CreateInfectionFromWTSAlertJson: not WTS alert"), 1u)
      << log;
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::OnOasAlert: Unsupported alert"), 4u) << log;
  // Five cases are "kavo.evt.sr.block" alerts. The one that has only a Path is saved like the
  // others but gives no infection, which is why the next count is 4.
  EXPECT_EQ(tavrel_test::Count(log,
                               "ScanApiAdapter::SaveLastOnAccessAlert: Saved last detection "
                               "OAS alert"),
            5u);
  EXPECT_EQ(tavrel_test::Count(log,
                               "ScanApiAdapter::CreateSentrelInfectionFromOasAlertJson: "
                               "created Sentrel infection"),
            4u);
  // No handler installed: nothing is handed on.
  EXPECT_EQ(tavrel_test::Count(log, "Not processing OAS this alert"), 0u);
}

TEST_F(OasAlertTest, WithoutAHandlerEveryHandledAlertEndsNotProcessed) {
  const std::string block =
      R"({"rl":"kavo.evt.sr.block","rv":{"Path":"C:\\p.exe","Reason":1,"Detection":"D"}})";
  // Saving does not depend on a handler: this text is expected back from the store, character for
  // character.
  Publish("kavo.evt.sr.block", block);
  Publish("kavo.evt.oas.error", R"({"rl":"kavo.evt.oas.error"})");
  Publish("kavo.evt.oas.ac.file_block",
          R"({"rl":"kavo.evt.oas.ac.file_block","rv":{"ProcessPath":"C:\\w.exe"}})");
  // The behavioural and the access-control block give records, as in the test above, and the error
  // alert gives none, hence two. The access-control block is published last, so once its line is
  // there the earlier alerts have been handled as well.
  ASSERT_TRUE(WaitFor(
      [&] { return tavrel_test::Count(AdapterLog(), "Not processing OAS this alert") == 2; }));
  EXPECT_EQ(SavedAlert(), block);
  const std::string log = AdapterLog();
  // One line for each alert published, the error alert included.
  EXPECT_EQ(tavrel_test::Count(log, "OnOASAlertCallback: jsonMeta="), 3u) << log;
  // The error alert is a known kind: it ends without a record and without being reported as
  // unsupported.
  EXPECT_EQ(tavrel_test::Count(log, "Unsupported alert"), 0u);
}

}  // namespace
