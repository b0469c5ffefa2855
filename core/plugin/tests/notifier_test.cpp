// The update notification and the upgrade telemetry in this process, on the real libraries: the
// customization reader Brenlow over a customization file of the machine, the flyer library
// Marrick with a user session logged on, the events client Hollin against the events store
// Vendrel in a real Garrow, and the data-pipeline client Ostrel against a recording server on
// the metrics channel. Missing libraries are tried in child processes, which start without any
// library loaded.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "corlith_fixture.h"
#include "flyer_store.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "notifier_testing.h"
#include "registry_settings.h"
#include "settings.h"
#include "telemetry.h"
#include "update_notifier.h"
#include "win32/path.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
using corlith::RegistrySettings;
using corlith::UpdateNotifier;
using corlith::UpdateStatus;
using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using corlith_test::CountInCorlithLog;
using corlith_test::EventsForAllUsers;
using corlith_test::EventsStoreRegistration;
using corlith_test::FileText;
using corlith_test::kCustomization;
using corlith_test::LogonNotifiedUser;
using corlith_test::MapNotifierLibraries;
using corlith_test::Pages;
using corlith_test::PagesFolder;
using corlith_test::Posix;
using corlith_test::PrepareUpdateMessages;
using corlith_test::WriteCustomization;
using nlohmann::json;
using win32::testing::WaitFor;

// The recording server has to run on the channel the metrics client posts to; under another name
// nothing would arrive and the waits on Messages() would run out.
constexpr char kMetricsChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";

// Whole seconds, the unit the pages are named in, so a page's name can be compared with readings
// taken before and after it was written.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets up what NotifyUser compares: the main key holds the version installed now, the status key
// the one seen before. SetVersions(u"4.0", u"4.1") is an upgrade, while the same version in both
// is none. A second call overwrites both values, so a test can go through several pairs.
void SetVersions(const std::u16string& before, const std::u16string& now) {
  Win32Registry registry;
  registry.CreateKey(std::u16string(RegistrySettings::kMainKey));
  registry.WriteString(std::u16string(RegistrySettings::kMainKey), u"FriendlyVersion", now);
  registry.CreateKey(std::u16string(UpdateStatus::kKey));
  registry.WriteString(std::u16string(UpdateStatus::kKey), u"FriendlyVersion", before);
}

// The metrics service's channel, recording what arrives.
class RecordingServer {
 public:
  // The server starts in the constructor's body, when the mutex and the list already exist, so a
  // message arriving at once finds them ready. The handler gets this object as its context; the
  // mutex member keeps the class from being copied or moved, so that pointer stays good until the
  // destructor stops the server.
  RecordingServer() {
    EXPECT_EQ(BexloRunServer(&server_, kMetricsChannel, BEXLO_SERVER_HOST,
                             &RecordingServer::OnMessage, this, 0),
              0);
  }
  ~RecordingServer() {
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Returns a copy made under the lock, so a test can walk through it while the handler goes on
  // adding messages.
  std::vector<std::pair<unsigned, json>> Messages() {
    std::lock_guard guard(mutex_);
    return messages_;
  }

 private:
  // Static because the library takes a plain function; the object comes back through the context.
  // The text is built from pointer and length, so it needs no terminating zero. Parsing runs with
  // exceptions off: a malformed body is stored as a discarded value and still counts as a message,
  // instead of throwing through the library's callback.
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<RecordingServer*>(context);
    std::lock_guard guard(self->mutex_);
    self->messages_.emplace_back(
        type, json::parse(std::string(static_cast<const char*>(data), length), nullptr, false));
    return 0;
  }
  HANDLE server_ = nullptr;
  std::mutex mutex_;  // guards messages_
  std::vector<std::pair<unsigned, json>> messages_;
};

class NotifierTest : public CorlithTest {
 protected:
  // Each test starts as an upgrade from 4.0 to 4.1 with every library mapped and the full
  // customization in place. A test that needs something else overwrites just that part.
  void SetUp() override {
    CorlithTest::SetUp();
    MapNotifierLibraries();
    PrepareUpdateMessages();
    SetVersions(u"4.0", u"4.1");
    NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    CorlithTest::TearDown();
  }

  // The store and the events store in a real Garrow.
  void StartEvents() {
    // Both registrations have to be made before the store starts. The wait at the end is for the
    // events store's channel, because a started process may not answer yet and an event added too
    // early would find no server.
    RegisterStore();
    Register(100, EventsStoreRegistration(WindowsPath(VENDREL_PATH)));
    host_ = StartStore();
    ASSERT_TRUE(WaitForChannel("EVENTSHISTORY_SERVER")) << ReadLog(u"Vendrel");
  }
  void StopEvents() { EXPECT_EQ(StopStore(host_), 0); }

  pid_t host_ = -1;
};

TEST_F(NotifierTest, AnUpgradeWritesThePageShowsTheFlyerAndAddsTheEvent) {
  StartEvents();
  // The session has to exist before NotifyUser runs, since the flyer is shown in it; without one
  // ShowFlyer fails.
  const DWORD session = LogonNotifiedUser();
  // Taken before the call and compared with a second reading after it. Both bounds are inclusive,
  // as the whole test may pass within one second.
  const int64_t before = Now();
  UpdateNotifier notifier;
  EXPECT_EQ(notifier.NotifyUser(), 0);

  // The page: the template with the latebound folder, named by the second it was written.
  std::vector<fs::path> pages = Pages();
  ASSERT_EQ(pages.size(), 1u) << CorlithLog();
  const std::string name = pages[0].filename().string();
  // Checked before the number is read: in "1000000000.html" the last five characters are the
  // extension and the first ten are the second.
  ASSERT_EQ(name.substr(name.size() - 5), ".html");
  const int64_t second = std::stoll(name.substr(0, name.size() - 5));
  EXPECT_GE(second, before);
  EXPECT_LE(second, Now());
  EXPECT_EQ(FileText(pages[0]), corlith_test::kPageText);
  // The link has forward slashes and a file scheme in place of the Windows path. The same link is
  // expected in three places: the flyer's button, the flyer itself and the event's action.
  const std::string url = "file:///C:/ProgramData/Norvane/Halvrin/UpdateMessages/" + name;

  // The flyer, in the user's session.
  std::vector<marrick::FlyerRecord> flyers = marrick::ReadRecords();
  ASSERT_EQ(flyers.size(), 1u);
  const marrick::FlyerRecord& flyer = flyers[0];
  EXPECT_EQ(flyer.session, session);
  EXPECT_EQ(flyer.type, 0);
  EXPECT_EQ(flyer.icon, 3);
  EXPECT_EQ(flyer.title, "Product updated");
  // The text in the customization names %VERSION% twice, so this also shows that every occurrence
  // is replaced, not just the first.
  EXPECT_EQ(flyer.text, "Version 4.1 is installed (4.1).");
  ASSERT_EQ(flyer.buttons.size(), 1u);
  EXPECT_EQ(flyer.buttons[0].text, "Show details");
  EXPECT_EQ(flyer.buttons[0].action.kind, 1u);
  EXPECT_EQ(flyer.buttons[0].action.link, url);
  ASSERT_TRUE(flyer.action.has_value());
  EXPECT_EQ(flyer.action->link, url);
  EXPECT_EQ(flyer.trackingId, "product_update");
  EXPECT_EQ(flyer.seconds, 0);

  // The event, for every user.
  json events = EventsForAllUsers();
  ASSERT_EQ(events.size(), 1u) << events.dump();
  const json& event = events[0];
  EXPECT_EQ(event["type"], "product_updated");
  EXPECT_EQ(event["importance"], 3);
  EXPECT_EQ(event["category"], 6);
  // An event for all users carries no account. A missing "sid" and a null one both pass, because
  // the default given here is null too.
  EXPECT_TRUE(event.value("sid", json()).is_null()) << event.dump();
  EXPECT_EQ(event["parameters"],
            json({{"PRODUCT_NAME", "Vessa Protect"}, {"PRODUCT_VERSION", "4.1"}}))
      << event.dump();
  ASSERT_TRUE(event.contains("action")) << event.dump();
  EXPECT_EQ(event["action"]["type"], 1);
  EXPECT_EQ(event["action"]["flags"], 0);
  EXPECT_EQ(event["action"]["context"], url);
  EXPECT_NE(CorlithLog().find("UpdateNotifier::NotifyUser: Notified user about update to 4.1"),
            std::string::npos);
  StopEvents();
}

TEST_F(NotifierTest, NothingIsShownWhenTheVersionStayedOrNoPageCanBeMade) {
  StartEvents();
  LogonNotifiedUser();
  struct Case {
    const char* name;
    std::u16string before, now;
    const char* customization;  // null: the full one
    std::string logLine;        // expected, when not empty
  };
  // The first two cases end without a new version to tell about, the other two in PrepareMessage,
  // which logs why it gives no page.
  const Case cases[] = {
      {"equal versions", u"4.1", u"4.1", nullptr, ""},
      {"no new version", u"4.0", u"", nullptr, ""},
      {"no template named", u"4.0", u"4.1", "[Localization\\UpdateFlyer]\nTitle=x\n",
       "UpdateNotifier::PrepareMessage: Update notifications disabled"},
      {"a template that is not there", u"4.0", u"4.1",
       "[@Style]\nUPDATE_MESSAGE=C:\\Program Files\\Norvane\\Customization\\gone.html\n",
       "UpdateNotifier::PrepareMessage: Failed to load 'C:\\Program "
       "Files\\Norvane\\Customization\\gone.html': 2"},
  };
  for (const Case& c : cases) {
    SetVersions(c.before, c.now);
    // Written again in every round, so that a shortened customization doesn't carry over into the
    // next case.
    WriteCustomization(c.customization != nullptr ? c.customization : kCustomization);
    UpdateNotifier notifier;
    // NotifyUser returns 0 here as well, so the result doesn't tell whether the user was notified.
    // The folder, the flyer records and the events have to be read instead. They are not cleared
    // between rounds, so they must stay empty through all the cases.
    EXPECT_EQ(notifier.NotifyUser(), 0);
    EXPECT_TRUE(Pages().empty()) << c.name;
    EXPECT_TRUE(marrick::ReadRecords().empty()) << c.name;
    EXPECT_EQ(EventsForAllUsers().size(), 0u) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_NE(CorlithLog().find(c.logLine), std::string::npos) << c.name << CorlithLog();
    }
  }
  EXPECT_EQ(CorlithLog().find("Notified user"), std::string::npos);

  // A page of this second (and of the next ones) already there: no flyer, no event.
  SetVersions(u"4.0", u"4.1");
  WriteCustomization(kCustomization);
  const int64_t now = Now();
  // Sixty names are taken and not just one, since the clock moves on while the test runs. With now
  // = 1000 the files 1000.html to 1059.html exist, so a page made at 1003 still meets one.
  for (int64_t second = now; second < now + 60; ++second)
    std::ofstream(PagesFolder() / (std::to_string(second) + ".html")) << "earlier";
  UpdateNotifier notifier;
  // An empty link is how PrepareMessage reports failure. NotifyUser below tries again by itself
  // and has to stop at the same point, before the flyer and the event.
  EXPECT_EQ(notifier.PrepareMessage(), "");
  EXPECT_NE(CorlithLog().find("UpdateNotifier::WriteFileContent: Failed to write"),
            std::string::npos);
  EXPECT_EQ(notifier.NotifyUser(), 0);
  EXPECT_TRUE(marrick::ReadRecords().empty());
  EXPECT_EQ(EventsForAllUsers().size(), 0u);
  // The page already there must keep its content: writing may create a file but not replace one.
  EXPECT_EQ(FileText(PagesFolder() / (std::to_string(now) + ".html")), "earlier");
  StopEvents();
}

TEST_F(NotifierTest, APagesFolderAnotherAccountCouldChangeIsNotWritten) {
  ::chmod(PagesFolder().c_str(), 0777);
  // SetUp made the folder with mode 0755; opened to every account, it has to be refused although
  // the write itself would succeed. No service is started, as PrepareMessage is called alone and
  // gets as far as the file.
  UpdateNotifier notifier;
  EXPECT_EQ(notifier.PrepareMessage(), "");
  EXPECT_TRUE(Pages().empty());
  EXPECT_NE(CorlithLog().find("UpdateNotifier::WriteFileContent: Failed to write"),
            std::string::npos);
}

TEST_F(NotifierTest, MissingTextsShowTheirKeysAndNoSessionFailsTheFlyerAlone) {
  StartEvents();
  // Only the content text is given, so title, details and product name are all missing at once.
  WriteCustomization("[Localization\\UpdateFlyer]\nContent=New: %VERSION%\n");
  UpdateNotifier notifier;
  // ShowFlyer and AddEvent are called directly below, to see the result of each by itself. The
  // version they show is the argument, 5.0, and not the 4.1 in the registry.
  ASSERT_TRUE(notifier.DelayLoadLibraries());
  // Nobody logged on.
  EXPECT_FALSE(notifier.ShowFlyer(u"5.0", "file:///C:/page.html"));
  EXPECT_NE(CorlithLog().find("UpdateNotifier::ShowFlyer: Failed to show flyer: 1312"),
            std::string::npos);
  // The event needs no user session, so it is added even though the flyer has just failed.
  EXPECT_TRUE(notifier.AddEvent(u"5.0", "file:///C:/page.html"));
  json events = EventsForAllUsers();
  ASSERT_EQ(events.size(), 1u);
  // No product name in this customization: an empty one.
  EXPECT_EQ(events[0]["parameters"], json({{"PRODUCT_NAME", ""}, {"PRODUCT_VERSION", "5.0"}}))
      << events[0].dump();

  LogonNotifiedUser();
  UpdateNotifier second;
  EXPECT_TRUE(second.ShowFlyer(u"5.0", "file:///C:/page.html"));
  std::vector<marrick::FlyerRecord> flyers = marrick::ReadRecords();
  ASSERT_EQ(flyers.size(), 1u);
  // A missing text shows as a triangle followed by its key, which makes the gap visible on screen.
  // The content, which is present, has its version filled in as usual.
  EXPECT_EQ(flyers[0].title, "\u25BATitle");
  EXPECT_EQ(flyers[0].text, "New: 5.0");
  ASSERT_EQ(flyers[0].buttons.size(), 1u);
  EXPECT_EQ(flyers[0].buttons[0].text, "\u25BADetails");

  // No customization at all: every text is its key.
  fs::remove(Posix(u"C:\\Program Files\\Norvane\\Customization\\100.txt"));
  corlith::CustomizationReader reader;
  EXPECT_EQ(reader.GetText(u"Localization\\UpdateFlyer", u"Title"), u"\u25BATitle");
  // These two lookups give an empty string instead of the marked key. For the template that
  // matters: without a name for it PrepareMessage takes notifications as disabled, where a marked
  // key would look like a path.
  EXPECT_EQ(reader.GetTextOrEmpty(u"Localization\\Customizable\\Strings", u"ProductName"), u"");
  EXPECT_EQ(reader.GetStyleConstant(u"UPDATE_MESSAGE"), u"");
  StopEvents();
}

TEST_F(NotifierTest, TheUpgradeTelemetryCarriesTheVersionsAndTheReasonOfTheResult) {
  // Has to run before the first message is posted, and it keeps what it receives to the end of the
  // test.
  RecordingServer server;
  struct Case {
    uint32_t code;
    const char* reason;  // null: no error record
  };
  // Codes 70, 101 and 200 have reasons of their own; 1 stands for a code without one, which gets
  // the general reason.
  const Case cases[] = {{0, nullptr},
                        {70, "core.update_rejected"},
                        {101, "core.update_reboot"},
                        {200, "core.update_not_supported"},
                        {1, "core.update_failed"}};
  for (const Case& c : cases)
    EXPECT_TRUE(corlith::Telemetry::TrackProductUpdate("4.0.0.0", c.code, "4.1.0.0",
                                                       c.code == 0 ? u"" : u"went wrong"))
        << c.code;
  // A true result above only means that the message was accepted for sending, so the test waits
  // until all of them have arrived.
  ASSERT_TRUE(WaitFor([&] { return server.Messages().size() == std::size(cases); }));
  // The messages are posted, so the channel may handle them in any order: each is found by the
  // code of its error record (none for 0).
  auto byCode = [&](uint32_t code) {
    for (const auto& [type, body] : server.Messages()) {
      EXPECT_EQ(type, 2u);
      if (body.value("error", json::object()).value("code", "0") == std::to_string(code))
        return body;
    }
    return json();
  };
  for (const Case& c : cases) {
    const json body = byCode(c.code);
    ASSERT_TRUE(body.is_object()) << c.code;
    EXPECT_EQ(body["action_id"], "halvrin.product.update");
    // The data is a string holding JSON, not a nested object, so the order of its keys and its
    // spacing count in this comparison.
    EXPECT_EQ(body["data"], R"({"current_version":"4.0.0.0","target_version":"4.1.0.0"})");
    EXPECT_EQ(body["flags"], json({{"ignore_consent", true}}));
    if (c.reason == nullptr) {
      EXPECT_FALSE(body.contains("error")) << body.dump();
    } else {
      EXPECT_EQ(body["error"], json({{"reason", c.reason},
                                     {"category", 0},
                                     {"code", std::to_string(c.code)},
                                     {"message", "went wrong"}}))
          << body.dump();
    }
  }

  // A long message is cut to its first 4096 characters; an empty one is left out.
  std::u16string message(5000, u'm');
  // Index 4095 is the 4096th character, the last one that may survive. A cut one character earlier
  // would end in 'm' and have 4095 characters.
  message[4095] = u'e';
  // Codes 2 and 3 are not among the cases above; the server still holds those messages, and byCode
  // returns the first match. For the same reason the wait below counts all seven, five and two.
  EXPECT_TRUE(corlith::Telemetry::TrackProductUpdate("4.0.0.0", 2, "4.1.0.0", message));
  EXPECT_TRUE(corlith::Telemetry::TrackProductUpdate("4.0.0.0", 3, "4.1.0.0", u""));
  ASSERT_TRUE(WaitFor([&] { return server.Messages().size() == std::size(cases) + 2; }));
  const std::string cut = byCode(2)["error"].value("message", "");
  ASSERT_EQ(cut.size(), 4096u);
  EXPECT_EQ(cut.back(), 'e');
  // Only the message is left out; the record itself is there, or byCode would not have found it by
  // its code.
  EXPECT_FALSE(byCode(3)["error"].contains("message"));
}

// A child on the same machine: the notifier's or the telemetry's first use in a fresh process.
TOLM_TEST_CHILD(NotifierDelayLoad) {
  // A fresh process has no log open, so the child opens the plug-in's log itself; the parent reads
  // the lines from there.
  NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
  win32::registry::SetProcessView(win32::registry::View::k32);
  int result = 0;
  if (args.at(0) == "notifier") {
    UpdateNotifier notifier;
    result = notifier.NotifyUser();
  } else {
    // Tried once: the second call gives the same answer without a second attempt.
    result = (corlith::Telemetry::TrackProductUpdate("1", 0, "2", u"") ? 1 : 0) +
             (corlith::Telemetry::TrackProductUpdate("1", 0, "2", u"") ? 2 : 0);
  }
  NorvTolmLog_Close();
  return result;
}

TEST_F(NotifierTest, MissingLibrariesOnlyLog) {
  // With a session present, a missing flyer can only come from the library that is taken away.
  LogonNotifiedUser();
  struct Case {
    std::string what;
    std::u16string unmapped;
    std::string logLine;
  };
  const Case cases[] = {
      {"notifier", u"Brenlow.dll",
       "UpdateNotifier::DelayLoadLibraries: Failed to load 'Brenlow.dll': 1"},
      {"notifier", u"Marrick.dll",
       "UpdateNotifier::DelayLoadLibraries: Failed to load 'Marrick.dll': 1"},
      {"notifier", u"Hollin_32.dll",
       "UpdateNotifier::DelayLoadLibraries: Failed to load 'Hollin_32.dll': 1"},
      {"telemetry", u"Ostrel_32.dll", "Telemetry::Initialize: Failed to load 'Ostrel_32.dll': 1"},
  };
  for (const Case& c : cases) {
    // Maps everything again first, which undoes the bad path of the previous round, so exactly one
    // library is missing in each case.
    MapNotifierLibraries();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(
        100, c.unmapped, "/nonexistent/" + NorvString::WideToUtf8(c.unmapped)));
    EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("NotifierDelayLoad", {c.what})),
              0)
        << NorvString::WideToUtf8(c.unmapped);
    // Exactly one line, although the telemetry child calls twice: a failed load is not repeated.
    // The log grows over the rounds, but each line names its library, so earlier rounds don't
    // count here.
    EXPECT_EQ(CountInCorlithLog(c.logLine), 1u) << c.logLine << CorlithLog();
    // No page is left behind even when only the flyer or the events library is missing, so the
    // notifier must have all its libraries before it writes anything.
    EXPECT_TRUE(Pages().empty());
    EXPECT_TRUE(marrick::ReadRecords().empty());
  }
}

}  // namespace
