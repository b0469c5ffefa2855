// The new scheme's translation of engine events in the test process, against the settings store
// in a real Garrow: each event of the table is handed to onOASAlert and either queues one pending
// record of the expected type and data or nothing, with the expected log line; sessions come from
// the wts tool. Malformed events are logged and dropped, and the set of reported paths is bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_event_translation.h"
#include "norv/logging/log.h"
#include "pelvane_testing.h"
#include "win32/sid.h"
#include "win32/utf.h"

namespace {

using nlohmann::json;

// One row of the translation tables: an engine event and what handing it to the parser must leave
// behind. RunCases looks at the data when the type is not empty, so rows that queue nothing pass
// nullptr for it.
struct TranslationCase {
  const char* what;
  std::string event;
  // The queued alert's type and data; an empty type: nothing is queued.
  std::string type;
  // Compared as dumped text. The JSON object keeps its keys sorted, so the order in which a row
  // writes the members does not matter, while a value's type does: session 1 and session "1"
  // differ.
  json data;
  // A line the plug-in's log gains (empty: none checked).
  std::string logLine;
};

// Starts the logger before the store and shares one store between all rows of a test. Pending
// records and log lines therefore outlive a row, and RunCases has to separate one row's results
// from the next.
class EngineTranslationTest : public pelvane_test::PelvaneTest {
 protected:
  void SetUp() override {
    PelvaneTest::SetUp();
    // A fatal failure in the base SetUp leaves that function alone, so it has to be looked for
    // here before a store is started.
    if (HasFatalFailure()) return;
    // The parser logs to this process's logger, which writes the file PelvaneLog reads.
    NorvTolmLog_OpenW(u"OBRIK", u"AlertSenderPlugin", NORV_TOLM_LOG_DEBUG, 0);
    store_ = StartStore();
  }
  // The test framework calls TearDown even after SetUp gave up early, when store_ is still -1; the
  // check keeps such a run from stopping a store that was never started.
  void TearDown() override {
    NorvTolmLog_Close();
    if (store_ > 0) {
      EXPECT_EQ(StopStore(store_), 0);
    }
    PelvaneTest::TearDown();
  }
  // A user logged on with the wts tool; the session id.
  static int LogOn(const std::string& user, const std::string& session) {
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(WTS_TOOL, {"logon", user, "--session", session}, {});
    // Not an ASSERT, which cannot be used in a function that returns a value. After a failed run
    // the caller still gets a number, 0 if the output does not begin with digits.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return std::atoi(run.out.c_str());
  }
  static std::string Domain() { return win32::Utf16ToUtf8(win32::security::ComputerNetbiosName()); }
  // Runs the cases in order through one parser: each queues its record (or none) at once.
  static void RunCases(const std::vector<TranslationCase>& cases) {
    // The parser remembers the file-change paths it has reported, so the order of the rows
    // matters: "the same path again is dropped" holds because the row before it reported
    // C:\p\a.exe through this same parser.
    KAVOSDKAlertParser2 parser;
    for (const TranslationCase& item : cases) {
      SCOPED_TRACE(item.what);
      // Removes the record of the row before, so that the size check below counts this event's
      // record alone.
      Delete(u"windows.alerts.pending");
      // The log keeps growing over the rows and a line may already be in it, so the count is taken
      // before the event is handed over.
      size_t lines = item.logLine.empty() ? 0 : CountInPelvaneLog(item.logLine);
      parser.onOASAlert(item.event.c_str(), nullptr, 0, 0);
      // Read once without waiting: the record has to be queued by the time onOASAlert returns.
      json pending = Pending();
      if (item.type.empty()) {
        EXPECT_TRUE(pending.empty()) << pending.dump();
      } else {
        // A failure here leaves RunCases and skips the remaining rows, but the calling test goes
        // on after its call.
        ASSERT_EQ(pending.size(), 1u) << pending.dump() << PelvaneLog();
        // The pending records are the members of one object; the name of the member is not
        // checked, just its value.
        const json& record = pending.begin().value();
        EXPECT_EQ(record.value("alertType", ""), item.type);
        EXPECT_EQ(record["alertData"].dump(), item.data.dump());
      }
      if (!item.logLine.empty()) {
        // Asks for more lines than before rather than exactly one more, so an event that logs the
        // same text twice also passes.
        EXPECT_GT(CountInPelvaneLog(item.logLine), lines) << item.logLine << "\n" << PelvaneLog();
      }
    }
  }

  pid_t store_ = -1;
};

TEST_F(EngineTranslationTest, EngineEventsQueueTheirAlertsOrNothing) {
  // The user must be logged on before the rows run, because the expected userName is looked up
  // from the session id in the event.
  const int session = LogOn("nobody", "1");
  const std::string user = Domain() + "\\nobody";
  const std::string s = std::to_string(session);
  // A run of members without the enclosing braces, ending in the bare session number. A row can
  // thus put further members such as "qrid" or "aa" in front and close the text with "}}".
  const std::string infection =
      R"("act":"del","ifmly":"virus","obj":{"ref":"C:\\a\\eicar.com","sha1":"3395856c"},)"
      R"("iname":"EICAR-Test-File","itype":"virus","engi":7,"accesspid":4242,"termsess":)" +
      s;
  // The store holds no null: an infection without actions has no "actions" member.
  const json infectionData = {{"engineId", 7},
                              {"infectionName", "EICAR-Test-File"},
                              {"infectionType", "virus"},
                              {"path", "C:\\a\\eicar.com"},
                              {"processId", 4242},
                              {"sessionId", session},
                              {"sha1", "3395856c"},
                              {"userName", user}};
  // The event still says "act":"del"; the quarantine id alone turns the expected type from delete
  // into quarantine.
  json quarantined = infectionData;
  quarantined["quarantineId"] = 12;
  // The family stays "virus" in this event and just the "itype" changes, which is enough to move
  // the alert to the spyware type. The replaced text, "itype":"virus" with its quotes, is 15
  // characters long.
  json riskware = infectionData;
  riskware["infectionType"] = "riskware";
  json trailing = infectionData;
  // "del,quar," splits into three parts. The empty last one is logged as an unrecognized action,
  // yet stays in the list as an empty string.
  trailing["actions"] = {{"available", {"delete", "quarantine", ""}}};

  // In the ransomware row the JSON target reads \\?\C:\docs\a.txt once unescaped, and the alert
  // carries C:\docs\a.txt without the prefix; rarity 1 becomes "rare" and reputation 2 "harmful".
  // The row with session "1" shows that a failed user lookup costs the alert its userName but does
  // not stop it.
  const std::vector<TranslationCase> cases = {
      {"a file infection deleted", R"({"rl":"kavo.evt.oas.alert","rv":{)" + infection + "}}",
       "on_access_scanner.file_infection.delete", infectionData, "Successfully send alert to API"},
      {"a file infection with a quarantine id",
       R"({"rl":"kavo.evt.oas.alert","rv":{"qrid":12,)" + infection + "}}",
       "on_access_scanner.file_infection.quarantine", quarantined, ""},
      {"a virus of the riskware type is spyware",
       R"({"rl":"kavo.evt.oas.alert","rv":{)" +
           std::string(infection).replace(infection.find(R"("itype":"virus")"), 15,
                                          R"("itype":"riskware")") +
           "}}",
       "on_access_scanner.spyware.delete", riskware, ""},
      {"a system-wide quarantine has no builder",
       R"({"rl":"kavo.evt.oas.alert","rv":{"systemwide":1,"act":"quar","iname":"Rootkit"}})", "",
       nullptr, "NorvAlertApi_SendAlert returned error: "},
      {"a family outside the table",
       R"({"rl":"kavo.evt.oas.alert","rv":{"act":"del","ifmly":"worm","iname":"W"}})", "", nullptr,
       "Unrecognized or unsupported OAS event family: worm"},
      {"available actions with a trailing comma",
       R"({"rl":"kavo.evt.oas.alert","rv":{"aa":"del,quar,",)" + infection + "}}",
       "on_access_scanner.file_infection.delete", trailing,
       "Unrecognized or unsupported OAS event action: "},
      {"a ransomware block",
       R"({"rl":"kavo.evt.sr.block","rv":{"Reason":12,"Rarity":1,"Reputation":2,)"
       R"("Target":"\\\\?\\C:\\docs\\a.txt","Path":"C:\\x.exe"}})",
       "sentrel.ransomware.block",
       {{"path", "C:\\x.exe"},
        {"rarity", "rare"},
        {"reputation", "harmful"},
        {"target", "C:\\docs\\a.txt"}},
       ""},
      {"reason 13 is outside the table", R"({"rl":"kavo.evt.sr.block","rv":{"Reason":13}})", "",
       nullptr, "Unrecognized or unsupported SR reason: 13"},
      {"a file-change report",
       R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{"ProcessPath":"C:\\p\\a.exe",)"
       R"("TargetPath":"C:\\d\\1.doc","BlockedCount":3}})",
       "access_control.file.reported",
       {{"blockedCount", 3}, {"processPath", "C:\\p\\a.exe"}, {"targetPath", "C:\\d\\1.doc"}},
       ""},
      {"the same path again is dropped",
       R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{"ProcessPath":"C:\\p\\a.exe"}})", "",
       nullptr, ""},
      {"another path is sent",
       R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{"ProcessPath":"C:\\p\\b.exe"}})",
       "access_control.file.reported",
       {{"processPath", "C:\\p\\b.exe"}},
       ""},
      {"an empty path is never sent",
       R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{"ProcessPath":""}})", "", nullptr, ""},
      {"an on-demand alert", R"({"rl":"kavo.evt.ods.alert","rv":{"act":"del"}})", "", nullptr,
       "Alert type was not recognized"},
      {"session 0 is the system",
       R"({"rl":"kavo.evt.wts.block","rv":{"URL":"http://bad.example/","SessionID":0}})",
       "web_traffic_scanning.url.block",
       {{"sessionId", 0}, {"url", "http://bad.example/"}, {"userName", "System"}},
       ""},
      {"a session id as a string",
       R"({"rl":"kavo.evt.ipaddress.block","rv":{"IP":"10.1.2.3","SessionID":"1"}})",
       "network_interceptor.ip.block",
       {{"ip", "10.1.2.3"}, {"sessionId", "1"}},
       "Failed to resolve userName by sessionId. Exception: "},
      {"a member the engine sent as null is left out",
       R"({"rl":"kavo.evt.wts.block","rv":{"URL":null,"Path":"C:\\b.exe"}})",
       "web_traffic_scanning.url.block",
       {{"processPath", "C:\\b.exe"}},
       ""},
      {"a DNS block without members", R"({"rl":"kavo.evt.dns.block","rv":{"Other":1}})", "",
       nullptr, "NorvAlertApi_SendAlert returned error: "},
      {"an on-access error",
       R"({"rl":"kavo.evt.oas.error","rv":{"obj":{"tp":"fs","ref":"C:\\f"},"engi":3,)"
       R"("engin":"av","err1":5}})",
       "on_access_scanner.error",
       {{"engine", {{"error", 5}, {"id", 3}, {"name", "av"}}},
        {"object", {{"reference", "C:\\f"}, {"type", "file"}}}},
       ""},
  };
  RunCases(cases);
}

// Malformed input ends in one of two ways. If the type cannot be told, nothing is queued; if a
// lesser member is bad, the alert goes out with what was read, as with "aa":7, which leaves
// infectionName alone in the data.
TEST_F(EngineTranslationTest, MalformedEventsAreLoggedAndDropped) {
  // The number 1e300 fits no integer type and the text "12" is not taken for the reason 12, so
  // both are dropped, with different log lines. The 5000 nested brackets are balanced and thus
  // valid JSON, so that event must still give its alert.
  const std::vector<TranslationCase> cases = {
      {"not JSON", "{\"rl\":", "", nullptr, "Exception: "},
      {"not an object", "[1,2]", "", nullptr, "Invalid json provided: [1,2]"},
      {"no rl", R"({"rv":{}})", "", nullptr, "Exception: "},
      {"rl not a string", R"({"rl":5,"rv":{}})", "", nullptr, "'rl' is not string: "},
      {"rv not an object", R"({"rl":"kavo.evt.oas.alert","rv":[]})", "", nullptr,
       "'rv' is not a valid json: "},
      {"act of the wrong type", R"({"rl":"kavo.evt.oas.alert","rv":{"act":1,"ifmly":"virus"}})", "",
       nullptr, "Unrecognized or unsupported event: rl='kavo.evt.oas.alert'"},
      {"a reason past any integer", R"({"rl":"kavo.evt.sr.block","rv":{"Reason":1e300}})", "",
       nullptr, "Unrecognized or unsupported event: rl='kavo.evt.sr.block'"},
      {"a reason as a string", R"({"rl":"kavo.evt.sr.block","rv":{"Reason":"12"}})", "", nullptr,
       "Alert type was not recognized"},
      {"available actions not a text keep what was built",
       R"({"rl":"kavo.evt.oas.alert","rv":{"act":"del","ifmly":"virus","iname":"X","aa":7}})",
       "on_access_scanner.file_infection.delete",
       {{"infectionName", "X"}},
       "Exception: "},
      {"a target not a text",
       R"({"rl":"kavo.evt.sr.block","rv":{"Reason":6,"Path":"C:\\m","Target":[1]}})",
       "sentrel.malware.block",
       {{"path", "C:\\m"}},
       "Exception: "},
      {"an error object of the wrong type",
       R"({"rl":"kavo.evt.oas.error","rv":{"obj":"text","engi":1}})",
       "on_access_scanner.error",
       {{"engine", {{"id", 1}}}},
       ""},
      {"a file-change report without a path",
       R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{}})", "", nullptr, "Exception: "},
      {"a file-change path of the wrong type",
       R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{"ProcessPath":5}})", "", nullptr, ""},
      {"deep nesting in a member nobody reads",
       R"({"rl":"kavo.evt.dns.block","rv":{"URL":"bad.example","Other":)" + std::string(5000, '[') +
           std::string(5000, ']') + "}}",
       "network_interceptor.dns.block",
       {{"dnsName", "bad.example"}},
       ""},
  };
  RunCases(cases);
  // A null text is ignored.
  Delete(u"windows.alerts.pending");
  // The last row above leaves its DNS record pending, so without the Delete the check for an empty
  // list would fail whatever the null text did.
  KAVOSDKAlertParser2 parser;
  parser.onOASAlert(nullptr, nullptr, 0, 0);
  EXPECT_TRUE(Pending().empty());
}

// Counts the file-change reports it is given; never fails.
std::vector<std::string> g_reportedSent;
// Stands in for the sending function when given to the parser's constructor. It is a plain
// function pointer without state of its own, hence the global list.
int RecordReport(const char*, const char* data) {
  g_reportedSent.push_back(json::parse(data).value("processPath", ""));
  return 0;
}

// Needs neither store nor log, as the parser sends through RecordReport. With N as the bound, the
// sent count goes N, N after the repeat of 0, N + 1 after the new path, N + 1 after the repeat of
// 1, and N + 2 when 0 is sent again.
TEST(EngineTranslationParts, TheReportedPathsForgetTheOldestPastTheirBound) {
  // The list is global and would keep the entries of an earlier run if the test is repeated in one
  // process.
  g_reportedSent.clear();
  KAVOSDKAlertParser2 parser(&RecordReport);
  auto report = [&](size_t index) {
    std::string event =
        R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{"ProcessPath":"C:\\p)" +
        std::to_string(index) + R"("}})";
    parser.onOASAlert(event.c_str(), nullptr, 0, 0);
  };
  for (size_t i = 0; i < KAVOSDKAlertParser2::kMaxReportedPaths; ++i) report(i);
  ASSERT_EQ(g_reportedSent.size(), KAVOSDKAlertParser2::kMaxReportedPaths);
  // A dropped repeat must not make the path count as recent: 0 stays the oldest and is the one
  // that the next new path pushes out.
  report(0);  // still remembered
  EXPECT_EQ(g_reportedSent.size(), KAVOSDKAlertParser2::kMaxReportedPaths);
  report(KAVOSDKAlertParser2::kMaxReportedPaths);  // one more: the oldest is forgotten
  // Has to come before the second report of 0, which is itself a new entry in a full set and
  // pushes out 1.
  report(1);                                       // the second oldest is still remembered
  report(0);
  ASSERT_EQ(g_reportedSent.size(), KAVOSDKAlertParser2::kMaxReportedPaths + 2);
  // The count alone would not tell which path was forgotten. Had the repeat refreshed 0, path 1
  // would have been sent again instead, giving the same N + 2 but with C:\p1 last.
  EXPECT_EQ(g_reportedSent.back(), "C:\\p0");
}

}  // namespace
