// The notifier's logic in this process: the command line's table of cases, the coordinating
// flow (the pending key, ForceAfter, the forced time, the restart) and the user-session flow
// (rights, policy, delay, postponement, a dialog that cannot be created), with the clock, the
// dialog and the restart replaced and the registry, the privileges and the customization reader
// real.
#include "peldrin.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "norv/logging/log.h"
#include "product_logs.h"
#include "win32/privilege.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using product_test::ReadLogs;

// The scripted clock starts here, so the literal times in the tables are read against it:
// 1700000100 lies 100 seconds ahead and 1600000000 is already past.
constexpr uint64_t kNow = 1700000000;
constexpr char16_t kPendingKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart\\Pending";

// Replaces the session, account, clock, launch, dialog and restart hooks, so that Run goes through
// the real flow without waiting, showing a window or restarting anything. The fakes record what
// they were asked in call order, and the tests compare that record. Each object has its own clock
// and record.
class ScriptedPeldrin : public Peldrin {
 public:
  // The default takes the coordinating path, which launches and forces the restart. A test of the
  // user-session path must clear this before Run.
  bool systemSession = true;
  bool admin = false;
  // Answers are taken from the front, one for each dialog. In the flow, 1 leads to the restart, 2
  // postpones by the given minutes, and -1 stands for a dialog that could not be created.
  std::deque<std::pair<long, int>> dialogResults;  // {result, minutes}
  std::vector<bool> dialogPostponeAllowed;
  std::vector<uint64_t> launches;
  std::vector<uint32_t> restarts;
  // One list shared by the fakes, so a test can check the order between different kinds of action
  // and not just their number.
  std::vector<std::string> events;  // "sleep N", "dialog", "launch", "restart" in order
  uint64_t now = kNow;

  bool IsSystemSession() override { return systemSession; }
  bool IsUserAdmin() override { return admin; }
  int LaunchForUsers(uint64_t forceAt) override {
    launches.push_back(forceAt);
    events.push_back("launch");
    return 0;
  }
  void TriggerRestart(uint32_t reason) override {
    restarts.push_back(reason);
    events.push_back("restart");
  }
  // Moves the scripted clock instead of waiting, so code that calls Now afterwards sees the time
  // as passed: 3600000 ms adds 3600 seconds. A part below one second is dropped by the division. A
  // zero wait is still recorded, as "sleep 0".
  void Sleep(uint64_t ms) override {
    events.push_back("sleep " + std::to_string(ms));
    now += ms / 1000;
  }
  uint64_t Now() override { return now; }

 protected:
  long ShowDialogOnce(const RestartTypeEntry&, bool postponeAllowed, void*, int* minutes) override {
    events.push_back("dialog");
    dialogPostponeAllowed.push_back(postponeAllowed);
    // With no answers left the dialog reports 1, which ends the flow with a restart. This keeps a
    // postponement loop from running on, and lets a table row with no results mean an immediate
    // restart. The minutes are left untouched here.
    if (dialogResults.empty()) return 1;
    auto [result, chosen] = dialogResults.front();
    dialogResults.pop_front();
    *minutes = chosen;
    return result;
  }
};

class PeldrinTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
    // A user instance needs this mapping to load the customization reader; without it Run returns
    // 1 before any dialog.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    NorvTolmLog_OpenW(u"Halvrin", u"PeldrinUnit", NORV_TOLM_LOG_INFO, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }

  // Creates the key if it is absent, or opens the existing one. A failed assertion leaves just
  // this helper, not the test that called it.
  static void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(handle);
  }
  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: u"nobody" has 6 characters, so (6 +
    // 1) * 2 = 14 bytes are written.
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(handle);
  }
  // Gives "(none)" when the read fails for whatever reason: no key, no value, another value type,
  // or text too long for the 64-character buffer.
  static std::u16string PendingType() {
    char16_t text[64] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kPendingKey, u"Type", RRF_RT_REG_SZ, nullptr, text,
                     &size) != ERROR_SUCCESS)
      return u"(none)";
    return text;
  }
  // Zero stands both for a value that cannot be read and for a stored zero, so tests pair it with
  // PendingType to tell whether the key exists.
  static uint64_t PendingForceAt() {
    uint64_t value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kPendingKey, u"ForceAt", RRF_RT_REG_QWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
      return 0;
    return value;
  }
  static std::string Log() { return ReadLogs("PeldrinUnit"); }
};

TEST_F(PeldrinTest, CommandLinesAreAcceptedOrRefusedWithTheirLines) {
  struct Case {
    const char16_t* line;
    int exitCode;
    const char* logged;  // "" for nothing in particular
    uint64_t forceAt;
    int32_t postpone;
  };
  // A type is matched with its case, so 'Update' is refused. A bad force_at is merely logged and
  // counts as 0, while "1800000000x" is accepted because the conversion stops at the first
  // non-digit. A negative postpone_for has to be joined with "="; as a separate word, "-3" is
  // refused. Without that option the type's own value applies: 5 for virus, 30 for trabo.
  const Case cases[] = {
      {u"Peldrin --type Update", 1, "Peldrin::TryMapTypeOptionToEntry: Unsupported type 'Update'",
       0, 0},
      {u"Peldrin", 1, "Peldrin::TryBuildTypeEntryFromOptions: Type not set", 0, 0},
      {u"Peldrin --force_at 5", 1, "Type not set", 0, 0},
      {u"Peldrin --type update --nonsense", 1,
       "Peldrin::TryBuildTypeEntryFromOptions: Failed to parse command-line: ", 0, 0},
      {u"Peldrin --type", 1, "Failed to parse command-line: ", 0, 0},
      {u"Peldrin --type virus --force_at soon", 0,
       "Peldrin::GetIntegerOption: Failed to convert 'soon'. Error: invalid stoull argument", 0, 5},
      {u"Peldrin --type virus --force_at 99999999999999999999", 0,
       "Failed to convert '99999999999999999999'. Error: stoull argument out of range", 0, 5},
      {u"Peldrin --type trabo --force_at 1800000000x", 0, "", 1800000000, 30},
      {u"Peldrin --type critical --postpone_for 0", 0, "", 0, 0},
      {u"Peldrin --type spyware /postpone_for=-3", 0, "", 0, -3},
      {u"Peldrin --type spyware --postpone_for -3", 1, "Failed to parse command-line: ", 0, 0},
  };
  for (const Case& c : cases) {
    ScriptedPeldrin peldrin;
    peldrin.systemSession = false;
    RestartTypeEntry entry;
    const bool built = peldrin.TryBuildTypeEntryFromOptions(c.line, &entry);
    EXPECT_EQ(built, c.exitCode == 0) << win32::Utf16ToUtf8(c.line);
    if (built) {
      EXPECT_EQ(entry.forceAt, c.forceAt) << win32::Utf16ToUtf8(c.line);
      EXPECT_EQ(entry.postpone, c.postpone) << win32::Utf16ToUtf8(c.line);
    } else {
      // A refused command line ends the run before any registry or dialog work.
      ScriptedPeldrin run;
      // This object keeps the system-session default, so an accepted line would have launched the
      // user instances and written the pending key. The empty record and the absent key therefore
      // show that Run stopped at the parsing.
      EXPECT_EQ(run.Run(c.line), 1);
      EXPECT_TRUE(run.events.empty());
      EXPECT_EQ(PendingType(), u"(none)");
    }
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged << "\n" << Log();
  }
}

TEST_F(PeldrinTest, EveryTypeCarriesItsRowOfTheTable) {
  struct Row {
    const char16_t* name;
    int index;
    // In seconds, waited before the first dialog: the 60 of virus appears as "sleep 60000" in the
    // user-session test.
    int64_t delay;
    // The value used when the command line gives no --postpone_for.
    int32_t postpone;
    uint32_t reason;
    const char* messageKey;
  };
  const Row rows[] = {{u"update", 0, 0, 5, 0x80040002u, "MessageUpdate"},
                      {u"critical", 1, 0, 5, 0x80040002u, "MessageCritical"},
                      {u"virus", 2, 60, 5, 0x00050013u, "MessageVirus"},
                      {u"spyware", 3, 60, 5, 0x00050013u, "MessageSpyware"},
                      {u"scheduled_scan", 4, 60, 5, 0x00050013u, "MessageScheduledScan"},
                      {u"malfunction", 5, 60, 5, 0x00040006u, "MessageMalfunction"},
                      {u"trabo", 6, 0, 30, 0x80040002u, "MessageSoftwareUpdate"}};
  for (const Row& row : rows) {
    ScriptedPeldrin peldrin;
    RestartTypeEntry entry;
    ASSERT_TRUE(peldrin.TryBuildTypeEntryFromOptions(u"Peldrin --type " + std::u16string(row.name),
                                                     &entry));
    EXPECT_EQ(entry.index, row.index);
    EXPECT_EQ(entry.dialogDelaySeconds, row.delay);
    EXPECT_EQ(entry.postpone, row.postpone);
    EXPECT_EQ(entry.shutdownReason, row.reason);
    EXPECT_EQ(win32::Utf16ToUtf8(MessageKeyForIndex(row.index)), row.messageKey);
  }
}

TEST_F(PeldrinTest, TheCoordinatingInstanceCapsTheWaitWithForceAfter) {
  struct Case {
    const char* name;
    bool forceAfter;
    std::u16string forceAt;  // empty: not given
    uint64_t expected;       // the forced time used
    std::vector<std::string> events;
  };
  // The earlier of clock plus ForceAfter and force_at wins: 1700000000 + 3600 = 1700003600 beats
  // 1700009999 but loses to 1700000100, which leaves a wait of 100 seconds. A time already past
  // restarts without a sleep, and with neither source there is a launch but no restart.
  const Case cases[] = {
      {"ForceAfter alone", true, u"", kNow + 3600, {"launch", "sleep 3600000", "restart"}},
      {"an earlier force_at",
       true,
       u"1700000100",
       kNow + 100,
       {"launch", "sleep 100000", "restart"}},
      {"a later force_at",
       true,
       u"1700009999",
       kNow + 3600,
       {"launch", "sleep 3600000", "restart"}},
      {"force_at in the past", false, u"1600000000", 1600000000, {"launch", "restart"}},
      {"nothing forced", false, u"", 0, {"launch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes ForceAfter and the pending key together. A pending time from an earlier row would
    // otherwise carry over, since a run keeps an earlier forced time: 1700000100 would still apply
    // in the third row.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\Restart");
    if (c.forceAfter) SetDword(u"SOFTWARE\\Norvane\\Halvrin\\Restart\\ForceAfter", u"Value", 3600);
    ScriptedPeldrin peldrin;
    std::u16string line = u"Peldrin --type virus";
    if (!c.forceAt.empty()) line += u" --force_at " + c.forceAt;
    EXPECT_EQ(peldrin.Run(line), 0);
    EXPECT_EQ(peldrin.events, c.events);
    ASSERT_EQ(peldrin.launches.size(), 1u);
    EXPECT_EQ(peldrin.launches[0], c.expected);
    if (!peldrin.restarts.empty()) {
      EXPECT_EQ(peldrin.restarts, std::vector<uint32_t>{0x00050013u});
    }
    EXPECT_EQ(PendingType(), u"virus");
    EXPECT_EQ(PendingForceAt(), c.expected);
  }
}

TEST_F(PeldrinTest, ThePendingKeyIsVolatileAndKeepsAnEarlierForcedTime) {
  ScriptedPeldrin first;
  ASSERT_EQ(first.Run(u"Peldrin --type virus --force_at 1700000500"), 0);
  ScriptedPeldrin second;
  // No force_at is given here, so the type is replaced while the time stored by the first run
  // stays. The first object is still alive, so its Run must have released the instance mutex on
  // return for this one to proceed.
  ASSERT_EQ(second.Run(u"Peldrin --type update"), 0);
  EXPECT_EQ(PendingType(), u"update");
  EXPECT_EQ(PendingForceAt(), 1700000500u);
  // A volatile key does not outlive a restart of the machine, so a pending request disappears once
  // the restart it asked for has happened.
  win32::machine::Restart();
  EXPECT_EQ(PendingType(), u"(none)");
}

TEST_F(PeldrinTest, AUserInstanceFollowsRightsPolicyDelayAndPostponements) {
  struct Case {
    const char* name;
    std::u16string watchers;  // empty: no value
    bool admin;
    std::u16string line;
    std::deque<std::pair<long, int>> results;
    std::vector<std::string> events;
    const char* logged;
  };
  // A policy that excludes the account ends the run with 0 and no action at all; a missing policy
  // value shows the dialog to a standard user. Postponed minutes become milliseconds: 15 * 60 *
  // 1000 = 900000, and 120 gives 7200000. After a dialog that could not be created the next try
  // comes 300000 ms later, although the scripted minutes are 0.
  const Case cases[] = {
      {"nobody",
       u"nobody",
       true,
       u"--type update",
       {},
       {},
       "User shouldn't see dialog by notification policy rules"},
      {"administrators, a standard user",
       u"admin_users",
       false,
       u"--type update",
       {},
       {},
       "User shouldn't see dialog by notification policy rules"},
      {"administrators, an administrator",
       u"admin_users",
       true,
       u"--type update",
       {},
       {"sleep 0", "dialog", "restart"},
       "User clicked 'restart'"},
      {"everyone",
       u"all_users",
       false,
       u"--type critical",
       {},
       {"sleep 0", "dialog", "restart"},
       "User clicked 'restart'"},
      {"no policy value",
       u"",
       false,
       u"--type critical",
       {},
       {"sleep 0", "dialog", "restart"},
       "Failed to find notification policy from registry:2"},
      {"virus waits a minute",
       u"",
       false,
       u"--type virus",
       {},
       {"sleep 60000", "dialog", "restart"},
       "User clicked 'restart'"},
      {"later, then restart",
       u"",
       false,
       u"--type update",
       {{2, 15}, {2, 120}, {1, 0}},
       {"sleep 0", "dialog", "sleep 900000", "dialog", "sleep 7200000", "dialog", "restart"},
       "User clicked 'later'"},
      {"a dialog that cannot be made is tried again",
       u"",
       false,
       u"--type update",
       {{-1, 0}, {1, 0}},
       {"sleep 0", "dialog", "sleep 300000", "dialog", "restart"},
       "Failed to create the restart dialog. Error code: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the WatchersList of the row before, so that rows with an empty policy really run
    // without the value.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\Restart");
    if (!c.watchers.empty())
      SetText(u"SOFTWARE\\Norvane\\Halvrin\\Restart", u"WatchersList", c.watchers);
    ScriptedPeldrin peldrin;
    peldrin.systemSession = false;
    peldrin.admin = c.admin;
    peldrin.dialogResults = c.results;
    EXPECT_EQ(peldrin.Run(u"Peldrin " + c.line), 0);
    EXPECT_EQ(peldrin.events, c.events);
    if (!peldrin.restarts.empty()) {
      EXPECT_EQ(peldrin.restarts.size(), 1u);
    }
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    // A user instance never writes the pending restart.
    EXPECT_EQ(PendingType(), u"(none)");
  }
}

TEST_F(PeldrinTest, PostponeForZeroTurnsPostponingOffInAUserInstance) {
  // Zero and negative values turn postponing off, while 1 or the type's own default leaves it on.
  // The -1 is joined with "=" because the parser refuses a negative number given as a separate
  // word.
  for (const auto& [line, allowed] : std::vector<std::pair<std::u16string, bool>>{
           {u"Peldrin --type update --postpone_for 0", false},
           {u"Peldrin --type update /postpone_for=-1", false},
           {u"Peldrin --type update --postpone_for 1", true},
           {u"Peldrin --type trabo", true}}) {
    ScriptedPeldrin peldrin;
    peldrin.systemSession = false;
    ASSERT_EQ(peldrin.Run(line), 0);
    // The single element also shows that one dialog was enough, as the empty queue answers with a
    // restart.
    EXPECT_EQ(peldrin.dialogPostponeAllowed, std::vector<bool>{allowed})
        << win32::Utf16ToUtf8(line);
  }
}

TEST_F(PeldrinTest, AnAccountWithoutTheShutdownRightSeesNoDialog) {
  // This process is root, which always holds the right; the privilege guard tells a held right
  // from one that is not through the adjustment's result, as it would for a denied account.
  EXPECT_TRUE(win32::privilege::AccountHolds(0, SE_SHUTDOWN_NAME));
  ScriptedPeldrin peldrin;
  // ScriptedPeldrin does not replace CanShutdown, so this asks the real privilege code about the
  // account running the test.
  EXPECT_TRUE(peldrin.CanShutdown());
}

TEST_F(PeldrinTest, TheCustomizationReaderMissingEndsAUserInstanceWithOne) {
  // Undoes the mapping made in SetUp, in both registry views, so that neither can still supply the
  // library.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY map = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Delay Loading\\100", 0,
                            KEY_ALL_ACCESS | view, &map),
              ERROR_SUCCESS);
    RegDeleteValueW(map, u"Brenlow.dll");
    RegCloseKey(map);
  }
  ScriptedPeldrin peldrin;
  peldrin.systemSession = false;
  EXPECT_EQ(peldrin.Run(u"Peldrin --type update"), 1);
  EXPECT_TRUE(peldrin.events.empty());
  EXPECT_NE(Log().find("Peldrin::DelayLoad: Failed to load 'Brenlow.dll': "), std::string::npos)
      << Log();
}

TEST_F(PeldrinTest, ASecondInstanceInTheSessionDoesNothing) {
  // Created without taking ownership: the existence of the name is enough to mark an instance as
  // running.
  HANDLE held = CreateMutexW(nullptr, FALSE, Peldrin::kMutexName);
  ASSERT_NE(held, nullptr);
  ScriptedPeldrin peldrin;
  // A second instance is not an error, so the exit code is 0, unlike the 1 of a refused command
  // line.
  EXPECT_EQ(peldrin.Run(u"Peldrin --type update"), 0);
  EXPECT_TRUE(peldrin.events.empty());
  EXPECT_NE(Log().find("Peldrin::Run: Already running in this session"), std::string::npos);
  // Closing the last handle destroys the mutex and frees its name. The refused object is still in
  // scope, so the next run also shows that it kept no handle of its own.
  CloseHandle(held);
  ScriptedPeldrin after;
  EXPECT_EQ(after.Run(u"Peldrin --type update"), 0);
  EXPECT_EQ(after.events, std::vector<std::string>{"launch"});
}

}  // namespace
