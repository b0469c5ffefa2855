// The file-control protocol end to end: the user-interface stand-in desktopui starts the helper
// elevated and speaks to it; the tests' build of the helper runs with its recording adapter and
// editor, whose calls its log shows, scripted through the machine's registry. The product's
// helper takes no such script.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gorvath_fixture.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using gorvath::testing::HelperLog;
using Json = nlohmann::ordered_json;

// Compared as vectors, so both the presence and the order of the members count. A successful reply
// has all six whatever the command, also for the protected-paths commands that read no list.
const std::vector<std::string> kSuccessMembers = {
    "command", "result", "items", "hips-items", "excluded-items", "excluded-items-locked-by-admin"};
// An error reply carries no list members at all, not even empty ones.
const std::vector<std::string> kErrorMembers = {"command", "result"};

// Works only because Json is ordered_json, which keeps members in the order they were parsed. The
// default json type sorts by name, and the order checks would then say nothing about the reply's
// text.
std::vector<std::string> Members(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Runs desktopui in place of this child, with these arguments.
TOLM_TEST_CHILD(DesktopUi) {
  // execv takes an array of non-const char pointers ended by a null, hence the casts and the final
  // push. The pointers lead into args, which must stay alive and unchanged until the call.
  std::vector<char*> argv = {const_cast<char*>(DESKTOPUI_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(DESKTOPUI_PATH, argv.data());
  // Reached only when execv failed, since on success the process is desktopui and the parent sees
  // its exit code. 127 follows the shell's habit for a program that could not be run.
  return 127;
}

// Another account reading the command lines of the machine's processes: waits up to a minute for
// one of the helper (its program named as the tests' build of it), then ends with 1 when an
// argument of it holds args[0], 0 when none does; 2 when no helper came.
TOLM_TEST_CHILD(HelperCommandLineReader) {
  // A steady clock keeps the one-minute limit right when the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // Under /proc the entries named by digits alone are processes; others, such as "self" or
      // "meminfo", are skipped.
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The kernel gives the arguments each ended by a zero byte, so getline splits on that. A
      // process that has ended since the directory was read gives no arguments, and the check
      // below passes over it.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::vector<std::string> arguments;
      for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
      const std::string program = std::filesystem::path(GORVATH_FOR_TESTING_PATH).filename();
      // The end of argument 0 is compared, because it may carry a directory before the program's
      // name. desktopui names the helper's path too, but as a later argument, so it is not taken
      // for the helper.
      if (arguments.empty() || arguments[0].size() < program.size() ||
          arguments[0].compare(arguments[0].size() - program.size(), program.size(), program) != 0)
        continue;
      // The text counts wherever it stands inside an argument, so a form such as --name=value is
      // caught as well. The first helper found decides the result.
      for (const std::string& argument : arguments)
        if (argument.find(args.at(0)) != std::string::npos) return 1;
      return 0;
    }
    // A helper that comes and goes between two scans would be missed, so the test using this child
    // keeps its helper serving until the child has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Kept apart from 0, so that a run in which no helper was seen fails the test instead of passing
  // with nothing checked.
  return 2;
}

class FileControlTest : public win32::testing::MachineTest {
 protected:
  // The libraries are mapped after the base class has set up its machine. A failed ASSERT in SetUp
  // makes gtest skip the test's body, so no test runs with a library missing.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
    // The helper ends at its start without the engine platform library; the commands here go to
    // the recording stand-ins, so no engine service runs.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", KAVOAPI32_PATH));
  }

  // The stand-ins' script: every value is written, those not given empty.
  void Script(const std::map<std::u16string, std::u16string>& values) {
    // Writing the empty ones too clears what an earlier call left: a test that loops over cases
    // would otherwise keep the Fail value of the case before. A name in values that is not in this
    // list is ignored, so a new script value must be added here.
    for (const char16_t* name :
         {u"Quarantine", u"Blocked", u"Excluded", u"Locked", u"Fail", u"Wait"}) {
      auto found = values.find(name);
      std::u16string value = found == values.end() ? u"" : found->second;
      // The 32-bit and 64-bit views of HKEY_LOCAL_MACHINE\SOFTWARE are separate keys. Writing both
      // makes the script visible whichever view the reader opens.
      for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        HKEY key = nullptr;
        // A failed ASSERT returns from Script alone; the calling test goes on, though it is marked
        // as failed.
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\Gorvath\\StandIn", 0,
                            nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null: a value of 3 characters takes (3
        // + 1) * 2 = 8 bytes, an empty one 2.
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
      }
    }
  }

  // Written to both registry views, as the script is. Call it before Ui; the tests that count
  // particular log messages raise the level this way first.
  void SetLogLevel(DWORD level) {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0, nullptr,
                                0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExW(key, u"LogLevel", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&level), sizeof(level)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }

  // desktopui filecontrol with the arguments (and standard input); the log lines the run added
  // are kept for Calls and NewLog.
  win32::testing::ProgramRun Ui(std::vector<std::string> args, const std::string& input = {},
                                const char* helper = GORVATH_FOR_TESTING_PATH) {
    // The log of a test's machine gathers the output of all its runs, so the length before the run
    // marks where the new part starts. With 500 bytes before and 800 after, newLog_ holds the last
    // 300. This relies on the log only growing.
    size_t before = HelperLog(root()).size();
    // Inserted at the front, so the caller's args follow as further options, then the command and
    // its items.
    args.insert(args.begin(), {"filecontrol", "--helper", helper});
    auto run = win32::testing::RunProgram(DESKTOPUI_PATH, args, {}, input, 240000);
    newLog_ = HelperLog(root()).substr(before);
    return run;
  }

  // The replies that a run printed, parsed.
  static std::vector<Json> Replies(const win32::testing::ProgramRun& run) {
    // Each line of output must be one whole JSON text. parse throws on anything else, a blank line
    // included, so stray output fails the test. No output gives an empty vector, which callers
    // must rule out before using the first reply.
    std::vector<Json> replies;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) replies.push_back(Json::parse(line));
    return replies;
  }

  // The stand-ins' calls of the last run, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    // Both recorders match one expression, so their calls come out merged in log order. Group 2 is
    // the rest of the line without its line end: "RecordingQuarantine: DeleteItems(6)" gives
    // "DeleteItems(6)".
    std::regex call("Recording(Quarantine|Editor): ([^\r\n]*)");
    for (auto it = std::sregex_iterator(newLog_.begin(), newLog_.end(), call);
         it != std::sregex_iterator(); ++it)
      calls.push_back((*it)[2]);
    return calls;
  }

  // Counts places in the last run's log where the text starts, so a text should be long enough not
  // to occur inside some other message.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = newLog_.find(text); at != std::string::npos; at = newLog_.find(text, at + 1))
      ++n;
    return n;
  }

  // The part of the helper's log added by the last Ui run; empty until the first one.
  std::string newLog_;
};

// One item a line, as id, type, name, path and time. The second item probes the edges: its id is
// the largest unsigned 32-bit number, which a reply shows as -1, and its path is empty, which
// leaves the path member out.
const std::u16string kQuarantine =
    u"5|Trojan|evil.exe|C:\\Users\\u\\evil.exe|-12\n4294967295|Spyware|spy||1700000000";
// One item a line, as path, time and a JSON text with the details. The second item's details do
// not parse; it must still be listed, without reason, exploit and detection.
const std::u16string kBlocked =
    u"C:\\apps\\one.exe|2026-01-02 10:00|{\"Reason\": 3, \"Exploit\": \"ROP\", \"Detection\": "
    u"\"HIPS\"}\nC:\\apps\\two.exe|t2|not json";
// One exclusion a line, as path and type. Their order matters, because a reply numbers them by
// position.
const std::u16string kExcluded = u"notepad.exe|app\nC:\\data|file";

// Each case makes at most one recorded call fail and checks how far the command gets. Reading the
// lists stops at the first failed read, and a failed change is not followed by a reread. From the
// command line, delete and restore are preceded by a list, whose three reads therefore stand at
// the head of their expected calls.
TEST_F(FileControlTest, EachCommandCallsTheStandInsInOrderAndRepliesWithTheMembersInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::u16string fail;
    std::vector<std::string> calls;
    bool ok;
  };
  // In the first delete case only id 5 reaches DeleteItems: 4294967295 is given too but must be
  // left out, the list reply showing that item as id -1. The cases also fix how items are passed
  // on: exclusion-add makes one call for each path, protected-paths-add a single call with all of
  // them.
  const std::vector<Case> cases = {
      {"list",
       {"list"},
       u"",
       {"ReadItemsFromQuarantine()", "ReadBlockedItems()", "ReadExclusions()"},
       true},
      {"list, blocked read fails",
       {"list"},
       u"ReadBlockedItems",
       {"ReadItemsFromQuarantine()", "ReadBlockedItems()"},
       false},
      {"list, quarantine fails",
       {"list"},
       u"ReadItemsFromQuarantine",
       {"ReadItemsFromQuarantine()"},
       false},
      {"delete",
       {"delete", "5", "4294967295"},
       u"",
       {"ReadItemsFromQuarantine()", "ReadBlockedItems()", "ReadExclusions()", "DeleteItems(5)"},
       true},
      {"delete fails",
       {"delete", "5"},
       u"DeleteItems",
       {"ReadItemsFromQuarantine()", "ReadBlockedItems()", "ReadExclusions()", "DeleteItems(5)"},
       false},
      {"restore",
       {"restore", "5"},
       u"",
       {"ReadItemsFromQuarantine()", "ReadBlockedItems()", "ReadExclusions()", "RestoreItems(5)",
        "ReadExclusions()"},
       true},
      // The helper, not the tool, decides on the ids when the list before them failed.
      {"delete after a failed list",
       {"delete", "5"},
       u"ReadItemsFromQuarantine",
       {"ReadItemsFromQuarantine()", "DeleteItems(5)"},
       true},
      {"restore, reread fails",
       {"restore", "5"},
       u"ReadExclusions",
       {"ReadItemsFromQuarantine()", "ReadBlockedItems()", "ReadExclusions()", "RestoreItems(5)",
        "ReadExclusions()"},
       false},
      {"blocked-allow",
       {"blocked-allow", "C:\\apps\\one.exe"},
       u"",
       {"AddExcludedObject(C:\\apps\\one.exe)", "RemoveBlockedItem(C:\\apps\\one.exe)",
        "ReadBlockedItems()", "ReadExclusions()"},
       true},
      {"blocked-allow, blocked read fails",
       {"blocked-allow", "C:\\x"},
       u"ReadBlockedItems",
       {"AddExcludedObject(C:\\x)", "RemoveBlockedItem(C:\\x)", "ReadBlockedItems()"},
       false},
      {"exclusion-add",
       {"exclusion-add", "C:\\a", "C:\\b"},
       u"",
       {"AddExcludedObject(C:\\a)", "AddExcludedObject(C:\\b)", "ReadExclusions()"},
       true},
      {"exclusion-add, reread fails",
       {"exclusion-add", "C:\\a"},
       u"ReadExclusions",
       {"AddExcludedObject(C:\\a)", "ReadExclusions()"},
       false},
      {"exclusion-delete",
       {"exclusion-delete", "notepad.exe"},
       u"",
       {"RemoveExclusionByName(notepad.exe)", "ReadExclusions()"},
       true},
      {"protected-paths-add",
       {"protected-paths-add", "C:\\p", "C:\\q"},
       u"",
       {"Add(C:\\p,C:\\q)"},
       true},
      {"protected-paths-add fails",
       {"protected-paths-add", "C:\\p"},
       u"Add",
       {"Add(C:\\p)"},
       false},
      {"protected-paths-delete", {"protected-paths-delete", "C:\\p"}, u"", {"Remove(C:\\p)"}, true},
      {"protected-paths-restore", {"protected-paths-restore"}, u"", {"Restore()"}, true},
      {"protected-paths-restore fails",
       {"protected-paths-restore"},
       u"Restore",
       {"Restore()"},
       false},
  };
  // The cases share one machine, so each round rewrites the whole script before its run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({{u"Quarantine", kQuarantine},
            {u"Blocked", kBlocked},
            {u"Excluded", kExcluded},
            {u"Fail", c.fail}});
    auto run = Ui(c.args);
    EXPECT_EQ(run.exitCode, c.ok ? 0 : 1) << run.err;
    EXPECT_EQ(Calls(), c.calls);
    auto replies = Replies(run);
    // One reply even where a list ran first: the tool prints only the answer to the command it was
    // given. This is an ASSERT because the lines below index the first reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["command"], c.args[0]);
    EXPECT_EQ(replies[0]["result"], c.ok ? "ok" : "error");
    EXPECT_EQ(Members(replies[0]), c.ok ? kSuccessMembers : kErrorMembers);
  }
}

TEST_F(FileControlTest, AListReplyCarriesEveryListWithItsMembersInOrder) {
  Script({{u"Quarantine", kQuarantine},
          {u"Blocked", kBlocked},
          {u"Excluded", kExcluded},
          {u"Locked", u"1"}});
  auto run = Ui({"list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  const Json& reply = replies[0];
  // Id 4294967295 comes back as the signed 32-bit value -1, times are strings even when they look
  // like numbers, and the empty path gives no member instead of an empty string.
  EXPECT_EQ(reply["items"], Json::parse(R"([
    {"id": 5, "type": "Trojan", "name": "evil.exe", "path": "C:\\Users\\u\\evil.exe", "time": "-12"},
    {"id": -1, "type": "Spyware", "name": "spy", "time": "1700000000"}])"));
  EXPECT_EQ(Members(reply["items"][0]),
            (std::vector<std::string>{"id", "type", "name", "path", "time"}));
  // The ids of blocked items are their positions in the list, as the script has none. The second
  // item shows that details which do not parse cost only the members taken from them.
  EXPECT_EQ(reply["hips-items"], Json::parse(R"([
    {"id": 0, "reason": 3, "exploit": "ROP", "detection": "HIPS", "time": "2026-01-02 10:00",
     "path": "C:\\apps\\one.exe"},
    {"id": 1, "time": "t2", "path": "C:\\apps\\two.exe"}])"));
  EXPECT_EQ(Members(reply["hips-items"][0]),
            (std::vector<std::string>{"id", "reason", "exploit", "detection", "time", "path"}));
  // Numbered by position as well, with the path ahead of the type.
  EXPECT_EQ(reply["excluded-items"], Json::parse(R"([
    {"id": 0, "path": "notepad.exe", "type": "app"}, {"id": 1, "path": "C:\\data", "type": "file"}])"));
  EXPECT_EQ(Members(reply["excluded-items"][0]), (std::vector<std::string>{"id", "path", "type"}));
  EXPECT_EQ(reply["excluded-items-locked-by-admin"], true);
}

// A long list (made in two halves) keeps its order and every item's members; names and paths
// outside ASCII come through as UTF-8.
TEST_F(FileControlTest, ALongListReplyCarriesEveryItemInOrder) {
  // An odd number, so the two halves cannot be equal: an item lost or repeated where they meet
  // would show in the count or the order.
  constexpr int kItems = 3001;
  std::u16string script;
  for (int i = 0; i < kItems; ++i) {
    std::u16string n = win32::Utf8ToUtf16(std::to_string(i));
    // Items 7, 1007 and 2007 get a name outside ASCII, so such names occur far apart in the list.
    // Every even item has a path and every odd one has none, which mixes items of five and four
    // members.
    std::u16string name = i % 1000 == 7 ? u"Tr\u00f6jan-" + n : u"Trojan-" + n;
    std::u16string file = i % 2 == 0 ? u"C:\\q\\f\u00fcr-" + n + u".exe" : u"";
    // The last item ends in a newline too; it must not produce an extra, empty item.
    script += n + u"|Virus|" + name + u"|" + file + u"|" + n + u"\n";
  }
  Script({{u"Quarantine", script}});
  auto run = Ui({"list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  const Json& items = replies[0]["items"];
  ASSERT_EQ(items.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    Json expected = {
        {"id", i}, {"type", "Virus"}, {"name", (i % 1000 == 7 ? "Tr\u00f6jan-" : "Trojan-") + n}};
    // The path goes in before the time, since the reply's member order is id, type, name, path,
    // time.
    if (i % 2 == 0) expected["path"] = "C:\\q\\f\u00fcr-" + n + ".exe";
    expected["time"] = n;
    // ASSERT stops at the first difference; a single shifted item would otherwise report thousands
    // of failures.
    ASSERT_EQ(items[i], expected) << i;
  }
}

// The product's helper serves the engine-backed adapter and editor whatever the machine's
// registry holds: a StandIn key scripts nothing, and with no engine service its list fails.
TEST_F(FileControlTest, TheProductsHelperIgnoresAStandInKey) {
  Script({{u"Quarantine", kQuarantine}, {u"Excluded", kExcluded}});
  auto run = Ui({"list"}, {}, GORVATH_PATH);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  // The raw output is searched before it is parsed, so a scripted item would be noticed wherever
  // it appeared.
  EXPECT_EQ(run.out.find("evil.exe"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("notepad.exe"), std::string::npos) << run.out;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u) << run.err;
  EXPECT_EQ(replies[0]["result"], "error");
}

// A delete reads neither the blocked nor the excluded items; its reply carries what the helper has
// read so far. As the first request it therefore reports empty lists and no lock, although the
// script holds entries and sets Locked to 1.
TEST_F(FileControlTest, ADeleteRightAfterStartCarriesEmptyBlockedAndExcludedLists) {
  Script({{u"Quarantine", kQuarantine},
          {u"Blocked", kBlocked},
          {u"Excluded", kExcluded},
          {u"Locked", u"1"}});
  // Given as a request text: from the command line a delete goes after a list of its own.
  auto run = Ui({"--key", "k", "--stdin"}, R"({"command": "delete", "key": "k", "items": [5]})"
                                           "\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["hips-items"], Json::array());
  EXPECT_EQ(replies[0]["excluded-items"], Json::array());
  EXPECT_EQ(replies[0]["excluded-items-locked-by-admin"], false);
}

// Requests that must be dropped, each followed by a "delete" of id 7 that must be answered: the
// replies come in order, so a dropped request is one that left no reply before it.
TEST_F(FileControlTest, DroppedRequestsLeaveNoReplyAndNoCall) {
  // Id 7 occurs in none of the dropped requests, so a call made for one of them could not be
  // mistaken for the probe's.
  const std::string probe = R"({"command": "delete", "key": "k", "items": [7]})";
  // In turn: command names that differ in case or by a space; a key that is missing, of other case
  // or not a string; items that are missing, empty, no array or without one usable element; a
  // command that is no string or is missing; and texts that are no object or no JSON. The last
  // opens 100000 arrays and closes one, so the parser must refuse deep nesting without bringing
  // the helper down before the probe.
  const std::vector<std::string> dropped = {
      R"({"command": "Delete", "key": "k", "items": [1]})",
      R"({"command": "DELETE", "key": "k", "items": [1]})",
      R"({"command": "delete ", "key": "k", "items": [1]})",
      R"({"command": "delete", "items": [1]})",
      R"({"command": "delete", "key": "K", "items": [1]})",
      R"({"command": "delete", "key": 1, "items": [1]})",
      R"({"command": "delete", "key": "k", "items": []})",
      R"({"command": "delete", "key": "k"})",
      R"({"command": "delete", "key": "k", "items": "12"})",
      R"({"command": "delete", "key": "k", "items": {"0": 12}})",
      R"({"command": "delete", "key": "k", "items": ["x", 1.5, true, null, {}, [], "99999999999"]})",
      R"({"command": "exclusion-add", "key": "k", "items": []})",
      R"({"command": "blocked-delete", "key": "k", "items": {"a": "C:\\x"}})",
      R"({"command": "protected-paths-add", "key": "k", "items": [null]})",
      R"({"command": 5, "key": "k"})",
      R"({"key": "k"})",
      R"(["not", "an", "object"])",
      R"(not json)",
      R"({"command": "list", "key": "k", "items": )" + std::string(100000, '[') + "]}",
  };
  Script({});
  std::string input;
  for (const std::string& request : dropped) input += request + "\n";
  input += probe + "\n";
  // Twenty requests go in and one reply is expected, so the tool is told the number; it must not
  // wait for answers to the nineteen dropped ones.
  auto run = Ui({"--key", "k", "--stdin", "--replies", "1"}, input);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["command"], "delete");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DeleteItems(7)"}));
}

// The ids tell the requests apart: in the second run the request without a key has id 3 and the
// one with it id 4, so DeleteItems(4) alone shows that the first was dropped.
TEST_F(FileControlTest, ARequestWithoutKeyIsAcceptedOnlyWhenTheKeyIsEmpty) {
  Script({});
  const std::string noKey = R"({"command": "delete", "items": [3]})";
  auto empty = Ui({"--key", "", "--stdin"}, noKey + "\n");
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DeleteItems(3)"}));
  auto keyed = Ui({"--key", "k", "--stdin", "--replies", "1"},
                  noKey + "\n" + R"({"command": "delete", "key": "k", "items": [4]})" + "\n");
  EXPECT_EQ(keyed.exitCode, 0) << keyed.err;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DeleteItems(4)"}));
}

TEST_F(FileControlTest, IdsAreIntegersAndNumberStringsOnly) {
  Script({});
  struct Case {
    std::string items;
    std::string call;
  };
  // Strings may have leading white space and a sign, and reading stops at the first character that
  // is no digit: "10abc" gives 10. The value must fit a signed 32-bit integer, so 2147483647 is
  // taken while 2147483648 and -2147483649 are dropped, as are "x", "" and 1.5. Negative ids are
  // passed on as unsigned: -2 becomes 4294967296 - 2 = 4294967294.
  for (const Case& c : {
           Case{R"(["12", 13, "x", 1.5])", "DeleteItems(12,13)"},
           Case{R"([" 8", "+9", "10abc", "-1", "2147483647", "2147483648", "-2147483649", ""])",
                "DeleteItems(8,9,10,4294967295,2147483647)"},
           Case{R"([-2, "  -3", "\t4"])", "DeleteItems(4294967294,4294967293,4)"},
       }) {
    SCOPED_TRACE(c.items);
    auto run = Ui({"--key", "k", "--stdin"},
                  R"({"command": "delete", "key": "k", "items": )" + c.items + "}\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Calls(), (std::vector<std::string>{c.call}));
  }
}

TEST_F(FileControlTest, PathItemsOfEveryTypeAreTakenAsTheirTextAndNullIsSkipped) {
  Script({});
  auto run = Ui(
      {"--key", "k", "--stdin"},
      R"({"command": "protected-paths-add", "key": "k", "items": ["C:\\a", 5, null, true, "\u00e9"]})"
      "\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Add(C:\\a,5,true,\xC3\xA9)"}));
}

// Four paths, four outcomes. gone.exe is listed but has no file, which counts as deleted; dir is
// listed, but DeleteFile cannot remove a directory, so it stays listed; keep.exe exists but is not
// listed and must not be touched; real.exe is listed and deleted.
TEST_F(FileControlTest, BlockedDeleteDeletesOnlyListedFilesAndKeepsWhatCannotBeDeleted) {
  SetLogLevel(5);
  auto drive = root() / "drive_c" / "blocked";
  std::filesystem::create_directories(drive / "dir");
  std::ofstream(drive / "real.exe") << "x";
  std::ofstream(drive / "keep.exe") << "x";
  Script({{u"Blocked",
           u"C:\\blocked\\gone.exe|t|{}\nC:\\blocked\\dir|t|{}\nC:\\blocked\\real.exe|t|{}"}});
  // real.exe comes last, behind the path that cannot be deleted and the one refused, to show that
  // neither stops the rest.
  auto run = Ui({"blocked-delete", "C:\\blocked\\gone.exe", "C:\\blocked\\dir",
                 "C:\\blocked\\keep.exe", "C:\\blocked\\real.exe"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]["result"], "ok");
  // The reply comes from the reread after the removals, so only the directory is left in it.
  ASSERT_EQ(replies[0]["hips-items"].size(), 1u);
  EXPECT_EQ(replies[0]["hips-items"][0]["path"], "C:\\blocked\\dir");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ReadBlockedItems()", "RemoveBlockedItem(C:\\blocked\\gone.exe)",
                         "RemoveBlockedItem(C:\\blocked\\real.exe)", "ReadBlockedItems()"}));
  // Error 2 is Windows' ERROR_FILE_NOT_FOUND; the entry is still taken off the list, as the calls
  // above show.
  EXPECT_EQ(Count("Deleted file C:\\blocked\\gone.exe (error=2)"), 1u);
  EXPECT_EQ(Count("Deleted file C:\\blocked\\real.exe (error=0)"), 1u);
  // The one DeleteFile error is the directory's; the missing gone.exe must not add a second.
  EXPECT_EQ(Count("FileControl::DeleteHipsItems: DeleteFile() error: "), 1u);
  EXPECT_EQ(Count("Not a blocked file, not deleted: C:\\blocked\\keep.exe"), 1u);
  EXPECT_TRUE(std::filesystem::exists(drive / "keep.exe"));
  EXPECT_TRUE(std::filesystem::is_directory(drive / "dir"));
  EXPECT_FALSE(std::filesystem::exists(drive / "real.exe"));
}

// The list has the path in capitals while the request and the file use small letters. The file
// must be deleted and the listed entry must go too, which the empty list in the reply proves.
TEST_F(FileControlTest, BlockedDeleteListsPathsIgnoringCase) {
  auto drive = root() / "drive_c" / "blocked";
  std::filesystem::create_directories(drive);
  std::ofstream(drive / "app.exe") << "x";
  Script({{u"Blocked", u"C:\\BLOCKED\\APP.EXE|t|{}"}});
  auto run = Ui({"blocked-delete", "C:\\blocked\\app.exe"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(drive / "app.exe"));
  EXPECT_EQ(Replies(run).at(0)["hips-items"], Json::array());
}

// One helper serves all three requests and keeps its lists between them. exclusion-add rereads the
// exclusions, so notepad.exe, C:\data and C:\new are known; the delete after it reads none itself,
// yet its reply has all three, with the new one at index 2.
TEST_F(FileControlTest, RequestsBackToBackAreAnsweredInOrderWithTheListsReadBefore) {
  Script({{u"Excluded", kExcluded}});
  std::string input = R"({"command": "exclusion-add", "key": "k", "items": ["C:\\new"]})"
                      "\n"
                      R"({"command": "delete", "key": "k", "items": [1]})"
                      "\n"
                      R"({"command": "protected-paths-restore", "key": "k"})"
                      "\n";
  auto run = Ui({"--key", "k", "--stdin"}, input);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["command"], "exclusion-add");
  EXPECT_EQ(replies[1]["command"], "delete");
  EXPECT_EQ(replies[2]["command"], "protected-paths-restore");
  EXPECT_EQ(replies[1]["excluded-items"].size(), 3u);
  EXPECT_EQ(replies[1]["excluded-items"][2]["path"], "C:\\new");
}

TEST_F(FileControlTest, AKeyWithCharactersOutsideAsciiNeverMatches) {
  // Raised so that the zero count of "Handling command" below means that no command was begun, not
  // that the message was filtered out.
  SetLogLevel(5);
  Script({});
  // No reply will come, so the short timeout ends the tool, with exit code 1 and no output.
  auto run = Ui({"--key",
                 "kl\xC3\xBC"
                 "ssel",
                 "--timeout-ms", "3000", "delete", "1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(Count("Handling command"), 0u);
}

// Wait names the call that is to be slow, and with 0 replies expected the tool ends while the list
// is still running. The helper must finish that list and the delete queued behind it. Each of the
// two requests then logs that its response was not sent, hence the count of 2.
TEST_F(FileControlTest, EndWhileASlowCommandRunsLetsItAndThoseBehindItRunWithoutReply) {
  Script({{u"Wait", u"ReadItemsFromQuarantine"}});
  std::string input = R"({"command": "list", "key": "k"})"
                      "\n"
                      R"({"command": "delete", "key": "k", "items": [5]})"
                      "\n";
  auto run = Ui({"--key", "k", "--stdin", "--replies", "0"}, input);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ReadItemsFromQuarantine()", "ReadBlockedItems()",
                                               "ReadExclusions()", "DeleteItems(5)"}));
  EXPECT_EQ(Count("Shutting down while processing a request, not sending a response"), 2u);
}

TEST_F(FileControlTest, AnotherAccountCannotReadTheRequestKeyOnTheHelpersCommandLine) {
  Script({});
  // The reader searches for this text inside every argument, so it must be long and unlike
  // anything else there; the "k" of the other tests would be found in an option such as --key.
  const std::string key = "key-that-only-the-client-knows";
  // desktopui waits on this pipe for its requests while the helper serves.
  int input[2] = {-1, -1};
  // With O_CLOEXEC the pipe's own descriptors close when desktopui is executed, while the copy
  // made on standard input stays open. Were the write end inherited, desktopui would hold its own
  // input open and not see it end when the test closes its side.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  win32::testing::ChildOptions ui;
  ui.beforeExec = [&] { return ::dup2(input[0], STDIN_FILENO) == STDIN_FILENO; };
  const pid_t client = win32::testing::SpawnChild(
      "DesktopUi", {"filecontrol", "--helper", GORVATH_FOR_TESTING_PATH, "--key", key, "--stdin"},
      ui);
  ::close(input[0]);
  // Runs while the write end is still open, so the helper is there to be found. Only 0 will do: 1
  // means the key was seen in an argument, 2 that no helper appeared.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("HelperCommandLineReader", {key},
                                                                 {.uid = 65534, .gid = 65534}),
                                      90000),
            0);
  // The helper took the key all the same: the request is handled and answered.
  const std::string request =
      R"({"command": "delete", "key": ")" + key + R"(", "items": [6]})" + "\n";
  // The request is far smaller than a pipe's buffer, so a single write takes all of it. Closing
  // the write end afterwards is what tells desktopui that no more requests follow.
  EXPECT_EQ(::write(input[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  ::close(input[1]);
  EXPECT_EQ(win32::testing::WaitChild(client, 90000), 0);
  // This run did not go through Ui, so newLog_ is not set and the whole log is searched.
  EXPECT_NE(HelperLog(root()).find("RecordingQuarantine: DeleteItems(6)"), std::string::npos)
      << HelperLog(root());
}

TEST_F(FileControlTest, AMillionByteRequestIsHandled) {
  Script({});
  // The text around the path takes 55 bytes, so the request is 999,940 + 55 = 999,995 bytes long,
  // just under a million. Lengthening the command or the key eats into the 5 bytes left.
  std::string path(1'000'000 - 60, 'p');
  auto run = Ui({"--key", "k", "--stdin"},
                R"({"command": "exclusion-add", "key": "k", "items": [")" + path + "\"]}\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]["excluded-items"].size(), 1u);
  // The path must come back whole, so this covers a reply of about the same size as well as the
  // request.
  EXPECT_EQ(replies[0]["excluded-items"][0]["path"], path);
  // back() on an empty vector is undefined, so the test must stop here when no call was logged.
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls().back(), "ReadExclusions()");
}

}  // namespace
