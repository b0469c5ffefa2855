// The event log over real logs in a fresh machine root: providers installed from a manifest,
// records written by processes of several accounts, read by the tool as another account, logs
// that stay readable when a writer dies and stay within their bound.
#include "win32/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "manifest.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::eventlog::Filter;
using win32::eventlog::ProviderDeclaration;
using win32::eventlog::Record;

// The uid of the children that play another account. Only a test process running as root can
// switch to it, and the expectations of S-1-5-18 and owner 0 rest on running as root too.
constexpr uid_t kOther = 65534;
// The first two GUIDs must match the texts in kManifest; the third must stay out of it, as it
// stands for a provider nobody installed.
const GUID kAlerts = *win32::GuidFromText(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
const GUID kOtherProvider = *win32::GuidFromText(u"{11111111-2222-3333-4444-555555555555}");
const GUID kNotInstalled = *win32::GuidFromText(u"{99999999-2222-3333-4444-555555555555}");

// Tests depend on details of this text: event 80 is the third of Test-Alerts, and Test-Other
// declares neither channels nor a template, which gives the "not found" answer for channels and
// the undeclared field of event 7.
const char* kManifest = R"({"providers": [
  {"name": "Test-Alerts", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
   "channels": [{"value": 9, "name": "Application"}],
   "levels": [{"value": 1, "name": "win:Critical"}, {"value": 2, "name": "win:Error"},
              {"value": 4, "name": "win:Informational"}],
   "keywords": [{"mask": "0x8000000000000000", "name": "Alert"}],
   "templates": {"alert": [{"name": "message", "type": "win:UnicodeString"},
                           {"name": "time", "type": "win:Int64"},
                           {"name": "type", "type": "win:UnicodeString"},
                           {"name": "data", "type": "win:UnicodeString"}]},
   "events": [{"id": 1, "channel": 9, "level": 1, "keywords": "0x8000000000000000",
               "template": "alert"},
              {"id": 2, "channel": 9, "level": 2, "keywords": "0x8000000000000000",
               "template": "alert"},
              {"id": 80, "channel": 9, "level": 4, "keywords": "0x8000000000000000",
               "template": "alert"}]},
  {"name": "Test-Other", "guid": "{11111111-2222-3333-4444-555555555555}",
   "events": [{"id": 7, "level": 4}]}]})";

// In order: id, version 0, channel 9, level, opcode 0, task 0 and the keyword with only the top
// bit set. Channel and keyword agree with what kManifest declares for the Test-Alerts events.
EVENT_DESCRIPTOR Descriptor(USHORT id, UCHAR level) {
  return EVENT_DESCRIPTOR{id, 0, 9, level, 0, 0, 0x8000000000000000ull};
}

// Registers, writes one alert-shaped event (message, time, type, data) and unregisters.
ULONG WriteAlert(const GUID& provider, USHORT id, UCHAR level, const std::u16string& message,
                 int64_t time = 1700000000) {
  REGHANDLE handle = 0;
  ULONG rc = EventRegister(&provider, nullptr, nullptr, &handle);
  if (rc != ERROR_SUCCESS) return rc;
  // The data descriptors hold addresses, not copies, so these strings and `time` must stay alive
  // until EventWrite has returned.
  std::u16string type = u"test.type", data = u"{\"a\":1}";
  EVENT_DATA_DESCRIPTOR fields[4];
  // Sizes are in bytes and include the terminating zero: "lost" has 4 characters, so (4 + 1) * 2 =
  // 10 bytes. The four fields must follow the order of the "alert" template, since the event
  // carries no names or types of its own.
  EventDataDescCreate(&fields[0], message.c_str(),
                      static_cast<ULONG>((message.size() + 1) * sizeof(char16_t)));
  EventDataDescCreate(&fields[1], &time, sizeof time);
  EventDataDescCreate(&fields[2], type.c_str(),
                      static_cast<ULONG>((type.size() + 1) * sizeof(char16_t)));
  EventDataDescCreate(&fields[3], data.c_str(),
                      static_cast<ULONG>((data.size() + 1) * sizeof(char16_t)));
  EVENT_DESCRIPTOR descriptor = Descriptor(id, level);
  // The result of the write is what the caller gets; the handle is released whether or not the
  // write succeeded.
  rc = EventWrite(handle, &descriptor, 4, fields);
  EventUnregister(handle);
  return rc;
}

// Gives the raw bytes of the file, zeros included, so it serves for a database as well as for
// text. A file that cannot be opened gives an empty string.
std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool with `arguments` (as `uid` when given).
using ToolRun = win32::testing::ProgramRun;

// The uid -1, converted to the largest uid_t, means "stay the current account". Any other uid is
// used as the group id too.
ToolRun RunTool(const std::vector<std::string>& arguments, uid_t uid = static_cast<uid_t>(-1)) {
  win32::testing::ChildOptions options;
  if (uid != static_cast<uid_t>(-1)) options = {.uid = uid, .gid = uid};
  return win32::testing::RunProgram(EVENTLOG_TOOL, arguments, options);
}

// Prepares a machine root with a manifest file and the log folder but installs nothing, so that a
// test can also look at the state before an installation. Tests that need the providers call
// Install first.
class EventLogTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    manifest_ = root() / "test.man.json";
    // The temporary stream closes the file at the end of this statement, so the text is complete
    // before the tool reads it. The mode set next lets other accounts read it, so a refused
    // installation cannot be blamed on an unreadable manifest.
    std::ofstream(manifest_) << kManifest;
    ::chmod(manifest_.c_str(), 0644);
    // The stand-in's folders, as `machine check` makes them.
    win32::machine::OpenOwnedFolder("eventlog", 01777);
  }
  // Goes through the tool, so each test that calls it also exercises the manifest parser. A failed
  // ASSERT returns from this helper only, not from the test that called it.
  void Install() {
    ToolRun run = RunTool({"install", manifest_.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  fs::path manifest_;
};

// Follows one event from write to read within one process, with no wait between them. The
// provider's and the fields' names are not part of the write, so finding them in the record shows
// that the installed declaration was applied to it.
TEST_F(EventLogTest, InstalledProviderRecordsEveryPartOfTheEvent) {
  Install();
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"Blocked.\nPath: C:\\x"), ERROR_SUCCESS);
  auto records = win32::eventlog::ReadRecords({});
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.providerName, u"Test-Alerts");
  EXPECT_EQ(r.provider, kAlerts);
  EXPECT_EQ(r.account, u"S-1-5-18");
  EXPECT_EQ(r.descriptor.Id, 1);
  EXPECT_EQ(r.descriptor.Level, 1);
  EXPECT_EQ(r.descriptor.Channel, 9);
  EXPECT_EQ(r.descriptor.Keyword, 0x8000000000000000ull);
  EXPECT_EQ(r.processId, static_cast<uint32_t>(::getpid()));
  ASSERT_EQ(r.fields.size(), 4u);
  EXPECT_EQ(r.fields[0].name, "message");
  // The line break and the backslash must come back unescaped, exactly as written.
  EXPECT_EQ(win32::eventlog::FieldText(r.fields[0]), "Blocked.\nPath: C:\\x");
  EXPECT_EQ(r.fields[1].type, win32::eventlog::FieldType::kInt64);
  EXPECT_EQ(win32::eventlog::FieldText(r.fields[1]), "1700000000");
  EXPECT_EQ(win32::eventlog::FieldText(r.fields[3]), "{\"a\":1}");
  // The published copy is the writer's own file, readable by every account.
  struct stat st {};
  ASSERT_EQ(::stat((root() / "eventlog/S-1-5-18.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A missing provider is no error for the writer: the write reports success and leaves no record.
// The query is where the absence shows.
TEST_F(EventLogTest, ProviderThatIsNotInstalledRecordsNothingAndTheTraceQueryFindsNothing) {
  Install();
  EXPECT_EQ(WriteAlert(kNotInstalled, 1, 1, u"lost"), ERROR_SUCCESS);
  EXPECT_TRUE(win32::eventlog::ReadRecords({}).empty());
  GUID guid = kNotInstalled;
  ULONG size = 0;
  EXPECT_EQ(TdhEnumerateProviderFieldInformation(&guid, EventChannelInformation, nullptr, &size),
            ERROR_NOT_FOUND);
}

TEST_F(EventLogTest, TraceQueryOfAnInstalledProviderAsksForABufferAndThenFillsIt) {
  Install();
  GUID guid = kAlerts;
  ULONG size = 0;
  // The usual two calls: with no buffer the query fails but sets `size` to the bytes needed, and
  // the second call fills a buffer of that size.
  ASSERT_EQ(TdhEnumerateProviderFieldInformation(&guid, EventChannelInformation, nullptr, &size),
            ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<PROVIDER_FIELD_INFOARRAY*>(buffer.data());
  ASSERT_EQ(TdhEnumerateProviderFieldInformation(&guid, EventChannelInformation, info, &size),
            ERROR_SUCCESS);
  ASSERT_EQ(info->NumberOfElements, 1u);
  EXPECT_EQ(info->FieldInfoArray[0].Value, 9u);
  // NameOffset counts bytes from the start of the whole buffer, so it is added to the byte pointer
  // and not to the typed `info`.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data() +
                                                             info->FieldInfoArray[0].NameOffset)),
            u"Application");
  ASSERT_EQ(TdhEnumerateProviderFieldInformation(&guid, EventLevelInformation, nullptr, &size),
            ERROR_INSUFFICIENT_BUFFER);
  // A provider without declared channels, and bad arguments.
  GUID other = kOtherProvider;
  // This provider is installed, yet a kind of information it does not declare gives the same
  // answer as an unknown provider.
  EXPECT_EQ(TdhEnumerateProviderFieldInformation(&other, EventChannelInformation, nullptr, &size),
            ERROR_NOT_FOUND);
  EXPECT_EQ(TdhEnumerateProviderFieldInformation(nullptr, EventChannelInformation, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  // EventInformationMax marks the end of the enumeration and is no kind of information, so it is
  // refused as an argument even for an installed provider.
  EXPECT_EQ(TdhEnumerateProviderFieldInformation(&guid, EventInformationMax, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  // Uninstalled, it is unknown again and writes nothing.
  ToolRun run = RunTool({"uninstall", "Test-Alerts"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(TdhEnumerateProviderFieldInformation(&guid, EventChannelInformation, nullptr, &size),
            ERROR_NOT_FOUND);
  // Success again, as for a provider that was never installed: the writer does not notice the
  // removal, only the reader finds nothing.
  EXPECT_EQ(WriteAlert(kAlerts, 1, 1, u"after"), ERROR_SUCCESS);
  EXPECT_TRUE(win32::eventlog::ReadRecords({}).empty());
}

// Each call breaks one rule while the rest of its arguments are in order, so the error code points
// at that rule alone.
TEST_F(EventLogTest, RegistrationHandlesAndArgumentsAreChecked) {
  REGHANDLE handle = 0;
  EXPECT_EQ(EventRegister(nullptr, nullptr, nullptr, &handle), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(EventRegister(&kAlerts, nullptr, nullptr, &handle), ERROR_SUCCESS);
  EVENT_DESCRIPTOR d = Descriptor(1, 1);
  EXPECT_EQ(EventWrite(handle, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);
  // Announces one field but passes no array for it.
  EXPECT_EQ(EventWrite(handle, &d, 1, nullptr), ERROR_INVALID_PARAMETER);
  // One byte above the limit, the smallest size that must be refused.
  std::string big(kEventMaxDataBytes + 1, 'x');
  EVENT_DATA_DESCRIPTOR field;
  EventDataDescCreate(&field, big.data(), static_cast<ULONG>(big.size()));
  EXPECT_EQ(EventWrite(handle, &d, 1, &field), ERROR_ARITHMETIC_OVERFLOW);
  EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
  EXPECT_EQ(EventUnregister(handle), ERROR_INVALID_HANDLE);
  // The descriptor is valid and no fields are announced, which leaves the released handle as the
  // only possible cause of the error.
  EXPECT_EQ(EventWrite(handle, &d, 0, nullptr), ERROR_INVALID_HANDLE);
}

// Exit code 0 means that the installation was refused as expected; any other result, success
// included, gives 1.
TOLM_TEST_CHILD(InstallAsOtherAccount) {
  ProviderDeclaration provider;
  provider.guid = kAlerts;
  provider.name = u"Planted";
  return win32::eventlog::InstallProvider(provider) == ERROR_ACCESS_DENIED ? 0 : 1;
}

// Writes args[0] events with the messages "other 0", "other 1" and so on, and stops with 1 at the
// first failed write.
TOLM_TEST_CHILD(WriteAsOtherAccount) {
  int count = std::stoi(args[0]);
  for (int i = 0; i < count; ++i) {
    if (WriteAlert(kAlerts, 2, 2, u"other " + win32::Utf8ToUtf16(std::to_string(i))) !=
        ERROR_SUCCESS)
      return 1;
  }
  return 0;
}

// Tries the library call and the tool separately, since each must refuse by itself. The empty list
// at the end shows that neither attempt left a declaration behind.
TEST_F(EventLogTest, OnlyAnAdministratorInstallsAndTheToolSaysSo) {
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("InstallAsOtherAccount", {},
                                                                 {.uid = kOther, .gid = kOther})),
            0);
  ToolRun run = RunTool({"install", manifest_.string()}, kOther);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("needs an administrator"), std::string::npos) << run.err;
  EXPECT_TRUE(win32::eventlog::InstalledProviders().empty());
}

// Root writes before and after the other account, into a different log file. The expected order
// can therefore only come from merging the logs by time; listing file after file would put both
// root records side by side.
TEST_F(EventLogTest, QueryAsAnotherAccountListsEveryWritersRecordsInTimeOrder) {
  Install();
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"root first"), ERROR_SUCCESS);
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("WriteAsOtherAccount", {"2"},
                                                                 {.uid = kOther, .gid = kOther})),
            0);
  ASSERT_EQ(WriteAlert(kAlerts, 80, 4, u"root last"), ERROR_SUCCESS);
  // Root's writer goes on running: its copy follows within the publishing interval.
  ToolRun run;
  nlohmann::json list;
  // Repeats the query until all 1 + 2 + 1 = 4 records are there, since root's last one may not be
  // published yet.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    run = RunTool({"query", "--json"}, kOther);
    // A failed run counts as an empty list, so it leads to another try instead of an exception
    // from parsing text that is not JSON.
    list = run.exitCode == 0 ? nlohmann::json::parse(run.out) : nlohmann::json::array();
    return list.size() == 4u;
  })) << run.out
      << run.err;
  std::u16string other = win32::identity::SidStringForUid(kOther);
  std::vector<std::string> messages, accounts;
  for (const auto& r : list) {
    messages.push_back(r["fields"][0]["value"].get<std::string>());
    accounts.push_back(r["account"].get<std::string>());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"root first", "other 0", "other 1", "root last"}));
  EXPECT_EQ(accounts[1], win32::Utf16ToUtf8(other));
  EXPECT_EQ(accounts[0], "S-1-5-18");
  // An Int64 field comes out as a JSON number, not as text.
  EXPECT_EQ(list[0]["fields"][1]["value"], 1700000000);
  // The other account's log is its own.
  struct stat st {};
  ASSERT_EQ(::stat((root() / ("eventlog/" + win32::Utf16ToUtf8(other) + ".db")).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
}

// Three records form the basis: Test-Alerts with levels 1 and 4, and Test-Other with level 4. Each
// case states how many of them its options let through.
TEST_F(EventLogTest, QueryFiltersByProviderIdLevelTimeAndAccount) {
  Install();
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"critical"), ERROR_SUCCESS);
  ASSERT_EQ(WriteAlert(kAlerts, 80, 4, u"information"), ERROR_SUCCESS);
  {
    REGHANDLE handle = 0;
    EventRegister(&kOtherProvider, nullptr, nullptr, &handle);
    EVENT_DESCRIPTOR d = Descriptor(7, 4);
    uint32_t value = 5;
    // Event 7 declares no template, so this field reaches the log without a name or type; the text
    // output at the end shows what becomes of it.
    EVENT_DATA_DESCRIPTOR field;
    EventDataDescCreate(&field, &value, sizeof value);
    ASSERT_EQ(EventWrite(handle, &d, 1, &field), ERROR_SUCCESS);
    EventUnregister(handle);
  }
  auto all = win32::eventlog::ReadRecords({});
  ASSERT_EQ(all.size(), 3u);
  int64_t before = all[1].time;
  struct Case {
    std::vector<std::string> args;
    size_t count;
  };
  // Some counts fix a rule: "test-alerts" finds both records, so names match without regard to
  // case, and level 2 gives 1 because the level is an upper bound that admits the record of level
  // 1. The computed --until adds 86400 seconds, one day, to a record's time, so all three records
  // lie before it.
  const Case cases[] = {
      {{"--provider", "test-alerts"}, 2},
      {{"--provider", "{11111111-2222-3333-4444-555555555555}"}, 1},
      {{"--id", "80"}, 1},
      {{"--level", "2"}, 1},
      {{"--level", "4", "--provider", "Test-Other"}, 1},
      {{"--until", "1000"}, 0},
      {{"--until", std::to_string(before / 10000000 + 86400)}, 3},
      {{"--since", "2000-01-01T00:00:00Z"}, 3},
      {{"--since", "2999-01-01T00:00:00Z"}, 0},
      {{"--account", "S-1-5-18"}, 3},
      {{"--account", "S-1-5-21-1-2-3-4"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"query", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out).size(), c.count) << c.args[0] << " " << c.args[1];
  }
  // The text form: one line per record, fields indented below it.
  ToolRun text = RunTool({"query", "--id", "7"});
  EXPECT_NE(text.out.find("Test-Other {11111111-2222-3333-4444-555555555555} id 7"),
            std::string::npos)
      << text.out;
  // An undeclared field is named by its position and shown as hex bytes in memory order: the
  // 32-bit value 5 on a little-endian machine is 05 00 00 00.
  EXPECT_NE(text.out.find("  field1: 05000000"), std::string::npos) << text.out;
}

TEST_F(EventLogTest, ALogKeepsItsNewestRecordsWithinItsBound) {
  Install();
  // 30000 characters of two bytes each.
  std::u16string message(30000, u'm');  // about 60 KB a record
  // The division gives the number of 60000-byte messages that fill the bound; 20 more make about
  // 1.2 MB beyond it, so old records have to go.
  const int count = static_cast<int>(win32::eventlog::kLogMaxBytes / 60000) + 20;
  // The time field carries the number of the write, which later tells which records were kept.
  for (int i = 0; i < count; ++i) ASSERT_EQ(WriteAlert(kAlerts, 1, 1, message, i), ERROR_SUCCESS);
  auto records = win32::eventlog::ReadRecords({});
  ASSERT_FALSE(records.empty());
  EXPECT_LT(static_cast<int>(records.size()), count);
  // Counts the field data alone, without whatever the log stores around it.
  int64_t bytes = 0;
  for (const auto& r : records) {
    for (const auto& f : r.fields) bytes += static_cast<int64_t>(f.bytes.size());
  }
  EXPECT_LE(bytes, win32::eventlog::kLogMaxBytes);
  // The newest survive, the oldest went.
  EXPECT_EQ(win32::eventlog::FieldText(records.back().fields[1]), std::to_string(count - 1));
  EXPECT_NE(win32::eventlog::FieldText(records.front().fields[1]), "0");
}

// Has no normal end: it runs until it is killed, or returns 1 if a write fails. The rising number
// in the time field lets the test look for gaps.
TOLM_TEST_CHILD(WriteForever) {
  for (int i = 0;; ++i) {
    if (WriteAlert(kAlerts, 1, 1, std::u16string(2000, u'w'), i) != ERROR_SUCCESS) return 1;
  }
}

TEST_F(EventLogTest, AWriterKilledMidWriteLeavesAReadableLog) {
  Install();
  pid_t writer = win32::testing::SpawnChild("WriteForever");
  // Waiting for 50 records makes sure the kill hits a writer in full activity, not one still
  // starting up.
  ASSERT_TRUE(
      win32::testing::WaitFor([] { return win32::eventlog::ReadRecords({}).size() >= 50; }));
  ::kill(writer, SIGKILL);
  // WaitChild reports death by signal as 128 plus the signal number, here 128 + 9 = 137, so a
  // writer that gave up by itself with 1 is told apart.
  EXPECT_EQ(win32::testing::WaitChild(writer), 128 + SIGKILL);
  std::vector<std::string> skipped;
  auto records = win32::eventlog::ReadRecords({}, &skipped);
  // front() of an empty vector would be undefined, but the streamed part is evaluated only if the
  // expectation fails, and then there is an element.
  EXPECT_TRUE(skipped.empty()) << skipped.front();
  EXPECT_GE(records.size(), 50u);
  // Record i must hold number i: the log is an unbroken run from the first write on, with nothing
  // lost, doubled or out of order.
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(win32::eventlog::FieldText(records[i].fields[1]), std::to_string(i));
  // And the next writer goes on appending.
  ASSERT_EQ(WriteAlert(kAlerts, 2, 2, u"after"), ERROR_SUCCESS);
  EXPECT_EQ(win32::eventlog::ReadRecords({}).size(), records.size() + 1);
}

// Another account's hold on root's log: every file of it that it can open, opened and locked
// over its whole range (as SQLite's readers' locks and more) and with a BSD lock as well; a
// marker file says when.
TOLM_TEST_CHILD(HoldRootsLog) {
  // Keeps the descriptors open on purpose: closing one would give up its locks.
  std::vector<int> held;
  for (const auto& entry : fs::directory_iterator(args.at(0))) {
    if (entry.path().filename().string().rfind("S-1-5-18", 0) != 0) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    // Files closed to this account are passed over; the live log and its journals are root's
    // alone, which leaves those that others may read.
    if (fd < 0) continue;
    // The zero initialisation matters beyond tidiness: F_OFD_SETLK demands that l_pid is 0.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of any file
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), std::strerror(errno));
      return 2;
    }
    held.push_back(fd);
  }
  if (held.empty()) return 3;
  // Written only after every lock is in place, so a test that sees the marker knows the locks are
  // held.
  std::ofstream(args.at(1)) << held.size();
  // pause returns after a handled signal, hence the loop; the process ends only when it is killed.
  for (;;) ::pause();
}

// Hands the number of records back as the exit code. That has room for 8 bits only, so it suits
// counts up to 255; the caller expects 21.
TOLM_TEST_CHILD(ReadAsOther) {
  auto records = win32::eventlog::ReadRecords({});
  return static_cast<int>(records.size());
}

TEST_F(EventLogTest, ALockAnotherAccountHoldsOnRootsLogNeitherDelaysNorFailsItsWrites) {
  Install();
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"before"), ERROR_SUCCESS);
  // The live log and its journal files are root's alone; the copy is for everyone to read.
  for (const char* name : {"S-1-5-18.live", "S-1-5-18.live-wal", "S-1-5-18.live-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root() / "eventlog" / name).c_str(), &st), 0) << name;
    // No permission bit for group or others may be set. Without the right to open these files,
    // another account cannot lock them either.
    EXPECT_EQ(st.st_mode & 0077, 0u) << name;
  }
  const std::string marker = (root() / "eventlog" / "held").string();  // a folder all may write
  pid_t holder = win32::testing::SpawnChild(
      "HoldRootsLog", {(root() / "eventlog").string(), marker}, {.uid = kOther, .gid = kOther});
  int status = 0;
  // Ends on the marker or on the death of the holder, whichever comes first, so a holder that
  // fails early does not cost the full waiting time. `status` then holds its exit code for the
  // message below.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return fs::exists(marker) || ::waitpid(holder, &status, WNOHANG) == holder;
  })) << "the other account holds nothing";
  ASSERT_TRUE(fs::exists(marker)) << "the holder ended with " << WEXITSTATUS(status);
  // Each write goes through at once: no wait for a busy lock, nothing refused.
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"held", i), ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // Another account reads every record through the copy, which root's running writer publishes
  // despite the lock.
  int seen = 0;
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    seen = win32::testing::WaitChild(
        win32::testing::SpawnChild("ReadAsOther", {}, {.uid = kOther, .gid = kOther}));
    // The record written before the lock plus the 20 written under it.
    return seen == 21;
  })) << seen;
  ::kill(holder, SIGKILL);
  EXPECT_EQ(win32::testing::WaitChild(holder), 128 + SIGKILL);
  EXPECT_EQ(win32::eventlog::ReadRecords({}).size(), 21u);
}

// Writes a single record with the message "mine". The account is whatever the test spawns it with,
// which may also be the test's own.
TOLM_TEST_CHILD(WriteOneAsOther) {
  return WriteAlert(kAlerts, 2, 2, u"mine") == ERROR_SUCCESS ? 0 : 1;
}

// Two processes of one account that start its log at the same moment: the second waits for the
// first to finish making it instead of failing its write.
TEST_F(EventLogTest, AWriterWaitsForAnotherProcessMakingTheSameLog) {
  Install();
  // The file the writer will want to create, named for the account this test runs as.
  fs::path file = root() / "eventlog" /
                  (win32::Utf16ToUtf8(win32::identity::SidStringForUid(::geteuid())) + ".live");
  win32::testing::NewSqliteFileMaker maker(file.string());
  ASSERT_TRUE(maker.holding());
  // Spawned without a uid, so it shares the test's account and thereby the log that the maker is
  // holding.
  pid_t writer = win32::testing::SpawnChild("WriteOneAsOther");
  // Whenever the writer gets to the log, before or after the release, its record must be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(maker.Release());
  EXPECT_EQ(win32::testing::WaitChild(writer), 0);
  auto records = win32::eventlog::ReadRecords({});
  // Exactly one record: the write was neither lost while the log was being made nor stored twice.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(win32::eventlog::FieldText(records[0].fields[0]), "mine");
}

// Writes and ends at once, as a writer killed before its copy was published would.
TOLM_TEST_CHILD(WriteAndVanishAsOther) {
  // _exit skips exit handlers and static destructors, so nothing that runs at a normal process end
  // can publish the records.
  for (int i = 0; i < 5; ++i)
    if (WriteAlert(kAlerts, 2, 2, u"vanished", i) != ERROR_SUCCESS) ::_exit(1);
  ::_exit(0);
}

TEST_F(EventLogTest, WritesOfAWriterThatEndedUnpublishedReachOtherAccountsWithTheNextWriter) {
  Install();
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("WriteAndVanishAsOther", {},
                                                                 {.uid = kOther, .gid = kOther})),
            0);
  // A new process of the same account makes one write of its own, which must bring the five older
  // records along.
  ASSERT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("WriteOneAsOther", {}, {.uid = kOther, .gid = kOther})),
            0);
  std::vector<std::string> skipped;
  auto records = win32::eventlog::ReadRecords({}, &skipped);
  EXPECT_TRUE(skipped.empty()) << skipped.front();
  // Five from the vanished writer and one from its successor, in the order they were written.
  ASSERT_EQ(records.size(), 6u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(win32::eventlog::FieldText(records[i].fields[1]), std::to_string(i));
  EXPECT_EQ(win32::eventlog::FieldText(records[5].fields[0]), "mine");
}

TEST_F(EventLogTest, ALogNamedForAnotherAccountIsNeverTakenAsThatAccounts) {
  Install();
  std::u16string other = win32::identity::SidStringForUid(kOther);
  ASSERT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("WriteOneAsOther", {}, {.uid = kOther, .gid = kOther})),
            0);
  // The other account plants a log under SYSTEM's name: readers skip it, and SYSTEM's writer
  // takes its name back.
  fs::path planted = root() / "eventlog/S-1-5-18.db";
  // A real log with a real record in it, so a reader going by the file's name and format alone
  // would accept it as SYSTEM's.
  fs::copy_file(root() / ("eventlog/" + win32::Utf16ToUtf8(other) + ".db"), planted);
  // The copy was made by root and would belong to root; the change of owner makes it look as if
  // the other account had put it there.
  ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
  std::vector<std::string> skipped;
  auto records = win32::eventlog::ReadRecords({}, &skipped);
  // Only the genuine log counts. The same record in the planted copy must not appear a second time
  // under SYSTEM's account.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].account, other);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("S-1-5-18.db: not its account's own log"), std::string::npos);
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"system's"), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  // The name belongs to root again after one write by root, and both logs are readable from here
  // on.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(win32::eventlog::ReadRecords({}).size(), 2u);
}

TEST_F(EventLogTest, FilesAnotherAccountLeftUnderAUsersLogNamesDoNotStopItsWritesAfterItsLogon) {
  Install();
  // A third account, different from root and from kOther, so that the owner of a file tells who
  // made it.
  constexpr uid_t kUser = 65533;
  const std::string user = win32::Utf16ToUtf8(win32::identity::SidStringForUid(kUser));
  // Before the user's first logon the other account takes every name of the user's log.
  std::string plant;
  // The shell's `: > file` creates an empty file. Run as kOther, it leaves all four names of the
  // log in that account's ownership.
  for (const char* suffix : {".live", ".live-wal", ".live-shm", ".db"})
    plant += ": > '" + (root() / "eventlog" / (user + suffix)).string() + "'; ";
  auto run = win32::testing::RunProgram("/bin/sh", {"-c", plant}, {.uid = kOther, .gid = kOther});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), static_cast<DWORD>(ERROR_SUCCESS));
  // From the logon on, the names are the user's, the readers' copy among them.
  Filter users;
  users.account = win32::identity::SidStringForUid(kUser);
  std::vector<std::string> skipped;
  // No records and also nothing skipped: after the logon the copy is already the user's own, even
  // though the user has not written yet.
  EXPECT_TRUE(win32::eventlog::ReadRecords(users, &skipped).empty());
  EXPECT_TRUE(skipped.empty()) << skipped[0];
  run = win32::testing::RunProgram(
      "/bin/sh", {"-c", ": > '" + (root() / "eventlog" / (user + ".db")).string() + "'"},
      {.uid = kOther, .gid = kOther});
  // The redirection must fail, since the other account may no longer open or replace the file.
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("WriteAsOtherAccount", {"1"},
                                                                 {.uid = kUser, .gid = kUser})),
            0);
  EXPECT_EQ(win32::eventlog::ReadRecords(users).size(), 1u);
  for (const char* suffix : {".live", ".live-wal", ".live-shm", ".db"}) {
    struct stat st {};
    // lstat looks at the name itself, so a link to some file of the user would not pass for the
    // user's own file.
    ASSERT_EQ(::lstat((root() / "eventlog" / (user + suffix)).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_uid, kUser) << suffix;
  }
}

TEST_F(EventLogTest, RecordsHiddenBehindACopyAnotherAccountHeldAreReadableFromTheUsersLogon) {
  Install();
  constexpr uid_t kUser = 65533;
  const std::string copy =
      (root() / "eventlog" / (win32::Utf16ToUtf8(win32::identity::SidStringForUid(kUser)) + ".db"))
          .string();
  // Only the readers' copy is taken this time; the names of the live log stay free, so the user's
  // writes have somewhere to go.
  auto run = win32::testing::RunProgram("/bin/sh", {"-c", ": > '" + copy + "'"},
                                        {.uid = kOther, .gid = kOther});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The user's writer keeps its records, but cannot publish them in the other account's place.
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("WriteAsOtherAccount", {"1"},
                                                                 {.uid = kUser, .gid = kUser})),
            0);
  Filter users;
  users.account = win32::identity::SidStringForUid(kUser);
  // The write above succeeded, yet readers find nothing, because the place of the copy is still
  // held by the other account.
  EXPECT_TRUE(win32::eventlog::ReadRecords(users).empty());
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), static_cast<DWORD>(ERROR_SUCCESS));
  // No further write lies between the two reads, so it is the logon that publishes the waiting
  // record.
  EXPECT_EQ(win32::eventlog::ReadRecords(users).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

// The log itself is genuine and belongs to its account; a link in place of the -shm file that
// SQLite keeps beside a database is enough to have it skipped.
TEST_F(EventLogTest, ALogWhoseJournalFileIsALinkIsNotOpened) {
  Install();
  ASSERT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("WriteOneAsOther", {}, {.uid = kOther, .gid = kOther})),
            0);
  std::string other = win32::Utf16ToUtf8(win32::identity::SidStringForUid(kOther));
  fs::path shm = root() / ("eventlog/" + other + ".db-shm");
  fs::path target = root() / "victim";
  std::ofstream(target) << "root's own file";
  // Clears the way for the link; removing a file that does not exist is no error.
  fs::remove(shm);
  fs::create_symlink(target, shm);
  // lchown changes the owner of the link itself. chown would follow it and hand over root's file
  // instead.
  ASSERT_EQ(::lchown(shm.c_str(), kOther, kOther), 0);
  std::vector<std::string> skipped;
  EXPECT_TRUE(win32::eventlog::ReadRecords({}, &skipped).empty());
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find(other + ".db: not its account's own log"), std::string::npos);
  // The reader must not have written through the link.
  EXPECT_EQ(FileText(target), "root's own file");
}

// Each write's copy of the log is published by renaming a new file over the old one. A reader
// that looks at the name while it is replaced still reads the log (here the copy is replaced
// again and again by hand, as a busy writer's helper would).
TEST_F(EventLogTest, AReaderReadsTheLogWhileItsCopyIsReplaced) {
  Install();
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"kept"), ERROR_SUCCESS);
  ASSERT_EQ(WriteAlert(kOtherProvider, 7, 4, u"kept too"), ERROR_SUCCESS);
  const fs::path copy = root() / "eventlog/S-1-5-18.db";
  ASSERT_EQ(win32::eventlog::ReadRecords({}).size(), 2u);
  const std::string bytes = FileText(copy);
  std::atomic<bool> done{false};
  std::atomic<int> replaced{0};
  std::thread replacer([&] {
    // In the same folder as the copy, because rename replaces a file in one step only within one
    // file system.
    const fs::path temporary = root() / "eventlog/.S-1-5-18.db.test.tmp";
    while (!done.load()) {
      // The stream is closed at the end of this statement, so the file is complete before it is
      // renamed into place.
      std::ofstream(temporary, std::ios::binary) << bytes;
      ::chmod(temporary.c_str(), 0644);
      if (::rename(temporary.c_str(), copy.c_str()) == 0) replaced.fetch_add(1);
    }
  });
  // Problems are noted here and checked after the join. An ASSERT in the loop would leave the test
  // while the thread is still running, and destroying a joinable std::thread ends the program.
  std::string problem;
  for (int read = 0; read < 2000 && problem.empty(); ++read) {
    std::vector<std::string> skipped;
    size_t count = win32::eventlog::ReadRecords({}, &skipped).size();
    if (!skipped.empty())
      problem = "read " + std::to_string(read) + " skipped " + skipped.front();
    else if (count != 2)
      problem = "read " + std::to_string(read) + " gave " + std::to_string(count) + " records";
  }
  // Must come before the join, which would otherwise wait forever for a loop that nobody stops.
  done.store(true);
  replacer.join();
  // Without at least one replacement the reads would have proved nothing.
  EXPECT_GT(replaced.load(), 0);
  EXPECT_EQ(problem, "");
}

TEST_F(EventLogTest, ClearEmptiesOwnLogAndOnlyRootClearsAnothers) {
  Install();
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"root"), ERROR_SUCCESS);
  ASSERT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("WriteOneAsOther", {}, {.uid = kOther, .gid = kOther})),
            0);
  // Naming another account's log is refused to an ordinary account, and root's record must still
  // be there afterwards.
  ToolRun denied = RunTool({"clear", "--account", "S-1-5-18"}, kOther);
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_NE(denied.err.find("root only"), std::string::npos) << denied.err;
  // Without options the command empties the caller's own log only, which the one remaining record,
  // root's, confirms.
  ASSERT_EQ(RunTool({"clear"}, kOther).exitCode, 0);
  auto left = win32::eventlog::ReadRecords({});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].account, u"S-1-5-18");
  ASSERT_EQ(WriteAlert(kAlerts, 1, 1, u"again"), ERROR_SUCCESS);
  ASSERT_EQ(RunTool({"clear", "--all"}).exitCode, 0);
  EXPECT_TRUE(win32::eventlog::ReadRecords({}).empty());
}

TEST_F(EventLogTest, ProvidersListsTheInstalledDeclarations) {
  Install();
  ToolRun run = RunTool({"providers", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto list = nlohmann::json::parse(run.out);
  ASSERT_EQ(list.size(), 2u);
  // The order of the providers is not taken for granted, so the entry is picked by name.
  const auto& alerts = list[0]["name"] == "Test-Alerts" ? list[0] : list[1];
  EXPECT_EQ(alerts["guid"], "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  ASSERT_EQ(alerts["events"].size(), 3u);
  EXPECT_EQ(alerts["events"][0]["keywords"], "0x8000000000000000");
  // The type is listed without the "win:" prefix that the manifest gives it.
  EXPECT_EQ(alerts["events"][0]["fields"][1]["type"], "Int64");
}

// Runs the parser directly, without a machine root. Each bad text breaks one rule, and only a part
// of the message is compared, so the path in front may vary; the good manifest at the end shows
// that the checks do not refuse everything.
TEST(EventManifest, MalformedManifestsAreNamedAndGiveNoProviders) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Two cases sit at the edges of the number reader: 70000 is a valid number but exceeds the 65535
  // allowed for an id, while the mask "-1" is refused for its sign before any range is checked.
  const Case cases[] = {
      {"", "not JSON text"},
      {"{}", "no \"providers\""},
      {R"({"providers": []})", "not a list of 1 to 256 providers"},
      {R"({"providers": [{"guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}]})", "no \"name\""},
      {R"({"providers": [{"name": "x", "guid": "nope"}]})", "providers[0].guid: not a GUID"},
      {R"({"providers": [{"name": "x", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
          "events": [{"id": 70000}]}]})",
       "is out of range"},
      {R"({"providers": [{"name": "x", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
          "events": [{"id": 1}, {"id": 1}]}]})",
       "declared twice"},
      {R"({"providers": [{"name": "x", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
          "events": [{"id": 1, "template": "t"}]}]})",
       "names no template"},
      {R"({"providers": [{"name": "x", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
          "templates": {"t": [{"name": "a:b", "type": "win:Int64"}]}}]})",
       "not a field name"},
      {R"({"providers": [{"name": "x", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
          "templates": {"t": [{"name": "a", "type": "win:Pointer"}]}}]})",
       "unknown type 'win:Pointer'"},
      {R"({"providers": [{"name": "x", "guid": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
          "keywords": [{"mask": "-1", "name": "k"}]}]})",
       "is not a number"},
  };
  for (const auto& c : cases) {
    std::vector<ProviderDeclaration> providers;
    std::string error;
    EXPECT_FALSE(eventlog_tool::ReadManifest(c.text, &providers, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(providers.empty());
  }
  std::vector<ProviderDeclaration> providers;
  std::string error;
  ASSERT_TRUE(eventlog_tool::ReadManifest(kManifest, &providers, &error)) << error;
  ASSERT_EQ(providers.size(), 2u);
  // The events keep the order of the text, so the third one is 80.
  EXPECT_EQ(providers[0].events[2].descriptor.Id, 80);
  EXPECT_EQ(providers[0].events[2].descriptor.Keyword, 0x8000000000000000ull);
}

// The exit code tells the kinds of failure apart: 2 for a command line that makes no sense, 1 for
// a proper command that could not be carried out, 0 for the requested help.
TEST(EventLogTool, CommandLineMistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* mentions;
  };
  // Both long numbers consist of valid digits, so they are refused for their size and not for
  // their form.
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{"--help"}, 0, "usage:"},
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"install"}, 2, "install: wrong number of arguments"},
      {{"query", "--id", "x"}, 2, "--id: 'x' is not an event id"},
      {{"query", "--since", "yesterday"}, 2, "'yesterday' is not a time"},
      {{"query", "--since", "99999999999999"}, 2, "'99999999999999' is not a time"},
      {{"query", "--until", "-99999999999999999999"}, 2, "is not a time"},
      {{"query", "--bogus", "1"}, 2, "unknown option '--bogus'"},
      {{"install", "/nonexistent.json"}, 1, "install /nonexistent.json: cannot open the file"},
      {{"uninstall", "Nobody"}, 1, "no installed provider of that name"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Both streams are joined because the cases do not say which one carries the text; help and
    // errors need not share one.
    EXPECT_NE((run.out + run.err).find(c.mentions), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
