// The action-center plug-in in a real framework beside the real settings store: run as a
// session's user and driven over the framework's control channel (its messages posted with the
// actioncenter tool), and in-process for its start-up and shut-down. The framework's window
// reports itself open and closed in "@ActionCenter\Message:visible" and "...:closed".
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "actioncenter/model.h"
#include "ambrel_fixture.h"
#include "application.h"
#include "bexlo/bexlo.h"
#include "framework.h"
#include "framework_process.h"
#include "keltra/zendra_api.h"
#include "log.h"
#include "norv/string.h"
#include "wendlo/data_peer.h"
#include "wendlo/plugin.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/userenv.h"
#include "win32/wts.h"

namespace {

using ambrel_test::json;
using ambrel_test::kMachine;
using ambrel_test::kMessagesPath;
using ambrel_test::kUser;
using wendlo::ControlCommand;

// Drives the plug-in from outside: a test writes settings, starts a framework process with the
// plug-in, fires triggers and sets variables over the control channel, then judges by the
// framework's variables, the stored settings and the plug-in's log. Settings that matter at
// start-up have to be written before StartFramework. The log is also the means of keeping in step,
// and its counts run from the start of the log, so a later event is awaited as the second or third
// occurrence. The in-process fixtures load the plug-in into the test program itself, with a host
// that counts data peers.
constexpr char kIid[] = "com.norvane.gallowmere.actioncenter";
constexpr char16_t kDismissedPath[] = u"windows.action_center.dismissed";
constexpr char kVisible[] = "@ActionCenter\\Message:visible";
constexpr char kShownId[] = "@ActionCenter\\Message:id";
constexpr char kCount[] = "@ActionCenter\\Data:MessageCount";

win32::testing::ProgramRun Tool(const std::vector<std::string>& arguments,
                                const win32::testing::ChildOptions& options = {}) {
  return win32::testing::RunProgram(ACTIONCENTER_TOOL, arguments, options);
}

// The text of a UTF-16 log file.
std::string ReadUtf16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  // Starts at 2 to pass over the byte-order mark and joins the low byte with the high one: 41 00
  // gives "A". An odd last byte, as a log read during a write may have, is left out.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  return NorvString::WideToUtf8(text);
}

void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
  HKEY opened = nullptr;
  // Writes to the 32-bit view of the registry. A failed ASSERT leaves only this helper, and the
  // caller goes on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(opened, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

// A stored message of the form the model writes.
json StoredMessage(const std::string& id, int importance, int64_t displayTimestamp = 1,
                   int flags = 0) {
  // Values with a meaning in these tests: importance 1 to 4 is active and sorts lowest first,
  // while 5 and 6 count as resolved. Flag 1 forbids dismissing, 8 forbids automatic popups and 16
  // takes the Later button away. A display time of 0 cannot be recorded as dismissed.
  return json{{"id", id},
              {"type", 1},
              {"family_id", 100},
              {"importance", importance},
              {"flags", flags},
              {"title", "T " + id},
              {"html_content", "<p>" + id + "</p>"},
              {"display_timestamp", displayTimestamp}};
}

// Prepares the machine and offers the helpers for one framework process. framework_ stays null
// until StartFramework, so Get, Set and Trigger may be used only after it.
class BrindorTest : public ambrel_test::AmbrelTest {
 protected:
  void SetUp() override {
    AmbrelTest::SetUp();
    // A fatal failure in the base returns only from the base's SetUp, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    // Unmapped, the library would still be found beside the plug-in: a missing file stands for
    // a machine without it.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(
        100, u"Tressick.dll",
        MapTressick() ? std::string(TRESSICK_PATH) : std::string("/nonexistent/Tressick.so")));
    // The machine's folder of callback channels, which settings subscriptions of every account
    // use, is made by an administrator first, as a prepared machine has it.
    HANDLE callbacks = nullptr;
    ASSERT_EQ(
        BexloRunServer(
            &callbacks, nullptr, BEXLO_SERVER_CLIENT_CALLBACK,
            [](unsigned, const void*, size_t, HANDLE, void*) -> int { return 0; }, nullptr, 0),
        0);
    // Only the folder is needed, not the server, so it is stopped as soon as it has run.
    BexloStopServer(callbacks);
    // The user's profile holds the plug-in's log.
    ASSERT_EQ(win32::userenv::SeedMachine(), ERROR_SUCCESS);
    ASSERT_EQ(win32::userenv::SeedAccount(kUser), ERROR_SUCCESS);
    // The plug-in's debug lines are part of what the tests read.
    SetDword(u"SOFTWARE\\Norvane\\TOLM\\Logging\\WENDLO", u"LogLevel", 5);
    // One second instead of the default 45 keeps tests that wait for the timer short. Tests in
    // which the start-up timer must not fire set 600 before they start the framework.
    SetPopupDelay(1);
  }
  void TearDown() override {
    // Null when a test has already stopped the framework or failed before starting it. The exit
    // code is checked here too, so trouble at shut-down fails a test whose own checks passed.
    if (framework_ != nullptr) {
      EXPECT_EQ(framework_->Stop(), 0) << BrindorLog();
    }
    framework_.reset();
    AmbrelTest::TearDown();
  }

  // Called from SetUp and not from a constructor, where the override of a derived fixture would
  // not be reached yet.
  virtual bool MapTressick() const { return true; }

  static void SetPopupDelay(int seconds) {
    int error = 1;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", kMachine, u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_EQ(TolmZendra_SetInt32(handle, u"windows.action_center.popup_delay", seconds), 0);
    TolmZendra_CloseHandle(handle);
  }

  // The framework with the plug-in, as the user in session 1; waits until the plug-in started.
  void StartFramework() {
    wendlo_test::FrameworkOptions options;
    options.uid = kUser;
    options.session = 1;
    options.plugins = {{BRINDOR_PATH, kIid}};
    framework_ = std::make_unique<wendlo_test::FrameworkProcess>("brindor-framework", options);
    std::string why;
    ASSERT_TRUE(framework_->Start(&why)) << why;
    // The text matches both "Initialization ok" and "Initialization failed": this waits for the
    // end of the attempt, not for its success.
    ASSERT_TRUE(WaitForLog("Brindor::Initialize: Initialization")) << BrindorLog();
  }

  // Every log of the plug-in below the root (the user's and, in-process, the machine's).
  std::string BrindorLog() const {
    std::string text;
    std::error_code ignored;
    // The forms with an error code keep the walk from throwing when the running programs change
    // the tree meanwhile.
    for (auto it = std::filesystem::recursive_directory_iterator(root(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->path().filename() == "Brindor.dll.log") text += ReadUtf16(it->path());
    }
    return text;
  }

  // Waits for the text to appear in the log `count` times.
  bool WaitForLog(const std::string& text, size_t count = 1) const {
    // Counts over the whole log, not from the moment of the call. To wait for a new line, a caller
    // passes the number found before plus one, as Close does.
    return win32::testing::WaitFor([&] { return Occurrences(text) >= count; }, 60000);
  }
  size_t Occurrences(const std::string& text) const {
    const std::string log = BrindorLog();
    size_t found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }

  json Get(const char* identifier) const {
    wendlo::ControlRequest request;
    request.command = ControlCommand::kGet;
    request.identifier = VariableIdentifier(identifier);
    wendlo_test::ControlAnswer answer = framework_->Send(request);
    EXPECT_EQ(answer.sent, 0);
    EXPECT_EQ(answer.code, 0) << answer.response.toStdString();
    // With exceptions off, text that cannot be parsed gives a discarded value, which is no object
    // and so ends as null below.
    json response = json::parse(answer.response.toStdString(), nullptr, false);
    // Null stands for an answer without a value. Tests compare with json() to say that a variable
    // has not been written, which differs from the empty text "".
    return response.is_object() && response.contains("value") ? response["value"] : json();
  }
  void Set(const char* identifier, const QVariant& value) const {
    wendlo::ControlRequest request;
    request.command = ControlCommand::kSet;
    request.identifier = VariableIdentifier(identifier);
    request.value = value;
    wendlo_test::ControlAnswer answer = framework_->Send(request);
    EXPECT_EQ(answer.sent, 0);
    EXPECT_EQ(answer.code, 0) << answer.response.toStdString();
  }
  void Trigger(const char* identifier) const {
    wendlo::ControlRequest request;
    request.command = ControlCommand::kTrigger;
    request.identifier = VariableIdentifier(identifier);
    wendlo_test::ControlAnswer answer = framework_->Send(request);
    EXPECT_EQ(answer.sent, 0);
    EXPECT_EQ(answer.code, 0) << answer.response.toStdString();
  }
  template <typename Done>
  bool WaitUntil(Done done) const {
    return win32::testing::WaitFor(done, 60000);
  }
  bool WaitForVariable(const char* identifier, const json& value) const {
    return WaitUntil([&] { return Get(identifier) == value; });
  }

  // Posts with the tool: to the machine list (as root) or the user's own.
  static void Post(const std::string& id, int importance, bool machine,
                   const std::vector<std::string>& more = {}) {
    // Posting an id that is already stored replaces its message. Tests use this to resolve a
    // message by posting it again with importance 6, after which the list still counts one message
    // but none active.
    std::vector<std::string> arguments = {
        "post", id, "100", std::to_string(importance), "Title " + id, "<p>Body " + id + "</p>"};
    if (machine) arguments.push_back("--all");
    arguments.insert(arguments.end(), more.begin(), more.end());
    win32::testing::ProgramRun run =
        Tool(arguments, machine ? win32::testing::ChildOptions{} : AsUser(kUser, 1));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // Plays the window: the plug-in showed `id` (waits for it), the window is open.
  void ExpectShown(const std::string& id) {
    ASSERT_TRUE(WaitForLog("DisplayManager::Display: [" + id + "]")) << BrindorLog();
    ASSERT_TRUE(WaitForVariable(kShownId, id)) << BrindorLog();
    // In a run that draws no window nobody else reports it open; without this a later request
    // would not find it "Already visible".
    Set(kVisible, true);
  }
  // The window closes (the framework's window says so in "visible" and "closed").
  void Close() {
    // Taken before the trigger, so that the line of an earlier close is not mistaken for this one.
    const size_t closed = Occurrences("DisplayManager::OnClosed: ");
    Trigger("@ActionCenter\\Message:triggerHide");
    ASSERT_TRUE(WaitForVariable(kVisible, false));
    ASSERT_TRUE(WaitForLog("DisplayManager::OnClosed: ", closed + 1)) << BrindorLog();
  }
  // Waits for the next popup timer.
  void WaitForTimer(size_t count) {
    // `count` is the total of timer runs since the start: 2 waits for the second run, whether or
    // not the first one opened the window.
    ASSERT_TRUE(WaitForLog("DisplayManager::OnTimerPopup: ", count)) << BrindorLog();
  }
  static std::u16string User() { return UserSid(kUser); }

  std::unique_ptr<wendlo_test::FrameworkProcess> framework_;
};

// Three entries are stored under two ids, so after merging both the log (2/2) and the published
// variable say 2.
TEST_F(BrindorTest, AMessageInBothListsIsTheMachinesAndCountsOnce) {
  ASSERT_EQ(WriteValue(kMachine, kMessagesPath, json::array({StoredMessage("dup", 2)})), 0);
  ASSERT_EQ(WriteValue(User(), kMessagesPath,
                       json::array({StoredMessage("dup", 3), StoredMessage("own", 4)})),
            0);
  StartFramework();
  EXPECT_TRUE(WaitForLog("Active messages: 2/2")) << BrindorLog();
  EXPECT_EQ(Get(kCount), 2);
  // The machine's message (importance 2) sorts first.
  ExpectShown("dup");
}

// Of four stored messages two are resolved, with importance 5 and 6. The full load at start writes
// the user's list back as "u.open" alone, but drops "m.done" only from memory, so the machine's
// stored list keeps both entries.
TEST_F(BrindorTest, ResolvedUserMessagesAreDeletedAtStartOnlyAndMachineOnesOnlyFromMemory) {
  ASSERT_EQ(WriteValue(kMachine, kMessagesPath,
                       json::array({StoredMessage("m.done", 5), StoredMessage("m.open", 3)})),
            0);
  ASSERT_EQ(WriteValue(User(), kMessagesPath,
                       json::array({StoredMessage("u.done", 6), StoredMessage("u.open", 3)})),
            0);
  StartFramework();
  ASSERT_TRUE(WaitForLog("Active messages: 2/2")) << BrindorLog();
  json user = StoredMessages(User());
  ASSERT_EQ(user.size(), 1u) << user;
  EXPECT_EQ(user[0]["id"], "u.open");
  EXPECT_EQ(StoredMessages(kMachine).size(), 2u);
  // A later change is loaded without writing the user's list back: its resolved message stays.
  const json later = json::array({StoredMessage("u.open", 3), StoredMessage("u.done", 5)});
  ASSERT_EQ(WriteValue(User(), kMessagesPath, later), 0);
  // The reload after a change is not a full one: "m.done" and "u.done" are both in the list, which
  // makes four, of which two are active.
  ASSERT_TRUE(WaitForLog("Active messages: 2/4")) << BrindorLog();
  EXPECT_EQ(StoredMessages(User()), later);
  EXPECT_EQ(Get(kCount), 2);
}

TEST_F(BrindorTest, AUserWithoutAListGetsAnEmptyOne) {
  StartFramework();
  // "Not stored" counts as a known list, so the full load writes it back, here as an empty array.
  // The test waits for the value because it is written by another process.
  EXPECT_TRUE(WaitUntil([&] { return ReadValue(User(), kMessagesPath) == json::array(); }));
  EXPECT_EQ(Get(kCount), 0);
}

TEST_F(BrindorTest, AStoredUserListThatIsNoArrayIsKept) {
  // The JSON library turns a list of pairs that begin with a text into an object, here {"not": "a
  // list"}. It is valid JSON but no array, so the list is not "known" and the write-back is left
  // out.
  const json stored = {{"not", "a list"}};
  ASSERT_EQ(WriteValue(User(), kMessagesPath, stored), 0);
  StartFramework();
  ASSERT_TRUE(WaitForLog("Failed to read 'windows.action_center.messages'")) << BrindorLog();
  ASSERT_TRUE(WaitForLog("Active messages: 0/0")) << BrindorLog();
  EXPECT_EQ(ReadValue(User(), kMessagesPath), stored);
}

TEST_F(BrindorTest, DismissingRecordsTheDisplayTimeAndNeverTheUndismissable) {
  // The entry with time 0 and the one with an empty id are dropped on loading, so the first save
  // below holds only "kept".
  ASSERT_EQ(WriteValue(User(), kDismissedPath,
                       json::array({json{{"id", "old"}, {"timestamp", 0}},
                                    json{{"id", ""}, {"timestamp", 5}},
                                    json{{"id", "kept"}, {"timestamp", 77}}})),
            0);
  // Importance 1, 2 and 3 fix the order in which Later steps through the messages. The display
  // times 0, 9 and 40 are what a dismissal would record.
  ASSERT_EQ(
      WriteValue(User(), kMessagesPath,
                 json::array({StoredMessage("a.zero", 1, 0), StoredMessage("b.sticky", 2, 9, 1),
                              StoredMessage("c.plain", 3, 40)})),
      0);
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("a.zero");
  // Display time 0: nothing recorded, the mark stays off (the call still counts as a change).
  Set("@ActionCenter\\Message:dismissChecked", true);
  ASSERT_TRUE(WaitForLog("Dismiss [a.zero]")) << BrindorLog();
  // The log line comes before the write, so the stored value has to be awaited separately. Its
  // size falls from three entries to one.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadValue(User(), kDismissedPath).has_value() &&
           ReadValue(User(), kDismissedPath)->size() == 1u;
  }));
  EXPECT_EQ(ReadValue(User(), kDismissedPath),
            json::array({json{{"id", "kept"}, {"timestamp", 77}}}));
  // Still 3: with the recorded time of 0 "a.zero" does not count as dismissed.
  EXPECT_EQ(Get(kCount), 3);

  // Clicks count once the window's first half second has passed.
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  Trigger("@ActionCenter\\Message:button1Clicked");  // Later: the next one
  ASSERT_TRUE(WaitForVariable(kShownId, "b.sticky"));
  Set("@ActionCenter\\Message:dismissChecked", true);
  ASSERT_TRUE(WaitForLog("Dismiss [b.sticky]")) << BrindorLog();
  // Recorded, but a message that cannot be dismissed never counts as dismissed.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadValue(User(), kDismissedPath).value_or(json()).size() == 2u; }));
  EXPECT_EQ(Get(kCount), 3);

  Trigger("@ActionCenter\\Message:button1Clicked");
  ASSERT_TRUE(WaitForVariable(kShownId, "c.plain"));
  // Un-dismissing a message that is not dismissed changes and writes nothing.
  Set("@ActionCenter\\Message:dismissChecked", false);
  // This call does change the mark. The one before it found the mark already off, so SetDismiss
  // returned before logging or writing.
  Set("@ActionCenter\\Message:dismissChecked", true);
  // The search minds upper and lower case, so "Dismiss [" does not match a line that says
  // "Un-dismiss [".
  ASSERT_TRUE(WaitForLog("Dismiss [c.plain]")) << BrindorLog();
  EXPECT_EQ(Occurrences("Un-dismiss [c.plain]"), 0u);
  ASSERT_TRUE(WaitForVariable(kCount, 2)) << BrindorLog();
  EXPECT_EQ(ReadValue(User(), kDismissedPath),
            json::array({json{{"id", "kept"}, {"timestamp", 77}},
                         json{{"id", "b.sticky"}, {"timestamp", 9}},
                         json{{"id", "c.plain"}, {"timestamp", 40}}}));
  Set("@ActionCenter\\Message:dismissChecked", false);
  ASSERT_TRUE(WaitForLog("Un-dismiss [c.plain]")) << BrindorLog();
  ASSERT_TRUE(WaitForVariable(kCount, 3)) << BrindorLog();
  // Un-dismissing sets the time to 0, which takes the entry for "c.plain" out of the stored list
  // rather than keeping it with a zero.
  EXPECT_EQ(ReadValue(User(), kDismissedPath),
            json::array({json{{"id", "kept"}, {"timestamp", 77}},
                         json{{"id", "b.sticky"}, {"timestamp", 9}}}));
}

TEST_F(BrindorTest, AShownMessageThatWasResolvedIsShownAgainWhenActiveAnew) {
  Post("again", 3, true);
  StartFramework();
  ExpectShown("again");
  Close();
  Post("again", 6, true);
  // One message is in the list but none is active: importance 6 resolved it. The reload also trims
  // the shown set, so the id can be offered again.
  ASSERT_TRUE(WaitForLog("Active messages: 0/1")) << BrindorLog();
  // The count reaches the framework after the line is logged.
  EXPECT_TRUE(WaitForVariable(kCount, 0)) << BrindorLog();
  // Cleared by hand, because otherwise the value left by the first display would satisfy the wait
  // for "again" below at once.
  Set(kShownId, "");
  Post("again", 3, true);
  // No timer runs after the close: the change shows it at once.
  ASSERT_TRUE(WaitForLog("DisplayManager::Display: [again]", 2)) << BrindorLog();
  EXPECT_TRUE(WaitForVariable(kShownId, "again"));
  EXPECT_TRUE(WaitForVariable(kCount, 1)) << BrindorLog();
}

TEST_F(BrindorTest, AChangeDuringTheFirstDelayWaitsForTheTimer) {
  // The start-up timer cannot fire within the test, so a display before the date change could come
  // only from the new message itself.
  SetPopupDelay(600);
  StartFramework();
  ASSERT_TRUE(WaitForLog("Delay: 600s")) << BrindorLog();
  Post("early", 3, true);
  // The log line shows that the change was noticed; only then does it mean something that no
  // display followed.
  ASSERT_TRUE(WaitForLog("[early] new message")) << BrindorLog();
  EXPECT_EQ(Occurrences("DisplayManager::Display: [early]"), 0u);
  // Null and not "": the variable has not been written at all, so no view was put up, not even the
  // empty one.
  EXPECT_EQ(Get(kShownId), json());
  // A date change brings the timer forward; it opens the window.
  Trigger("@WENDLO\\OS\\Triggers:date_changed");
  WaitForTimer(1);
  ExpectShown("early");
}

TEST_F(BrindorTest, AfterACloseTimerPopupsBackOffButNewMessagesOpenAtOnce) {
  Post("first", 3, true);
  StartFramework();
  WaitForTimer(1);
  ExpectShown("first");
  Close();
  Trigger("@WENDLO\\OS\\Triggers:unsuspend");
  WaitForTimer(2);
  ASSERT_TRUE(WaitForLog("CanAutoPopup: Backoff active: ")) << BrindorLog();
  // 21600 seconds are 6 * 3600, the time after a close in which a timer popup is held back.
  EXPECT_NE(BrindorLog().find("/21600s"), std::string::npos);
  // A new message is not held back (it sorts first, so it is the one shown).
  Post("second", 2, true);
  ExpectShown("second");
  Close();
  // Six hours later (every process's clock moved) the timer opens the window again.
  std::ofstream(root() / "machine/system", std::ios::app) << "clock_offset=21601\n";
  Trigger("@WENDLO\\OS\\Triggers:unsuspend");
  WaitForTimer(3);
  ASSERT_TRUE(WaitForLog("DisplayManager::Display: [second]", 2)) << BrindorLog();
  // Still only the line of the second timer run. The clock was moved by 21601 seconds, one past
  // the limit, so the third run was let through.
  EXPECT_EQ(Occurrences("Backoff active: "), 1u);
}

TEST_F(BrindorTest, ThePreventFlagSkipsOneTimerPopup) {
  Post("msg", 3, true);
  // With a start-up delay this long, the timer runs counted below come from the unlock triggers.
  SetPopupDelay(600);
  StartFramework();
  Set("@ActionCenter:preventNextAutoPopup", true);
  Trigger("@WENDLO\\Desktop\\Triggers:unlock");
  WaitForTimer(1);
  ASSERT_TRUE(WaitForLog("Skipped due to '@ActionCenter:preventNextAutoPopup'")) << BrindorLog();
  // The plug-in sets the flag back itself when it skips a popup, so the next unlock opens the
  // window without any help from the test.
  EXPECT_EQ(Get("@ActionCenter:preventNextAutoPopup"), false);
  Trigger("@WENDLO\\Desktop\\Triggers:unlock");
  WaitForTimer(2);
  ExpectShown("msg");
}

TEST_F(BrindorTest, ABlockerHoldsPopupsBackUntilItEnds) {
  Post("msg", 3, true);
  ASSERT_EQ(Tool({"block", "updater"}).exitCode, 0);
  StartFramework();
  WaitForTimer(1);
  ASSERT_TRUE(WaitForLog("Blocked by BlockList")) << BrindorLog();
  ASSERT_TRUE(WaitForLog("Delay: 10s")) << BrindorLog();
  ASSERT_EQ(Tool({"unblock", "updater"}).exitCode, 0);
  // Three timer runs are needed. The first finds the block and checks again after 10 seconds, the
  // second finds it gone but waits once more, and the third opens the window.
  WaitForTimer(2);
  ASSERT_TRUE(WaitForLog("Delay after unblocked by BlockList")) << BrindorLog();
  EXPECT_EQ(Occurrences("DisplayManager::Display: [msg]"), 0u);
  WaitForTimer(3);
  ExpectShown("msg");
}

TEST_F(BrindorTest, BlockersStampedInTheFutureOrEightHoursAgoDoNotBlock) {
  Post("msg", 3, true);
  // 28800 seconds are 8 * 3600. The time is taken before the framework starts, so when the plug-in
  // looks, the old entry is at least eight hours old: the limit itself no longer blocks. The other
  // entry lies an hour ahead.
  const int64_t now = AC::CurrentTime();
  ASSERT_EQ(WriteValue(kMachine, ambrel_test::kBlockedPath,
                       json::array({json{{"id", "future"}, {"timestamp", now + 3600}},
                                    json{{"id", "old"}, {"timestamp", now - 28800}}})),
            0);
  StartFramework();
  ExpectShown("msg");
  EXPECT_EQ(Occurrences("Blocked by BlockList"), 0u);
}

TEST_F(BrindorTest, GamingModeBlocksAutomaticPopupsButNotTheShowTrigger) {
  Post("msg", 3, true);
  // Two separate reasons are tried in turn: a full-screen program, given by its process id, and
  // the mode being switched on.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"fullscreen", "4242"}, std::vector<std::string>{"on"}}) {
    SCOPED_TRACE(command[0]);
    win32::testing::ChildOptions options = AsUser(kUser, 1);
    // The command that undoes the round: "on" is undone by "off", and "fullscreen 4242" by
    // "fullscreen off".
    std::vector<std::string> off = {command[0] == "on" ? "off" : "fullscreen"};
    if (command[0] != "on") off.push_back("off");
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, 1, &assigned), ERROR_SUCCESS);
    win32::testing::ProgramRun run = win32::testing::RunProgram(TRESSICK_TOOL, command, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    StartFramework();
    WaitForTimer(1);
    ASSERT_TRUE(WaitForLog("Blocked by gaming mode")) << BrindorLog();
    EXPECT_EQ(Get(kShownId), json());
    // The trigger is a request by the user, so the block that stopped the timer popup just before
    // does not apply.
    Trigger("@ActionCenter\\Triggers:show_ac");
    ExpectShown("msg");
    EXPECT_EQ(framework_->Stop(), 0);
    framework_.reset();
    ASSERT_EQ(win32::testing::RunProgram(TRESSICK_TOOL, off, options).exitCode, 0);
    // The logs have to go before the second round, because waits and counts cover the whole log
    // and the first round's lines would satisfy them.
    std::filesystem::remove_all(root() / "brindor-framework.log");
    for (auto it = std::filesystem::recursive_directory_iterator(root());
         it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->path().filename() == "Brindor.dll.log") std::filesystem::remove(it->path());
  }
}

TEST_F(BrindorTest, TheShowTriggerShowsTheEmptyViewAndOnlyRaisesAnOpenWindow) {
  StartFramework();
  // Lets the start-up timer run first, so that it cannot fall between the steps counted below.
  WaitForTimer(1);
  Trigger("@ActionCenter\\Triggers:show_ac");
  ASSERT_TRUE(WaitForLog("DisplayManager::DisplayEmpty: ")) << BrindorLog();
  // The empty view is written to the window's values right after that line.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Get(kShownId) == ""; }, 60000))
      << Get(kShownId).dump();
  Set(kVisible, true);
  Trigger("@ActionCenter\\Triggers:show_ac");
  ASSERT_TRUE(WaitForLog("RequestPopup: Already visible")) << BrindorLog();
  // The second trigger found the window open, so the view was not built again and the line still
  // occurs once.
  EXPECT_EQ(Occurrences("DisplayManager::DisplayEmpty: "), 1u);
  // A timer popup that finds the window open only says so.
  Trigger("@WENDLO\\OS\\Triggers:date_changed");
  WaitForTimer(2);
  ASSERT_TRUE(WaitForLog("RequestPopup: Already visible", 2)) << BrindorLog();
  // Help without a message: the action center's own page.
  Trigger("@ActionCenter\\Message:helpClicked");
  EXPECT_TRUE(WaitForVariable("@Help:showPage", "vml.launchpad[actioncenter_main]"));
}

TEST_F(BrindorTest, AnAutomaticPopupShowsTheFirstMessageEvenOneThatWouldNotAllowIt) {
  // Flag 8 forbids automatic popups for this message. "b.loud" allows the window to open, but what
  // it then shows is the first message by importance, and that is this one.
  Post("a.quiet", 1, true, {"--flags", "8"});
  Post("b.loud", 3, true);
  StartFramework();
  WaitForTimer(1);
  ExpectShown("a.quiet");
  Trigger("@ActionCenter\\Message:helpClicked");
  EXPECT_TRUE(WaitForVariable("@Help:showPage", "vml.launchpad[actioncenter_main]"));
}

TEST_F(BrindorTest, OnlyMessagesThatForbidAutomaticPopupsKeepTheWindowClosed) {
  Post("a.quiet", 1, true, {"--flags", "8"});
  StartFramework();
  WaitForTimer(1);
  // The only message has flag 8, so unlike in the test before nothing permits the timer to open
  // the window.
  ASSERT_TRUE(WaitForLog("No messages to show with auto-popup")) << BrindorLog();
  EXPECT_EQ(Get(kShownId), json());
}

TEST_F(BrindorTest, DateChangeUnlockAndResumeScheduleTheirDelays) {
  // Two seconds, so that the configured delay can be told from the fixed three seconds of a date
  // change and an unlock.
  SetPopupDelay(2);
  StartFramework();
  WaitForTimer(1);
  Trigger("@WENDLO\\OS\\Triggers:date_changed");
  // Each run is awaited before the next event, so no event replaces a pending delay and the log
  // has the delays in a fixed order.
  WaitForTimer(2);
  Trigger("@WENDLO\\Desktop\\Triggers:unlock");
  WaitForTimer(3);
  Trigger("@WENDLO\\OS\\Triggers:unsuspend");
  WaitForTimer(4);
  const std::string log = BrindorLog();
  std::vector<std::string> delays;
  // The searched text is 22 characters long, so the delay begins at `at` + 22 and reaches to the
  // line's end.
  for (size_t at = log.find("SchedulePopup: Delay: "); at != std::string::npos;
       at = log.find("SchedulePopup: Delay: ", at + 1))
    delays.push_back(log.substr(at + 22, log.find('\n', at) - at - 22));
  // Log lines may end in a carriage return before the line feed; it has to go before the
  // comparison.
  for (std::string& delay : delays)
    while (!delay.empty() && (delay.back() == '\r' || delay.back() == ' ')) delay.pop_back();
  // Start-up and resume use the configured 2 seconds, the date change and the unlock use 3.
  EXPECT_EQ(delays, (std::vector<std::string>{"2s", "3s", "3s", "2s"})) << log;
}

// ---- The window's variables, its buttons and the session's requests -------------------------

constexpr unsigned kPopupRequest = 3501;

// A request from this process (root, an administrator) on the channel "ActionCenter.<session>"
// of the session that TOLM_SESSION_ID names.
int SendRequest(unsigned session, unsigned type, const std::string& payload) {
  const std::string channel = "ActionCenter." + std::to_string(session);
  BexloSendOptions options{sizeof(BexloSendOptions), 20000, nullptr, nullptr, nullptr, 0};
  // An empty payload goes out as a null pointer with length 0: a request that names no message.
  return BexloSend(channel.c_str(), BEXLO_SCOPE_USER_SESSION, type,
                   payload.empty() ? nullptr : payload.data(), payload.size(), nullptr, &options);
}

TEST_F(BrindorTest, TheWindowShowsTheMessagesPartsAndGuardsItsButtonsAtFirst) {
  SetPopupDelay(600);
  // After --button come the label, the action type, the context, the parameters and the flags.
  // Flag 1 shows the shield and flag 2 moves on after the click, so 3 does both. The window's
  // button 1 is Later or Close, so a message's own first button is the window's button 2.
  Post("two.buttons", 2, true,
       {"--button", "Update", "4", "@Test:written", "done", "1", "--button", "Open", "4",
        "@Test:other", "x", "0", "--icon", "@Test:noValue"});
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("two.buttons");
  EXPECT_EQ(Get("@ActionCenter\\Message:fullTitle"), "Title two.buttons");
  EXPECT_EQ(Get("@ActionCenter\\Message:fullTitleStyle"), "color: #FFAB00;");
  EXPECT_EQ(Get("@ActionCenter\\Message:htmlContent"), "<p>Body two.buttons</p>");
  // An icon variable without a value: the importance's icon.
  EXPECT_EQ(Get("@ActionCenter\\Message:mainIcon"), ":/status/status-warning-128.png");
  EXPECT_EQ(Get("@ActionCenter\\Message:button1Enum"), "later");
  EXPECT_EQ(Get("@ActionCenter\\Message:button1Visible"), true);
  EXPECT_EQ(Get("@ActionCenter\\Message:button2Label"), "Update");
  EXPECT_EQ(Get("@ActionCenter\\Message:button2Shield"), true);
  EXPECT_EQ(Get("@ActionCenter\\Message:button3Label"), "Open");
  EXPECT_EQ(Get("@ActionCenter\\Message:button3Shield"), false);
  EXPECT_EQ(Get("@ActionCenter\\Message:dismissVisible"), true);
  EXPECT_EQ(Get("@ActionCenter\\Message:importance"), 2);
  // Within the first half second a click on a button does nothing; help is not guarded.
  Trigger("@ActionCenter\\Message:button2Clicked");
  // The help click also serves as a marker: once its page is set, the button click sent before it
  // has been handled as well, and the missing log line below means that it was ignored.
  Trigger("@ActionCenter\\Message:helpClicked");
  ASSERT_TRUE(WaitForVariable("@Help:showPage", "vml.launchpad[actioncenter_main]"));
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  EXPECT_EQ(Occurrences("Button [0] (right) clicked"), 0u);
  // Afterwards the button runs: type 4 writes its text (it does not close the message).
  Trigger("@ActionCenter\\Message:button2Clicked");
  ASSERT_TRUE(WaitForVariable("@Test:written", "done")) << BrindorLog();
  // The button has flag 1 but not 2, so the message stays.
  EXPECT_EQ(Get(kShownId), "two.buttons");
}

TEST_F(BrindorTest, ImportanceGivesTheTitleStyleAndIcon) {
  SetPopupDelay(600);
  struct Case {
    int importance;
    const char* style;
    const char* icon;
  } cases[] = {{1, "color: #FB3636;", ":/status/status-error-128.png"},
               {2, "color: #FFAB00;", ":/status/status-warning-128.png"},
               {4, "color: #00BAFF;", ":/status/status-info-128.png"}};
  // The order of the posts does not matter: the list is sorted by importance, so i1, i2 and i4
  // come up in the order of the table.
  for (const Case& c : cases) Post("i" + std::to_string(c.importance), c.importance, true);
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  for (const Case& c : cases) {
    const std::string id = "i" + std::to_string(c.importance);
    SCOPED_TRACE(id);
    ASSERT_TRUE(WaitForVariable(kShownId, id)) << BrindorLog();
    EXPECT_EQ(Get("@ActionCenter\\Message:fullTitleStyle"), c.style);
    EXPECT_EQ(Get("@ActionCenter\\Message:mainIcon"), c.icon);
    Set(kVisible, true);
    // Waits only in the first round. Later keeps the window open, so no new guard starts, and in
    // later rounds the line is already in the log.
    ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
    Trigger("@ActionCenter\\Message:button1Clicked");
  }
  // Later on the last one closes the window.
  ASSERT_TRUE(WaitForVariable(kShownId, "")) << BrindorLog();
  // Closing clears the id but leaves the other values, so the icon is still that of "i4".
  EXPECT_EQ(Get("@ActionCenter\\Message:mainIcon"), ":/status/status-info-128.png");
}

TEST_F(BrindorTest, TheEmptyViewShowsTheLocalisedTextsAndOnlyClose) {
  SetPopupDelay(600);
  StartFramework();
  // Set before the trigger, so that the empty view finds the texts when it is built.
  Set("@Localization\\ActionCenter:TitleEmpty", "Nothing to do");
  Set("@Localization\\ActionCenter:MessageEmpty", "Your device is protected.");
  Trigger("@ActionCenter\\Triggers:show_ac");
  ASSERT_TRUE(WaitForVariable("@ActionCenter\\Message:fullTitle", "Nothing to do")) << BrindorLog();
  EXPECT_EQ(Get("@ActionCenter\\Message:htmlContent"), "Your device is protected.");
  EXPECT_EQ(Get("@ActionCenter\\Message:fullTitleStyle"), "color: #00BE5F;");
  EXPECT_EQ(Get("@ActionCenter\\Message:mainIcon"), ":/status/status-ok-128.png");
  // "close" here, against "later" for a message: with nothing left to return to there is only
  // closing.
  EXPECT_EQ(Get("@ActionCenter\\Message:button1Enum"), "close");
  EXPECT_EQ(Get("@ActionCenter\\Message:button2Visible"), false);
  EXPECT_EQ(Get("@ActionCenter\\Message:button3Visible"), false);
  EXPECT_EQ(Get("@ActionCenter\\Message:dismissVisible"), false);
}

TEST_F(BrindorTest, AMessageWithoutLaterShowsCloseOnceDismissed) {
  SetPopupDelay(600);
  Post("nolater", 3, true, {"--flags", "16", "--button", "Go", "4", "@Test:go", "", "0"});
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("nolater");
  // Flag 16 takes Later away, so the window has only the message's own button.
  EXPECT_EQ(Get("@ActionCenter\\Message:button1Visible"), false);
  EXPECT_EQ(Get("@ActionCenter\\Message:button2Visible"), true);
  EXPECT_EQ(Get("@ActionCenter\\Message:button3Visible"), false);
  Set("@ActionCenter\\Message:dismissChecked", true);
  // Once the message is dismissed, button 1 comes back as "close", so the user has a way out
  // without running the action.
  ASSERT_TRUE(WaitForVariable("@ActionCenter\\Message:button1Enum", "close")) << BrindorLog();
  EXPECT_EQ(Get("@ActionCenter\\Message:button1Visible"), true);
  // Type 4 with empty parameters writes the empty text.
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  Trigger("@ActionCenter\\Message:button2Clicked");
  // The empty text is a written value; had the button not run, the variable would still read null.
  ASSERT_TRUE(WaitForVariable("@Test:go", "")) << BrindorLog();
}

TEST_F(BrindorTest, SendButtonsWithContextsThatCannotBeUnpackedSendNothing) {
  SetPopupDelay(600);
  // A valid context is channel, scope and number, such as "Test.Receiver;US;3501". Each of these
  // breaks that form in one way: no number, a fourth field, an empty channel, a scope in small
  // letters, an unknown scope, and a number field without digits.
  const std::vector<std::string> contexts = {"A;LA",   "A;LA;1;2", ";LA;1",
                                             "A;la;1", "A;XX;1",   "A;LA;x"};
  for (size_t i = 0; i < contexts.size(); ++i) {
    json message = StoredMessage("send" + std::to_string(i), 3, 1);
    message["button_data"] = json::array({json{{"label", "Send"},
                                               {"flags", 2},
                                               {"action_type", 5},
                                               {"action_context", contexts[i]},
                                               {"action_params", ""}}});
    // Each round reads the stored list and writes it back one longer, so all six messages are in
    // place before the plug-in starts.
    json list = StoredMessages(kMachine);
    list.push_back(message);
    ASSERT_EQ(WriteValue(kMachine, kMessagesPath, list), 0);
  }
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("send0");
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  for (size_t i = 0; i < contexts.size(); ++i) {
    SCOPED_TRACE(contexts[i]);
    ASSERT_TRUE(WaitForVariable(kShownId, "send" + std::to_string(i))) << BrindorLog();
    // Flag 2: the failed action still moves on to the next message.
    Trigger("@ActionCenter\\Message:button2Clicked");
    // The log keeps the failures of earlier rounds, so round i waits for i + 1 lines.
    ASSERT_TRUE(WaitForLog("Failed to unpack button context", i + 1)) << BrindorLog();
  }
  ASSERT_TRUE(WaitForVariable(kShownId, "")) << BrindorLog();
  EXPECT_EQ(Occurrences("Sending message"), 0u);
}

TEST_F(BrindorTest, AProgramThatCannotBeStartedIsLoggedAndTheButtonStillCloses) {
  SetPopupDelay(600);
  Post("a.launch", 3, true,
       {"--button", "Run", "3", "C:\\Program Files\\Missing\\tool.exe", "--now", "2"});
  Post("b.next", 3, true);
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("a.launch");
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  Trigger("@ActionCenter\\Message:button2Clicked");
  ASSERT_TRUE(
      WaitForLog("ButtonHandler::HandleExecuteProcess: Failed to launch process "
                 "'C:\\Program Files\\Missing\\tool.exe'"))
      << BrindorLog();
  // Flag 2 acts although the launch failed: the next message comes up instead of the window
  // staying on a button that cannot work.
  EXPECT_TRUE(WaitForVariable(kShownId, "b.next")) << BrindorLog();
}

TEST_F(BrindorTest, TheSessionsChannelOpensAndClosesTheWindow) {
  SetPopupDelay(600);
  Post("a.first", 2, true);
  Post("b.second", 3, true);
  StartFramework();
  ASSERT_EQ(Tool({"popup"}, AsUser(kUser, 1)).exitCode, 0);
  ExpectShown("a.first");
  // A close request naming another message is ignored; an empty one closes.
  ASSERT_EQ(Tool({"close", "b.second"}, AsUser(kUser, 1)).exitCode, 0);
  ASSERT_TRUE(WaitForLog("[b.second] is not currently open, ignored")) << BrindorLog();
  // Without an id the request closes whatever is open, so the wait below is for an empty id.
  ASSERT_EQ(Tool({"close"}, AsUser(kUser, 1)).exitCode, 0);
  ASSERT_TRUE(WaitForVariable(kShownId, "")) << BrindorLog();
  // The window closed: the plug-in heard of it.
  ASSERT_TRUE(WaitForLog("DisplayManager::OnClosed: ")) << BrindorLog();
  ASSERT_EQ(Tool({"popup", "nope"}, AsUser(kUser, 1)).exitCode, 0);
  // An unknown id opens nothing, not even the empty view; the window stays closed for the next
  // request.
  ASSERT_TRUE(WaitForLog("Didn't find message [nope] to show")) << BrindorLog();
  ASSERT_EQ(Tool({"popup", "b.second"}, AsUser(kUser, 1)).exitCode, 0);
  ExpectShown("b.second");
  // Another message id: logged, nothing else; a payload beyond the bound is refused.
  EXPECT_EQ(SendRequest(1, 3503, ""), 0);
  ASSERT_TRUE(WaitForLog("Unsupported message id 3503")) << BrindorLog();
  EXPECT_EQ(SendRequest(1, 3501, std::string(1000, 'a')), 0);
  ASSERT_TRUE(WaitForLog("Request 3501 of 1000 bytes refused")) << BrindorLog();
  // An odd last byte is cut: "b.second" and half a character.
  Close();
  // Seven characters make 14 bytes, and the "x" makes 15. The plug-in cuts the last byte, finds
  // the whole id in the rest and shows the message.
  std::string odd = ambrel_test::Utf16Bytes(u"a.first") + "x";
  EXPECT_EQ(SendRequest(1, 3501, odd), 0);
  ASSERT_TRUE(WaitForLog("Request popup [a.first]")) << BrindorLog();
  ExpectShown("a.first");
}

TEST_F(BrindorTest, ARequestOfAnotherOrdinaryAccountIsDropped) {
  SetPopupDelay(600);
  Post("msg", 3, true);
  StartFramework();
  (void)UserSid(ambrel_test::kOtherUser);
  // The same session but another account, so it is the sender's account that decides, not the
  // session.
  win32::testing::ChildOptions other = AsUser(ambrel_test::kOtherUser, 1);
  // The exit code is left unchecked; what counts is that the plug-in logged the drop and showed
  // nothing.
  Tool({"popup", "msg"}, other);
  ASSERT_TRUE(WaitForLog("Request 3501 from another account dropped")) << BrindorLog();
  EXPECT_EQ(Occurrences("Request popup"), 0u);
  EXPECT_EQ(Get(kShownId), json());
}

TEST_F(BrindorTest, EverySessionHasAChannelOfItsOwn) {
  SetPopupDelay(600);
  Post("msg", 3, true);
  StartFramework();
  wendlo_test::FrameworkOptions options;
  options.uid = ambrel_test::kOtherUser;
  options.session = 2;
  options.plugins = {{BRINDOR_PATH, kIid}};
  wendlo_test::FrameworkProcess second("brindor-framework-2", options);
  std::string why;
  ASSERT_TRUE(second.Start(&why)) << why;
  // Each plug-in answers on "ActionCenter.<its session>" in its session only. (This process's
  // requests go to the session that TOLM_SESSION_ID names: 2 since the second framework started.)
  EXPECT_NE(SendRequest(1, kPopupRequest, ""), 0);  // no "ActionCenter.1" in session 2
  // An administrator's request for every session, made from a user session, reaches both.
  win32::testing::ProgramRun all = Tool({"popup", "--all"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  wendlo::ControlRequest get;
  get.command = ControlCommand::kGet;
  get.identifier = VariableIdentifier(kShownId);
  EXPECT_TRUE(WaitUntil([&] {
    // Asks the second framework directly, since Get goes to framework_, the one in session 1.
    return json::parse(second.Send(get).response.toStdString(), nullptr, false) ==
           json{{"value", "msg"}};
  })) << second.Log();
  ::setenv("TOLM_SESSION_ID", "1", 1);
  // Requests follow TOLM_SESSION_ID, so it has to name session 1 before the first framework can be
  // asked.
  EXPECT_TRUE(WaitForVariable(kShownId, "msg")) << BrindorLog();
  ::setenv("TOLM_SESSION_ID", "2", 1);
  // Needs session 2 in the environment. Afterwards it is set to 1 again, because TearDown stops
  // the first framework.
  second.Stop();
  ::setenv("TOLM_SESSION_ID", "1", 1);
}

// A recording program: appends its account, session and arguments, one line per start, to
// `mark` (which any account may write).
void WriteRecorder(const std::filesystem::path& program, const std::filesystem::path& mark) {
  std::filesystem::create_directories(program.parent_path());
  // For the arguments "--scan now" in session 1 the script adds the line "<uid> 1 --scan now".
  // Appending keeps the order of several starts.
  std::ofstream(program) << "#!/bin/sh\necho \"$(id -u) $TOLM_SESSION_ID $*\" >> '" << mark.string()
                         << "'\n";
  ::chmod(program.c_str(), 0755);
  // Made empty beforehand, so that a test can read it before the first start and its mode can be
  // set for the account that will run the script.
  std::ofstream(mark).close();
  ::chmod(mark.c_str(), 0666);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(BrindorTest, OpenAndExecuteButtonsStartTheProgramAsTheSessionsUser) {
  SetPopupDelay(600);
  const std::filesystem::path mark = root() / "started.txt";
  // The button names a Windows path; the script has to lie at the file that this path stands for.
  const auto program = win32::ToPosixPath(u"C:\\Tools\\recorder");
  ASSERT_TRUE(program.has_value());
  WriteRecorder(*program, mark);
  // Type 1 opens the context alone; type 3 starts it with the parameters. The shield mark asks
  // for no elevation.
  Post("a.open", 3, true, {"--button", "Open", "1", "C:\\Tools\\recorder", "ignored", "3"});
  Post("b.run", 3, true,
       {"--button", "Run", "3", "C:\\Tools\\recorder", "--scan now", "2", "--button", "Alt", "3",
        "C:\\Tools\\recorder", "second", "0"});
  StartFramework();
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("a.open");
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  Trigger("@ActionCenter\\Message:button2Clicked");
  const std::string user = std::to_string(kUser);
  ASSERT_TRUE(WaitUntil([&] { return !ReadText(mark).empty(); })) << BrindorLog();
  // The blank before the line's end is what "$*" leaves when there are no arguments: type 1 did
  // not pass on "ignored".
  EXPECT_EQ(ReadText(mark), user + " 1 \n");
  ASSERT_TRUE(WaitForVariable(kShownId, "b.run")) << BrindorLog();
  // The window stayed open: no new guard. Button 3 does not close the message; button 2 does.
  Trigger("@ActionCenter\\Message:button3Clicked");
  ASSERT_TRUE(WaitUntil([&] { return ReadText(mark).find("second") != std::string::npos; }));
  // "Alt" has flags 0, so the program started but the message stays, and button 2 can still be
  // tried on it.
  EXPECT_EQ(Get(kShownId), "b.run");
  Trigger("@ActionCenter\\Message:button2Clicked");
  ASSERT_TRUE(WaitUntil([&] { return ReadText(mark).find("scan") != std::string::npos; }));
  // The lines follow the clicks, not the buttons: "second" came from button 3, which was clicked
  // first.
  EXPECT_EQ(ReadText(mark), user + " 1 \n" + user + " 1 second\n" + user + " 1 --scan now\n");
  EXPECT_TRUE(WaitForVariable(kShownId, "")) << BrindorLog();
  EXPECT_EQ(Occurrences("Failed to launch process"), 0u);
}

TEST_F(BrindorTest, SendButtonsReachAServerOfTheSessionsUser) {
  SetPopupDelay(600);
  StartFramework();
  // The receiver runs as the same user in the same session, where the context's scope "US" looks
  // for it.
  StartChannelReceiver(kUser, 1, "Test.Receiver");
  // The message id is the number the third field begins with; empty parameters send nothing.
  Post("a.send", 3, true,
       {"--button", "Send", "5", "Test.Receiver;US;3501abc", "m.1", "2", "--button", "Empty", "5",
        "Test.Receiver;US;3502", "", "0"});
  Trigger("@ActionCenter\\Triggers:show_ac");
  ExpectShown("a.send");
  ASSERT_TRUE(WaitForLog("ActionCenterDialog::OnTimer: buttons enabled")) << BrindorLog();
  // Button 3 goes first because it has flags 0 and keeps the message open; button 2 has flag 2 and
  // ends it.
  Trigger("@ActionCenter\\Message:button3Clicked");
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn("Test.Receiver").size() == 1u; })) << BrindorLog();
  Trigger("@ActionCenter\\Message:button2Clicked");
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn("Test.Receiver").size() == 2u; })) << BrindorLog();
  // "3501abc" was read as 3501, and its text arrives as UTF-16 bytes. The empty parameters arrive
  // as an empty payload.
  EXPECT_EQ(ReceivedOn("Test.Receiver"), (std::vector<ambrel_test::Received>{
                                             {3502, ""}, {3501, ambrel_test::Utf16Bytes(u"m.1")}}));
  EXPECT_TRUE(WaitForVariable(kShownId, "")) << BrindorLog();
  EXPECT_EQ(Occurrences("Failed to send message"), 0u);
}

// The window's look: a message with two buttons and a shield, and the empty view (offscreen, and
// on a display under Xvfb when the machine has it).
class BrindorScreenshotTest : public BrindorTest {
 protected:
  void StartDrawing(bool onDisplay) {
    // Added before the framework starts, which is when this fixture differs from the others: here
    // a real window is drawn and can be compared.
    std::ofstream(root() / "machine/system", std::ios::app) << "ui_control=1\n";
    SetPopupDelay(600);
    wendlo_test::FrameworkOptions options;
    options.uid = kUser;
    options.session = 1;
    options.onDisplay = onDisplay;
    options.plugins = {{BRINDOR_PATH, kIid}};
    framework_ = std::make_unique<wendlo_test::FrameworkProcess>("brindor-framework", options);
    std::string why;
    ASSERT_TRUE(framework_->Start(&why)) << why;
    // Unlike StartFramework this insists on "ok": a picture of a plug-in that failed to start
    // would be of no use.
    ASSERT_TRUE(WaitForLog("Brindor::Initialize: Initialization ok")) << BrindorLog();
  }
  void ExpectLooks(const std::string& reference) {
    std::string why;
    EXPECT_TRUE(framework_->MatchesReference(QStringLiteral("ActionCenterWindow"), reference, &why))
        << why;
  }
  void DrawBoth(bool onDisplay, const std::string& suffix) {
    Post("update.ready", 2, true,
         {"--button", "Install", "4", "@Test:install", "", "1", "--button", "Details", "4",
          "@Test:details", "", "0"});
    StartDrawing(onDisplay);
    Trigger("@ActionCenter\\Triggers:show_ac");
    ExpectShown("update.ready");
    ExpectLooks("actioncenter/plugin/tests/screenshots/message" + suffix + ".png");
    Close();
    // Importance 6 resolves the only message, which leaves the empty view for the second picture.
    // The log line has to come before the trigger, or the old message might still be shown.
    Post("update.ready", 6, true);
    ASSERT_TRUE(WaitForLog("Active messages: 0/1")) << BrindorLog();
    // Fixed texts, so that the picture does not depend on any translation.
    Set("@Localization\\ActionCenter:TitleEmpty", "No messages");
    Set("@Localization\\ActionCenter:MessageEmpty", "Everything is in order.");
    Trigger("@ActionCenter\\Triggers:show_ac");
    ASSERT_TRUE(WaitForLog("DisplayManager::DisplayEmpty: ")) << BrindorLog();
    // Here the drawn window reports itself open, so the test waits for the variable instead of
    // setting it.
    ASSERT_TRUE(WaitForVariable(kVisible, true));
    ExpectLooks("actioncenter/plugin/tests/screenshots/empty" + suffix + ".png");
  }
};

TEST_F(BrindorScreenshotTest, TheMessageAndTheEmptyViewMatchTheirReferences) {
  DrawBoth(false, "");
}

TEST_F(BrindorScreenshotTest, TheMessageAndTheEmptyViewOnADisplayMatchTheirReferences) {
  // Skipped and not failed without a display; the offscreen comparison above does not need one.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run)";
  DrawBoth(true, "_display");
}

// ---- In-process: start-up and shut-down --------------------------------------------------

// The framework as the plug-in's host, counting the peers handed back.
class CountingHost : public IHost {
 public:
  explicit CountingHost(wendlo::Framework& framework) : framework_(framework) {}
  IDataPeer* AcquireDataPeer() override {
    // Counted before forwarding, so even a call that yields no peer is counted.
    ++acquired;
    return framework_.AcquireDataPeer();
  }
  void ReleaseDataPeer(IDataPeer* peer) override {
    ++released;
    framework_.ReleaseDataPeer(peer);
  }
  QVariant GetConfiguration() override { return framework_.GetConfiguration(); }
  bool ConnectConfigurationUpdated(QObject* receiver, const char* slot) override {
    return framework_.ConnectConfigurationUpdated(receiver, slot);
  }
  bool InvokeWhenEventLoopReady(QObject* receiver, const char* slot) override {
    return framework_.InvokeWhenEventLoopReady(receiver, slot);
  }
  int acquired = 0;
  int released = 0;

 private:
  wendlo::Framework& framework_;
};

// Loads the plug-in into this process and runs it on the test's own thread. Its timers and queued
// calls therefore go forward only while events are processed, which is what ProcessUntil is for.
class BrindorInProcessTest : public BrindorTest {
 protected:
  // Runs the event loop until `done`.
  template <typename Done>
  bool ProcessUntil(Done done) {
    // The timer wakes the loop every 20 ms. Without it WaitForMoreEvents could sleep on although
    // the condition already holds or the time limit has passed.
    QTimer wake;
    wake.start(20);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > 60000) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

  void SetUp() override {
    BrindorTest::SetUp();
    if (HasFatalFailure()) return;
    // Has to be set before the application is made, because Qt chooses its platform then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = wendlo::MakeApplication(argc_, argv_);
    framework_in_ = std::make_unique<wendlo::Framework>();
    host_ = std::make_unique<CountingHost>(*framework_in_);
    library_ = ::dlopen(BRINDOR_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    // The entry point that Qt's plug-in macro exports; it returns the plug-in's root object, which
    // the fixture deletes itself.
    auto instance = reinterpret_cast<QObject* (*)()>(::dlsym(library_, "qt_plugin_instance"));
    ASSERT_NE(instance, nullptr);
    object_ = instance();
    plugin_ = qobject_cast<IPlugIn*>(object_);
    ASSERT_NE(plugin_, nullptr);
  }
  void TearDown() override {
    // The plug-in goes first, because it hands its data peer back through the host, which in turn
    // refers to the framework. The application goes last of these. Tests that delete the object
    // themselves set the pointer to null, which makes this a no-op.
    delete object_;
    host_.reset();
    framework_in_.reset();
    app_.reset();
    BrindorTest::TearDown();
  }

  // QApplication keeps a reference to the count and the argument array, so they are members
  // declared before app_ and outlive it.
  int argc_ = 1;
  char arg0_[8] = "brindor";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<wendlo::Framework> framework_in_;
  std::unique_ptr<CountingHost> host_;
  void* library_ = nullptr;
  QObject* object_ = nullptr;
  IPlugIn* plugin_ = nullptr;
};

TEST_F(BrindorInProcessTest, ASecondInitializeIsRefusedAndTheFirstStays) {
  ASSERT_TRUE(plugin_->Initialize(host_.get())) << BrindorLog();
  // Refused before a second peer is taken, as the acquire count of 1 below shows.
  EXPECT_FALSE(plugin_->Initialize(host_.get()));
  EXPECT_TRUE(WaitForLog("Brindor::Initialize: Double initialize"));
  EXPECT_EQ(host_->acquired, 1);
  // The first initialisation is in force: the count is published and the trigger connected.
  IDataPeer* peer = framework_in_->AcquireDataPeer();
  EXPECT_EQ(peer->GetValue(VariableIdentifier(kCount), QVariant(-1)).toInt(), 0);
  framework_in_->ReleaseDataPeer(peer);
  delete object_;
  object_ = nullptr;
  // Deleting the plug-in gives back the one peer it took; the refused second call left nothing
  // over to release.
  EXPECT_EQ(host_->released, 1);
  EXPECT_EQ(host_->acquired, 1);
}

class BrindorWithoutSettingsClientTest : public BrindorInProcessTest {
 protected:
  void SetUp() override {
    BrindorInProcessTest::SetUp();
    if (HasFatalFailure()) return;
    // Done after the base's SetUp but still in time, since the settings client is loaded only when
    // Initialize runs.
    ASSERT_TRUE(
        win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", "/nonexistent/Keltra_32.so"));
  }
};

TEST_F(BrindorWithoutSettingsClientTest, InitializeFailsAndSaysWhichLibraryIsMissing) {
  EXPECT_FALSE(plugin_->Initialize(host_.get()));
  EXPECT_TRUE(WaitForLog("MessageStorage::DelayLoadZendra: Failed to load 'Keltra_32.dll': "))
      << BrindorLog();
  EXPECT_TRUE(WaitForLog("Brindor::Initialize: Initialization failed"));
  delete object_;
  object_ = nullptr;
  // The peer was taken before the settings client failed to load, and it is still handed back
  // exactly once.
  EXPECT_EQ(host_->released, 1);
}

class BrindorWithoutTressickTest : public BrindorInProcessTest {
 protected:
  bool MapTressick() const override { return false; }
};

// In-process, where no copy of the library lies beside the program to be found instead.
TEST_F(BrindorWithoutTressickTest, AMissingGamingModeLibraryBlocksAutomaticPopupsOnly) {
  Post("msg", 3, true);
  ASSERT_TRUE(plugin_->Initialize(host_.get())) << BrindorLog();
  // The timer that makes the check belongs to this thread, so events have to be processed; a plain
  // WaitForLog would block the loop and wait in vain.
  ASSERT_TRUE(ProcessUntil([&] {
    return Occurrences("DisplayManager::IsBlockedByGamingMode: Failed to load 'Tressick.dll'") > 0;
  })) << BrindorLog();
  ASSERT_TRUE(ProcessUntil([&] { return Occurrences("Blocked by gaming mode") > 0; }))
      << BrindorLog();
  IDataPeer* peer = framework_in_->AcquireDataPeer();
  // No valid value: the timer popup was held back, since without the library the check counts as
  // blocked.
  EXPECT_FALSE(peer->GetValue(VariableIdentifier(kShownId), QVariant()).isValid());
  // The show trigger does not go through that check, so the message appears even without the
  // library.
  peer->FireTrigger(VariableIdentifier("@ActionCenter\\Triggers:show_ac"), false);
  EXPECT_TRUE(ProcessUntil([&] {
    return peer->GetValue(VariableIdentifier(kShownId), QVariant()).toString() == "msg";
  })) << BrindorLog();
  framework_in_->ReleaseDataPeer(peer);
}

}  // namespace
