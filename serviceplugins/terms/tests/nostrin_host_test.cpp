// The end-user terms plug-in in a real Garrow beside the settings store, with the action-center
// client, the customization reader and the messaging library mapped, its version document served
// by the back-end simulator, a recording server on the metrics channel, and its waits shortened
// through the build for the tests. The Accept button is pressed as the action center would: the
// stored parameters sent to the plug-in's channel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "win32/machine.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests write the address before the host starts. The plug-in stores a version it offers in
// the second setting and a version the user accepts in the third, so reading those two shows how
// far it got.
constexpr char16_t kUrl[] = u"windows.trellan.license_terms.version_url";
constexpr char16_t kCurrent[] = u"windows.trellan.license_terms.current_version";
constexpr char16_t kAccepted[] = u"windows.trellan.license_terms.accepted_version";
// The two accounts differ in one step: kSessionUser is logged on to a session before it sends,
// kStranger is not. Keep the numbers apart, or the refusal test and the session test would use the
// same account.
constexpr uid_t kStranger = 65533;
constexpr uid_t kSessionUser = 65534;

// Runs a server on the metrics channel and keeps the interaction reports the plug-in sends. The
// server's callback fills the list while the test body polls it, so both sides take the lock.
class MetricsRecorder {
 public:
  MetricsRecorder() {
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from its function and cannot
    // be used in a constructor. The handle starts as null so that the destructor can tell whether
    // there is a server to stop.
    EXPECT_EQ(BexloRunServer(&server_, "NORV_GALW_METRICS_PLUGIN_SERVER", BEXLO_SERVER_HOST,
                             &OnMessage, this, 0),
              0);
  }
  ~MetricsRecorder() {
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Returns a copy, so the caller can look through the reports without the lock while new ones
  // arrive.
  std::vector<json> Interactions() {
    std::lock_guard<std::mutex> guard(lock_);
    return interactions_;
  }

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<MetricsRecorder*>(context);
    const char* text = static_cast<const char*>(data);
    // With exceptions off, a body that is no JSON becomes a discarded value and nothing is thrown
    // out of the callback. Parsing comes before the lock, which then covers just the append.
    json body = json::parse(text, text + length, nullptr, false);
    std::lock_guard<std::mutex> guard(self->lock_);
    // Type 3 carries the views and clicks the tests look at. Other types are answered with 0 as
    // well but not kept, so the sizes the tests wait for count interactions alone.
    if (type == 3) self->interactions_.push_back(std::move(body));
    return 0;
  }
  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards interactions_
  std::vector<json> interactions_;
};

// Sends the acceptance args[0] as a process of the child's account.
TOLM_TEST_CHILD(AcceptAsStranger) {
  const std::u16string text = NorvString::Utf8ToWide(args.at(0));
  // The child's result is that of the send. A 0 in the parent therefore means the message was
  // delivered, not that the version was accepted; the tests read the log or the setting for that.
  return BexloSend("EultPluginChannel", BEXLO_SCOPE_MACHINE, 1, text.data(),
                   text.size() * sizeof(char16_t), nullptr, nullptr);
}

// Gives each test a mapped set of libraries, a customization file, an HTTPS simulator and a
// metrics recorder. A test puts a document in place with Offer, starts the host with Start, then
// polls the settings, the stored message, the reports and the log, since the plug-in works in
// another process.
class NostrinTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The map has to be in place before a host starts. The test of libraries that do not load
    // changes these entries one at a time and puts each back.
    for (const auto& [name, path] :
         std::vector<std::pair<std::u16string, const char*>>{{u"Keltra_32.dll", KELTRA_32_PATH},
                                                             {u"Ambrel.dll", AMBREL_PATH},
                                                             {u"Brenlow.dll", BRENLOW_PATH},
                                                             {u"Ostrel_32.dll", OSTREL_32_PATH}})
      ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, path));
    RegisterStore();
    const fs::path custom = root() / "drive_c" / "Program Files" / "Norvane" / "Customization";
    fs::create_directories(custom);
    std::ofstream(custom / "100.txt")
        << "[Localization\\EultPlugin]\nEultChangedTitle=Terms changed\n"
           "EultChangedText=The terms of use have changed.\nLicenseTerms=License terms\n"
           "PrivacyPolicy=Privacy policy\nAccept=Accept\nEultAcceptedText=Thank you.\n"
           "[Product\\Links]\nLicenseTerms=https://example.test/terms\n"
           "PrivacyPolicy=https://example.test/privacy\n";
    // The mode is set outright so that it does not depend on the umask of the test run.
    fs::permissions(custom / "100.txt", fs::perms(0644));
    backend_ = std::make_unique<backend::testing::BackendProcess>(root() / "sim");
    // Makes the simulator's certificate a trusted root of the test machine, without which the
    // HTTPS download fails; one test removes this file to show that.
    std::ofstream(win32::machine::Root() / "machine/trusted-roots.pem")
        << backend_->CertificatePem();
    downloads_ = root() / "sim" / "downloads" / "terms";
    fs::create_directories(downloads_);
    // Recording starts before any host does, so the first report finds its channel open.
    metrics_ = std::make_unique<MetricsRecorder>();
  }
  // The host goes first, because the plug-in may still be downloading or reporting; the recorder
  // and the simulator follow. A test that stopped the host itself sets garrow_ to -1, which keeps
  // this from stopping the same process twice.
  void TearDown() override {
    if (garrow_ > 0) {
      EXPECT_EQ(StopStore(garrow_), 0) << ReadLog(u"EultPlugin");
    }
    metrics_.reset();
    backend_.reset();
    StoreTest::TearDown();
  }

  // The port is known once the simulator runs, so the address is built on demand. Its path leads
  // to the file that Offer writes.
  std::u16string DocumentUrl() const {
    return u"https://127.0.0.1:" + NorvString::Utf8ToWide(std::to_string(backend_->Port())) +
           u"/downloads/terms/version.json";
  }
  // Replaces the whole document, or creates it again after a test has removed it, so no tail of a
  // longer earlier one stays behind.
  void Offer(const std::string& document) {
    std::ofstream(downloads_ / "version.json", std::ios::trunc) << document;
  }

  // Writes the settings with the store alone, then starts the host with the plug-in, whose first
  // check comes at once and the next after `periodMs`.
  void Start(const std::map<std::u16string, std::u16string>& values, int periodMs = 600000,
             bool waitForChannel = true) {
    // The settings go in through a store that runs alone and is stopped again before the host
    // starts. The plug-in's first check comes with no delay, so an address written after the start
    // could come too late for it.
    pid_t store = StartStore();
    {
      int error = 0;
      TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
      ASSERT_NE(handle, nullptr) << error;
      for (const auto& [path, value] : values)
        ASSERT_EQ(TolmZendra_SetString(handle, path.c_str(), value.c_str()), 0);
      TolmZendra_CloseHandle(handle);
    }
    ASSERT_EQ(StopStore(store), 0);
    host_test::Registration terms;
    terms.key = u"Nostrin";
    terms.name = u"Nostrin";
    terms.dllName = WindowsPath(NOSTRIN_PATH);
    // Names the settings store's module as a dependency, as the plug-in reads its address and
    // keeps its versions there.
    terms.dependOnModules = {u"100\\Zendra"};
    Register(100, terms);
    ::setenv("NOSTRIN_FIRST_CHECK_MS", "0", 1);
    ::setenv("NOSTRIN_CHECK_PERIOD_MS", std::to_string(periodMs).c_str(), 1);
    // The two variables are set above this line because the host takes over the environment when
    // it starts; later changes in the test process would not reach it.
    garrow_ = StartGarrow({"-app"});
    // Once the channel is up, a test can send acceptances. The test that holds the channel's name
    // itself passes false, as an open channel would say nothing about the plug-in there.
    if (waitForChannel) {
      ASSERT_TRUE(WaitForChannel("EultPluginChannel")) << ReadLog(u"EultPlugin");
    }
  }

  // Reads one setting and turns each failure into a marker text, so a polling test compares
  // strings and tries again instead of stopping.
  static std::string Setting(const char16_t* path) {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    if (handle == nullptr) return "<no handle>";
    char16_t* value = TolmZendra_GetString(handle, path, u"<none>", &error);
    std::string text = value != nullptr ? NorvString::WideToUtf8(value) : "<null>";
    TolmZendra_FreeString(value);
    TolmZendra_CloseHandle(handle);
    return text;
  }

  // The machine-wide action-center list's message "LicenseTermsMessage", or null.
  static json StoredMessage() {
    // The tool is run anew for each call, so a polling test sees the list as it is now. Output
    // that does not parse becomes a discarded value, which is neither object nor array, so the
    // search gives null and the poll goes on.
    win32::testing::ProgramRun listed =
        win32::testing::RunProgram(ACTIONCENTER_TOOL_PATH, {"list", "--all"});
    json list = json::parse(listed.out, nullptr, false);
    // Searches depth first through objects and arrays, so the test does not depend on where the
    // tool nests its messages. It is a std::function because the lambda calls itself by name, and
    // the return type is spelled out because its branches return both a json and nullptr.
    std::function<json(const json&)> find = [&](const json& value) -> json {
      if (value.is_object()) {
        if (value.value("id", "") == "LicenseTermsMessage") return value;
        for (const auto& item : value.items()) {
          json found = find(item.value());
          if (!found.is_null()) return found;
        }
      } else if (value.is_array()) {
        for (const json& item : value) {
          json found = find(item);
          if (!found.is_null()) return found;
        }
      }
      return nullptr;
    };
    return find(list);
  }

  // Sends the text as UTF-16 bytes under message id 1, the form ReadAcceptance takes:
  // {"version":"4.1"} has 17 units and goes out as 34 bytes. Being static, it can be called from
  // threads that hold no fixture.
  static int Accept(const std::string& acceptance) {
    const std::u16string text = NorvString::Utf8ToWide(acceptance);
    return BexloSend("EultPluginChannel", BEXLO_SCOPE_MACHINE, 1, text.data(),
                     text.size() * sizeof(char16_t), nullptr, nullptr);
  }

  // Process id of the running host; -1 means TearDown has none to stop.
  pid_t garrow_ = -1;
  fs::path downloads_;
  std::unique_ptr<backend::testing::BackendProcess> backend_;
  std::unique_ptr<MetricsRecorder> metrics_;
};

TEST_F(NostrinTest, ANewVersionIsOfferedAndItsAcceptanceResolvesTheOffer) {
  // The extra member shows that a document may hold more than the version; it turns up neither in
  // the button's parameters nor in the report.
  Offer(R"({"version":"4.1","notes":"ignored"})");
  Start({{kUrl, DocumentUrl()}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kCurrent) == "4.1"; }, 30000))
      << ReadLog(u"EultPlugin");
  json offer;
  // The message is waited for apart from the setting, since one being written does not mean the
  // other is there yet.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        offer = StoredMessage();
        return !offer.is_null();
      },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(offer.value("importance", 0), 3);
  EXPECT_EQ(offer.value("flags", 0), 17);
  EXPECT_EQ(offer.value("family_id", 0), 100);
  EXPECT_EQ(offer.value("title", ""), "Terms changed");
  EXPECT_EQ(offer.value("html_content", ""),
            "<html><p>The terms of use have changed.</p><p /><p><center><a "
            "href=\"https://example.test/terms\">License terms</a></center></p><p><center><a "
            "href=\"https://example.test/privacy\">Privacy policy</a></center></p></html>");
  ASSERT_EQ(offer.value("button_data", json::array()).size(), 1u) << offer.dump();
  const json button = offer["button_data"][0];
  EXPECT_EQ(button.value("label", ""), "Accept");
  EXPECT_EQ(button.value("flags", 0), 2);
  EXPECT_EQ(button.value("action_type", 0), 5);
  // The context names the channel that Accept sends to, and the parameters below are the text to
  // send there. Together they let the action center answer for the user.
  EXPECT_EQ(button.value("action_context", ""), "EultPluginChannel;LA;1");
  EXPECT_EQ(button.value("action_params", ""), R"({"version":"4.1"})");
  EXPECT_TRUE(win32::testing::WaitFor([&] { return !metrics_->Interactions().empty(); }, 30000));
  EXPECT_EQ(metrics_->Interactions().front().value("view_id", ""), "license_terms");
  EXPECT_EQ(metrics_->Interactions().front().value("data", ""), R"({"version":"4.1"})");

  // An older version is refused; the offered one is accepted.
  EXPECT_EQ(Accept(R"({"version":"4.0"})"), 0);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return LogContains(u"EultPlugin",
                           "EultPlugin::SetAcceptedVersion: Rejected version '4.0', can only "
                           "accept '4.1'");
      },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(Setting(kAccepted), "<none>");
  EXPECT_EQ(Accept(R"({"version":"4.1"})"), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Setting(kAccepted) == "4.1"; }, 30000))
      << ReadLog(u"EultPlugin");
  json confirmation;
  // The confirmation takes the place of the offer under the same id. Waiting for any message would
  // be met at once by the old offer, so the wait looks for the importance to go from 3 to 6.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        confirmation = StoredMessage();
        return confirmation.value("importance", 0) == 6;
      },
      30000))
      << StoredMessage().dump();
  EXPECT_EQ(confirmation.value("html_content", ""), "<html><p>Thank you.</p></html>");
  EXPECT_EQ(confirmation.value("title", ""), "Terms changed");
  EXPECT_TRUE(confirmation.value("button_data", json::array()).empty()) << confirmation.dump();
  // The first report is the view of the offer and the second the click on its button, hence
  // front() above and back() here.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return metrics_->Interactions().size() >= 2; }, 30000));
  EXPECT_EQ(metrics_->Interactions().back().value("element_id", ""), "ok_button");
}

// The message's texts without a customization: the keys between "%" signs, no link addresses; and
// a version that holds a quote and a backslash stays valid JSON in the button and the report.
TEST_F(NostrinTest, WithoutTheCustomizationTheKeysShowAndAnyVersionStaysValidJson) {
  // Removed before the host starts, so no text is found from the first offer on.
  fs::remove(root() / "drive_c" / "Program Files" / "Norvane" / "Customization" / "100.txt");
  Offer(R"({"version":"4.1 \"beta\" \\ 2"})");
  Start({{kUrl, DocumentUrl()}});
  json offer;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        offer = StoredMessage();
        return !offer.is_null();
      },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(offer.value("title", ""), "%EultChangedTitle%");
  EXPECT_EQ(offer.value("html_content", ""),
            "<html><p>%EultChangedText%</p><p /><p><center><a href=\"\">%LicenseTerms%</a>"
            "</center></p><p><center><a href=\"\">%PrivacyPolicy%</a></center></p></html>");
  ASSERT_EQ(offer.value("button_data", json::array()).size(), 1u) << offer.dump();
  EXPECT_EQ(offer["button_data"][0].value("label", ""), "%Accept%");
  // Compared as parsed JSON and not as text, so what counts is that quote and backslash survive
  // the escaping.
  const json parameters =
      json::parse(offer["button_data"][0].value("action_params", ""), nullptr, false);
  EXPECT_EQ(parameters, json({{"version", "4.1 \"beta\" \\ 2"}}));
  EXPECT_EQ(Setting(kCurrent), "4.1 \"beta\" \\ 2");
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !metrics_->Interactions().empty(); }, 30000));
  EXPECT_EQ(json::parse(metrics_->Interactions().front().value("data", ""), nullptr, false),
            parameters);
  // The stored parameters, sent back as the action center sends them, are accepted.
  EXPECT_EQ(Accept(offer["button_data"][0].value("action_params", "")), 0);
  EXPECT_TRUE(
      win32::testing::WaitFor([&] { return Setting(kAccepted) == "4.1 \"beta\" \\ 2"; }, 30000))
      << ReadLog(u"EultPlugin");
}

// The run's sample customization gives the offer every text and both links: nothing of it reads
// as a missing key.
TEST_F(NostrinTest, TheSampleCustomizationGivesTheOfferItsTextsAndLinks) {
  // Replaces the file SetUp wrote, so the texts checked below come from the sample.
  fs::copy_file(SAMPLE_CUSTOMIZATION,
                root() / "drive_c" / "Program Files" / "Norvane" / "Customization" / "100.txt",
                fs::copy_options::overwrite_existing);
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}});
  json offer;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        offer = StoredMessage();
        return !offer.is_null();
      },
      30000))
      << ReadLog(u"EultPlugin");
  const std::string title = offer.value("title", "");
  const std::string html = offer.value("html_content", "");
  EXPECT_FALSE(title.empty());
  // A missing key shows as its name between percent signs, so a text without any "%" had its keys
  // found. This holds as long as the sample's own texts contain none.
  EXPECT_EQ(title.find('%'), std::string::npos) << title;
  EXPECT_EQ(html.find('%'), std::string::npos) << html;
  EXPECT_EQ(html.find("href=\"\""), std::string::npos) << html;
  // The address has to follow the first link's opening at once: "<a " is 3 characters long, so
  // href begins 3 past it. The next line looks at the last link, which covers both links of the
  // offer.
  EXPECT_EQ(html.find("href=\"https://", html.find("<a ")), html.find("<a ") + 3) << html;
  EXPECT_NE(html.find("href=\"https://", html.rfind("<a ")), std::string::npos) << html;
  ASSERT_EQ(offer.value("button_data", json::array()).size(), 1u) << offer.dump();
  EXPECT_EQ(offer["button_data"][0].value("label", ""), "Accept");
}

// Every kind of bad document: one warning each, nothing written, nothing posted; checks come
// one after another, each waited for by its warning.
TEST_F(NostrinTest, BadDocumentsGiveOneWarningEachAndChangeNothing) {
  // The preparation is a function because the cases share one running host, and each document must
  // be put in place when its turn comes.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string warning;
  };
  const std::string url = NorvString::WideToUtf8(DocumentUrl());
  // The 65 KiB case expects the download itself to fail, not the parser's size check. In the last
  // case 60 letters plus 14 units of JSON make 148 bytes, over the 127 an acceptance may have.
  // Some cases share a warning, so the loop counts new lines and does not just look for one.
  const std::vector<Case> cases = {
      {"status 404", [&] { fs::remove(downloads_ / "version.json"); },
       "EultPlugin::GetVersionFromUrl: Failed to get '" + url + "'"},
      {"body not text", [&] { Offer(std::string("\x01\x02\xff", 3)); },
       "EultPlugin::GetVersionFromUrl: Bad response to version.json"},
      {"bad JSON", [&] { Offer("{\"version\":"); },
       "EultPlugin::GetVersionFromUrl: Failed to parse version.json: the document is no JSON"},
      {"no version", [&] { Offer(R"({"other":"4.1"})"); },
       "EultPlugin::GetVersionFromUrl: Failed to parse version.json: the document has no"},
      {"a number", [&] { Offer(R"({"version":4.1})"); },
       "EultPlugin::GetVersionFromUrl: Failed to parse version.json: the document has no"},
      {"65 KiB",
       [&] { Offer(R"({"version":"4.1","pad":")" + std::string(65 * 1024, 'p') + "\"}"); },
       "EultPlugin::GetVersionFromUrl: Failed to get '" + url + "'"},
      {"a too long version", [&] { Offer(R"({"version":")" + std::string(60, 'v') + "\"}"); },
       "EultPlugin::GetVersionFromUrl: Failed to parse version.json: the version is too long"},
  };
  fs::remove(downloads_ / "version.json");
  Start({{kUrl, DocumentUrl()}}, 50);
  for (const Case& c : cases) {
    c.prepare();
    // Asks for two new lines, because the first may come from a check already under way when the
    // count was taken. With 3 lines before, the wait ends at 5.
    const size_t before = CountInLog(u"EultPlugin", c.warning);
    // The next check after the change shows it.
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return CountInLog(u"EultPlugin", c.warning) > before + 1; }, 30000))
        << c.name << "\n"
        << ReadLog(u"EultPlugin");
    EXPECT_EQ(Setting(kCurrent), "<none>") << c.name;
  }
  // Looked at once after all cases, so a message or report caused by any of them would show here.
  EXPECT_TRUE(StoredMessage().is_null());
  EXPECT_TRUE(metrics_->Interactions().empty());
}

// Unaccepted, a new version is written and posted at every check ("daily").
TEST_F(NostrinTest, AnUnacceptedVersionIsOfferedAtEveryCheck) {
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}}, 50);
  // Nothing has been accepted, so the part after "previous: " has to be empty in both lines, even
  // though the first offer has already stored 4.1 as current.
  const std::string sent =
      "EultPlugin::CheckForNewLicenseTerms: Sending EULT notification to Action Center (4.1, "
      "previous: )";
  EXPECT_TRUE(win32::testing::WaitFor([&] { return CountInLog(u"EultPlugin", sent) >= 2; }, 30000))
      << ReadLog(u"EultPlugin");
  EXPECT_TRUE(win32::testing::WaitFor([&] { return metrics_->Interactions().size() >= 2; }, 30000));
  EXPECT_EQ(Setting(kCurrent), "4.1");
}

// Stopping while the download stalls cancels it and the plug-in stops at once.
TEST_F(NostrinTest, AStopDuringAStalledDownloadCancelsItAndStops) {
  Offer(R"({"version":"4.1","pad":"0123456789"})");
  // Set before the host starts, so the first download meets it. The stall lasts ten minutes while
  // the waits here end after 30 seconds, so the stop cannot succeed by sitting the stall out.
  backend_->Control("PUT", "/_sim/downloads/faults/terms/version.json",
                    R"({"stall_after":4,"stall_ms":600000})");
  Start({{kUrl, DocumentUrl()}});
  // Answered up to the stall: the request is in the simulator's log once its body is under way.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        for (const json& request : backend_->Requests())
          if (request.value("endpoint", "") == "downloads.get") return true;
        return false;
      },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(StopStore(garrow_), 0) << ReadLog(u"EultPlugin");
  // Tells TearDown that the host is already stopped.
  garrow_ = -1;
  EXPECT_TRUE(LogContains(u"EultPlugin", "EultPlugin::PluginMain: Stopped."))
      << ReadLog(u"EultPlugin");
  EXPECT_FALSE(LogContains(u"EultPlugin", "Sending EULT notification")) << ReadLog(u"EultPlugin");
}

// Acceptances while checks run: each acceptance takes a whole step, so whenever the pair is read
// the accepted version was current when it was accepted, and a version once accepted is never
// offered again.
TEST_F(NostrinTest, AcceptancesDuringChecksNeverInterleaveWithThem) {
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}}, 10);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kCurrent) == "4.1"; }, 30000));
  std::vector<std::thread> senders;
  // Four threads send 20 pairs each, 160 acceptances in all, against checks 10 ms apart. Those for
  // 4.2 are early until the new document has been picked up. The threads call static functions and
  // capture nothing.
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([] {
      for (int n = 0; n < 20; ++n) {
        Accept(R"({"version":"4.1"})");
        Accept(R"({"version":"4.2"})");
      }
    });
  Offer(R"({"version":"4.2"})");
  for (int n = 0; n < 40; ++n) {
    // Accepted is read before current on purpose. If it reads 4.2, then 4.2 was current by then,
    // and the later read must show it too. Read the other way round, current could give 4.1 just
    // before the change and accepted 4.2 just after, which would fail without a fault.
    const std::string accepted = Setting(kAccepted);
    const std::string current = Setting(kCurrent);
    EXPECT_TRUE(accepted == "<none>" || accepted == "4.1" || accepted == "4.2") << accepted;
    if (accepted == "4.2") {
      EXPECT_EQ(current, "4.2");
    }
    EXPECT_TRUE(current == "4.1" || current == "4.2") << current;
  }
  // Between starting the threads and this join there are EXPECTs alone. An ASSERT would leave the
  // test with joinable threads, and destroying those ends the process.
  for (std::thread& sender : senders) sender.join();
  // Once 4.2 is offered, an acceptance of it counts.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kCurrent) == "4.2"; }, 30000));
  EXPECT_EQ(Accept(R"({"version":"4.2"})"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kAccepted) == "4.2"; }, 30000))
      << ReadLog(u"EultPlugin");
  // Counted after the acceptance is stored. The count must still be the same once the log shows
  // checks that found 4.2 accepted.
  const size_t offers =
      CountInLog(u"EultPlugin", "Sending EULT notification to Action Center (4.2");
  // Later checks find it accepted.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return CountInLog(u"EultPlugin", "Latest EULT '4.2' already accepted") >= 2; }, 30000));
  EXPECT_EQ(CountInLog(u"EultPlugin", "Sending EULT notification to Action Center (4.2"), offers);
}

// With the host installed apart from the build, the map alone offers the libraries: each one
// missing in turn fails the start and is named.
TEST_F(NostrinTest, EachLibraryThatDoesNotLoadFailsTheStartAndIsNamed) {
  const fs::path installed = root() / "drive_c" / "Program Files" / "Norvane" / "TOLM";
  fs::create_directories(installed);
  const fs::path built = fs::path(NOSTRIN_PATH).parent_path();
  // The host is copied away from the build directory so that it cannot pick up a library lying
  // beside it; the map is then the one source left.
  for (const char* file : {"Garrow", "win32.so"}) fs::copy_file(built / file, installed / file);
  garrowProgram_ = (installed / "Garrow").string();
  // A first start with every library mapped writes the settings and registers the plug-in. It also
  // shows that the copied host works, so the failures below come from the map.
  Start({{kUrl, DocumentUrl()}}, 600000);
  ASSERT_EQ(StopStore(garrow_), 0);
  garrow_ = -1;
  const std::vector<std::pair<std::u16string, std::string>> libraries = {
      {u"Keltra_32.dll", KELTRA_32_PATH},
      {u"Ambrel.dll", AMBREL_PATH},
      {u"Brenlow.dll", BRENLOW_PATH},
      {u"Ostrel_32.dll", OSTREL_32_PATH}};
  for (const auto& [name, path] : libraries) {
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, "/nonexistent/library.so"));
    const std::string line =
        "EultPlugin::DelayLoadLibraries: Failed to load '" + NorvString::WideToUtf8(name) + "': ";
    // Started directly and not through Start, since the settings and the registration are still
    // there from the first run. The expected line names the library, so a line left by an earlier
    // round does not match.
    garrow_ = StartGarrow({"-app"});
    EXPECT_TRUE(win32::testing::WaitFor([&] { return LogContains(u"EultPlugin", line); }, 30000))
        << ReadLog(u"EultPlugin") << ReadLog(u"Hoster");
    EXPECT_FALSE(BexloIsServerRunning("EultPluginChannel", BEXLO_SCOPE_MACHINE));
    EXPECT_EQ(StopStore(garrow_), 0);
    garrow_ = -1;
    // Put back so that each round lacks a single library.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, path));
  }
}

// The action-center plug-in of a user's session presses the button: the stored parameters, sent
// as that session's user, are accepted.
TEST_F(NostrinTest, TheButtonPressedInAUsersSessionAcceptsTheOffer) {
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}});
  json offer;
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        offer = StoredMessage();
        return !offer.is_null();
      },
      30000))
      << ReadLog(u"EultPlugin");
  DWORD assigned = 0;
  // The logon puts the account into session 1, and the child below is given the same session
  // through its environment.
  win32::wts::Logon(kSessionUser, 1, &assigned);
  pid_t child = win32::testing::SpawnChild(
      "AcceptAsStranger", {offer["button_data"][0].value("action_params", "")},
      {.uid = kSessionUser, .gid = kSessionUser, .extraEnv = {"TOLM_SESSION_ID=1"}});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Setting(kAccepted) == "4.1"; }, 30000))
      << ReadLog(u"EultPlugin");
  // The setting alone would not show a refusal that came before the acceptance, so the log is
  // checked as well.
  EXPECT_FALSE(LogContains(u"EultPlugin", "Refused")) << ReadLog(u"EultPlugin");
}

TEST_F(NostrinTest, AnAcceptanceFromAnAccountOfNoSessionIsRefused) {
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kCurrent) == "4.1"; }, 30000))
      << ReadLog(u"EultPlugin");
  // Sends the very version on offer, so the account is what sets this apart from an acceptance
  // that counts.
  pid_t child = win32::testing::SpawnChild("AcceptAsStranger", {R"({"version":"4.1"})"},
                                           {.uid = kStranger, .gid = kStranger});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return LogContains(u"EultPlugin", "EultPlugin::IPCServerCallback: Refused"); }, 30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(Setting(kAccepted), "<none>");
}

TEST_F(NostrinTest, TheAcceptedVersionIsNotOfferedAgain) {
  Offer(R"({"version":"4.1"})");
  // The accepted version is stored before the host starts, so the first check already finds it.
  Start({{kUrl, DocumentUrl()}, {kAccepted, u"4.1"}});
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return LogContains(u"EultPlugin",
                           "EultPlugin::CheckForNewLicenseTerms: Latest EULT '4.1' already "
                           "accepted");
      },
      30000))
      << ReadLog(u"EultPlugin");
  // Still unset, which shows that the comparison with the accepted version comes before anything
  // is written.
  EXPECT_EQ(Setting(kCurrent), "<none>");
  EXPECT_TRUE(StoredMessage().is_null());
}

TEST_F(NostrinTest, AnEmptyAddressIsRefused) {
  Start({{kUrl, u""}});
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        // The line end belongs to the pattern: without it, the text would match a refusal of any
        // address. Both kinds of line end are allowed for.
        return LogContains(u"EultPlugin", "EultPlugin::GetVersionFromUrl: Invalid URL: \n") ||
               LogContains(u"EultPlugin", "EultPlugin::GetVersionFromUrl: Invalid URL: \r\n");
      },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(Setting(kCurrent), "<none>");
}

TEST_F(NostrinTest, AnAddressThatIsNotHttpsIsRefused) {
  // The address is refused for its scheme, so it needs no port and no document behind it.
  Start({{kUrl, u"http://127.0.0.1/downloads/terms/version.json"}});
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return LogContains(u"EultPlugin",
                           "EultPlugin::GetVersionFromUrl: Invalid URL: http://127.0.0.1/");
      },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(Setting(kCurrent), "<none>");
}

TEST_F(NostrinTest, AServerWhoseCertificateIsNotTrustedGivesNoVersion) {
  // Removed before the host starts, so the simulator's certificate has no root to lead to. The
  // document is a good one, which leaves the certificate as the cause of the failure.
  fs::remove(win32::machine::Root() / "machine/trusted-roots.pem");
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}});
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return LogContains(u"EultPlugin", "EultPlugin::GetVersionFromUrl: Failed to get '"); },
      30000))
      << ReadLog(u"EultPlugin");
  EXPECT_EQ(Setting(kCurrent), "<none>");
}

TEST_F(NostrinTest, AcceptancesOfAnotherShapeAreIgnoredWithoutALine) {
  Offer(R"({"version":"4.1"})");
  Start({{kUrl, DocumentUrl()}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kCurrent) == "4.1"; }, 30000));
  const std::u16string good = NorvString::Utf8ToWide(R"({"version":"4.1"})");
  // 64 units are 128 bytes, one more than an acceptance may have. Spaces are no JSON, so if the
  // size were let through, ReadAcceptance would set an error instead of returning without one.
  const std::u16string big(64, u' ');
  EXPECT_EQ(BexloSend("EultPluginChannel", BEXLO_SCOPE_MACHINE, 2, good.data(), good.size() * 2,
                      nullptr, nullptr),
            0);
  EXPECT_EQ(BexloSend("EultPluginChannel", BEXLO_SCOPE_MACHINE, 1, nullptr, 0, nullptr, nullptr),
            0);
  EXPECT_EQ(
      BexloSend("EultPluginChannel", BEXLO_SCOPE_MACHINE, 1, big.data(), 128, nullptr, nullptr), 0);
  // The acceptance after them is handled: they were handled before it, and left nothing.
  EXPECT_EQ(Accept(R"({"version":"4.1"})"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Setting(kAccepted) == "4.1"; }, 30000));
  // Matches the callback's prefix alone, so a line with any wording from it fails the test.
  EXPECT_FALSE(LogContains(u"EultPlugin", "EultPlugin::IPCServerCallback"))
      << ReadLog(u"EultPlugin");
}

TEST_F(NostrinTest, AChannelNameAlreadyHeldFailsTheStart) {
  // Takes the name before the host starts, so the plug-in finds it in use.
  HANDLE squatter = nullptr;
  ASSERT_EQ(BexloRunServer(
                &squatter, "EultPluginChannel", 0,
                [](unsigned, const void*, size_t, HANDLE, void*) { return 0; }, nullptr, 0),
            0);
  Start({{kUrl, DocumentUrl()}}, 600000, false);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        return LogContains(u"EultPlugin",
                           "EultPlugin::PluginInitialize: Failed to start IPC channel: ");
      },
      30000))
      << ReadLog(u"EultPlugin");
  // Held until the log line is seen; releasing it earlier could let the plug-in's own server
  // start.
  BexloStopServer(squatter);
}

}  // namespace
