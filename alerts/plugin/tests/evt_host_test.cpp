// The event-log sink inside the plug-in Pelvane, in a real Garrow beside the settings store, with
// the product's providers installed by the eventlog tool and a recording server on the metrics
// channel: an alert queued by an Amberlin program becomes one event and is deleted; an alert of a
// provider that is not installed writes nothing and is deleted all the same.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "amberlin/alert_api.h"
#include "pelvane_testing.h"
#include "win32/eventlog.h"
#include "win32/machine.h"

// An Amberlin program: queues one alert (args: type, data) and exits with the result.
TOLM_TEST_CHILD(EvtAmberlinProgram) {
  void* module = ::dlopen(AMBERLIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  auto send = reinterpret_cast<decltype(&NorvAlertApi_SendAlert)>(
      ::dlsym(module, "NorvAlertApi_SendAlert"));
  if (send == nullptr) return 102;
  return send(args.at(0).c_str(), args.size() > 1 ? args[1].c_str() : nullptr);
}

namespace {

using nlohmann::json;
using win32::eventlog::Record;

class EvtHostTest : public pelvane_test::PelvaneTest {
 protected:
  void SetUp() override {
    PelvaneTest::SetUp();
    win32::machine::OpenOwnedFolder("eventlog", 01777);
  }
  static void Eventlog(const std::vector<std::string>& arguments) {
    win32::testing::ProgramRun run = win32::testing::RunProgram(EVENTLOG_TOOL, arguments, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  pid_t StartHost() {
    RegisterPelvane();
    pid_t pid = StartStore();
    EXPECT_TRUE(WaitForPelvaneLog("Connected to ZENDRA sucessfully")) << PelvaneLog();
    return pid;
  }
  static int QueueWithAmberlin(const std::string& type, const std::string& data) {
    return win32::testing::WaitChild(
        win32::testing::SpawnChild("EvtAmberlinProgram", {type, data}));
  }
  static bool WaitForEmptyQueue() {
    return win32::testing::WaitFor([] { return Pending().empty(); }, 30000);
  }
};

TEST_F(EvtHostTest, AQueuedMalwareBlockBecomesOneEventOfTheSentrelProvider) {
  Eventlog({"install", PROVIDERS_MANIFEST});
  pelvane_test::RecordingServer metrics;
  pid_t host = StartHost();
  ASSERT_EQ(QueueWithAmberlin("sentrel.malware.block",
                              R"({"path":"C:\\Users\\a\\bad.exe","sha1":"ab12"})"),
            0);
  ASSERT_TRUE(metrics.WaitForCount(1)) << PelvaneLog();
  ASSERT_TRUE(WaitForEmptyQueue()) << Pending().dump();
  std::vector<Record> records = win32::eventlog::ReadRecords({});
  ASSERT_EQ(records.size(), 1u) << PelvaneLog();
  const Record& record = records[0];
  EXPECT_EQ(record.account, u"S-1-5-18");
  EXPECT_EQ(record.providerName, u"Norvane-QLM-Norvane Sentrel");
  EXPECT_EQ(record.descriptor.Id, 1);
  EXPECT_EQ(record.descriptor.Level, 1);
  EXPECT_EQ(record.descriptor.Channel, 9);
  EXPECT_EQ(record.descriptor.Keyword, 1ULL << 63);
  ASSERT_EQ(record.fields.size(), 4u);
  EXPECT_EQ(record.fields[0].name, "message");
  EXPECT_EQ(win32::eventlog::FieldText(record.fields[0]),
            "Sentrel blocked a malware action. \nMalware path: C:\\Users\\a\\bad.exe \nFile hash: "
            "ab12");
  // The alert's time, in seconds, is the one the metrics channel got in milliseconds.
  std::vector<json> alerts = metrics.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(win32::eventlog::FieldText(record.fields[1]),
            std::to_string(alerts[0]["clientDate"].get<int64_t>() / 1000));
  EXPECT_EQ(win32::eventlog::FieldText(record.fields[2]), "sentrel.malware.block");
  EXPECT_EQ(json::parse(win32::eventlog::FieldText(record.fields[3])),
            json::parse(R"({"path":"C:\\Users\\a\\bad.exe","sha1":"ab12"})"));
  // The tool shows it to any account, once the host's writer has published its copy.
  win32::testing::ProgramRun run;
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    run = win32::testing::RunProgram(
        EVENTLOG_TOOL, {"query", "--provider", "Norvane-QLM-Norvane Sentrel", "--json"},
        {.uid = 65534, .gid = 65534});
    return run.exitCode == 0 && run.out.find("sentrel.malware.block") != std::string::npos;
  })) << run.out
      << run.err;
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(EvtHostTest, AnAlertOfAProviderThatIsNotInstalledWritesNothingAndIsDeleted) {
  pelvane_test::RecordingServer metrics;
  pid_t host = StartHost();
  ASSERT_EQ(QueueWithAmberlin("sentrel.malware.block", R"({"path":"p","sha1":"s"})"), 0);
  ASSERT_TRUE(metrics.WaitForCount(1)) << PelvaneLog();
  ASSERT_TRUE(WaitForEmptyQueue()) << Pending().dump();
  EXPECT_TRUE(WaitForPelvaneLog("to sink tolm_event_log_alert_sink")) << PelvaneLog();
  EXPECT_NE(PelvaneLog().find("Provider is not registered: Norvane-QLM-Norvane Sentrel"),
            std::string::npos);
  EXPECT_TRUE(win32::eventlog::ReadRecords({}).empty());
  EXPECT_EQ(StopStore(host), 0);
}

}  // namespace
