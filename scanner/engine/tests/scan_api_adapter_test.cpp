// The engine adapter's context against the engine stand-in: the start with wait opens one context
// with "ASYNC=1", registers the alert callback and subscribes to the nine event groups, publishes
// the connection and takes it back at cleanup; an engine that starts later; session names; the
// engine statistics the reports read, also when the query is refused.
#include "scanner/engine/scan_api_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_process.h"
#include "norv/win32_registry.h"
#include "scanner/infections/removal_task.h"
#include "scanner/scanning_task.h"
#include "scanner/system_lookups.h"
#include "scanner/ui/variables.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"
#include "wostrel/json_variant.h"

namespace {

using kavo_test::EngineProcess;
using nlohmann::json;
using win32::testing::WaitFor;

// Base of the tests that need an engine: each test makes its own adapter over peer_, where the
// adapter publishes its variables, and checks three views of the outcome: those variables, the
// engine's command log and state, and the adapter's log text.
class AdapterTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Tests below wait for log lines and count them, so the verbose level is written before any
    // adapter exists. The key goes through the 32-bit registry view; written through another view,
    // it could land in a different key.
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.CreateKey(std::string("SOFTWARE\\Norvane\\TOLM\\Logging")));
    ASSERT_TRUE(registry.WriteDword(std::string("SOFTWARE\\Norvane\\TOLM\\Logging"),
                                    std::string("LogLevel"), NORV_TOLM_LOG_VERBOSE));
    ASSERT_TRUE(EngineProcess::MapLibrary());
  }
  void TearDown() override {
    // The order matters: the adapter's destructor runs its cleanup while the engine is still alive
    // to hear of it, and the machine's files and registry go last, when neither the adapter nor
    // the engine uses them.
    adapter_.reset();
    engine_.Kill();
    MachineTest::TearDown();
  }

  static std::string Log() { return tavrel_test::ReadLogs("ModernApi"); }
  // An identifier without a value gives an invalid QVariant, so a test can tell a variable never
  // published from one published as empty.
  QVariant Value(const char* identifier) {
    return peer_.GetValue(VariableIdentifier(identifier), QVariant());
  }
  // This process's lines of the engine's command log.
  std::vector<json> OwnCommands() {
    // The lines keep the engine's order, which the tests on sequence rely on. A line without a pid
    // reads as -1, which no process has, and is dropped. Calls other than ExecuteCommand stay in,
    // such as CreateScanningSession; Commands() narrows them further.
    std::vector<json> own;
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid()) own.push_back(line);
    return own;
  }
  // This process's context connections as the engine shows them.
  static std::vector<json> OwnContexts(const json& state) {
    // Only connections of kind "context" count, so another kind of connection opened by this same
    // process does not disturb a test that expects exactly one, or none after cleanup.
    std::vector<json> own;
    for (const json& connection : state.value("connections", json::array()))
      if (connection.value("pid", -1) == ::getpid() && connection.value("kind", "") == "context")
        own.push_back(connection);
    return own;
  }
  json Tool(const json& request) { return engine_.Tool(request); }

  // Members are destroyed in reverse order, so the adapter, which is given a bare pointer to
  // peer_, goes before it even if TearDown did not reset it.
  NullDataPeer peer_;
  EngineProcess engine_;
  std::unique_ptr<ScanApiAdapter> adapter_;
};

// JSON arrays compare element by element in order. Sorting both sides makes the comparison one of
// contents only, for the topics the engine lists in an order of its own. The list is taken by
// value, so the caller's stays as it was.
json Sorted(json list) {
  std::sort(list.begin(), list.end());
  return list;
}

// The order here counts: the subscription's text is compared with this list unsorted, while the
// topics in the engine's state are compared sorted.
const json kNineGroups = {"kavo.evt.oas",   "kavo.evt.sr.block", "kavo.evt.wts",
                          "kavo.evt.trabo", "kavo.evt.seppik",   "kavo.prop.trabo",
                          "kavo.prop.QELF", "kavo.prop.oas",     "kavo.stat"};

TEST_F(AdapterTest, AStartWithWaitOpensTheContextAndSubscribesThenCleanupClosesIt) {
  ASSERT_TRUE(engine_.Start());
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
  ASSERT_TRUE(adapter_->Initialize(true)) << Log();
  EXPECT_TRUE(adapter_->IsContextInitialized());
  EXPECT_EQ(Value(tavrel::ui::kScanningPlatformConnected), QVariant(true));

  // The library hands the registration and the subscription to the engine once it is connected.
  // The adapter makes both as soon as its context is open, and its connection comes up on a
  // thread of the library's: when it came up between the two, the registration was the library's
  // alone (the engine was not there to hear of it) and only the subscription reached the engine;
  // when it came up while the registration was on its way, the engine may hear of it twice (the
  // registration is the same either way).
  std::vector<json> commands;
  // The last command must be the subscription (ctl 3), since registrations (ctl 8) come before it.
  // The lambda fills the outer list, so the snapshot that met the condition is the one checked
  // below, not a later reading.
  EXPECT_TRUE(WaitFor([&] {
    commands = OwnCommands();
    return !commands.empty() && commands.back().value("ctl", 0) == 3;
  }));
  ASSERT_TRUE(commands.size() >= 1 && commands.size() <= 3)
      << Tool({{"op", "log"}}).dump() << Tool({{"op", "state"}}).dump();
  // The bound leaves out the last command. With a subscription alone, 0 + 1 < 1 is false and
  // nothing is checked here; with three commands, indices 0 and 1 must both be registrations that
  // the engine answered with 0.
  for (size_t i = 0; i + 1 < commands.size(); ++i) {
    EXPECT_EQ(commands[i]["call"], "ExecuteCommand");
    EXPECT_EQ(commands[i]["ctl"], 8);
    EXPECT_EQ(commands[i]["r"], 0);
  }
  const json& subscription = commands.back();
  EXPECT_EQ(subscription["call"], "ExecuteCommand");
  EXPECT_EQ(subscription["r"], 0);
  const std::string text = subscription.value("text", "");
  // The text is checked twice: byte for byte against the adapter's constant, then parsed against
  // the expected groups, so a wrong constant is caught as well.
  EXPECT_EQ(text, ScanApiAdapter::kEventSubscription);
  EXPECT_EQ(json::parse(text), json({{"sub", kNineGroups}}));
  // One blank before the member's colon, none elsewhere.
  EXPECT_EQ(text.rfind("{\"sub\" :[", 0), 0u) << text;
  EXPECT_EQ(tavrel_test::Count(text, " "), 1u) << text;

  std::vector<json> contexts = OwnContexts(Tool({{"op", "state"}}));
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0]["async"], true);
  EXPECT_EQ(Sorted(contexts[0]["topics"]), Sorted(kNineGroups));
  std::string log = Log();
  EXPECT_NE(log.find("ScanApiAdapter::SubscribeForEvents: Subscribed for KAVO events"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ScanApiAdapter::SetOasAlertCallback: OAS callback set requested"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("OnConnectCallback: OnConnectCallback, context="), std::string::npos) << log;

  adapter_->Cleanup();
  EXPECT_EQ(Value(tavrel::ui::kScanningPlatformConnected), QVariant(false));
  // The variable is false as soon as Cleanup returns, but the engine notices the closed connection
  // in its own time, so its state is waited for rather than read once.
  EXPECT_TRUE(engine_.WaitForState([](const json& state) { return OwnContexts(state).empty(); }));
  log = Log();
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::Cleanup: Shutdown uninitializing KAVOAPI"),
            1u);
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::UnloadApiDll: Delay unload result="), 1u);
  // A second cleanup, and then the destructor's, do nothing.
  adapter_->Cleanup();
  // The destructor runs here, inside the test, so that the log can be read afterwards. The counts
  // of one, not mere presence, show that neither repeated cleanup shut the context down again.
  adapter_.reset();
  log = Log();
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::Cleanup: Shutdown uninitializing KAVOAPI"),
            1u);
  EXPECT_EQ(tavrel_test::Count(log, "FennickInitializer::AbortAndWaitUntilDone: Aborting thread"),
            1u);
  EXPECT_EQ(Value(tavrel::ui::kScanningPlatformConnected), QVariant(false));
}

TEST_F(AdapterTest, AnEngineThatStartsLaterIsWaitedFor) {
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
  // Initialize(true) blocks until the connection is up, so it runs on a thread of its own while
  // this one starts the engine. The launch policy is explicit: a deferred future would not run
  // until get() and would never write the line waited for.
  std::future<bool> started =
      std::async(std::launch::async, [&] { return adapter_->Initialize(true); });
  ASSERT_TRUE(WaitFor(
      [] {
        return Log().find(
                   "FennickInitializer::run: Fennick KAVO initialized ok, waiting for "
                   "connection") != std::string::npos;
      },
      60000))
      << Log();
  // A wait of zero only asks whether the call has returned; timeout means it is still blocked,
  // although the library is initialized. Without this check a call that gave up early would show
  // only as a false result later.
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(engine_.Start());
  EXPECT_TRUE(started.get()) << Log();
  EXPECT_EQ(Value(tavrel::ui::kScanningPlatformConnected), QVariant(true));
  // Subscribed once the engine took the context.
  EXPECT_TRUE(engine_.WaitForState([](const json& state) {
    std::vector<json> contexts = OwnContexts(state);
    return contexts.size() == 1 && Sorted(contexts[0]["topics"]) == Sorted(kNineGroups);
  }));
}

// Initialize is called without wait because the context cannot open while the status is "Off"; the
// loader's progress is followed through the log instead. The status must be set and announced
// before the loader starts, or its first attempt could go through.
TEST_F(AdapterTest, TheProductStatusTurnsTheLoaderOffAndOn) {
  ASSERT_TRUE(engine_.Start());
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
  const VariableIdentifier status(tavrel::ui::kProductStatus);
  peer_.SetValue(status, QStringLiteral("Off"), 1);
  adapter_->OnTurnOnOffStatusChanged();
  adapter_->Initialize();
  ASSERT_TRUE(WaitFor(
      [] {
        return Log().find(
                   "FennickInitializer::run: Protection turned off, skipping KAVO "
                   "initialization") != std::string::npos;
      },
      60000))
      << Log();
  EXPECT_FALSE(adapter_->IsContextInitialized());
  // A status on the way changes nothing; "On" lets the next attempt through.
  peer_.SetValue(status, QStringLiteral("TurningOn"), 1);
  // The peer only stores the value; the adapter learns of it through this call, so each SetValue
  // is followed by one. The last lines of the test check that every announced status was logged,
  // the intermediate one too.
  adapter_->OnTurnOnOffStatusChanged();
  peer_.SetValue(status, QStringLiteral("On"), 1);
  adapter_->OnTurnOnOffStatusChanged();
  EXPECT_TRUE(WaitFor([&] { return adapter_->IsContextInitialized(); }, 60000)) << Log();
  const std::string log = Log();
  for (const char* line : {"ScanApiAdapter::OnTurnOnOffStatusChanged: New status: Off",
                           "ScanApiAdapter::OnTurnOnOffStatusChanged: New status: TurningOn",
                           "ScanApiAdapter::OnTurnOnOffStatusChanged: New status: On"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Session names from given account names and times.
class NamedAdapter : public ScanApiAdapter {
 public:
  // Both inputs of a session name are replaced, the account and the clock, so BuildSessionName can
  // be compared whole instead of by pattern. No engine is needed: the adapter is never
  // initialized.
  NamedAdapter(IDataPeer* peer, QString user)
      : ScanApiAdapter(peer, nullptr), user_(std::move(user)) {}
  QString GetUserName() override { return user_; }
  qint64 CurrentTimeMs() override { return 1766102400123; }

 private:
  QString user_;
};

TEST_F(AdapterTest, SessionNamesHoldOnlyCharactersAnEngineSessionTakes) {
  struct Case {
    const char16_t* user;
    const char* expected;
  };
  // Each refused character becomes one dash, without merging. The nine characters of the fourth
  // case give nine dashes, eleven with the separators on both sides; the two ideographs give four
  // in all. Dollar, underscore, dot, hyphen and blank are kept, and an empty account leaves the
  // two separators side by side.
  const Case cases[] = {
      {u"WORKGROUP\\PC7$", "Varn-WORKGROUP-PC7$-1766102400123"},
      {u"PC7\\j\u00fcrgen", "Varn-PC7-j-rgen-1766102400123"},
      {u"a{b}~c|d", "Varn-a-b--c-d-1766102400123"},
      {u"<>:\"/\\|?*", "Varn-----------1766102400123"},
      {u"Zz_y.x-w 09", "Varn-Zz_y.x-w 09-1766102400123"},
      {u"\u65e5\u672c", "Varn----1766102400123"},
      {u"", "Varn--1766102400123"},
  };
  for (const Case& c : cases) {
    NamedAdapter adapter(&peer_, QString::fromUtf16(c.user));
    EXPECT_EQ(adapter.BuildSessionName().toStdString(), c.expected);
  }
}

TEST_F(AdapterTest, TheMachinesOwnAccountNamesTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the computer account is root's";
  std::filesystem::create_directories(root() / "machine");
  // The stream is a temporary, closed at the end of this statement, so the name is on disk before
  // the adapter asks for it. The lower-case "pc7" comes back as "PC7$".
  std::ofstream(root() / "machine/system") << "computer_name=pc7\n";
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
  EXPECT_EQ(adapter_->GetUserName().toStdString(), "WORKGROUP\\PC7$");
  const QString name = adapter_->BuildSessionName();
  EXPECT_TRUE(name.startsWith("Varn-WORKGROUP-PC7$-")) << name.toStdString();
  bool number = false;
  // "Varn-WORKGROUP-PC7$-" is 5 + 10 + 5 = 20 characters, so what follows is the time alone. The
  // conversion sets the flag to false for an empty rest or for any character that is not part of a
  // number.
  name.mid(20).toLongLong(&number);
  EXPECT_TRUE(number) << name.toStdString();
}

TEST_F(AdapterTest, TheEngineStatisticsHoldTheAntiVirusEnginesThatWork) {
  ASSERT_TRUE(engine_.Start());
  // Of the three engines only the first meets both conditions: status 2 and a tag "av" or "sys".
  // The second has the tag but status 1, the third has status 2 but only the tag "fw", so each
  // condition is tested on its own.
  ASSERT_EQ(Tool({{"op", "engine"},
                  {"engine", 1},
                  {"status", 2},
                  {"record",
                   {{"tags", {"sys"}}, {"name", "system"}, {"ver", "9.1"}, {"db", "2026-12-01"}}}})
                .value("r", -1),
            0);
  ASSERT_EQ(Tool({{"op", "engine"}, {"engine", 2}, {"status", 1}, {"record", {{"tags", {"av"}}}}})
                .value("r", -1),
            0);
  ASSERT_EQ(Tool({{"op", "engine"}, {"engine", 3}, {"status", 2}, {"record", {{"tags", {"fw"}}}}})
                .value("r", -1),
            0);
  adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
  ASSERT_TRUE(adapter_->Initialize(true));
  adapter_->RefreshEngineStatistics();
  const QVariant engines = Value(tavrel::ui::kEngines);
  // The published record is not the engine's: "db" becomes "db_date", "type" 1 is added and the
  // tags are left out. Comparing the whole array also shows that the other two engines are absent.
  EXPECT_EQ(json::parse(QVariantToJson(engines).toStdString()),
            json::array({{{"id", 1},
                          {"name", "system"},
                          {"db_date", "2026-12-01"},
                          {"ver", "9.1"},
                          {"status", 2},
                          {"type", 1}}}));
  bool queried = false;
  // The query may stand anywhere among this process's commands. Parsing without exceptions turns a
  // text that is no JSON into a discarded value, which equals nothing, so a foreign text cannot
  // end the test.
  for (const json& line : OwnCommands())
    queried = queried || (line.value("ctl", -1) == 5 &&
                          json::parse(line.value("text", "null"), nullptr, false) ==
                              json({{"rl", "kavo.stat.engine"}}));
  EXPECT_TRUE(queried);

  // A refused query publishes an empty list.
  ASSERT_EQ(
      Tool({{"op", "fault"}, {"fault", {{"ctl", 5}, {"status", 0x80000007u}}}}).value("r", -1), 0);
  adapter_->RefreshEngineStatistics();
  // An invalid variant also converts to an empty list, so validity is checked first: the refusal
  // must replace the earlier engine with a published empty list, not remove the variable.
  EXPECT_TRUE(Value(tavrel::ui::kEngines).isValid());
  EXPECT_EQ(Value(tavrel::ui::kEngines).toList().size(), 0);
  EXPECT_NE(Log().find("ScanApiAdapter::ScanApi_QueryInformation: Failed to query setting "
                       "'kavo.stat.engine'"),
            std::string::npos)
      << Log();
}

// The conversion alone, without engine or adapter. Filtering is strict and filling is lenient: a
// status "2" as text or tags that are no list drop the element, while a name, id or version of the
// wrong type only becomes empty or 0.
TEST(EngineStatisticsTest, OnlyWorkingAntiVirusEnginesAreConverted) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Tags match whole and by case, so "avx" and "SYS" fail, and a number among the tags is passed
  // over for the "sys" after it. A list inside the list is not searched, even when it holds a
  // valid engine.
  const Case cases[] = {
      {"both tags", R"([{"id":4,"name":"n","db":"d","ver":"v","status":2,"tags":["av","sys"]}])",
       R"([{"db_date":"d","id":4,"name":"n","status":2,"type":1,"ver":"v"}])"},
      {"status not 2", R"([{"id":4,"status":1,"tags":["av"]},{"id":5,"status":"2","tags":["av"]}])",
       "[]"},
      {"other tags",
       R"([{"id":4,"status":2,"tags":["avx","SYS"]},{"id":5,"status":2,"tags":"av"}])", "[]"},
      {"members of other types",
       R"([{"id":"4","name":5,"db":null,"ver":[1],"status":2,"tags":[1,"sys"]}])",
       R"([{"db_date":"","id":0,"name":"","status":2,"type":1,"ver":""}])"},
      {"elements that are no objects", R"([1,"x",null,[{"status":2,"tags":["av"]}]])", "[]"},
  };
  for (const Case& c : cases) {
    // Both sides are parsed before they are compared, so the order of an object's members in the
    // text has no effect.
    const QVariantList output = ConvertEngineStatistics(JsonToQVariant(c.input).toList());
    EXPECT_EQ(json::parse(QVariantToJson(output).toStdString()), json::parse(c.expected)) << c.name;
  }
}

}  // namespace

// ---- Sessions, launches, removals and cancels --------------------------------------------------

class TaskControlTest : public AdapterTest {
 protected:
  // Launches need an open context, so the adapter is started with wait and a failure ends the
  // set-up at once. The folder made here is the one the tests name as C:\empty.
  void SetUp() override {
    AdapterTest::SetUp();
    ASSERT_TRUE(engine_.Start());
    adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
    ASSERT_TRUE(adapter_->Initialize(true));
    // A folder with nothing in it: the scans end at once.
    std::filesystem::create_directories(root() / "drive_c/empty");
  }
  // This process's launches and cancels, their texts parsed.
  std::vector<json> Commands(int control) {
    // The control number picks the kind: 0 for launches, 6 for cancels. An unreadable text stays
    // in the list as a discarded value, so the counts still hold and the comparison with it fails.
    std::vector<json> texts;
    for (const json& line : OwnCommands())
      if (line.value("call", "") == "ExecuteCommand" && line.value("ctl", -1) == control)
        texts.push_back(json::parse(line.value("text", "null"), nullptr, false));
    return texts;
  }
  // The engine logs a launch while it starts the task: the line may follow the call's answer.
  std::vector<json> WaitForCommands(int control, size_t count) {
    // Running out of time is a non-fatal failure and the shorter list is returned, so a caller
    // must check the size before indexing. More texts than asked for may come back, which is why
    // exact counts are asserted separately.
    std::vector<json> texts;
    EXPECT_TRUE(WaitFor([&] {
      texts = Commands(control);
      return texts.size() >= count;
    })) << json(texts).dump();
    return texts;
  }
  void TearDown() override {
    // The context goes first: no callback reaches a task after that.
    adapter_.reset();
    tasks_.clear();
    AdapterTest::TearDown();
  }
  // A task that outlives the context, as the engine's callbacks name it until then.
  template <typename T>
  T* Task() {
    // The fixture owns the task and the returned pointer is only borrowed. It stays valid when the
    // vector grows, since only the owning pointers move, not the tasks. T must derive from
    // ScanningTask.
    tasks_.push_back(std::make_unique<T>());
    return static_cast<T*>(tasks_.back().get());
  }
  // On return the launch was accepted by the call, but the engine's id may not have arrived:
  // GetTaskId can still be 0. A test that needs the id has to wait for it.
  ManualScanningSubTask* StartedPart() {
    auto* part = Task<ManualScanningSubTask>();
    part->SetTarget("C:\\empty");
    EXPECT_TRUE(adapter_->StartManualScanningTask(part)) << Log();
    return part;
  }

  std::vector<std::unique_ptr<ScanningTask>> tasks_;
};

TEST_F(TaskControlTest, APartIsLaunchedOnASessionOfItsOwnAfterTheEngineQuery) {
  auto* part = StartedPart();
  const QByteArray session = adapter_->SessionOf(part);
  ASSERT_TRUE(session.startsWith("Varn-")) << session.toStdString();
  // The launch is waited for before the log is copied, because its line may come after the call
  // has returned; a copy taken earlier could lack it.
  WaitForCommands(0, 1);
  std::vector<json> own = OwnCommands();
  // In order: the engine list, the session, the launch.
  auto at = [&](const std::function<bool(const json&)>& match) {
    for (size_t i = 0; i < own.size(); ++i)
      if (match(own[i])) return static_cast<int>(i);
    return -1;
  };
  int query = at([](const json& line) {
    return line.value("ctl", -1) == 5 && json::parse(line.value("text", "null"), nullptr, false) ==
                                             json({{"rl", "kavo.stat.engine"}});
  });
  int created = at([&](const json& line) {
    return line.value("call", "") == "CreateScanningSession" &&
           line.value("name", "") == session.toStdString();
  });
  int launched = at([](const json& line) { return line.value("ctl", -1) == 0; });
  // Checking the first index is enough for all three: a missing line gives -1, and an index of 0
  // or more cannot be less than that, so the comparisons below fail as well.
  ASSERT_GE(query, 0) << json(own).dump();
  EXPECT_LT(query, created);
  EXPECT_LT(created, launched);
  json launch = json::parse(own[launched].value("text", "null"));
  EXPECT_EQ(launch["sess"], session.toStdString());
  EXPECT_EQ(launch["methd"], "scan");
  EXPECT_EQ(launch["par"]["files"], json({"C:\\empty"}));
  // No scan settings: report only, low priority, no archives, no filters.
  EXPECT_EQ(launch["par"],
            json({{"priority", 0},
                  {"mode", "filescan"},
                  {"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}},
                  {"arch", 0},
                  {"files", {"C:\\empty"}}}));
}

TEST_F(TaskControlTest, TargetKindsAndTheTasksOwnActions) {
  struct Case {
    int kind;
    int virus;
    int spyware;
    const char* mode;
  };
  // The actions differ between the cases and between virus and spyware, so a swapped or defaulted
  // value shows: the second must give "vir" 2 and "spy" 0, the third "vir" 0 and "spy" 3.
  const Case cases[] = {
      {ManualScanningTask::kSystemScan, 0, 0, "sysscan"},
      {ManualScanningTask::kFixedDrives, 2, 0, "filescan"},
      {ManualScanningTask::kWholeComputer, 0, 3, "filescan"},
  };
  json drives = json::array();
  for (const QString& drive : GetFixedDrives()) drives.push_back(drive.toStdString());
  for (const Case& c : cases) {
    auto* part = Task<ManualScanningSubTask>();
    part->SetTargetKind(c.kind);
    part->SetVirusAction(c.virus);
    part->SetSpywareAction(c.spyware);
    ASSERT_TRUE(adapter_->StartManualScanningTask(part));
  }
  // The parts were started one after another from this thread, so launches[i] belongs to cases[i].
  std::vector<json> launches = WaitForCommands(0, 3);
  ASSERT_EQ(launches.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const json& par = launches[i]["par"];
    EXPECT_EQ(par["mode"], cases[i].mode);
    EXPECT_EQ(par["trgts"], json({{{"action", cases[i].virus}, {"id", "vir"}},
                                  {{"action", cases[i].spyware}, {"id", "spy"}}}));
  }
  // A system scan and a whole-computer scan both name a single empty path and differ in their
  // mode; only the fixed drives are listed one by one.
  EXPECT_EQ(launches[0]["par"]["files"], json({""}));
  EXPECT_EQ(launches[1]["par"]["files"], drives);
  EXPECT_EQ(launches[2]["par"]["files"], json({""}));
}

TEST_F(TaskControlTest, RemovalsByIdByTargetAndWithoutASession) {
  auto* part = StartedPart();
  const std::string session = adapter_->SessionOf(part).toStdString();
  // The record is added to the started part and the stored one is copied back, because it is the
  // stored one that leads the removal to the part's session. A record built by hand, as further
  // below, has no such link.
  auto found = [&](int action, int type, int objectKind) {
    Infection infection;
    infection.SetType(type);
    infection.SetName("Found");
    infection.SetAction(action);
    infection.SetObject(InfectedObject(objectKind, "C:\\empty\\x.exe"));
    infection.SetEngineJson(R"({"id":77,"rv":{"id":77,"ref":"C:\\empty\\x.exe"}})");
    return *part->AddInfection(infection);
  };
  struct ById {
    Infection infection;
    json expected;
  };
  // The action sent depends on more than the one requested. Quarantine of a virus gives action 2
  // with "quar" 1, but quarantine of riskware gives action 1 without it. All four name the
  // detection by its id 77 alone, since the session already knows it.
  const std::vector<ById> byId = {
      {found(Infection::kActionDelete, Infection::kTypeSpyware, InfectedObject::kFile),
       {{"id", 77}, {"action", 2}}},
      {found(Infection::kActionQuarantine, Infection::kTypeVirus, InfectedObject::kFile),
       {{"id", 77}, {"action", 2}, {"quar", 1}}},
      {found(Infection::kActionQuarantine, Infection::kTypeRiskware, InfectedObject::kFile),
       {{"id", 77}, {"action", 1}}},
      {found(Infection::kActionClean, Infection::kTypeVirus, InfectedObject::kSystemWide),
       {{"id", 77}, {"action", 1}}},
  };
  for (const ById& c : byId) {
    auto* removal = Task<RemovalTask>();
    removal->SetInfection(c.infection);
    EXPECT_TRUE(adapter_->StartRemovalTask(removal, false));
  }
  // Riskware and a system-wide virus that no scan of this process found.
  Infection riskware;
  riskware.SetType(Infection::kTypeRiskware);
  riskware.SetObject(InfectedObject(InfectedObject::kFile, "C:\\empty\\r.exe"));
  riskware.SetEngineJson(R"({"id":5,"rv":{"id":5,"iname":"Riskware.R","itype":"riskware"}})");
  Infection systemWide;
  systemWide.SetType(Infection::kTypeVirus);
  systemWide.SetObject(InfectedObject(InfectedObject::kSystemWide, "C:\\empty\\s.exe"));
  for (const Infection* infection : {&riskware, &systemWide}) {
    auto* removal = Task<RemovalTask>();
    removal->SetInfection(*infection);
    EXPECT_TRUE(adapter_->StartRemovalTask(removal, false));
  }
  // A record naming a scan without a session.
  ManualScanningTask unknown;
  Infection orphan;
  orphan.SetType(Infection::kTypeVirus);
  // Adding the record to a task that was never launched gives it a scan to name, but no session
  // can be found for that scan. The removal is then refused instead of getting a new session,
  // unlike the two records above that name no scan.
  orphan = *unknown.AddInfection(orphan);
  auto* orphanRemoval = Task<RemovalTask>();
  orphanRemoval->SetInfection(orphan);
  EXPECT_FALSE(adapter_->StartRemovalTask(orphanRemoval, false));
  EXPECT_EQ(tavrel_test::Count(Log(),
                               "ScanApiAdapter::GetSessionForRemovalTask: Cannot find "
                               "session for removal task"),
            1u);

  // One scan, four removals by id and two without a scan make seven. The refused removal must add
  // none, so an eighth launch fails the exact count.
  std::vector<json> launches = WaitForCommands(0, 1u + byId.size() + 2u);
  ASSERT_EQ(launches.size(), 1u + byId.size() + 2u) << json(launches).dump();
  // Index 0 is the part's own scan, so the removals by id are at 1 to 4, the riskware at 5 and the
  // system-wide virus at 6.
  for (size_t i = 0; i < byId.size(); ++i) {
    const json& launch = launches[1 + i];
    EXPECT_EQ(launch["sess"], session);
    EXPECT_EQ(launch["methd"], "fixinf");
    EXPECT_EQ(launch["par"], byId[i].expected) << i;
  }
  const json& risk = launches[1 + byId.size()];
  // Outside the session that found it an id means nothing, so the riskware goes out on another
  // session with its whole "rv" object as "detection", and the spyware target carries the action.
  EXPECT_NE(risk["sess"], session);
  EXPECT_EQ(risk["methd"], "fixinf");
  EXPECT_EQ(risk["par"],
            json({{"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 1}, {"id", "spy"}}}},
                  {"quar", 1},
                  {"detection", {{"id", 5}, {"iname", "Riskware.R"}, {"itype", "riskware"}}}}));
  const json& system = launches[2 + byId.size()];
  // This record has no engine text to send back, so the removal is a new scan of its path with the
  // virus action set to 1 and "processsysinf" added.
  EXPECT_EQ(system["methd"], "scan");
  EXPECT_EQ(system["par"],
            json({{"trgts", {{{"action", 1}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}},
                  {"mode", "filescan"},
                  {"files", {"C:\\empty\\s.exe"}},
                  {"processsysinf", 1}}));
}

TEST_F(TaskControlTest, ACancelNamesTheEngineIdOnceAcceptedAndItsPseudoTaskIsFreed) {
  // A removal launched with the task mutex holds every callback back, the acceptances too.
  Infection infection;
  infection.SetType(Infection::kTypeVirus);
  infection.SetObject(InfectedObject(InfectedObject::kFile, "C:\\empty\\x.exe"));
  auto* holder = Task<RemovalTask>();
  holder->SetInfection(infection);
  // With true the call returns with the task mutex still held, until UnlockTaskMutex below. That
  // makes the early case certain: the part's id is still 0 when it is cancelled, and the cancel's
  // own completion cannot run, so one pseudo task is pending.
  ASSERT_TRUE(adapter_->StartRemovalTask(holder, true));
  auto* early = StartedPart();
  EXPECT_TRUE(adapter_->AbortManualScanningTask(early));
  EXPECT_EQ(adapter_->PendingPseudoTasks(), 1u);
  adapter_->UnlockTaskMutex();
  ASSERT_TRUE(WaitFor([&] { return early->GetTaskId() != 0; }));

  auto* late = StartedPart();
  // Here the id is waited for before the cancel, so that the second text can name it.
  ASSERT_TRUE(WaitFor([&] { return late->GetTaskId() != 0; }));
  EXPECT_TRUE(adapter_->AbortManualScanningTask(late));
  std::vector<json> cancels = WaitForCommands(6, 2);
  ASSERT_EQ(cancels.size(), 2u);
  // The early cancel keeps "tskid" 0 although the part has an id by now: the text was made when
  // the cancel was sent. The session in it is what ties it to the part.
  EXPECT_EQ(cancels[0],
            json({{"sess", adapter_->SessionOf(early).toStdString()}, {"par", {{"tskid", 0}}}}));
  EXPECT_EQ(cancels[1], json({{"sess", adapter_->SessionOf(late).toStdString()},
                              {"par", {{"tskid", late->GetTaskId()}}}}));
  // Both cancels completed: their pseudo tasks are gone.
  EXPECT_TRUE(WaitFor([&] { return adapter_->PendingPseudoTasks() == 0; })) << Log();
  EXPECT_EQ(tavrel_test::Count(Log(), "ScanApiAdapter::OnPseudoTaskComplete: Deleting pseudo task"),
            2u);
  // A part without a session cannot be cancelled.
  EXPECT_FALSE(adapter_->AbortManualScanningTask(Task<ManualScanningSubTask>()));
  EXPECT_EQ(
      tavrel_test::Count(Log(),
                         "ScanApiAdapter::AbortManualScanningTask: Cannot abort scan: task session "
                         "not found"),
      1u);
}

TEST_F(TaskControlTest, ARefusedLaunchFailsAndKeepsItsSession) {
  // The fault is set after the fixture's set-up and only for control 0, so the context and the
  // session open normally and just the launch is refused.
  ASSERT_EQ(
      Tool({{"op", "fault"}, {"fault", {{"ctl", 0}, {"status", 0x80000007u}}}}).value("r", -1), 0);
  auto* part = Task<ManualScanningSubTask>();
  part->SetTarget("C:\\empty");
  EXPECT_FALSE(adapter_->StartManualScanningTask(part));
  // The adapter no longer links the part to a session, so a later cancel would not find one, while
  // the engine still shows the session below.
  EXPECT_TRUE(adapter_->SessionOf(part).isEmpty());
  EXPECT_NE(Log().find("ScanApiAdapter::SetupCallAndLog_NORVKAVO_ExecuteCommand: "
                       "NORVKAVO_ExecuteCommand failed, error 80000007"),
            std::string::npos)
      << Log();
  // The session the launch was meant for stays open.
  std::vector<json> contexts = OwnContexts(Tool({{"op", "state"}}));
  ASSERT_EQ(contexts.size(), 1u);
  ASSERT_EQ(contexts[0]["sessions"].size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // the prefix.
  EXPECT_EQ(contexts[0]["sessions"][0].get<std::string>().rfind("Varn-", 0), 0u);
}
