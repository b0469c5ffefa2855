// One crawl against the real store, its events recorded in place of the data pipeline: what the
// payloads hold for each kind of listed key, which lists send nothing, the users' events and the
// lines of each failure.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "camberl.h"
#include "camberl_fixture.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "settings_crawler.h"
#include "win32_testing.h"

// A fresh process that maps the named library to a file that does not exist and initialises the
// plug-in: exit 0 when PluginInitialize succeeded, 1 when it failed.
TOLM_TEST_CHILD(CamberlInitialize) {
  // args[0] names the library to break, or none; args[1] and args[2] are the files of the two
  // libraries. Codes 10 to 12 mark a failed mapping, so that it is not mistaken for the plug-in's
  // own 0 or 1.
  if (!win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", args.at(1))) return 11;
  if (!win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", args.at(2))) return 12;
  // Mapped after the good paths, so that this entry is the one in force for the named library.
  if (args[0] != "none") {
    std::u16string name(args[0].begin(), args[0].end());
    if (!win32::testing::MapDelayLoadLibrary(100, name, "/nonexistent/missing.so")) return 10;
  }
  camberl::Camberl plugin;
  return plugin.PluginInitialize() ? 0 : 1;
}

namespace camberl_test {
namespace {

using camberl::SettingsCrawler;
using nlohmann::json;

constexpr char kSystem[] = "settings.zendra.system";
constexpr char kUser[] = "settings.zendra.user";

struct Line {
  std::string text;
  int level;
};

// One crawl with its setup and outcome. The cases share one store, so what a case sets stays for
// the later ones, and a null machineList leaves the list as it stands.
struct PayloadCase {
  const char* name;
  json machineList;  // null: not set
  std::vector<std::pair<std::u16string, json>> values;
  json expected;  // null: no event
  std::vector<Line> lines;
  std::vector<std::string> absent;  // texts no line may hold
};

class CrawlerTest : public CamberlTest {};

// The case without lists must come first, as nothing removes a list once a case has set it. The
// user list is missing throughout, so the texts about the machine list carry its full path to tell
// the two apart. An empty list or one of the wrong type sends nothing, whereas a list whose keys
// have no value still sends the metadata.
TEST_F(CrawlerTest, PayloadsHoldTheListedKeysThatHaveAValue) {
  // In the second case the object has the members a and b and counts 2 whatever b holds, and the
  // array counts 3 with its nested array as one element. The entry 5 is not a string: it costs one
  // error line, and the other keys still go out. A listed key named metadata gives way to the
  // crawler's own object, so user_count is 0, not 77.
  const PayloadCase cases[] = {
      {"both lists missing",
       nullptr,
       {},
       nullptr,
       {{"Object 'windows.datapipeline.events.user_settings_to_upstream' is not array", 3},
        {"Object 'windows.datapipeline.events.settings_to_upstream' is not array", 3},
        {"SettingsCrawler::Crawl: Stopped.", 4}},
       {}},
      {"every kind of value",
       json::array(
           {"t.string", "t.int", "t.bool", "t.object", "t.array", "t.empty", "t.missing", 5}),
       {{u"t.string", "h\xc3\xa9llo \"q\"\\"},
        {u"t.int", -42},
        {u"t.bool", true},
        {u"t.object", {{"a", 1}, {"b", {{"c", 2}}}}},
        {u"t.array", json::array({1, "x", json::array()})},
        {u"t.empty", json::array()}},
       {{"metadata", {{"user_count", 0}}},
        {"t.array", 3},
        {"t.bool", true},
        {"t.empty", 0},
        {"t.int", -42},
        {"t.object", 2},
        {"t.string", "h\xc3\xa9llo \"q\"\\"}},
       {{"SettingsCrawler::CollectSettings: JSON error [json.exception.type_error.302] type must "
         "be string, but is number",
         2}},
       {"Error processing"}},
      {"a key the handle may not read",
       json::array({"t.ok", "t..bad", "t.missing"}),
       {{u"t.ok", 1}},
       {{"metadata", {{"user_count", 0}}}, {"t.ok", 1}},
       {{"SettingsCrawler::CollectSettings: Error processing 't..bad': InvalidParameters", 2}},
       {"Error processing 't.missing'"}},
      {"an empty list",
       json::array(),
       {{u"t.ok", 1}},
       nullptr,
       {},
       {"Object 'windows.datapipeline.events.settings_to_upstream' is not array"}},
      {"listed keys without a value",
       json::array({"t.none", "t.other"}),
       {},
       {{"metadata", {{"user_count", 0}}}},
       {},
       {"Error processing"}},
      {"metadata listed and set",
       json::array({"metadata", "t.ok"}),
       {{u"metadata", {{"user_count", 77}, {"x", 1}}}, {u"t.ok", "v"}},
       {{"metadata", {{"user_count", 0}}}, {"t.ok", "v"}},
       {},
       {}},
      {"a list that is an object",
       {{"k", "t.ok"}},
       {{u"t.ok", 1}},
       nullptr,
       {{"Object 'windows.datapipeline.events.settings_to_upstream' is not array", 3}},
       {}},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, value] : c.values) Set(path, value);
    if (!c.machineList.is_null()) Set(camberl::kMachineKeysPath, c.machineList);
    // The log only grows, so its length now marks where this crawl's lines begin.
    const std::string before = ReadLog(u"Camberl");
    const size_t sentBefore = sender_.Events().size();
    SettingsCrawler(&sender_).Crawl();
    NorvTolmLog_Flush();
    const std::string log = ReadLog(u"Camberl").substr(before.size());
    std::vector<SentEvent> events = sender_.Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(sentBefore));
    if (c.expected.is_null()) {
      // The message is built only on failure, when there is an event, so front() is not called on
      // an empty vector.
      EXPECT_TRUE(events.empty()) << events.front().text;
    } else {
      ASSERT_EQ(events.size(), 1u) << log;
      EXPECT_EQ(events[0].action, kSystem);
      EXPECT_EQ(events[0].payload, c.expected) << events[0].text;
      // Compact, in ascending key order.
      EXPECT_EQ(events[0].text, c.expected.dump());
    }
    for (const Line& line : c.lines) {
      size_t at = log.find(line.text);
      ASSERT_NE(at, std::string::npos) << line.text << "\n" << log;
      // Cuts out the whole line around the match, as LevelOf needs the tag in front of the class
      // name. With the newline before it at 99 and the next at 160, the line is the 60 characters
      // from 100; without a newline before, it starts at 0.
      size_t start = log.rfind('\n', at);
      std::string whole =
          log.substr(start == std::string::npos ? 0 : start + 1,
                     log.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
      EXPECT_EQ(LevelOf(whole), line.level) << whole;
    }
    for (const std::string& text : c.absent)
      EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

TEST_F(CrawlerTest, EveryUserGetsAnEventForItsSidAndTheServiceAccountsNone) {
  const json userKeys = json::array({"u.name", "u.list", "u.missing"});
  Set(camberl::kUserKeysPath, userKeys);
  Set(camberl::kMachineKeysPath, json::array({"t.ok"}));
  Set(u"t.ok", true);
  // A user key set in the machine's hive must not reach the system event, whose list holds just
  // t.ok.
  Set(u"u.name", "machine's own");
  // The service accounts have a value for a listed key, so a missing event is due to their SIDs
  // and not to an empty payload.
  for (const char16_t* service : {u"S-1-5-19", u"S-1-5-20"}) Set(u"u.name", "service", service);
  Set(u"u.name", "alice", kUserA);
  Set(u"u.list", json::array({1, 2}), kUserA);
  Set(u"u.name", "bob", kUserB);
  // The crawl takes its users from the hives the store lists, so all four must be listed first, or
  // the service accounts could be absent for the wrong reason.
  RestartStoreListing({kUserA, kUserB, u"S-1-5-19", u"S-1-5-20"});
  // The first user's event fails: the other still goes, and the machine counts both.
  const std::string userA = NorvString::WideToUtf8(kUserA);
  const std::string userB = NorvString::WideToUtf8(kUserB);
  sender_.SetResult(userA, 3);
  SettingsCrawler(&sender_).Crawl();

  std::vector<SentEvent> users = sender_.EventsOf(kUser);
  ASSERT_EQ(users.size(), 2u);
  std::map<std::string, json> bySid;
  for (const SentEvent& event : users) bySid[event.sid] = event.payload;
  EXPECT_EQ(bySid[userA], (json{{"u.list", 2}, {"u.name", "alice"}}));
  EXPECT_EQ(bySid[userB], (json{{"u.name", "bob"}}));
  std::vector<SentEvent> system = sender_.EventsOf(kSystem);
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].payload, (json{{"metadata", {{"user_count", 2}}}, {"t.ok", true}}));
  std::vector<std::string> failed = LinesWith("Failed to send user's settings (" + userA + "): 3");
  ASSERT_EQ(failed.size(), 1u) << ReadLog(u"Camberl");
  EXPECT_EQ(LevelOf(failed[0]), 2);
  EXPECT_EQ(CountInCamberlLog("User (" + userB + ") settings were successfully sent"), 1u);
  EXPECT_EQ(CountInCamberlLog("System settings were successfully sent"), 1u);

  // Without a user list the users get nothing; the machine still counts them.
  Set(camberl::kUserKeysPath, json::array());
  SettingsCrawler(&sender_).Crawl();
  // The events add up over both crawls: still 2 means that the second sent none to users, and
  // system[1] is its machine event.
  EXPECT_EQ(sender_.EventsOf(kUser).size(), 2u);
  system = sender_.EventsOf(kSystem);
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[1].payload["metadata"], (json{{"user_count", 2}}));
}

// The name must be a SID and not a service account's: not-a-sid and the empty name drop out, and
// the two left keep their order.
TEST(CrawlerUsers, OnlySidsOtherThanTheServiceAccountsAreUsers) {
  const std::vector<std::u16string> names = {
      u"S-1-5-18",           u"S-1-5-19", u"S-1-5-20", u"not-a-sid", u"", u"S-1-5-21-1-2-3-1001",
      u"S-1-5-21-1-2-3-1002"};
  EXPECT_EQ(SettingsCrawler::FilterUsers(names),
            (std::vector<std::u16string>{u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1002"}));
}

TEST(CrawlerCounts, ObjectsAndArraysCountTheirElements) {
  const std::pair<const char*, int64_t> cases[] = {{"{}", 0},      {R"({"a":1,"b":[1,2]})", 2},
                                                   {"[1,2,3]", 3}, {"[]", 0},
                                                   {"null", 0},    {"5", 1},
                                                   {"\"s\"", 1},   {"false", 1}};
  for (const auto& [text, count] : cases) EXPECT_EQ(SettingsCrawler::CountOf(text), count) << text;
  // 1e400 is well-formed but too large for a double, which the parser reports as an error too.
  for (const char* bad : {"", "[", "{\"a\":}", "1e400"})
    EXPECT_THROW(SettingsCrawler::CountOf(bad), nlohmann::json::exception) << bad;
  // The brackets balance, so the text is valid JSON and only its depth of 1000 can make it throw.
  EXPECT_THROW(SettingsCrawler::CountOf(std::string(1000, '[') + std::string(1000, ']')),
               nlohmann::json::exception);
}

TEST(CrawlerPayload, TextIsCompactValidUtf8WithWhatCannotBeEncodedReplaced) {
  // The literal is split because \xff followed by b would be read as one longer hex escape. The
  // byte ff occurs in no valid UTF-8, so it comes out as U+FFFD, the bytes ef bf bd.
  json payload = {{"k\"ey",
                   "a\xff"
                   "b"},
                  {"metadata", {{"user_count", 1}}}};
  std::u16string text = SettingsCrawler::PayloadText(payload);
  EXPECT_EQ(NorvString::WideToUtf8(text),
            "{\"k\\\"ey\":\"a\xef\xbf\xbd"
            "b\",\"metadata\":{\"user_count\":1}}");
}

struct MissingLibrary {
  const char* library;
  int expected;
  const char* line;  // null: none expected
};

// Uses child processes, as the fixture has already bound the settings client in this one. Each
// child maps both libraries to their real files before it breaks one, so every case starts from
// the same state.
TEST_F(CrawlerTest, AMissingClientLibraryFailsTheInitialiseNamingIt) {
  const MissingLibrary cases[] = {
      {"none", 0, nullptr},
      {"Keltra_32.dll", 1, "Camberl::DelayLoadLibraries: Failed to delay load 'Keltra_32.dll': 1"},
      {"Ostrel_32.dll", 1, "Camberl::DelayLoadLibraries: Failed to delay load 'Ostrel_32.dll': 1"},
  };
  for (const MissingLibrary& c : cases) {
    SCOPED_TRACE(c.library);
    // The child's lines are looked for in the same Camberl log, so the check is on the increase:
    // one line for a broken library, zero when nothing is broken.
    const size_t before = CountInCamberlLog("Failed to delay load");
    pid_t child = win32::testing::SpawnChild("CamberlInitialize",
                                             {c.library, KELTRA_32_PATH, OSTREL_32_PATH});
    EXPECT_EQ(win32::testing::WaitChild(child), c.expected);
    if (c.line != nullptr) {
      std::vector<std::string> lines = LinesWith(c.line);
      ASSERT_GE(lines.size(), 1u) << ReadLog(u"Camberl");
      EXPECT_EQ(LevelOf(lines[0]), 2);
    }
    EXPECT_EQ(CountInCamberlLog("Failed to delay load"), before + (c.line != nullptr ? 1u : 0u));
    EXPECT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
  }
}

}  // namespace
}  // namespace camberl_test
