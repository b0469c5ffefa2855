// The event-log sink in the test process over the real event log, its providers installed from
// the product's manifest with the eventlog tool, and its filters following the real store: every
// alert type's event and message, the templates' edge cases, providers that are not installed,
// and the manifest checked against the sink's own tables.
#include "evt_sink.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pelvane_testing.h"
#include "win32/machine.h"
#include "win32/utf.h"

namespace {

using nlohmann::json;
using norv::alerts::AlertRecord;
using norv::alerts::TolmEvtAlertSink;
using win32::eventlog::Record;

// The 0.1234567 s beyond the whole second must not reach the event. Its time field counts seconds,
// so 17000000001234567 / 10000000 becomes the 1700000000 that the tests expect in fields[1].
constexpr int64_t kClientDate = 17000000001234567;  // 100-ns units: 1700000000 s and a bit

// The alert data that fills every placeholder of every template.
json FullAlertData() {
  // One object serves all alert types, because members that a template does not name have no
  // effect on its message. A template that reads a new member needs it added here, or the test
  // over all types finds the unknown-value text in its message.
  return json{{"path", "C:\\bad.exe"},
              {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
              {"dnsName", "bad.example"},
              {"ip", "203.0.113.9"},
              {"processPath", "C:\\app.exe"},
              {"targetPath", "C:\\Data\\doc.txt"},
              {"ids", {{"ruleId", 42}}},
              {"target", {{"path", "C:\\tool.exe"}, {"sha1", "0123"}}},
              {"installer", {{"path", "C:\\setup.msi"}, {"sha1", "4567"}}},
              {"error", {{"message", "Rule is broken"}}},
              {"infectionName", "EICAR-Test-File"},
              {"infectionType", "Adware"},
              {"object", {{"type", "file"}, {"reference", "C:\\x"}}},
              {"engine", {{"name", "Main"}, {"error", "timeout"}}},
              {"daysFromLastUpdate", 12},
              {"sourceName", "Norvane"},
              {"updateName", "KB1"},
              {"url", "http://bad.example/"},
              {"deviceName", "USB stick"},
              {"deviceId", "USB\\VID_1"},
              {"appliedRule", "Block all"}};
}

std::string FieldString(const win32::eventlog::Field& field) {
  return win32::eventlog::FieldText(field);
}

// Runs each test against a store process of its own and the real event log. A test that needs a
// sink makes it as a local, after SetUp has started the store and before TearDown stops it, so the
// sink's filters have a store to follow for as long as the sink lives. Providers are not installed
// here, because some tests need them to be absent at first.
class EvtSinkTest : public pelvane_test::PelvaneTest {
 protected:
  void SetUp() override {
    PelvaneTest::SetUp();
    // The event log's folder, as `machine check` makes it.
    win32::machine::OpenOwnedFolder("eventlog", 01777);
    store_ = StartStore();
  }
  void TearDown() override {
    // Without a started store, store_ is not positive and there is nothing to stop. The exit code
    // is checked with EXPECT because a failing ASSERT would return at once and skip the base
    // class's TearDown.
    if (store_ > 0) {
      EXPECT_EQ(StopStore(store_), 0);
    }
    PelvaneTest::TearDown();
  }
  static void Eventlog(const std::vector<std::string>& arguments) {
    // A failing ASSERT leaves only this helper, not the test that called it, so later checks of
    // that test may fail as well. The tool's error output in the message points to the first
    // cause.
    win32::testing::ProgramRun run = win32::testing::RunProgram(EVENTLOG_TOOL, arguments, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  static void InstallProviders() { Eventlog({"install", PROVIDERS_MANIFEST}); }
  // Reads the whole log, not just what the last call wrote. The tests index the result in writing
  // order, oldest first, and their exact counts rely on a log that is empty when the test starts.
  static std::vector<Record> Records() { return win32::eventlog::ReadRecords({}); }
  static AlertRecord Alert(const std::string& type, const json& data = FullAlertData()) {
    return AlertRecord{kClientDate, type, data};
  }
  // The message of the one record the sink writes for an alert.
  std::string MessageOf(TolmEvtAlertSink& sink, const AlertRecord& alert) {
    // Counting before and after lets several alerts share one log, as the template cases do.
    // ASSERT cannot be used in a method that returns a value, so the checks are EXPECTs and the
    // guard below returns an empty text instead of calling back() on an empty list or reading an
    // older record's message.
    size_t before = Records().size();
    EXPECT_TRUE(sink.sendAlert(alert));
    std::vector<Record> records = Records();
    EXPECT_EQ(records.size(), before + 1);
    if (records.size() != before + 1 || records.back().fields.empty()) return {};
    return FieldString(records.back().fields[0]);
  }

  pid_t store_ = 0;
};

TEST_F(EvtSinkTest, MalwareBlockWritesEventOneOfTheSentrelProviderWithItsMessage) {
  InstallProviders();
  TolmEvtAlertSink sink;
  EXPECT_EQ(sink.getName(), u"tolm_event_log_alert_sink");
  // Just the two members that this template reads, so that the whole message and the copy of the
  // data in the last field can be compared exactly.
  json data = {{"path", "C:\\bad.exe"}, {"sha1", "abc123"}};
  ASSERT_TRUE(sink.sendAlert(Alert("sentrel.malware.block", data)));
  std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const Record& record = records[0];
  EXPECT_EQ(record.providerName, u"Norvane-QLM-Norvane Sentrel");
  EXPECT_EQ(record.descriptor.Id, 1);
  EXPECT_EQ(record.descriptor.Version, 0);
  EXPECT_EQ(record.descriptor.Channel, 9);
  EXPECT_EQ(record.descriptor.Level, 1);
  EXPECT_EQ(record.descriptor.Opcode, 0);
  EXPECT_EQ(record.descriptor.Task, 0);
  // The keyword is the top bit of the 64-bit mask alone; the manifest test requires each provider
  // to declare this same value.
  EXPECT_EQ(record.descriptor.Keyword, 1ULL << 63);
  // The sink writes from the process it lives in, which here is the test itself.
  EXPECT_EQ(record.processId, static_cast<uint32_t>(::getpid()));
  ASSERT_EQ(record.fields.size(), 4u);
  EXPECT_EQ(FieldString(record.fields[0]),
            "Sentrel blocked a malware action. \nMalware path: C:\\bad.exe \nFile hash: abc123");
  EXPECT_EQ(record.fields[0].type, win32::eventlog::FieldType::kUnicodeString);
  // Exactly one terminating NUL.
  std::string bytes = record.fields[0].bytes;
  // The text is UTF-16, two bytes to a unit, so four bytes hold the last character and the NUL.
  // With fewer, size() - 4 would wrap around and substr would throw. The last two bytes must be
  // zero and the two before them, the "3" that ends the hash, must not be.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
  EXPECT_NE(bytes.substr(bytes.size() - 4, 2), std::string(2, '\0'));
  EXPECT_EQ(FieldString(record.fields[1]), "1700000000");
  EXPECT_EQ(record.fields[1].type, win32::eventlog::FieldType::kInt64);
  EXPECT_EQ(FieldString(record.fields[2]), "sentrel.malware.block");
  // Parsing shows that the field holds the same value as the alert's data. The next check is
  // stricter: it wants the exact text of dump(), with no added spaces and the keys in json's own
  // order.
  EXPECT_EQ(json::parse(FieldString(record.fields[3])), data);
  EXPECT_EQ(FieldString(record.fields[3]), data.dump());
}

TEST_F(EvtSinkTest, EveryAlertTypeWritesItsEventWithEveryPlaceholderFilled) {
  struct Expected {
    USHORT id;
    UCHAR level;
    std::u16string provider;
  };
  // The tables as the product's documentation gives them, by type.
  const std::map<std::string, Expected> expected = {
      {"sentrel.malware.block", {1, 1, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.admin.block", {2, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.user.block", {3, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.modifying_settings.block", {4, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.modifying_another_process.block", {5, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.modifying_file_or_folder.block", {6, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.suspicious_behaviour.block", {7, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.riskware.block", {8, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.rare.block", {9, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.network_access.block", {10, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.exploit.block", {11, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.unwanted_application.block", {12, 2, u"Norvane-QLM-Norvane Sentrel"}},
      {"sentrel.ransomware.block", {13, 1, u"Norvane-QLM-Norvane Sentrel"}},
      {"network_interceptor.dns.block", {50, 3, u"Norvane-QLM-Norvane Network filter"}},
      {"network_interceptor.ip.block", {51, 3, u"Norvane-QLM-Norvane Network filter"}},
      {"access_control.file.block", {80, 4, u"Norvane-QLM-Norvane Kelvane"}},
      {"access_control.file.reported", {80, 4, u"Norvane-QLM-Norvane Kelvane"}},
      {"application_control.application_start.block",
       {70, 4, u"Norvane-QLM-Norvane Application Control"}},
      {"application_control.module_load.block",
       {71, 4, u"Norvane-QLM-Norvane Application Control"}},
      {"application_control.installation_start.block",
       {72, 4, u"Norvane-QLM-Norvane Application Control"}},
      {"application_control.settings.error", {73, 4, u"Norvane-QLM-Norvane Application Control"}},
      {"offload_scanning_agent.connection.established",
       {90, 4, u"Norvane-QLM-Norvane Offload Scanning Agent"}},
      {"offload_scanning_agent.connection.error",
       {91, 1, u"Norvane-QLM-Norvane Offload Scanning Agent"}},
      {"on_access_scanner.file_infection.nothing", {20, 4, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.file_infection.block", {21, 1, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.file_infection.disinfect", {22, 3, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.file_infection.rename", {23, 3, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.file_infection.delete", {24, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.file_infection.quarantine",
       {25, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.system_infection.nothing", {26, 4, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.system_infection.block", {27, 1, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.system_infection.disinfect",
       {28, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.system_infection.rename", {29, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.system_infection.delete", {30, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.spyware.nothing", {31, 3, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.spyware.block", {32, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.spyware.disinfect", {33, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.spyware.rename", {34, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.spyware.delete", {35, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.spyware.quarantine", {36, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.error", {37, 2, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.engine.updates.outdated", {38, 1, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.reboot.required", {39, 1, u"Norvane-QLM-Norvane File scanning"}},
      {"on_access_scanner.update.failed", {40, 1, u"Norvane-QLM-Norvane File scanning"}},
      {"web_traffic_scanning.url.block", {60, 2, u"Norvane-QLM-Norvane Web traffic scanning"}},
      {"software_updater.reboot.required", {100, 1, u"Norvane-QLM-Norvane Software Updater"}},
      {"device_control.device.blocked", {120, 3, u"Norvane-QLM-Norvane Device Control"}},
  };
  // A map drops a second entry with the same key without a word, so the count catches a type
  // listed twice or lost in an edit. There are 47 types but only 46 event ids, because
  // access_control.file.block and access_control.file.reported share event 80.
  ASSERT_EQ(expected.size(), 47u);
  InstallProviders();
  TolmEvtAlertSink sink;
  // The sink lists exactly these types.
  std::set<std::string> listed;
  // The types are collected from the sink's own tables through its provider map. Comparing whole
  // sets fails in both directions, for a type the sink lacks as well as for one that the table
  // above lacks, so a new alert type must be added in both places.
  for (const auto& [prefix, provider] : sink.providerInfoMap().providers())
    for (const auto& [type, event] : provider->events()) listed.insert(type);
  std::set<std::string> documented;
  for (const auto& [type, event] : expected) documented.insert(type);
  EXPECT_EQ(listed, documented);

  // Each type is sent once with the full data, and the first refusal ends the test with the type's
  // name. The records are then matched by the type in fields[2], not by their position.
  for (const auto& [type, want] : expected) ASSERT_TRUE(sink.sendAlert(Alert(type))) << type;
  std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), expected.size());
  std::set<std::string> written;
  for (const Record& record : records) {
    ASSERT_EQ(record.fields.size(), 4u);
    std::string type = FieldString(record.fields[2]);
    SCOPED_TRACE(type);
    written.insert(type);
    auto found = expected.find(type);
    // This must be fatal, since the lines after it read through the iterator, and end() must not
    // be dereferenced.
    ASSERT_NE(found, expected.end());
    EXPECT_EQ(record.descriptor.Id, found->second.id);
    EXPECT_EQ(record.descriptor.Level, found->second.level);
    EXPECT_EQ(record.descriptor.Channel, 9);
    EXPECT_EQ(record.descriptor.Keyword, 1ULL << 63);
    EXPECT_EQ(record.providerName, found->second.provider);
    std::string message = FieldString(record.fields[0]);
    // A placeholder that was never closed is copied as it stands, so a leftover "${" betrays a
    // broken template. The next check covers the other failure, a placeholder whose member is
    // missing from the full data or is of a kind that cannot be shown as text.
    EXPECT_EQ(message.find("${"), std::string::npos) << message;
    EXPECT_EQ(message.find("<Unknown value>"), std::string::npos) << message;
    EXPECT_EQ(FieldString(record.fields[1]), "1700000000");
  }
  // Together with the equal number of records this proves one event per type: 47 records with 47
  // different types leave no room for a type written twice.
  EXPECT_EQ(written, documented);
}

TEST_F(EvtSinkTest, TemplateEdgeCases) {
  InstallProviders();
  TolmEvtAlertSink sink;
  struct Case {
    const char* situation;
    std::string type;
    json data;
    std::string message;
  };
  // Texts, numbers and booleans are shown as their value, while a member that is absent, null, an
  // array or an object becomes the unknown-value text. Such a gap does not stop the event: each
  // case must still write exactly one record. The daysFromLastUpdate cases change only the kind of
  // the value, so the rest of the message stays the same.
  const std::vector<Case> cases = {
      {"an integer",
       "on_access_scanner.engine.updates.outdated",
       {{"daysFromLastUpdate", 12}},
       "Databases are old: \nthe latest database file is 12 days old."},
      {"a floating-point number with six decimals",
       "on_access_scanner.engine.updates.outdated",
       {{"daysFromLastUpdate", 2.5}},
       "Databases are old: \nthe latest database file is 2.500000 days old."},
      {"a boolean",
       "on_access_scanner.engine.updates.outdated",
       {{"daysFromLastUpdate", true}},
       "Databases are old: \nthe latest database file is true days old."},
      {"an absent member", "on_access_scanner.engine.updates.outdated", json::object(),
       "Databases are old: \nthe latest database file is <Unknown value> days old."},
      {"an object member",
       "on_access_scanner.engine.updates.outdated",
       {{"daysFromLastUpdate", {{"n", 1}}}},
       "Databases are old: \nthe latest database file is <Unknown value> days old."},
      {"a null and an array",
       "network_interceptor.ip.block",
       {{"ip", nullptr}, {"processPath", json::array({1})}},
       "IP address is blocked. \nIP: <Unknown value> \nApplication path: <Unknown value>"},
      {"a nested pointer",
       "application_control.settings.error",
       {{"error", {{"message", "Bad rule"}}}, {"ids", {{"ruleId", "r-7"}}}},
       "An error occurred. \nBad rule. \nRule ID: r-7"},
      {"alert data that is not an object", "device_control.device.blocked", json::array({"x"}),
       "Device '<Unknown value>' (id:<Unknown value>) has been blocked. Applied rule "
       "'<Unknown value>'."},
      {"a template without placeholders",
       "software_updater.reboot.required",
       {{"extra", 1}},
       "Restart the computer to finish installing software updates."},
  };
  // The cases share one sink and one log, so the records pile up and MessageOf looks at the newest
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    EXPECT_EQ(MessageOf(sink, Alert(c.type, c.data)), c.message);
  }
}

TEST_F(EvtSinkTest, APlaceholderWithoutClosingBraceCopiesTheRestLiterally) {
  norv::alerts::SentrelProviderInfo provider;
  // The first placeholder is closed and becomes "p". The second has no closing brace, so
  // everything from its "${" to the end of the template is copied, and the sha1 in the data is not
  // used. The event is added to a local provider and only formatted, which needs neither a sink
  // nor an installed provider.
  provider.addEvent("sentrel.test.unclosed", norv::alerts::MakeAlertEventDescriptor(1, 1),
                    u"Path: ${/path} then ${/sha1 and more");
  AlertRecord alert = Alert("sentrel.test.unclosed", {{"path", "p"}, {"sha1", "s"}});
  EXPECT_EQ(provider.formatEventMessage(alert), u"Path: p then ${/sha1 and more");
  // Placeholders are JSON pointers. The empty one names the whole document, an object that has no
  // text form; "path" lacks the leading slash that a pointer needs; and in "/a~1b" the "~1" stands
  // for a slash, so it finds the member "a/b".
  provider.addEvent("sentrel.test.pointer", norv::alerts::MakeAlertEventDescriptor(1, 1),
                    u"[${}] [${path}] [${/a~1b}]");
  alert = Alert("sentrel.test.pointer", {{"a/b", "slash"}});
  EXPECT_EQ(provider.formatEventMessage(alert), u"[<Unknown value>] [<Unknown value>] [slash]");
}

TEST_F(EvtSinkTest, TypesWithoutAProviderOrEventAreRefusedAndWriteNothing) {
  InstallProviders();
  TolmEvtAlertSink sink;
  // The type must match a listed one in full: a bare prefix, a shortened type, a longer one and
  // another letter case are all turned down. The answer is false and not an exception, because a
  // later try would end the same way.
  for (const char* type : {"sentrel", "sentrel.", "sentrel.malware", "sentrel.malware.block.x",
                           "unknown.type", "", "SENTREL.malware.block"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(sink.sendAlert(Alert(type)));
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(EvtSinkTest, ProvidersThatAreNotInstalledAreRefusedAndAskedAgainEveryAlert) {
  // The sink is made before its providers are installed, so the second call succeeds only if the
  // sink looks for the provider again at each alert instead of keeping its first answer.
  TolmEvtAlertSink sink;
  EXPECT_FALSE(sink.sendAlert(Alert("sentrel.malware.block")));
  InstallProviders();
  EXPECT_TRUE(sink.sendAlert(Alert("sentrel.malware.block")));
  // Removing one provider by name must stop that provider's alerts at once and leave the others
  // working, as the network alert after it shows.
  Eventlog({"uninstall", "Norvane-QLM-Norvane Sentrel"});
  EXPECT_FALSE(sink.sendAlert(Alert("sentrel.malware.block")));
  EXPECT_TRUE(sink.sendAlert(Alert("network_interceptor.dns.block")));
  std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].descriptor.Id, 1);
  EXPECT_EQ(records[1].descriptor.Id, 50);
}

TEST_F(EvtSinkTest, AnEventTooLargeForTheLogIsRefusedNotKeptForever) {
  InstallProviders();
  TolmEvtAlertSink sink;
  // Past the event log's 65535 bytes of an event: no retry could ever write it.
  json data = {{"path", std::string(70000, 'p')}, {"sha1", "s"}};
  // False means that the alert is given up. An exception here would make it one to offer again,
  // and it would come back without end.
  EXPECT_FALSE(sink.sendAlert(Alert("sentrel.malware.block", data)));
  EXPECT_TRUE(Records().empty());
}

TEST_F(EvtSinkTest, AWriteTheLogCannotTakeNowKeepsTheAlertForTheRetry) {
  InstallProviders();
  TolmEvtAlertSink sink;
  // A flood period (with a probe entry that shows when the setting has arrived).
  Store(
      norv::alerts::kEvtFloodFilterPath,
      json{{"enabled", true}, {"period", 3600000}, {"list", json::array({"sentrel.", "probe."})}});
  // The first poll after the setting arrives counts as a pass of the "probe." entry, and the next
  // one within the hour (3600000 ms) is held back, which ends the wait. Polling with a "sentrel."
  // type would use up the very period that this test examines.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink.isFiltered("probe.alert"); }));
  ASSERT_TRUE(sink.sendAlert(Alert("network_interceptor.dns.block")));  // the log exists
  // Another connection of root's (no other account can open root's live log) holds its write
  // lock past the writer's wait.
  std::filesystem::path log = win32::machine::Root() / "eventlog" / "S-1-5-18.live";
  sqlite3* holder = nullptr;
  // Without the create flag the open fails if the log file is missing, which is why an alert was
  // written first. That alert's type is not in the flood list, so it leaves the "sentrel." period
  // untouched.
  ASSERT_EQ(sqlite3_open_v2(log.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take it only at the
  // first write and leave the log free for the sink.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The exception tells the caller to keep the alert, unlike false, which gives it up. EXPECT lets
  // the test go on to release the lock even when this check fails.
  EXPECT_THROW(sink.sendAlert(Alert("sentrel.malware.block")), norv::alerts::sink_unavailable);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // Offered again, it is written: the failed try did not start the flood period.
  EXPECT_TRUE(sink.sendAlert(Alert("sentrel.malware.block")));
  std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].descriptor.Id, 1);
}

TEST_F(EvtSinkTest, ATextThatEndsWithANulIsPassedWithoutASecondOne) {
  InstallProviders();
  norv::alerts::SentrelProviderInfo provider;
  // The length of 5 makes the string keep its NUL as a character; built from the literal alone it
  // would end before it. The payload goes straight to MakeReport, since the sink would build its
  // own texts.
  norv::alerts::EventPayload payload = {std::u16string(u"ends\0", 5), 7LL, std::u16string(u"t"),
                                        std::u16string()};
  ASSERT_TRUE(norv::alerts::MakeReport(
      provider.getProviderGuid(), *provider.getEventDescriptor("sentrel.malware.block"), payload));
  std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].fields.size(), 4u);
  // Five units of two bytes give 10; a second NUL would give 12.
  EXPECT_EQ(records[0].fields[0].bytes.size(), 10u);  // "ends" and its one NUL
  EXPECT_EQ(records[0].fields[1].bytes.size(), 8u);
  EXPECT_EQ(records[0].fields[2].bytes.size(), 4u);  // "t" and the NUL added
  EXPECT_EQ(records[0].fields[3].bytes.size(), 2u);  // an empty text is its NUL
  EXPECT_EQ(FieldString(records[0].fields[1]), "7");
}

TEST_F(EvtSinkTest, TheOffAndFloodFiltersFollowTheStoreLive) {
  InstallProviders();
  TolmEvtAlertSink sink;
  Store(norv::alerts::kEvtOffFilterPath,
        json{{"enabled", true}, {"list", json::array({"sentrel."})}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink.isFiltered("sentrel.malware.block"); }));
  // An alert that a filter holds back still returns true, so its sender treats it as done and does
  // not offer it again. Only the record count shows the difference: of these two alerts, just the
  // network one is in the log.
  EXPECT_TRUE(sink.sendAlert(Alert("sentrel.malware.block")));
  EXPECT_TRUE(sink.sendAlert(Alert("network_interceptor.dns.block")));
  std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].descriptor.Id, 50);
  // The data-pipeline sink's filters are another sink's.
  Store(norv::alerts::kEvtOffFilterPath, json{{"enabled", false}, {"list", json::array()}});
  Store(u"windows.alerts.recipients.pelmo.filters.off",
        json{{"enabled", true}, {"list", json::array({"sentrel."})}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !sink.isFiltered("sentrel.malware.block"); }));
  // Written although the other sink's off filter lists "sentrel.", since this sink follows its own
  // paths only. It goes out before the flood setting is stored and does not start a period, so the
  // next alert of this type still passes.
  EXPECT_TRUE(sink.sendAlert(Alert("sentrel.malware.block")));
  EXPECT_EQ(Records().size(), 2u);
  // A flood period lets one alert of a listed entry through per period; a probe entry of the
  // same list shows when the setting has arrived (its second alert is held back).
  Store(
      norv::alerts::kEvtFloodFilterPath,
      json{{"enabled", true}, {"period", 3600000}, {"list", json::array({"sentrel.", "probe."})}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink.isFiltered("probe.alert"); }));
  EXPECT_TRUE(sink.sendAlert(Alert("sentrel.malware.block")));
  // Another type than the one just sent, but it falls under the same "sentrel." entry, and the
  // period belongs to the entry and not to the type. It is held back, so the log grows from 2
  // records to 4, not 5.
  EXPECT_TRUE(sink.sendAlert(Alert("sentrel.ransomware.block")));
  EXPECT_TRUE(sink.sendAlert(Alert("network_interceptor.dns.block")));
  records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].descriptor.Id, 1);
  EXPECT_EQ(records[3].descriptor.Id, 50);
}

TEST_F(EvtSinkTest, TheManifestDeclaresExactlyTheSinksProviders) {
  InstallProviders();
  TolmEvtAlertSink sink;
  std::vector<win32::eventlog::ProviderDeclaration> installed =
      win32::eventlog::InstalledProviders();
  const auto& providers = sink.providerInfoMap().providers();
  // Equal counts, different GUIDs and a declaration found for each GUID make a one-to-one match,
  // so the manifest cannot hold a provider that the sink does not know.
  ASSERT_EQ(installed.size(), providers.size());
  std::set<GUID> guids;
  for (const auto& [prefix, provider] : providers) {
    SCOPED_TRACE(prefix);
    GUID guid = provider->getProviderGuid();
    EXPECT_TRUE(guids.insert(guid).second) << "a GUID is used twice";
    auto declared = win32::eventlog::FindProvider(guid);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->name, provider->getProviderName());
    std::map<USHORT, EVENT_DESCRIPTOR> events;
    for (const auto& event : declared->events) events[event.descriptor.Id] = event.descriptor;
    // A set of ids and not a count of types, because two access_control types share event 80 and
    // the manifest declares that event once.
    std::set<USHORT> ids;
    for (const auto& [type, event] : provider->events()) {
      SCOPED_TRACE(type);
      ids.insert(event.descriptor.Id);
      auto found = events.find(event.descriptor.Id);
      ASSERT_NE(found, events.end());
      // Compares all parts of the descriptor in one step, including the version, opcode and task
      // that the test over all types does not look at.
      EXPECT_EQ(std::memcmp(&found->second, &event.descriptor, sizeof(EVENT_DESCRIPTOR)), 0);
    }
    EXPECT_EQ(ids.size(), events.size()) << "the manifest declares events the sink lacks";
    for (const auto& event : declared->events) {
      // The order and the types must be those of the payload the sink writes: message, time, alert
      // type and data. A reader decodes the bytes by this declaration, so a swapped field would be
      // shown wrongly.
      ASSERT_EQ(event.fields.size(), 4u);
      EXPECT_EQ(event.fields[0].type, win32::eventlog::FieldType::kUnicodeString);
      EXPECT_EQ(event.fields[1].type, win32::eventlog::FieldType::kInt64);
      EXPECT_EQ(event.fields[2].type, win32::eventlog::FieldType::kUnicodeString);
      EXPECT_EQ(event.fields[3].type, win32::eventlog::FieldType::kUnicodeString);
    }
    // The events refer to channel 9 and to the top keyword bit by value, so each provider has to
    // declare both itself.
    bool hasChannel = false, hasKeyword = false;
    for (const auto& channel : declared->channels) hasChannel |= channel.value == 9;
    for (const auto& keyword : declared->keywords) hasKeyword |= keyword.value == (1ULL << 63);
    EXPECT_TRUE(hasChannel);
    EXPECT_TRUE(hasKeyword);
  }
}

}  // namespace
