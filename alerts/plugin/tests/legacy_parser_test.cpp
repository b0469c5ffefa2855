// The old scheme's engine-event parser: a program built with the plug-in's parts takes the parser
// the plug-in object chooses without a client configuration and hands it engine events; each
// alert reaches the back-end simulator as one flat "alert" object through the metrics plug-in,
// carrying the helpers' user and computer names; on-access errors, repeated reports of a path and
// malformed events send nothing. The readers and texts are also checked one by one in process.
#include "legacy_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "named_facts.h"
#include "norv/string.h"
#include "status_testing.h"
#include "system_info.h"
#include "win32/wts.h"

namespace {

using nlohmann::json;

// Whole seconds, rounded down. The test reads it before and after the child's run, and since
// clientDate is itself a whole number of seconds, an alert made in the same second as either
// reading still falls inside the range.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The engine's stand-in: the plug-in object's parser fed with the events of the arguments (and a
// null event first). 0 when the parser was the old scheme's.
TOLM_TEST_CHILD(LegacyEventsProgram) {
  DelayLoadErrorInfo error{};
  // The exit codes tell the steps apart: 101 when the library does not load, 102 when the parser
  // is of another class. The parent expects 0, so its failure message shows which step went wrong.
  if (DelayLoadLibrary(100, norv::alerts::ostrel::TolmDpApi_DelayLoadInitialize, &error) != 0)
    return 101;
  status_test::AllowSending allow;
  AlertSenderTelemetry sender(allow);
  AlertSenderPlugin plugin;
  // The raw pointer that createAlertParser returns is owned here. Locals go in reverse order, so
  // the parser is destroyed before the plug-in and the sender it was given.
  std::unique_ptr<IKAVOSDKAlertParser> parser(plugin.createAlertParser(&sender));
  // The cast gives null for a null parser as well as for one of another class, so both end in 102
  // before anything is called on the parser.
  if (dynamic_cast<KAVOSDKAlertParser*>(parser.get()) == nullptr) return 102;
  parser->onOASAlert(nullptr, nullptr, 0, 0);
  // One parser takes all the events in the order of the arguments. It has to be the same one,
  // because the repeated report is dropped only by a parser that has already seen its path.
  for (const std::string& event : args) parser->onOASAlert(event.c_str(), nullptr, 0, 0);
  return 0;
}

namespace {

// One row serves both the test with real services and the one in process; the first member only
// labels failures.
struct EventCase {
  const char* what;
  // Handed to the parser as raw text, so it need not be JSON.
  const char* event;
  // The alert's members but clientDate, userName and computerName; null: nothing is sent.
  const char* alert;
};

const EventCase kEventCases[] = {
    {"no rl is a manual scan, the action from act", R"({"rv":{"file":"C:\\a\\eicar.com",
      "iname":"EICAR-Test-File","act":"del","Hash":"3395856ce81f2b7382dee72602f798b642f14140"}})",
     R"({"alertType":"file","action":"deleted","filePath":"C:\\a\\eicar.com",
      "name":"EICAR-Test-File","sha1":"3395856ce81f2b7382dee72602f798b642f14140"})"},
    {"no rl with itype spyware", R"({"rv":{"file":"C:\\a\\spy.exe","iname":"Spy.Gen",
      "itype":"spyware","act":"bl"}})",
     R"({"alertType":"spyware","action":"blocked","filePath":"C:\\a\\spy.exe","name":"Spy.Gen"})"},
    {"on-access errors are never sent", R"({"rl":"kavo.evt.oas.error","rv":{"file":"C:\\err"}})",
     nullptr},
    {"behaviour block without a detection", R"({"rl":"kavo.evt.sr.block","rv":{"Reason":12,
      "Rarity":1,"Reputation":-5,"Path":"C:\\sr\\x.exe"}})",
     R"({"alertType":"ransomware_behavior","action":"blocked","filePath":"C:\\sr\\x.exe",
      "name":"Rarity: 1, Reputation: -5"})"},
    {"behaviour block of another reason with a detection", R"({"rl":"kavo.evt.sr.block",
      "rv":{"Reason":3,"Detection":"Trojan.Beh","Path":"C:\\sr\\y.exe"}})",
     R"({"alertType":"file","action":"blocked","filePath":"C:\\sr\\y.exe","name":"Trojan.Beh"})"},
    {"a reported change", R"({"rl":"kavo.evt.oas.ac.file_change_reported",
      "rv":{"ProcessPath":"C:\\p\\evil.exe"}})",
     R"({"alertType":"ransomware_access_control","action":"reported",
      "filePath":"C:\\p\\evil.exe","name":""})"},
    {"the same path reported again", R"({"rl":"kavo.evt.oas.ac.file_change_reported",
      "rv":{"ProcessPath":"C:\\p\\evil.exe"}})",
     nullptr},
    {"a report without a path", R"({"rl":"kavo.evt.oas.ac.file_change_reported","rv":{}})",
     nullptr},
    {"a blocked access", R"({"rl":"kavo.evt.oas.ac.file_block","rv":{"ProcessPath":"C:\\p\\w.exe",
      "TargetPath":"\\\\?\\C:\\docs\\a.docx"}})",
     R"({"alertType":"ransomware_access_control","action":"blocked","filePath":"C:\\p\\w.exe",
      "name":"","target":"C:\\docs\\a.docx"})"},
    {"quarantined wins over act", R"({"rl":"kavo.evt.oas.detect","rv":{"obj":{"ref":"C:\\q\\1.exe"},
      "qrid":12,"act":"del","iname":"Q.One"}})",
     R"({"alertType":"file","action":"quarantined","filePath":"C:\\q\\1.exe","name":"Q.One",
      "quarantineObjectId":12})"},
    {"an act text it does not know",
     R"({"rv":{"file":"C:\\q\\2.exe","act":"quar","iname":"Q.Two"}})",
     R"({"alertType":"file","action":"none","filePath":"C:\\q\\2.exe","name":"Q.Two"})"},
    {"url reputation above 80", R"({"rv":{"file":"C:\\u\\81","iname":"ruvo","Reputation":81}})",
     R"({"alertType":"file","action":"none","filePath":"C:\\u\\81","name":"Trusted URL"})"},
    {"url reputation below -80", R"({"rv":{"file":"C:\\u\\-81","iname":"ruvo","Reputation":-81}})",
     R"({"alertType":"file","action":"none","filePath":"C:\\u\\-81","name":"Malicious URL"})"},
    {"url reputation 0", R"({"rv":{"file":"C:\\u\\0","iname":"ruvo","Reputation":0}})",
     R"({"alertType":"file","action":"none","filePath":"C:\\u\\0","name":"Unrated URL"})"},
    {"an empty obj.ref and a Path", R"({"rv":{"obj":{"ref":""},"Path":"C:\\path\\set.exe",
      "iname":"P","act":"ren"}})",
     R"({"alertType":"file","action":"renamed","filePath":"C:\\path\\set.exe","name":"P"})"},
    {"a null TargetPath and a Target", R"({"rv":{"file":"C:\\t\\src.exe","TargetPath":null,
      "Target":"\\\\?\\C:\\t\\target.txt","iname":"T","act":"dis"}})",
     R"({"alertType":"file","action":"disinfected","filePath":"C:\\t\\src.exe","name":"T",
      "target":"C:\\t\\target.txt"})"},
    {"a blocked web page", R"({"rl":"kavo.evt.wts.block","rv":{"URL":"http://bad.example/x"}})",
     R"({"alertType":"webtraffic","action":"blocked","filePath":"","name":"http://bad.example/x"})"},
    {"mistyped values take their defaults", R"({"rv":{"file":7,"stats":{"file":"C:\\s\\t.exe"},
      "qrid":"12","act":5,"iname":["x"],"Hash":""}})",
     R"({"alertType":"file","action":"none","filePath":"C:\\s\\t.exe","name":""})"},
    {"no JSON", "not json at all", nullptr},
    {"no object", "[1,2,3]", nullptr},
    {"no rv", R"({"rl":"kavo.evt.wts.block"})", nullptr},
    {"rv not an object", R"({"rl":"kavo.evt.wts.block","rv":5})", nullptr},
};

// The alert without the members that vary with time and machine.
json Stable(json alert) {
  // Works on its own copy, so the caller can still check the three members. Erasing an absent key
  // does nothing, so a missing member goes unnoticed here and the callers compare the names
  // themselves.
  alert.erase("clientDate");
  alert.erase("userName");
  alert.erase("computerName");
  return alert;
}

class LegacyParserTest : public status_test::UpstreamTest {};

TEST_F(LegacyParserTest, EngineEventsReachTheSimulatorAsFlatAlertsWithTheHelpersNames) {
  // A user logged on to the console, whom the helpers name.
  DWORD session = 0;
  // Comes before the names are read, since the expected user name is taken from the same helpers
  // that the child's parser uses.
  ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &session), 0u);
  const std::string userName = Helpers::getUserName();
  const std::string computerName = Helpers::getComputerName();
  // rfind with position 0 tests only the start of the text: it returns 0 when the name begins with
  // "unknown_user". Without this check the later comparison could pass with the placeholder on
  // both sides.
  ASSERT_NE(userName.rfind("unknown_user", 0), 0u) << userName;

  RegisterPelvane();
  pid_t host = StartAll();
  std::vector<std::string> events;
  std::vector<json> expected;
  for (const EventCase& item : kEventCases) {
    events.push_back(item.event);
    // Rows with a null alert are still sent but add nothing here, so an alert sent for one of them
    // shows up as a surplus.
    if (item.alert != nullptr) expected.push_back(json::parse(item.alert));
  }
  // The two readings enclose the child's whole life, from before its start to after its exit, so
  // each clientDate must lie between them.
  int64_t before = NowSeconds();
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("LegacyEventsProgram", events)),
            0);
  int64_t after = NowSeconds();
  // The child's exit does not mean that its alerts have arrived, so the test waits for the
  // expected number before it reads them.
  ASSERT_TRUE(WaitForIngested("alert", "obrik-alert-message-v1", expected.size()))
      << ReadLog(u"MetricsPlugin");

  std::vector<json> alerts = IngestedAlerts();
  // The wait is for a number of alerts; this check also refuses any surplus that has arrived by
  // now.
  ASSERT_EQ(alerts.size(), expected.size());
  std::vector<json> stable;
  for (const json& alert : alerts) {
    EXPECT_EQ(alert.value("userName", ""), userName);
    EXPECT_EQ(alert.value("computerName", ""), computerName);
    ASSERT_TRUE(alert["clientDate"].is_number_unsigned()) << alert.dump();
    uint64_t clientDate = alert["clientDate"].get<uint64_t>();
    // clientDate is in milliseconds but carries whole seconds: 1700000000000 passes and gives
    // 1700000000 for the range check, while 1700000000123 would fail.
    EXPECT_EQ(clientDate % 1000, 0u);
    EXPECT_GE(clientDate / 1000, static_cast<uint64_t>(before));
    EXPECT_LE(clientDate / 1000, static_cast<uint64_t>(after));
    stable.push_back(Stable(alert));
  }
  // The metrics plug-in keeps the order of its queue; compare as sets all the same.
  auto byText = [](const json& a, const json& b) { return a.dump() < b.dump(); };
  // The JSON library keeps object keys sorted, so equal alerts give equal text whatever order
  // their members were set in, and both lists sort alike.
  std::sort(stable.begin(), stable.end(), byText);
  std::sort(expected.begin(), expected.end(), byText);
  // Compared as indented text, one member to a line, so that a failure shows the differing lines.
  EXPECT_EQ(json(stable).dump(1), json(expected).dump(1));
  EXPECT_EQ(StopServices(host), 0);
}

// A sender that keeps what it was given.
class KeepingSender : public IAlertSender {
 public:
  // Stores a copy, so the alerts can be read after the parser's call has returned.
  void sendAlert(const json& value) override { alerts.push_back(value); }
  bool sendSettingsUpstream(const json&) override { return true; }
  std::vector<json> alerts;
};

TEST(LegacyParserParts, EachEventGivesItsAlertInProcess) {
  KeepingSender sender;
  NamedFacts names("DOMAIN\\user", "HOST");
  // The parser gets the sender and the names from outside; both are declared first and so outlive
  // it.
  KAVOSDKAlertParser parser(sender, &names);
  for (const EventCase& item : kEventCases) {
    // The sender gathers alerts over the whole table, so each row is judged by growth: one more
    // alert, or none for a null row.
    size_t before = sender.alerts.size();
    parser.onOASAlert(item.event, nullptr, 0, 0);
    if (item.alert == nullptr) {
      EXPECT_EQ(sender.alerts.size(), before) << item.what;
      continue;
    }
    // Stops the test when nothing was sent, since back() on an empty vector is undefined.
    ASSERT_EQ(sender.alerts.size(), before + 1) << item.what;
    const json& alert = sender.alerts.back();
    EXPECT_EQ(Stable(alert), json::parse(item.alert)) << item.what;
    EXPECT_EQ(alert["userName"], "DOMAIN\\user");
    EXPECT_EQ(alert["computerName"], "HOST");
  }
}

TEST(LegacyParserParts, ReadersTakeDefaultsAndNumbersOfEveryKind) {
  json rv = json::parse(R"({"i":-7,"u":4294967297,"f":-3.9,"big":1e30,"b":true,"s":"text",
    "n":null,"o":{"s":"inner"}})");
  struct IntCase {
    const char* pointer;
    int32_t expected;
  };
  // Integers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1. Fractions are cut towards
  // zero, so -3.9 gives -3, and a float too large is held at 2147483647. Booleans, texts, absent
  // members and a pointer without its leading slash all give 0.
  for (const IntCase& item :
       {IntCase{"/i", -7}, IntCase{"/u", 1}, IntCase{"/f", -3}, IntCase{"/big", 2147483647},
        IntCase{"/b", 0}, IntCase{"/s", 0}, IntCase{"/missing", 0}, IntCase{"bad pointer", 0}})
    EXPECT_EQ(legacy_json::getJSONInt(rv, item.pointer), item.expected) << item.pointer;
  EXPECT_EQ(legacy_json::getJSONString(rv, "/o/s", u"d"), u"inner");
  EXPECT_EQ(legacy_json::getJSONString(rv, "/i", u"d"), u"d");
  EXPECT_EQ(legacy_json::getJSONString(rv, "/missing", u"d"), u"d");
  // A null in the first place counts as absent, so the second is read.
  EXPECT_EQ(legacy_json::getOneOfJSONStrings(rv, "/n", "/s", u"d"), u"text");
  EXPECT_EQ(legacy_json::getOneOfJSONStrings(rv, "/o/s", "/s", u"d"), u"inner");
  // A number in the first place does not fall through: "/i" holds -7, so the default comes back
  // although "/s" has a text.
  EXPECT_EQ(legacy_json::getOneOfJSONStrings(rv, "/i", "/s", u"d"), u"d");
  // Values outside the known ones give "unknown", which differs from the "unspecified" of action
  // 5.
  EXPECT_EQ(KAVOSDKAlertParser::alertTypeToString(9), "unknown");
  EXPECT_EQ(KAVOSDKAlertParser::alertActionToString(-1), "unknown");
  EXPECT_EQ(KAVOSDKAlertParser::alertTypeToString(4), "bootsector");
  EXPECT_EQ(KAVOSDKAlertParser::alertActionToString(5), "unspecified");
}

TEST(LegacyParserParts, UrlReputationBoundaries) {
  KeepingSender sender;
  NamedFacts names("DOMAIN\\user", "HOST");
  KAVOSDKAlertParser parser(sender, &names);
  struct Case {
    int reputation;
    const char* name;
  };
  // Each pair of neighbours pins one edge: -81 and -80, -21 and -20, -1 and 0, 0 and 1, 80 and 81.
  // Both 80 and -80 still belong to the milder band.
  for (const Case& item :
       {Case{-81, "Malicious URL"}, Case{-80, "Unsafe URL"}, Case{-21, "Unsafe URL"},
        Case{-20, "Suspicious URL"}, Case{-1, "Suspicious URL"}, Case{0, "Unrated URL"},
        Case{1, "Safe URL"}, Case{80, "Safe URL"}, Case{81, "Trusted URL"}}) {
    // The iname "ruvo" makes getName take the name from the reputation. It is called directly, so
    // no event is parsed and the sender stays unused.
    json rv = {{"iname", "ruvo"}, {"Reputation", item.reputation}};
    EXPECT_EQ(NorvString::WideToUtf8(parser.getName(u"ManualScan", rv)), item.name)
        << item.reputation;
  }
}

}  // namespace
