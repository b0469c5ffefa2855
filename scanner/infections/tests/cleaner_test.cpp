// The cleaner against the engine stand-in and the real store: the records of a real scan removed
// by their actions, excluded detections, records left alone, refused and failed removals and an
// engine that goes away mid-removal; what the cleaner publishes, its pause before the done
// trigger, and the progress estimate of a long removal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimerEvent>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_process.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "scanner/complex_scanning_task.h"
#include "scanner/engine/scan_api_adapter.h"
#include "scanner/infections/infection.h"
#include "scanner/infections/infection_remover.h"
#include "scanner/ui/variables.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

using kavo_test::EngineProcess;
using nlohmann::json;
using win32::testing::WaitFor;
using Clock = std::chrono::steady_clock;

// The timer of the cleaner needs the application object of the owner's thread.
void EnsureApplication() {
  // QCoreApplication keeps referring to argc and argv for as long as it lives, so all three
  // variables need static storage rather than a place on this function's stack.
  static int argc = 1;
  static char name[] = "tavrel_cleaner_tests";
  static char* argv[] = {name, nullptr};
  // The static initializer runs once, so both fixtures may call this from every SetUp and still
  // share one application object. It is left undeleted, which keeps it alive through the last
  // test.
  static auto* app = new QCoreApplication(argc, argv);
  (void)app;
}

// A peer that remembers every value set and trigger fired, in order, with its time.
class RecordingPeer : public NullDataPeer {
 public:
  // The name is the identifier's text form, which lets values and triggers be compared in one
  // list. The time comes from a steady clock, so differences between entries are not disturbed by
  // a change of the wall clock.
  struct Entry {
    QString name;
    QVariant value;
    Clock::time_point at;
  };
  // The entry is appended under the lock, but the lock is released before the base class is
  // called, so the base never runs with mutex_ held. Every call is recorded, including one that
  // sets the value a variable already has.
  bool SetValue(const VariableIdentifier& identifier, const QVariant& value, int notify) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({identifier.toString(), value, Clock::now()});
    }
    return NullDataPeer::SetValue(identifier, value, notify);
  }
  // A trigger goes into the same list as the values, with the text "fired" as its value. That
  // shared order is what lets Timing measure from the last value to the trigger.
  bool FireTrigger(const VariableIdentifier& identifier, bool notify) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({identifier.toString(), QVariant(QStringLiteral("fired")), Clock::now()});
    }
    return NullDataPeer::FireTrigger(identifier, notify);
  }
  // Returns a copy taken under the lock, so a caller can walk the entries while the cleaner's
  // thread goes on appending.
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The values a cleaner variable took, in order.
  std::vector<int> Values(const char* name) {
    // Variables are recorded under their full text form, so the short name is joined with the
    // cleaner's section here before comparing. A name from another section does not match.
    const QString full = VariableIdentifier(QString::fromLatin1(name),
                                            QString::fromLatin1(tavrel::ui::kCleanerSection))
                             .toString();
    std::vector<int> values;
    for (const Entry& entry : Entries())
      if (entry.name == full) values.push_back(entry.value.toInt());
    return values;
  }
  // A variable that was not set gives an invalid QVariant, which reads as 0 through toInt() and as
  // false through toBool(). Use Values when a test must also prove that something was published.
  QVariant Last(const char* name) {
    const QString full = VariableIdentifier(QString::fromLatin1(name),
                                            QString::fromLatin1(tavrel::ui::kCleanerSection))
                             .toString();
    QVariant last;
    for (const Entry& entry : Entries())
      if (entry.name == full) last = entry.value;
    return last;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A cleaner that records its pauses before the done trigger (and still takes them).
class TestCleaner : public OdsCleaner {
 public:
  using OdsCleaner::OdsCleaner;
  // Tests read this after wait() has returned, when the cleaner's run is over, so it has no lock.
  std::vector<unsigned long> pauses;

 protected:
  // The real pause still runs after the recording, because the check that the trigger comes at
  // least 1500 ms after the last record measures actual time.
  void PauseBeforeDoneTrigger(unsigned long ms) override {
    pauses.push_back(ms);
    OdsCleaner::PauseBeforeDoneTrigger(ms);
  }
};

// The cleaner is given the address of this object, so it lives at namespace scope and outlasts
// every cleaner of the tests.
const VariableIdentifier kDoneTrigger(tavrel::ui::kDoneCleanTrigger);

// Builds a virus record for a single file without any engine text. Tests that need another type
// set it afterwards, as the exclusion test does with riskware.
Infection Record(const QString& path, int action, const QString& name = QStringLiteral("V")) {
  Infection infection;
  infection.SetType(Infection::kTypeVirus);
  infection.SetObject(InfectedObject(InfectedObject::kFile, path));
  infection.SetName(name);
  infection.SetAction(action);
  return infection;
}

// When the done trigger fired, and the time of the last "processed" value before it.
struct DoneTiming {
  bool fired = false;
  // Stays zero when no trigger was recorded, so it has a meaning only together with fired.
  Clock::duration afterLastRecord{};
};
DoneTiming Timing(RecordingPeer& peer) {
  DoneTiming timing;
  const QString processed = VariableIdentifier(QStringLiteral("processed"),
                                               QString::fromLatin1(tavrel::ui::kCleanerSection))
                                .toString();
  // Starts at the clock's epoch, so a trigger with no "processed" value before it would show a
  // very long gap. Check the published values as well as the gap.
  Clock::time_point last{};
  for (const auto& entry : peer.Entries()) {
    // Each later value replaces the time, so when the trigger entry is reached this holds the
    // nearest one before it. Values published after the trigger do not change the result.
    if (entry.name == processed) last = entry.at;
    if (entry.name == kDoneTrigger.toString()) {
      timing.fired = true;
      timing.afterLastRecord = entry.at - last;
    }
  }
  return timing;
}

class CleanerTest : public store_test::StoreTest {
 protected:
  // The registry values are in place before the store starts, the store answers before the
  // controller is made, and the engine runs before the adapter is initialized. An ASSERT that
  // fails here skips the test body, but gtest still calls TearDown, which therefore has to cope
  // with members that were not set.
  void SetUp() override {
    EnsureApplication();
    StoreTest::SetUp();
    // The 32-bit and 64-bit registry views can hold separate values for the same key, so both are
    // written and a reader finds the settings through either view.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      std::u16string key = u"Software\\Norvane\\TOLM\\Zendra";
      registry.CreateKey(key);
      registry.WriteString(key, std::u16string(u"WardelPath"), WindowsPath(WARDEL_PATH));
      std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
      registry.CreateKey(logging);
      registry.WriteDword(logging, u"LogLevel", NORV_TOLM_LOG_VERBOSE);
    }
    NorvTolmLog_OpenA("Varnek\\NORVGUI", "Tavrel", NORV_TOLM_LOG_VERBOSE,
                      NORV_TOLM_LOG_FLAG_USER_SID);
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    // A process id from StartStore does not yet mean that the store answers, so opening the handle
    // is retried for up to 30 seconds. The error of the last attempt is printed if none succeeds.
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"CleanerTestRaw", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    controller_ = std::make_shared<Exclusions::Controller>(u"vessa", u"S-1-5-18", u"Tavrel", false);
    ASSERT_TRUE(controller_->IsValid());
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    adapter_ = std::make_unique<ScanApiAdapter>(&peer_, controller_);
    ASSERT_TRUE(adapter_->Initialize(true));
    // Except for kept.exe, which one test creates, the files that the records place under C:\empty
    // do not exist. Those records exercise the cleaner's bookkeeping rather than a real deletion.
    std::filesystem::create_directories(root() / "drive_c/empty");
  }
  void TearDown() override {
    // A test that failed early may leave the thread running. It has to end before the cleaner is
    // destroyed, and the cleaner has to go before the adapter it points to.
    if (cleaner_) cleaner_->wait();
    cleaner_.reset();
    // The adapter was given controller_ and the engine's services, so it is released while the
    // engine, the controller and the store are still there.
    adapter_.reset();
    scans_.clear();
    engine_.Kill();
    controller_.reset();
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    // store_ starts at -1, so a store that did not start is not stopped here.
    if (store_ > 0) StopStore(store_);
    NorvTolmLog_Close();
    StoreTest::TearDown();
  }

  json Tool(const json& request) { return engine_.Tool(request); }
  static std::string Log() { return tavrel_test::ReadLogs("ModernApi"); }
  // This process's task launches.
  size_t Launches() {
    // Log lines of other processes and other calls are left out. A member that is absent takes the
    // default given to value(), -1 or an empty text, and so the line does not count.
    size_t count = 0;
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid() && line.value("call", "") == "ExecuteCommand" &&
          line.value("ctl", -1) == 0)
        ++count;
    return count;
  }
  json ExcludedApps() {
    int error = -1;
    char16_t* text =
        TolmZendra_GetObjectAsString(raw_, u"windows.varnek.internal.excluded_apps", &error);
    // The text is converted before it is freed, and a null pointer becomes an empty string instead
    // of being passed to the conversion.
    std::string utf8 = text != nullptr ? NorvString::WideToUtf8(text) : std::string();
    TolmZendra_FreeString(text);
    // A failed read gives a null JSON value. The parse below runs with exceptions off, so bad text
    // gives a discarded value, and is_array() is false in both cases.
    if (error != 0) return json();
    return json::parse(utf8, nullptr, false);
  }
  // The cleaner comes back reset but without records. The caller adds them before starting it and
  // keeps them alive and in place until it has finished, since it is given pointers to them.
  TestCleaner& MakeCleaner(bool withTrigger = true) {
    cleaner_ = std::make_unique<TestCleaner>(adapter_.get(), &peer_);
    cleaner_->Reset();
    if (withTrigger) cleaner_->SetDoneTrigger(&kDoneTrigger);
    return *cleaner_;
  }
  // A fatal assertion in a helper leaves just the helper, so after a timeout the calling test
  // continues and its own checks run as well.
  void Run(TestCleaner& cleaner) {
    cleaner.Start();
    ASSERT_TRUE(cleaner.wait(120000)) << Log();
  }
  // A scan of the folder to its end, its records kept.
  ComplexScanningReportingTask* Scan(const QString& folder) {
    // scans_ owns the task, so the returned pointer and the records reached through it stay usable
    // until TearDown.
    scans_.push_back(std::make_unique<ComplexScanningReportingTask>(0));
    ComplexScanningReportingTask* task = scans_.back().get();
    task->SetAdapter(adapter_.get());
    task->AddPart(ManualScanningTask::kListedTargets, QStringList{folder}, 100, 0);
    task->SetEventHandler(&scanEnd_);
    EXPECT_TRUE(task->Start()) << Log();
    EXPECT_TRUE(WaitFor([&] { return scanEnd_.ended.load(); }, 120000)) << Log();
    return task;
  }

  struct EndWatcher : ScanningEventHandler {
    void OnScanEnd(ScanningTask*) override { ended.store(true); }
    // Atomic because the test polls it while the scan may report its end from another thread. It
    // is not cleared again, so one watcher serves one scan per test.
    std::atomic<bool> ended{false};
  };

  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  std::shared_ptr<Exclusions::Controller> controller_;
  // Declared before the adapter and the cleaner, which both keep its address. Members are
  // destroyed in reverse order, so the peer outlives them.
  RecordingPeer peer_;
  EngineProcess engine_;
  std::unique_ptr<ScanApiAdapter> adapter_;
  std::unique_ptr<TestCleaner> cleaner_;
  // Declared before scans_ for the same reason: the tasks hold its address as their event handler
  // and are destroyed first.
  EndWatcher scanEnd_;
  std::vector<std::unique_ptr<ComplexScanningReportingTask>> scans_;
};

TEST_F(CleanerTest, TheRecordsOfARealScanAreRemovedByTheirActions) {
  const std::filesystem::path folder = root() / "drive_c/samples";
  std::filesystem::create_directories(folder);
  for (const auto& [kind, name] : {std::pair{"eicar", "eicar.com"}, std::pair{"virus", "virus.exe"},
                                   std::pair{"spyware", "spyware.exe"}}) {
    const std::string command =
        EngineProcess::ToolPath() + " sample " + kind + " '" + (folder / name).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  ComplexScanningReportingTask* scan = Scan(QStringLiteral("C:\\samples"));
  // Fatal on a mismatch, because the loops below read the records 0 to 2 without a further check.
  ASSERT_EQ(scan->GetInfectionTotal(), 3) << Log();

  TestCleaner& cleaner = MakeCleaner();
  // Keyed by path, so the test does not depend on the order in which the scan reports its finds. A
  // path that is not listed makes at() throw, which fails the test.
  std::map<std::string, int> actions = {{"C:\\samples\\eicar.com", Infection::kActionQuarantine},
                                        {"C:\\samples\\virus.exe", Infection::kActionDelete},
                                        {"C:\\samples\\spyware.exe", Infection::kActionQuarantine}};
  for (int i = 0; i < 3; ++i) {
    // The records are the scan's own: the cleaner writes the outcome into them.
    auto* record = const_cast<Infection*>(&scan->GetInfectionAt(i));
    record->SetAction(actions.at(record->GetObject().path.toStdString()));
    cleaner.AddInfection(record);
  }
  Run(cleaner);
  // Called after the cleaner has finished with the scan's records. The checks below still read
  // them through the task.
  scan->EndScanning();

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(scan->GetInfectionAt(i).removalError, 0)
        << scan->GetInfectionAt(i).GetObject().path.toStdString();
  for (const char* name : {"eicar.com", "virus.exe", "spyware.exe"})
    EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  // Quarantined and deleted files both vanish from the folder, so the engine's quarantine list is
  // what tells the two actions apart: two names must be in it and virus.exe must not.
  const std::string quarantined = Tool({{"op", "quarantine-list"}}).dump();
  EXPECT_NE(quarantined.find("eicar.com"), std::string::npos) << quarantined;
  EXPECT_NE(quarantined.find("spyware.exe"), std::string::npos) << quarantined;
  EXPECT_EQ(quarantined.find("virus.exe"), std::string::npos) << quarantined;

  // Three records give five publications of the counters, and the last one repeats 3.
  EXPECT_EQ(peer_.Values("processed"), (std::vector<int>{0, 1, 2, 3, 3}));
  EXPECT_EQ(peer_.Values("total"), (std::vector<int>{3, 3, 3, 3, 3}));
  // The percentages are truncated: 1 of 3 gives 33 and 2 of 3 gives 66. There are four values
  // against five above because a repeated 100 is not published again.
  EXPECT_EQ(peer_.Values("percent_done"), (std::vector<int>{0, 33, 66, 100, 100}));
  EXPECT_EQ(peer_.Last("cleaned").toInt(), 3);
  EXPECT_EQ(peer_.Last("failed").toInt(), 0);
  EXPECT_EQ(peer_.Last("reboot_needed").toBool(), false);
  EXPECT_EQ(cleaner.GetRemovedCount(), 3);
  EXPECT_TRUE(cleaner.AreAllRemoved());
  EXPECT_FALSE(cleaner.IsRestartNeeded());
  EXPECT_EQ(cleaner.pauses, std::vector<unsigned long>{1500});
  const DoneTiming timing = Timing(peer_);
  EXPECT_TRUE(timing.fired);
  // A lower bound is enough, since a pause can overrun on a busy machine.
  EXPECT_GE(timing.afterLastRecord, std::chrono::milliseconds(1500));
  EXPECT_EQ(peer_.GetValue(VariableIdentifier(tavrel::ui::kOnDemandScanState), QVariant()),
            QVariant(QStringLiteral("cleaning_done")));
}

TEST_F(CleanerTest, ExcludedDetectionsGoToTheExclusionsAndOthersWithoutActionAreLeftAlone) {
  // A real file, so that leaving the record alone can be told from removing it.
  std::ofstream(root() / "drive_c/empty/kept.exe") << "left alone";
  std::vector<Infection> records;
  for (int i = 0; i < 10; ++i) {
    // Each name is different, because the exclusion list does not take a name it already holds.
    records.push_back(Record(QStringLiteral("C:\\empty\\x%1.exe").arg(i), Infection::kActionExclude,
                             QStringLiteral("Excluded.%1").arg(i)));
    records.back().SetType(Infection::kTypeRiskware);
  }
  records.push_back(Record(QStringLiteral("C:\\empty\\kept.exe"), Infection::kActionNone));
  TestCleaner& cleaner = MakeCleaner();
  // Pointers are taken after the vector is complete. Adding another record could move the elements
  // and leave the cleaner with dangling pointers.
  for (Infection& record : records) cleaner.AddInfection(&record);
  Run(cleaner);

  const json excluded = ExcludedApps();
  ASSERT_TRUE(excluded.is_array()) << excluded;
  EXPECT_EQ(excluded.size(), 10u) << excluded;
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(excluded.dump().find("Excluded." + std::to_string(i)), std::string::npos) << i;
  // Excluding a detection changes the store's list and needs no removal task in the engine.
  EXPECT_EQ(Launches(), 0u);
  EXPECT_TRUE(std::filesystem::exists(root() / "drive_c/empty/kept.exe"));
  for (const Infection& record : records) EXPECT_EQ(record.removalError, 0);
  // Excluded and untouched records count neither as removed nor as failed. AreAllRemoved is
  // therefore false here although nothing failed, while "processed" still reaches 11.
  EXPECT_EQ(cleaner.GetRemovedCount(), 0);
  EXPECT_EQ(cleaner.GetFailedCount(), 0);
  EXPECT_FALSE(cleaner.AreAllRemoved());
  EXPECT_EQ(peer_.Values("processed").back(), 11);
  EXPECT_EQ(peer_.Last("total").toInt(), 11);
  EXPECT_EQ(peer_.Last("cleaned").toInt(), 0);
  EXPECT_EQ(peer_.Last("failed").toInt(), 0);
  // Eleven records: no pause before the trigger.
  EXPECT_TRUE(cleaner.pauses.empty());
  EXPECT_TRUE(Timing(peer_).fired);
}

TEST_F(CleanerTest, RefusedRebootingAndBrokenRemovalsAreCountedAndTheLoopGoesOn) {
  // The first launch is refused; the second ends with an event that asks for a restart; the
  // third runs until the engine goes.
  ASSERT_EQ(Tool({{"op", "fault"}, {"fault", {{"ctl", 0}, {"status", 0x80000007u}, {"times", 1}}}})
                .value("r", -1),
            0);
  ASSERT_EQ(Tool({{"op", "fault"},
                  {"fault",
                   {{"ctl", 0},
                    {"times", 1},
                    {"events",
                     {{{"type", 0},
                       {"text", R"({"obj":{"ref":"C:\\empty\\b.exe"},"act":"del","reboot":1})"}}}},
                    {"complete", {{"status", 0}}}}}})
                .value("r", -1),
            0);
  ASSERT_EQ(
      Tool({{"op", "fault"}, {"fault", {{"ctl", 0}, {"times", 1}, {"hold", true}}}}).value("r", -1),
      0);
  std::vector<Infection> records = {
      Record(QStringLiteral("C:\\empty\\a.exe"), Infection::kActionDelete),
      Record(QStringLiteral("C:\\empty\\b.exe"), Infection::kActionDelete),
      Record(QStringLiteral("C:\\empty\\c.exe"), Infection::kActionDelete)};
  TestCleaner& cleaner = MakeCleaner();
  for (Infection& record : records) cleaner.AddInfection(&record);
  cleaner.Start();
  // Both conditions are needed: the index shows that the loop has reached the third record, and
  // the launch count shows that the engine has its task. Killing the engine earlier could hit the
  // second removal instead.
  ASSERT_TRUE(
      WaitFor([&] { return cleaner.CurrentIndexForTesting() == 2 && Launches() == 3; }, 60000))
      << Log();
  engine_.Kill();
  // The held task cannot complete on its own, so the thread ends here because the loss of the
  // engine is noticed.
  ASSERT_TRUE(cleaner.wait(120000)) << Log();

  EXPECT_EQ(records[0].removalError, MultipleInfectionRemover::kRemovalNotStarted);
  // A removal that asks for a restart still counts as removed. The refused launch and the
  // interrupted one make up the two failures.
  EXPECT_LT(records[1].removalError, 2);
  EXPECT_GE(records[2].removalError, 2);
  EXPECT_EQ(cleaner.GetRemovedCount(), 1);
  EXPECT_EQ(cleaner.GetFailedCount(), 2);
  EXPECT_TRUE(cleaner.IsRestartNeeded());
  EXPECT_FALSE(cleaner.AreAllRemoved());
  EXPECT_EQ(peer_.Last("reboot_needed").toBool(), true);
  EXPECT_EQ(peer_.Values("processed"), (std::vector<int>{0, 1, 2, 3, 3}));
  const std::string log = tavrel_test::ReadLogs("Tavrel");
  // The number in the log text is the zero-based index of the record, so the refused first launch
  // is infection 0 and the one asking for a restart is infection 1.
  EXPECT_EQ(tavrel_test::Count(log,
                               "MultipleInfectionRemover::RemoveInfectionWithAsyncScanTask: "
                               "Failed to start removal task for infection 0"),
            1u);
  EXPECT_EQ(tavrel_test::Count(log,
                               "MultipleInfectionRemover::OnScanEnd: Removal of infection 1 "
                               "completed, removal result 4"),
            1u)
      << log;
}

// ---- Without the engine --------------------------------------------------------------------

class CleanerProgressTest : public win32::testing::MachineTest {
 protected:
  // No store and no engine are set up. These tests pass a null adapter and use no records or
  // records without an action, which need no removal task.
  void SetUp() override {
    EnsureApplication();
    MachineTest::SetUp();
  }
  RecordingPeer peer_;
};

TEST_F(CleanerProgressTest, AnEmptyRunEndsAtOnceWithThePauseAndTheTrigger) {
  TestCleaner cleaner(nullptr, &peer_);
  cleaner.Reset();
  cleaner.SetDoneTrigger(&kDoneTrigger);
  cleaner.Start();
  ASSERT_TRUE(cleaner.wait(60000));
  // With no records there is nothing to divide by, and the run counts as complete. 100 is also the
  // first percentage published, with no 0 before it.
  EXPECT_EQ(cleaner.GetProgress(), 100);
  for (const char* name : {"cleaned", "failed", "processed", "total"})
    EXPECT_EQ(peer_.Values(name), std::vector<int>{0}) << name;
  EXPECT_EQ(peer_.Values("percent_done"), std::vector<int>{100});
  EXPECT_EQ(cleaner.pauses, std::vector<unsigned long>{1500});
  EXPECT_TRUE(Timing(peer_).fired);
  EXPECT_EQ(peer_.GetValue(VariableIdentifier(tavrel::ui::kOnDemandScanState), QVariant()),
            QVariant(QStringLiteral("cleaning_done")));
  // Without a done trigger nothing is fired and nobody waits.
  RecordingPeer quiet;
  TestCleaner untriggered(nullptr, &quiet);
  untriggered.Start();
  ASSERT_TRUE(untriggered.wait(60000));
  EXPECT_TRUE(untriggered.pauses.empty());
  EXPECT_FALSE(Timing(quiet).fired);
}

// Holds the second record's handling until the test has delivered its timer events; its clock
// is the test's.
class HeldCleaner : public TestCleaner {
 public:
  using TestCleaner::TestCleaner;
  // The base handles the start of the record first, then held is announced and the cleaner's
  // thread sleeps until the test sets released. The predicate covers spurious wake-ups as well as
  // a release that comes before the wait.
  void OnInfectionRemovalStart(int index, Infection* infection) override {
    TestCleaner::OnInfectionRemovalStart(index, infection);
    if (index != 1) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  // Replaces the real clock, so the test can place the record at any age without waiting.
  int GetCurrentElapsedSeconds() const override { return elapsed.load(); }

  // Atomic, so the test can change it between timer events without taking the mutex.
  std::atomic<int> elapsed{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
};

TEST_F(CleanerProgressTest, TheEstimateCreepsUpWithinTheShareOfTheRecordBeingRemoved) {
  // Four records give each a share of 25 points. The cleaner is held in the second, whose share
  // runs from 25 to 50.
  std::vector<Infection> records(4, Record(QStringLiteral("C:\\a.exe"), Infection::kActionNone));
  HeldCleaner cleaner(nullptr, &peer_);
  cleaner.Reset();
  for (Infection& record : records) cleaner.AddInfection(&record);
  cleaner.Start();
  // The timer events below are made by hand and must carry the cleaner's own id, so a timer has to
  // exist as soon as Start returns.
  ASSERT_NE(cleaner.TimerIdForTesting(), 0);
  {
    std::unique_lock lock(cleaner.mutex);
    // wait_for gives up the mutex while it sleeps, which lets the cleaner's thread take it and set
    // held.
    ASSERT_TRUE(
        cleaner.changed.wait_for(lock, std::chrono::seconds(60), [&] { return cleaner.held; }));
  }
  struct Step {
    int elapsed;
    int progress;
  };
  // The expected values follow 25 + elapsed / 15, truncated and capped at 50: 100 seconds add 6
  // and give 31, 374 add 24 and give 49, 375 add 25 and give 50, and 1000 stay at the cap.
  for (const Step step :
       {Step{0, 25}, Step{100, 31}, Step{374, 49}, Step{375, 50}, Step{1000, 50}}) {
    cleaner.elapsed.store(step.elapsed);
    QTimerEvent event(cleaner.TimerIdForTesting());
    // sendEvent calls the handler directly on this thread, so no event loop is needed and the new
    // progress can be read at once.
    QCoreApplication::sendEvent(static_cast<QThread*>(&cleaner), &event);
    EXPECT_EQ(cleaner.GetProgress(), step.progress) << step.elapsed;
  }
  // A change is published; the same value again is not.
  EXPECT_EQ(peer_.Values("percent_done"), (std::vector<int>{0, 25, 31, 49, 50}));
  {
    // released is changed under the mutex that the waiting thread checks it with, so the wake-up
    // cannot be lost.
    std::lock_guard lock(cleaner.mutex);
    cleaner.released = true;
    cleaner.changed.notify_all();
  }
  ASSERT_TRUE(cleaner.wait(60000));
  EXPECT_EQ(cleaner.GetProgress(), 100);
  // Once finished, a timer event changes nothing.
  QTimerEvent event(cleaner.TimerIdForTesting());
  QCoreApplication::sendEvent(static_cast<QThread*>(&cleaner), &event);
  EXPECT_EQ(cleaner.GetProgress(), 100);
}

}  // namespace
