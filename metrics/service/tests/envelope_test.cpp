// The event envelope on the test machine: its open context, consent and device parts against the
// machine's registry and stand-ins, the consent rules, caller data and error contexts, the
// hashed device identifiers, text cuts at character boundaries, metric events, the failures that
// end in "no event", and a spooled envelope's new send time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "envelope_time.h"
#include "event_maker.h"
#include "metrics_test_support.h"
#include "norv/sha1.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/system.h"
#include "win32/time_for_testing.h"
#include "win32_testing.h"

namespace {

using dulvane::DpEventMaker;
using dulvane::ErrorContext;
using dulvane::EventMakerInputs;
using nlohmann::json;

// InstallationId is written and deleted under this key in the 32-bit registry view.
constexpr char16_t kProductKey[] = u"SOFTWARE\\Norvane\\Halvrin";

// The view has to be the one the value is read from: a value written to the wrong view looks
// absent to the code under test. The key is created first, so a fresh machine works too.
// ASSERT_TRUE in a void helper returns from the helper only, so the calling test goes on after a
// failure.
void WriteString(REGSAM view, const std::u16string& key, const std::u16string& name,
                 const std::u16string& value) {
  Win32Registry registry;
  registry.SetViewFlags(view);
  ASSERT_TRUE(registry.CreateKey(key));
  ASSERT_TRUE(registry.WriteString(key, name, value));
}

// The result of the deletion is dropped on purpose, because callers clear values that may not be
// there.
void DeleteValue(REGSAM view, const std::u16string& key, const std::u16string& name) {
  Win32Registry registry;
  registry.SetViewFlags(view);
  registry.DeleteValue(key, name);
}

// Gives each test a described machine and a full set of inputs, so that a test changes only the
// value it is about. Tests reach the code through Maker, which builds a new maker from inputs_.
class EnvelopeTest : public win32::testing::MachineTest {
 protected:
  // The base class sets the machine up first, since root() and the registry writes below rely on
  // it.
  void SetUp() override {
    MachineTest::SetUp();
    metrics_test::OpenPluginLog();
    // The hashed identifiers are kept for the whole process, so without this reset a test would
    // see those of the test before it.
    DpEventMaker::DeviceInfo::ResetIdentifiersForTesting();
    std::filesystem::create_directories(root() / "machine");
    // The screen size and locale given here come back as display_resolution and as the device's
    // language, which is separate from the application's language in inputs_.
    std::ofstream(root() / "machine" / "system") << "screen=1920x1080\nlocale=de-AT\n";
    // No MachineGuid is written here, so the default identifiers rest on DeviceGuid and
    // InstallationId alone.
    WriteString(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane_Debug", u"DeviceGuid", u"device-guid");
    WriteString(KEY_WOW64_32KEY, kProductKey, u"InstallationId", u"installation");
    // The system's own description is read from the 64-bit view, unlike the two identifiers above.
    WriteString(KEY_WOW64_64KEY, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName",
                u"Debian GNU/Linux 12 (bookworm)");
    WriteString(KEY_WOW64_64KEY, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                u"SystemManufacturer", u"Maker Ltd");
    WriteString(KEY_WOW64_64KEY, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                u"SystemProductName", u"Model 7");
    // All five texts must be non-empty, or MakeEventMaker returns null.
    inputs_.source = u"vessa-test";
    inputs_.tenant = u"42";
    inputs_.productName = u"Halvrin";
    inputs_.version = u"4.7.102";
    inputs_.language = u"en-US";
    inputs_.productId = 7;
  }
  // Clears the process-wide state here rather than at the end of a test, so that a test that stops
  // at a failed ASSERT does not pass its cached identifiers or its system version on to the next.
  void TearDown() override {
    DpEventMaker::DeviceInfo::ResetIdentifiersForTesting();
    NorvOs::ResetSystemVersionForTesting();
    metrics_test::ClosePluginLog();
    MachineTest::TearDown();
  }

  // Works on a copy, so the consent of one call does not stick to inputs_. The result is null when
  // an input is empty or a system query fails.
  std::unique_ptr<DpEventMaker> Maker(bool consent) {
    EventMakerInputs inputs = inputs_;
    inputs.productImprovement = consent;
    return dulvane::MakeEventMaker(inputs);
  }
  // Shows that a line was written, but not which call wrote it.
  static bool Logged(const std::string& text) {
    return metrics_test::PluginLog().find(text) != std::string::npos;
  }
  // The salt goes after the text. Expected values are built with the same digest and salt as the
  // product offers, so the tests check which texts are joined and in what order, not the digest
  // itself.
  static std::string Hash(const std::u16string& text) {
    return Sha1HexDigest(text + dulvane::DeviceIdSalt());
  }

  EventMakerInputs inputs_;
};

TEST_F(EnvelopeTest, TheSaltIsOneTwentyOneCharacterConstant) {
  // Hash takes the salt from the same function and would follow a change of it, so the length is
  // pinned here on its own.
  EXPECT_EQ(dulvane::DeviceIdSalt().size(), 21u);
}

TEST_F(EnvelopeTest, AnActionCarriesTheProductConsentAndTheMachinesDescription) {
  // The spaces matter: the name keeps them, while package_name below has underscores in their
  // place.
  inputs_.productName = u"Halvrin Client Suite";
  auto maker = Maker(true);
  ASSERT_NE(maker, nullptr);
  // No error is passed and consent is not waived, so this event exists only because the maker has
  // consent.
  json event = maker->MakeApplicationAction(u"opened", u"{\"page\":3}", nullptr, false);
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["format"], "base-v2-client");
  EXPECT_EQ(event["source"], "vessa-test");
  EXPECT_EQ(event["tenant_id"], "42");
  EXPECT_EQ(event["application"], (json{{"name", "Halvrin Client Suite"},
                                        {"version", "4.7.102"},
                                        {"language", "en-US"},
                                        {"package_name", "com.nor-vane.Halvrin_Client_Suite"},
                                        {"product_id", 7}}));
  // Only product_improvement comes from the inputs; the other two members are present and false.
  EXPECT_EQ(event["consent"],
            (json{{"product_improvement", true}, {"offers", false}, {"tips", false}}));
  EXPECT_EQ(event["type"], "application_action");
  EXPECT_EQ(event["application_action"],
            (json{{"action_id", "opened"}, {"context", {{"page", 3}}}}));
  EXPECT_FALSE(event.contains("error"));

  // Times in whole seconds, UTC; a fresh lower-case UUID per event.
  std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
  EXPECT_TRUE(std::regex_match(event["time"]["create_timestamp"].get<std::string>(), time));
  // A new event has equal times. They part only when ChangeSendTimestamp gives a stored event a
  // later send time.
  EXPECT_EQ(event["time"]["create_timestamp"], event["time"]["send_timestamp"]);
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string id = event["event_id"];
  EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  // The same maker is used again, which shows that the id is drawn per event and not once per
  // maker.
  EXPECT_NE(maker->MakeEvent("launch", nullptr)["event_id"], id);

  // The device as the machine's stand-ins describe it.
  const json& device = event["device"];
  // The two values are joined without a separator, so "device-guid" and "installation" are hashed
  // as "device-guidinstallation", followed by the salt.
  EXPECT_EQ(device["device_id"], Hash(u"device-guidinstallation"));
  // The legacy identifier leaves the installation id out.
  EXPECT_EQ(device["info"]["legacy_device_id"], Hash(u"device-guid"));
  EXPECT_EQ(device["device_type"], "desktop");
  EXPECT_EQ(device["architecture"], "amd64");
  EXPECT_EQ(device["language"], "de-AT");
  OSVERSIONINFOEXW version{};
  // Windows reads the size to learn which structure it was given, so it must be set before the
  // call; the cast is needed because the parameter has the shorter type.
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version)));
  std::string numbers = std::to_string(version.dwMajorVersion) + "." +
                        std::to_string(version.dwMinorVersion) + "." +
                        std::to_string(version.dwBuildNumber);
  // The service pack belongs to the version here, while platform.version below has the three
  // numbers only.
  EXPECT_EQ(
      device["operating_system"],
      (json{{"kind", "windows"},
            {"version", numbers + " Service Pack " + std::to_string(version.wServicePackMajor)},
            {"name", "Debian GNU/Linux 12 (bookworm)"}}));
  EXPECT_EQ(device["info"]["platform"], (json{{"version", numbers}, {"system", "win32"}}));
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  EXPECT_EQ(device["info"]["core_count"], system.dwNumberOfProcessors);
  EXPECT_EQ(device["manufacturer"], "Maker Ltd");
  EXPECT_EQ(device["model"], "Model 7");
  MEMORYSTATUSEX memory{};
  // As with the version structure, the call fails unless the length is filled in first.
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  // The memory is given in MiB, rounded up to a multiple of 4. A machine with 16001.5 MiB reports
  // 16004: not below the real size, and less than 4 MiB above it.
  uint64_t mib = device["memory"];
  EXPECT_EQ(mib % 4, 0u);
  EXPECT_GE(mib << 20, memory.ullTotalPhys);
  EXPECT_LT(mib << 20, memory.ullTotalPhys + (4ull << 20));
  EXPECT_EQ(device["display_resolution"], (json{{"width", 1920}, {"height", 1080}}));
  TIME_ZONE_INFORMATION zone{};
  DWORD result = GetTimeZoneInformation(&zone);
  // Windows defines the bias as UTC minus local time in minutes, so the sign is turned round. A
  // Bias of -60 with a DaylightBias of -60 gives 120 in summer. When the zone has no daylight
  // rule, neither extra bias is added.
  int64_t offset = result == TIME_ZONE_ID_DAYLIGHT   ? -(zone.Bias + zone.DaylightBias)
                   : result == TIME_ZONE_ID_STANDARD ? -(zone.Bias + zone.StandardBias)
                                                     : -zone.Bias;
  EXPECT_EQ(device["timezone_offset"], offset);
  // The standard name also serves when the result is neither daylight nor standard.
  std::u16string name(result == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightName : zone.StandardName);
  EXPECT_EQ(device["timezone"], NorvString::WideToUtf8(name));
}

TEST_F(EnvelopeTest, WithoutConsentOnlyErrorsAndConsentFreeActionsAreMadeWithoutDetails) {
  ErrorContext error;
  error.reason = u"failed to open";
  // An event is made when at least one of the three flags is set. The first row has none and is
  // the only one that yields null.
  struct Case {
    bool consent;
    bool withError;
    bool ignoreConsent;
    bool made;
  } cases[] = {
      {false, false, false, false}, {false, true, false, true}, {false, false, true, true},
      {true, false, false, true},   {true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.consent << c.withError << c.ignoreConsent);
    auto maker = Maker(c.consent);
    ASSERT_NE(maker, nullptr);
    json action =
        maker->MakeApplicationAction(u"a", u"", c.withError ? &error : nullptr, c.ignoreConsent);
    // The same rule is checked for views, since both methods take an error and a waiver of
    // consent.
    json view = maker->MakeUserInteractionEvent(false, u"v", nullptr, u"",
                                                c.withError ? &error : nullptr, c.ignoreConsent);
    EXPECT_EQ(action.is_object(), c.made);
    EXPECT_EQ(view.is_object(), c.made);
    // An event that was not made is null and has no members to look at.
    if (!c.made) continue;
    EXPECT_EQ(action["consent"]["product_improvement"], c.consent);
    // An error or a waiver lets the event through but does not add these details: they depend on
    // the maker's consent alone.
    for (const char* detail :
         {"manufacturer", "model", "timezone", "timezone_offset", "memory", "display_resolution"})
      EXPECT_EQ(action["device"].contains(detail), c.consent) << detail;
    EXPECT_EQ(action["device"]["info"].contains("platform"), c.consent);
    EXPECT_EQ(action["device"]["info"].contains("core_count"), c.consent);
    EXPECT_EQ(action.contains("error"), c.withError);
  }
  EXPECT_TRUE(Logged("DpEventMaker::MakeEvent: No consent to track"));
  // Usage counters need consent, whatever else; launch and uninstall never do.
  json counters = json::array({{{"name", "varnek"}}});
  // The array is not empty, so the null result comes from the missing consent and not from a lack
  // of counters.
  EXPECT_TRUE(Maker(false)->MakeMetricsEvent(counters).is_null());
  EXPECT_EQ(Maker(false)->MakeEvent("uninstall", nullptr)["type"], "uninstall");
  // The heartbeat: without consent, and without context.
  json alive = Maker(false)->MakeApplicationAction(u"alive", u"", nullptr, true);
  // Comparing the whole object also proves that empty caller data adds no context member.
  EXPECT_EQ(alive["application_action"], (json{{"action_id", "alive"}}));
}

TEST_F(EnvelopeTest, CallerDataBecomesTheContextOnlyWhenItIsAnObject) {
  // Empty text and "{}" differ: the first gives an event without a context, the second one with an
  // empty context. Text that is not an object, or does not parse, costs the whole event and not
  // just its context.
  struct Case {
    const char16_t* data;
    bool made;
    json context;  // null: no "context" member
    const char* line;
  } cases[] = {
      {u"", true, nullptr, nullptr},
      {u"{}", true, json::object(), nullptr},
      {u"{\"k\":[1,\"two\"]}", true, {{"k", {1, "two"}}}, nullptr},
      {u"[]", false, nullptr, "User data is not object as it should be"},
      {u"\"text\"", false, nullptr, "User data is not object as it should be"},
      {u"{\"open\":", false, nullptr, "Failed to parse user JSON data"},
  };
  auto maker = Maker(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(NorvString::WideToUtf8(c.data));
    // Actions and clicks are given the same data, so both must accept, refuse and store it alike.
    json action = maker->MakeApplicationAction(u"a", c.data, nullptr, false);
    json click = maker->MakeUserInteractionEvent(true, u"v", nullptr, c.data, nullptr, false);
    ASSERT_EQ(action.is_object(), c.made);
    ASSERT_EQ(click.is_object(), c.made);
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line));
    }
    if (!c.made) continue;
    EXPECT_EQ(action["application_action"].contains("context"), !c.context.is_null());
    EXPECT_EQ(click["user_interaction"].contains("context"), !c.context.is_null());
    if (!c.context.is_null()) {
      EXPECT_EQ(action["application_action"]["context"], c.context);
      EXPECT_EQ(click["user_interaction"]["context"], c.context);
    }
  }
  EXPECT_TRUE(Logged("DpEventMaker::MakeApplicationAction: Invalid action data: []"));
  // Empty ids make no event.
  EXPECT_TRUE(maker->MakeApplicationAction(u"", u"", nullptr, true).is_null());
  // Consent is both given and waived here, which leaves the empty id as the reason for the null.
  EXPECT_TRUE(maker->MakeUserInteractionEvent(false, u"", nullptr, u"", nullptr, true).is_null());
}

TEST_F(EnvelopeTest, ViewsAndClicksNameTheirViewAndClickedElement) {
  auto maker = Maker(true);
  std::u16string element = u"ok-button";
  std::u16string none;
  // A view ignores the element id even when one is passed; only clicks carry it.
  EXPECT_EQ(maker->MakeUserInteractionEvent(false, u"main", &element, u"", nullptr,
                                            false)["user_interaction"],
            (json{{"type", "view"}, {"view_id", "main"}}));
  json click = maker->MakeUserInteractionEvent(true, u"main", &element, u"", nullptr, false);
  EXPECT_EQ(click["type"], "user_interaction");
  EXPECT_EQ(click["user_interaction"],
            (json{{"type", "click"}, {"view_id", "main"}, {"element_id", "ok-button"}}));
  // A pointer to an empty text is treated as no element: the click is still made, without
  // element_id.
  EXPECT_EQ(maker->MakeUserInteractionEvent(true, u"main", &none, u"", nullptr,
                                            false)["user_interaction"],
            (json{{"type", "click"}, {"view_id", "main"}}));
}

TEST_F(EnvelopeTest, ErrorContextsNameTheirCategoryInWords) {
  // Zero leaves the category out, 2 to 7 have words of their own, and 1 as well as numbers outside
  // the range, such as 9 and -3, become "other".
  struct Case {
    int32_t category;
    const char* word;  // null: no "category"
  } cases[] = {{0, nullptr}, {1, "other"},      {2, "crash"}, {3, "network"}, {4, "memory"},
               {5, "disk"},  {6, "permission"}, {7, "user"},  {9, "other"},   {-3, "other"}};
  // No consent is needed, since the error by itself lets the event through.
  auto maker = Maker(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    ErrorContext error;
    // The accented letter checks that the reason arrives as UTF-8.
    error.reason = u"r\u00e9ason";
    error.category = c.category;
    json event = maker->MakeApplicationAction(u"a", u"", &error, false);
    json expected = {{"reason", NorvString::WideToUtf8(u"r\u00e9ason")}};
    if (c.word != nullptr) expected["category"] = c.word;
    EXPECT_EQ(event["error"], expected);
  }
  // The category is not set here and still comes out as "other", so a new ErrorContext does not
  // start at 0, which would leave the member out.
  ErrorContext full;
  full.reason = u"r";
  full.code = u"E42";
  full.message = u"went wrong";
  EXPECT_EQ(
      maker->MakeEvent("launch", &full)["error"],
      (json{{"reason", "r"}, {"code", "E42"}, {"category", "other"}, {"message", "went wrong"}}));
  // An error context without a reason makes no event.
  ErrorContext empty;
  // Consent is waived, so only the missing reason can stop this event.
  EXPECT_TRUE(maker->MakeApplicationAction(u"a", u"", &empty, true).is_null());
}

TEST_F(EnvelopeTest, DeviceIdentifiersFollowTheRegistry) {
  // DeviceGuid wins, and MachineGuid stands in when it is absent or empty. The installation id is
  // then appended if there is one: "dg" and "inst" give "dginst". With an installation id alone,
  // the device id is still hashed from "inst", but the legacy id stays empty.
  struct Case {
    const char16_t* deviceGuid;  // null: not there
    const char16_t* machineGuid;
    const char16_t* installation;
    std::u16string hashed;  // empty: "failed"
    std::u16string legacy;  // empty: ""
  } cases[] = {
      {u"dg", u"mg", u"inst", u"dginst", u"dg"}, {nullptr, u"mg", u"inst", u"mginst", u"mg"},
      {u"", u"mg", nullptr, u"mg", u"mg"},       {nullptr, nullptr, u"inst", u"inst", u""},
      {nullptr, nullptr, nullptr, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.deviceGuid != nullptr) << (c.machineGuid != nullptr)
                                    << (c.installation != nullptr));
    // Each row starts from nothing, or a null in the table would find the value of the row before.
    DeleteValue(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane_Debug", u"DeviceGuid");
    DeleteValue(KEY_WOW64_64KEY, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid");
    DeleteValue(KEY_WOW64_32KEY, kProductKey, u"InstallationId");
    if (c.deviceGuid != nullptr)
      WriteString(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane_Debug", u"DeviceGuid", c.deviceGuid);
    if (c.machineGuid != nullptr)
      WriteString(KEY_WOW64_64KEY, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid",
                  c.machineGuid);
    if (c.installation != nullptr)
      WriteString(KEY_WOW64_32KEY, kProductKey, u"InstallationId", c.installation);
    // Without this, each later row would get the identifiers cached for the first one.
    DpEventMaker::DeviceInfo::ResetIdentifiersForTesting();
    json device = Maker(false)->MakeEvent("launch", nullptr)["device"];
    // The word "failed" is stored as it is, not hashed, when there is nothing to identify the
    // device by.
    EXPECT_EQ(device["device_id"], c.hashed.empty() ? std::string("failed") : Hash(c.hashed));
    EXPECT_EQ(device["info"]["legacy_device_id"],
              c.legacy.empty() ? std::string() : Hash(c.legacy));
  }
  EXPECT_TRUE(Logged("DpEventMaker::DeviceInfo::GetDeviceId: Failed to read device id : "));
  EXPECT_TRUE(
      Logged("DpEventMaker::DeviceInfo::GetInstallationId: Failed to read installation id : "));
  // Computed once per process: a later change of the registry does not count.
  WriteString(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane_Debug", u"DeviceGuid", u"later");
  // The last row left "failed" in the cache, and there is no reset in between, so the new
  // DeviceGuid must not show.
  EXPECT_EQ(Maker(false)->MakeEvent("launch", nullptr)["device"]["device_id"], "failed");
}

TEST_F(EnvelopeTest, TextsAreCutInBytesAtCharacterBoundaries) {
  // Three-byte characters: 256 / 3 leaves 85 whole ones.
  std::u16string euros(100, u'\u20ac');
  // 85 characters take 255 bytes; one more would need 258 and pass the limit of 256.
  inputs_.productName = euros;
  inputs_.version = u"1.2.3.4.5.6.7.8.9.10.11";
  auto maker = Maker(true);
  json application = maker->MakeEvent("launch", nullptr)["application"];
  EXPECT_EQ(application["name"], NorvString::WideToUtf8(euros.substr(0, 85)));
  // The version is cut after 20 bytes, which here removes just ".11".
  EXPECT_EQ(application["version"], "1.2.3.4.5.6.7.8.9.10");
  // "com.nor-vane." is 13 bytes: 107 left, 35 whole characters.
  EXPECT_EQ(application["package_name"],
            "com.nor-vane." + NorvString::WideToUtf8(euros.substr(0, 35)));
  // The limit falls inside the two-byte character, so the cut moves back to the byte before it.
  // The next line does the same with a four-byte character, and the last one shows that a text
  // exactly as long as the limit stays whole.
  EXPECT_EQ(dulvane::CutUtf8(std::string("a\xc3\xa9"), 2), "a");
  EXPECT_EQ(dulvane::CutUtf8(std::string("a\xf0\x9f\x98\x80z"), 4), "a");
  EXPECT_EQ(dulvane::CutUtf8(std::string("abc"), 3), "abc");
  // The system description is cut to 100 bytes.
  WriteString(KEY_WOW64_64KEY, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
              u"SystemManufacturer", std::u16string(150, u'm'));
  // A new maker reads the manufacturer again; unlike the identifiers, it is not kept for the
  // process.
  EXPECT_EQ(Maker(true)->MakeEvent("launch", nullptr)["device"]["manufacturer"],
            std::string(100, 'm'));
}

TEST_F(EnvelopeTest, AMissingInputOrAFailedSystemQueryMakesNoMaker) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop empty a different field in each pass.
    std::u16string EventMakerInputs::*member;
  } cases[] = {{"source", &EventMakerInputs::source},
               {"tenant", &EventMakerInputs::tenant},
               {"product", &EventMakerInputs::productName},
               {"version", &EventMakerInputs::version},
               {"language", &EventMakerInputs::language}};
  for (const Case& c : cases) {
    // The fresh copy keeps the other four texts filled, so a null maker can be put down to the one
    // field named in the message.
    EventMakerInputs inputs = inputs_;
    inputs.*c.member = u"";
    EXPECT_EQ(dulvane::MakeEventMaker(inputs), nullptr) << c.name;
  }
  // The failure must be switched off again before the makers further down, which have to succeed.
  // The check in between is an EXPECT, so the switch is reached even if it fails.
  win32::testing_hooks::SetTimeZoneFailureForTesting(true);
  EXPECT_EQ(Maker(true), nullptr);
  win32::testing_hooks::SetTimeZoneFailureForTesting(false);
  EXPECT_TRUE(
      Logged("DpEventMaker::DeviceInfo::Initialize: Failed to get time zone information : "));
  // A device that was never initialised has no JSON.
  DpEventMaker::DeviceInfo device(true);
  EXPECT_TRUE(device.Json().is_null());
  EXPECT_TRUE(Logged("Initialize not called"));
  // Without the system's own description the name is empty and the maker and model are left out.
  DeleteValue(KEY_WOW64_64KEY, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName");
  DeleteValue(KEY_WOW64_64KEY, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
              u"SystemManufacturer");
  // Only the manufacturer was deleted, so the model from SetUp is still reported: the two are read
  // independently. A missing product name, by contrast, leaves an empty member rather than none.
  json bare = Maker(true)->MakeEvent("launch", nullptr)["device"];
  EXPECT_EQ(bare["operating_system"]["name"], "");
  EXPECT_FALSE(bare.contains("manufacturer"));
  EXPECT_EQ(bare["model"], "Model 7");
  EXPECT_TRUE(Logged("Failed to get product name : "));
  EXPECT_TRUE(Logged("Failed to get manufacturer : "));
}

TEST_F(EnvelopeTest, TheDeviceTypeFollowsTheProductType) {
  // Only 1 counts as a desktop, 2 and 3 are servers, and values outside these, 0 included, fall to
  // "other".
  struct Case {
    BYTE productType;
    const char* word;
  } cases[] = {{1, "desktop"}, {2, "server"}, {3, "server"}, {0, "other"}, {7, "other"}};
  for (const Case& c : cases) {
    // The override holds until TearDown takes it back. Its first three numbers form "6.3.9600" and
    // the fourth is the service pack, which shows in operating_system but not in platform.
    NorvOs::SetSystemVersionForTesting(6, 3, 9600, 2, c.productType);
    json device = Maker(true)->MakeEvent("launch", nullptr)["device"];
    // A BYTE would be printed as a character, hence the conversion.
    EXPECT_EQ(device["device_type"], c.word) << int(c.productType);
    EXPECT_EQ(device["operating_system"]["version"], "6.3.9600 Service Pack 2");
    EXPECT_EQ(device["info"]["platform"]["version"], "6.3.9600");
  }
}

TEST_F(EnvelopeTest, MetricEventsCarryTheCountersOfThePeriod) {
  auto maker = Maker(true);
  // Null is what GetCounters returns when nothing was counted, so the two can be chained without a
  // check; an empty object or array is refused in the same way.
  EXPECT_TRUE(maker->MakeMetricsEvent(nullptr).is_null());
  EXPECT_TRUE(maker->MakeMetricsEvent(json::object()).is_null());
  EXPECT_TRUE(maker->MakeMetricsEvent(json::array()).is_null());
  json items = json::array({{{"period_start", "a"},
                             {"period_end", "b"},
                             {"name", "varnek"},
                             {"value", {{"opened", 2}}}}});
  json event = maker->MakeMetricsEvent(items);
  EXPECT_EQ(event["type"], "metric");
  // The items are passed on unchanged, under the "counter" member.
  EXPECT_EQ(event["metric"], (json{{"counter", items}}));
  // An object is not a list of counters and must not end up in a metric part. contains is false
  // for null too, so this does not tell whether an event was made.
  EXPECT_FALSE(maker->MakeMetricsEvent(json{{"k", 1}}).contains("metric"));
}

TEST_F(EnvelopeTest, ASpooledEnvelopeGetsANewSendTime) {
  json event = Maker(false)->MakeEvent("launch", nullptr);
  std::string created = event["time"]["create_timestamp"];
  // Timestamps have whole seconds, so the clock must move on to the next one, or the new send time
  // could equal the old.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return dulvane::CurrentUtcTimestamp() != created; }));
  json again = json::parse(dulvane::ChangeSendTimestamp(event.dump()));
  EXPECT_EQ(again["time"]["create_timestamp"], created);
  // Comparing text works because the format has a fixed width and runs from year to second.
  EXPECT_GT(again["time"]["send_timestamp"].get<std::string>(), created);
  // With the old times put back, the comparison shows that nothing outside "time" was touched.
  again["time"] = event["time"];
  EXPECT_EQ(again, event);
  // In turn: text that does not parse, a value that is not an object, an object without "time",
  // and a "time" that is not an object. The failure is reported as an empty string, which callers
  // must check before sending.
  for (const char* text : {"{", "[]", "{\"type\":\"launch\"}", "{\"time\":3}"})
    EXPECT_EQ(dulvane::ChangeSendTimestamp(text), "") << text;
  EXPECT_TRUE(Logged("DpEventMaker::ChangeSendTimestamp: Failed to parse json string"));
}

}  // namespace
