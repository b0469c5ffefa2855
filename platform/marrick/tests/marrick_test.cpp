// Flyers over the real session table and records in a fresh machine root: shown in the active
// user sessions, listed by the tool as another account, acted on through the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "flyer_store.h"
#include "marrick/norv_flyer_api.h"
#include "win32/identity.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
// An account other than root, used both as the session's user and to run code without
// administrator rights.
constexpr uid_t kUser = 65534;

std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool with `arguments` (as `uid` when given).
using ToolRun = win32::testing::ProgramRun;

// The highest uid value stands for "not given", and the tool then runs with the options' defaults.
// A given uid is used as the group id as well.
ToolRun RunTool(const std::vector<std::string>& arguments, uid_t uid = static_cast<uid_t>(-1)) {
  win32::testing::ChildOptions options;
  if (uid != static_cast<uid_t>(-1)) options = {.uid = uid, .gid = uid};
  return win32::testing::RunProgram(FLYER_TOOL, arguments, options);
}

// Makes the update notice a client core shows: a title, a text, one button and the same action
// for the flyer, and a tracking id.
int ShowUpdateFlyer(int session, const char* link = "flyertest:details.html") {
  // The steps run in the order a real caller needs: create, add the content, show, close. Closing
  // after the show leaves the record in place, which the tests below rely on when they read it
  // back.
  NorvFlyerHandle flyer = nullptr;
  // The first character of the title is not ASCII, so the tests also cover the conversion from
  // UTF-16 to UTF-8.
  int rc = NorvFlyer_CreateFlyer(0, u"\u25BATitle", u"Version 2.0 is installed.", 3, &flyer);
  if (rc != 0) return rc;
  NorvFlyerAction action{NORV_FLYER_ACTION_OPEN_LINK, link, 0};
  // The calls run from left to right and stop at the first result that is not 0, which is then
  // returned.
  if ((rc = NorvFlyer_AddButton(flyer, u"Details", &action, 0)) != 0 ||
      (rc = NorvFlyer_SetAction(flyer, &action)) != 0 ||
      (rc = NorvFlyer_SetTrackingId(flyer, "product_update")) != 0)
    return rc;
  rc = NorvFlyer_ShowFlyer(flyer, session, 0);
  NorvFlyer_CloseFlyer(flyer);
  return rc;
}

class MarrickTest : public win32::testing::MachineTest {};

// Covers three cases that must end with the same result: no session, a disconnected one under
// "every session", and the same one asked for by its number. No record may be left by any of them.
TEST_F(MarrickTest, WithoutAnActiveUserSessionNothingIsShown) {
  EXPECT_EQ(ShowUpdateFlyer(-1), NORV_FLYER_NO_USER_SESSION);
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::SetState(session, WTSDisconnected), ERROR_SUCCESS);
  EXPECT_EQ(ShowUpdateFlyer(-1), NORV_FLYER_NO_USER_SESSION);
  EXPECT_EQ(ShowUpdateFlyer(static_cast<int>(session)), NORV_FLYER_NO_USER_SESSION);
  EXPECT_TRUE(marrick::ReadRecords().empty());
}

// The same user is logged on twice, so the test shows that records go by session and not by user.
// Showing runs as the test's own account, listing as the other user.
TEST_F(MarrickTest, AShownFlyerIsARecordOfEveryActiveUserSessionThatAnyAccountLists) {
  DWORD first = 0, second = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &first), ERROR_SUCCESS);
  // The second session is asked for with id 7, which the folder and list checks below count on.
  ASSERT_EQ(win32::wts::Logon(kUser, DWORD{7}, &second), ERROR_SUCCESS);
  ASSERT_EQ(ShowUpdateFlyer(-1), NORV_FLYER_OK);
  ToolRun run = RunTool({"list", "--json"}, kUser);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto list = nlohmann::json::parse(run.out);
  ASSERT_EQ(list.size(), 2u) << run.out;
  // Gathered as a set, since both records carry the same time and their order is not what is
  // tested.
  std::set<uint32_t> sessions;
  for (const auto& f : list) {
    sessions.insert(f["session"].get<uint32_t>());
    EXPECT_EQ(f["title"], "\u25BATitle");
    EXPECT_EQ(f["text"], "Version 2.0 is installed.");
    EXPECT_EQ(f["icon"], 3);
    EXPECT_EQ(f["tracking_id"], "product_update");
    EXPECT_EQ(f["state"], "shown");
    EXPECT_EQ(f["user"], win32::Utf16ToUtf8(win32::identity::SidStringForUid(kUser)));
    ASSERT_EQ(f["buttons"].size(), 1u);
    EXPECT_EQ(f["buttons"][0]["text"], "Details");
    EXPECT_EQ(f["buttons"][0]["action"]["link"], "flyertest:details.html");
    EXPECT_EQ(f["action"]["kind"], 1);
  }
  // With the size check above, this proves one record for each of the two sessions.
  EXPECT_EQ(sessions, (std::set<uint32_t>{first, second}));
  // One session only; the records are root's, readable by all.
  ASSERT_EQ(ShowUpdateFlyer(7), NORV_FLYER_OK);
  // Two records: one from the show in every session and one from the show in session 7 alone.
  EXPECT_EQ(nlohmann::json::parse(RunTool({"list", "--session", "7", "--json"}).out).size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "flyers/7").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask keeps the set-id and sticky bits too, so the check fails if one of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The library looks at the effective user of its process, so the refusal has to be seen from a
// child that runs as that user. The child hands back the library's result for the parent to
// compare.
TOLM_TEST_CHILD(ShowAsUser) { return ShowUpdateFlyer(-1); }

// An active session exists here, so the missing rights are the only reason left for the refusal.
TEST_F(MarrickTest, OnlyAnAdministratorShowsFlyers) {
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("ShowAsUser", {}, {.uid = kUser, .gid = kUser})),
            NORV_FLYER_ACCESS_DENIED);
  EXPECT_TRUE(marrick::ReadRecords().empty());
}

TEST_F(MarrickTest, FlyerCallsCheckTheirArguments) {
  NorvFlyerHandle flyer = nullptr;
  EXPECT_EQ(NorvFlyer_CreateFlyer(0, nullptr, u"text", 3, &flyer), NORV_FLYER_INVALID_PARAMETER);
  // One unit over the limit: 4097 characters.
  std::u16string huge(NORV_FLYER_MAX_TEXT + 1, u'x');
  EXPECT_EQ(NorvFlyer_CreateFlyer(0, u"t", huge.c_str(), 3, &flyer), NORV_FLYER_INVALID_PARAMETER);
  ASSERT_EQ(NorvFlyer_CreateFlyer(0, u"t", u"x", 3, &flyer), NORV_FLYER_OK);
  NorvFlyerAction action{NORV_FLYER_ACTION_OPEN_LINK, "https://example.invalid/", 0};
  // A kind other than open-link; its link is not empty, so the kind alone is what is refused.
  NorvFlyerAction unknown{9, "x", 0};
  NorvFlyerAction empty{NORV_FLYER_ACTION_OPEN_LINK, "", 0};
  EXPECT_EQ(NorvFlyer_AddButton(flyer, u"b", &unknown, 0), NORV_FLYER_INVALID_PARAMETER);
  EXPECT_EQ(NorvFlyer_AddButton(flyer, u"b", &empty, 0), NORV_FLYER_INVALID_PARAMETER);
  EXPECT_EQ(NorvFlyer_AddButton(flyer, u"b", nullptr, 0), NORV_FLYER_INVALID_PARAMETER);
  for (int i = 0; i < NORV_FLYER_MAX_BUTTONS; ++i)
    EXPECT_EQ(NorvFlyer_AddButton(flyer, u"b", &action, 0), NORV_FLYER_OK);
  // The same valid button was accepted four times, so this refusal comes from the count alone.
  EXPECT_EQ(NorvFlyer_AddButton(flyer, u"b", &action, 0), NORV_FLYER_INVALID_PARAMETER);
  EXPECT_EQ(NorvFlyer_SetTrackingId(flyer, "bad\nid"), NORV_FLYER_INVALID_PARAMETER);
  // -1 is the lowest session accepted. The arguments are checked before the sessions are read, so
  // this needs no logged-on user.
  EXPECT_EQ(NorvFlyer_ShowFlyer(flyer, -2, 0), NORV_FLYER_INVALID_PARAMETER);
  EXPECT_EQ(NorvFlyer_CloseFlyer(flyer), NORV_FLYER_OK);
  // The handle is only looked up among the open ones, so using it after the close is a plain error
  // result here and in the two calls below.
  EXPECT_EQ(NorvFlyer_CloseFlyer(flyer), NORV_FLYER_INVALID_HANDLE);
  EXPECT_EQ(NorvFlyer_SetAction(flyer, &action), NORV_FLYER_INVALID_HANDLE);
  EXPECT_EQ(NorvFlyer_ShowFlyer(flyer, -1, 0), NORV_FLYER_INVALID_HANDLE);
}

// Follows a click from end to end: a registry association names a script for the link's scheme,
// the tool opens the link through the shell, the script leaves a file, and the record changes its
// state.
TEST_F(MarrickTest, ClickingAButtonRunsItsActionThroughTheShellAndRecordsIt) {
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  // The link's scheme opens through its association: a program that leaves a mark.
  fs::path marks = root() / "marks";
  fs::create_directories(marks);
  fs::path script = root() / "mark.sh";
  // The script creates an empty file named after its first argument, so the mark's name shows
  // which link arrived.
  std::ofstream(script) << "#!/bin/sh\ntouch \"" << marks.string() << "/$1\"\n";
  ::chmod(script.c_str(), 0755);
  // The shell puts the link in place of %1; the quotes keep the path and the link one argument
  // each.
  std::u16string command = u"\"" + win32::ToWindowsPath(script) + u"\" \"%1\"";
  // Inside a quoted value of a .reg text, backslashes and quotes need a backslash before them: a
  // path part \a becomes \\a.
  std::u16string escaped;
  for (char16_t c : command) {
    if (c == u'\\' || c == u'"') escaped += u'\\';
    escaped += c;
  }
  std::u16string reg =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\flyertest]\r\n"
      u"\"URL Protocol\"=\"\"\r\n\r\n[HKEY_CLASSES_ROOT\\flyertest\\shell\\open\\command]\r\n@=\"" +
      escaped + u"\"\r\n";
  ASSERT_EQ(win32::registry::ImportRegText(reg, 0), ERROR_SUCCESS);
  ASSERT_EQ(ShowUpdateFlyer(-1), NORV_FLYER_OK);
  auto records = marrick::ReadRecords();
  ASSERT_EQ(records.size(), 1u);
  std::string id = records[0].id;

  // Tried before the real click, so the refusal is seen on a record that is still untouched.
  ToolRun denied = RunTool({"click", id, "--button", "1"}, kUser);
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_NE(denied.err.find("needs root"), std::string::npos) << denied.err;
  ToolRun run = RunTool({"click", id, "--button", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("opened flyertest:details.html"), std::string::npos);
  // The mark is waited for, because the opened program may finish after the tool has returned.
  EXPECT_TRUE(
      win32::testing::WaitFor([&] { return fs::exists(marks / "flyertest:details.html"); }));
  auto clicked = marrick::FindRecord(id);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->state, "clicked");
  // Buttons count from 1 in the record; 0 would mean a click on the flyer itself.
  EXPECT_EQ(clicked->clickedButton, 1);

  // The flyer has one button. 3 lies within the 1 to 4 that the command line accepts, so this
  // fails with 1 as a command that cannot be done, not with 2 as a mistake in the arguments.
  EXPECT_EQ(RunTool({"click", id, "--button", "3"}).exitCode, 1);
  ASSERT_EQ(RunTool({"dismiss", id}).exitCode, 0);
  EXPECT_EQ(marrick::FindRecord(id)->state, "dismissed");
  // A well-formed id that no record has.
  ToolRun missing = RunTool({"dismiss", "1.2.3"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no such flyer"), std::string::npos);
}

// Puts two bad files beside one good record and expects both to be named as skipped while the good
// one is still read.
TEST_F(MarrickTest, RecordsThatAreNotTheMachinesAreSkipped) {
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  ASSERT_EQ(ShowUpdateFlyer(-1), NORV_FLYER_OK);
  fs::path folder = root() / ("flyers/" + std::to_string(session));
  std::ofstream(folder / "broken.json") << "{not json";
  // The text is that of a valid record, so only the name can make the copy below fail.
  std::string text = FileText(folder / (marrick::ReadRecords()[0].id + ".json"));
  std::ofstream(folder / "other.json") << text;  // a record under a name that is not its id
  std::vector<std::string> skipped;
  EXPECT_EQ(marrick::ReadRecords(&skipped).size(), 1u);
  EXPECT_EQ(skipped.size(), 2u);
  // An array is valid JSON, but a record must be an object.
  EXPECT_FALSE(marrick::RecordFromText("[]"));
  EXPECT_FALSE(marrick::RecordFromText(""));
}

TEST(FlyerRecords, ANumberOutsideItsMembersRangeMakesTheRecordUnreadable) {
  marrick::FlyerRecord record;
  record.id = "f1";
  // The highest session number and the lowest time are used so that the limits themselves are
  // shown to read back unchanged.
  record.session = 4294967295u;
  record.shownAt = INT64_MIN;
  const nlohmann::json written = nlohmann::json::parse(marrick::RecordText(record));
  std::optional<marrick::FlyerRecord> read = marrick::RecordFromText(written.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->session, 4294967295u);
  EXPECT_EQ(read->shownAt, INT64_MIN);
  // The integers lie just outside their ranges: 2147483648 is one above the highest int, and
  // 4294967296 one above the highest session number. The others are fractional or floating-point
  // numbers, a string, a boolean, and an unsigned value too large for int64_t.
  const std::vector<std::pair<const char*, nlohmann::json>> cases = {
      {"type", 1e300},      {"type", 2147483648},     {"seconds", -2.5},
      {"session", -1},      {"session", 4294967296},  {"icon", "2"},
      {"changed_at", 1e19}, {"clicked_button", true}, {"shown_at", UINT64_MAX},
  };
  // Each case changes one member of a text that was just read successfully, so that member alone
  // makes the reading fail.
  for (const auto& [member, value] : cases) {
    nlohmann::json changed = written;
    changed[member] = value;
    SCOPED_TRACE(changed.dump());
    EXPECT_FALSE(marrick::RecordFromText(changed.dump()));
  }
  // The same rule for a number inside a nested object, which is read through ActionFrom.
  nlohmann::json badKind = written;
  badKind["action"] = {{"kind", -1}, {"link", "x"}};
  EXPECT_FALSE(marrick::RecordFromText(badKind.dump()));
}

// The names are looked up as plain C names, so an export that lost its C linkage or its visibility
// would be missing here.
TEST_F(MarrickTest, TheLibraryLoadsByItsWindowsNameWithEveryExport) {
  HMODULE module = LoadLibraryW(win32::ToWindowsPath(MARRICK_PATH).c_str());
  ASSERT_NE(module, nullptr);
  for (const char* name : {"NorvFlyerApiDelayLoadInitialize", "NorvFlyer_CreateFlyer",
                           "NorvFlyer_AddButton", "NorvFlyer_SetAction", "NorvFlyer_SetTrackingId",
                           "NorvFlyer_ShowFlyer", "NorvFlyer_CloseFlyer"})
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  FreeLibrary(module);
}

// Mistakes in the arguments exit with 2 and asked-for help with 0. No machine root is set up,
// since these runs are expected to end at the command line.
TEST(FlyerTool, CommandLineMistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* mentions;
  };
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{"--help"}, 0, "usage:"},
      {{"show"}, 2, "unknown command 'show'"},
      {{"list", "--session", "x"}, 2, "'x' is not a session id"},
      {{"click", "id", "--button", "9"}, 2, "'9' is not 1 to 4"},
      {{"dismiss"}, 2, "wrong number of arguments"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Both streams are joined, so the test does not fix which of them carries the words.
    EXPECT_NE((run.out + run.err).find(c.mentions), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
