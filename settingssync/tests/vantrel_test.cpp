// Vantrel in a real Garrow beside the store plug-in, against the real engine service: binding the
// two client libraries, the stop, the product information and its retries, the computed engine
// values, the rows that follow the engine, the registry mirror and bad input from both sides.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "vantrel_fixture.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace vantrel_test {
namespace {

using nlohmann::json;

// Tests search the log for these texts as substrings, so they must match the plug-in's wording
// exactly, down to the spelling and the error number.
constexpr char kRetryLine[] =
    "SettingsConverterPlugin::loadKavoAPI: Failed to delay kavo api! Err: 1";
constexpr char kStartingLine[] =
    "SettingsConverterPlugin::StartConverters: Starting converter for 'S-1-5-18'";
constexpr char kStoppedLine[] = "SettingsConverterPlugin::PluginMain: Stopped: '100\\Vantrel'";
// Ends with a blank so that a test can append the values: product name, version and tenant,
// separated by commas.
constexpr char kStoringLine[] = "SystemSettingsConverter::storeProductInfoInKAVOAPI: Storing: ";
constexpr char kNoProductName[] =
    "SystemSettingsConverter::getInstalledProductName: Cannot read product name";
constexpr char kProductName[] = "kavo.prop.product.name";
constexpr char kProductVersion[] = "kavo.prop.product.halvrin_version";
constexpr char kTenant[] = "kavo.prop.product.tenant_id";
// Passed to the host together with the plug-in built for testing; it shortens the wait between two
// attempts to store the product information to 20 ms.
constexpr char kShortRetry[] = "VANTREL_PRODUCT_INFO_RETRY_MS_FOR_TESTING=20";

// Whether the host logged the plug-in's main function returning (true: an orderly end).
size_t HostReturnLines(const std::string& log, bool failed) {
  // Looked for at the end of a line and not anywhere in it: a line ending in "return failed" also
  // contains "return", and comparing the end keeps an orderly and a failed return apart.
  std::string wanted =
      std::string("[100\\Vantrel] PluginMain << return") + (failed ? " failed" : "");
  size_t count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The length check comes first because a shorter line would make the unsigned subtraction wrap
    // around and compare() throw.
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
      ++count;
    start = end + 1;
  }
  return count;
}

// ---- Binding the libraries and stopping -------------------------------------------------------

TEST_F(VantrelTest, AnEngineLibraryMappedLaterIsRetriedAtDebugLevelUntilItLoads) {
  ASSERT_TRUE(
      win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", "/nonexistent/missing.so"));
  RegisterVantrel();
  // A lone host, since the library beside the build's program would be found otherwise and the bad
  // mapping would not show.
  ASSERT_NO_FATAL_FAILURE(StartHost(/*lone=*/true));
  ASSERT_TRUE(WaitLog(kRetryLine, 3)) << Log();
  EXPECT_EQ(Count(kStartingLine), 0u) << Log();
  for (const std::string& line : LinesWith(kRetryLine))
    EXPECT_EQ(LevelOf(line, "SettingsConverterPlugin::loadKavoAPI"), 5) << line;

  // Repairs the map while the host runs. A later attempt succeeds, and the start goes on without a
  // restart.
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  ASSERT_TRUE(WaitStarted()) << Log();
  EXPECT_EQ(Count(kStartingLine), 1u) << Log();
  // Converting has begun: the engine's status rows reached the store.
  EXPECT_TRUE(WaitStore(u"status.windows.realtime_scanning.file_scanning.enabled", true));
  EXPECT_TRUE(WaitEngine(kProductName, "Norvane Vessa"));
  // Checked once more over the whole log, because the first loop could not see lines written
  // between it and the successful load.
  for (const std::string& line : LinesWith("SettingsConverterPlugin::loadKavoAPI: "))
    EXPECT_EQ(LevelOf(line, "SettingsConverterPlugin::loadKavoAPI"), 5) << line;
}

TEST_F(VantrelTest, AStopWhileTheEngineLibraryIsMissingEndsCleanlyWithoutAConverter) {
  ASSERT_TRUE(
      win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", "/nonexistent/missing.so"));
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost(/*lone=*/true));
  ASSERT_TRUE(WaitLog(kRetryLine)) << Log();
  EXPECT_EQ(StopPlugin(), 0);
  ASSERT_TRUE(WaitLog(kStoppedLine)) << Log();
  // This line comes from the host's own log, written once PluginMain has returned, and may lag
  // behind the plug-in's Stopped line.
  ASSERT_TRUE(win32::testing::WaitFor(
      [] { return HostReturnLines(ReadLog(u"Hoster"), false) == 1; }, 30000))
      << ReadLog(u"Hoster");
  EXPECT_EQ(HostReturnLines(ReadLog(u"Hoster"), true), 0u);
  EXPECT_EQ(Count("SettingsConverterPlugin::PluginStop: Stop signaled"), 1u) << Log();
  // Neither line may appear: a converter is started after the engine library loads, so the stop
  // finds none to take down.
  EXPECT_EQ(Count("Starting converter"), 0u) << Log();
  EXPECT_EQ(Count("Stopping converter"), 0u) << Log();
  EXPECT_EQ(HostEngineWrites(kProductName), 0u);
}

TEST_F(VantrelTest, AMissingSettingsClientFailsTheStartBeforeTheEngineLibrary) {
  // Replaces the good mapping for the host to come; the test's own store calls were bound in
  // SetUp, so StartHost can still open its handle.
  ASSERT_TRUE(
      win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", "/nonexistent/missing.so"));
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost(/*lone=*/true));
  // In contrast to the engine library, a missing settings client is not retried: PluginMain fails
  // at once, and the single error line below confirms one attempt.
  ASSERT_TRUE(
      win32::testing::WaitFor([] { return HostReturnLines(ReadLog(u"Hoster"), true) == 1; }, 30000))
      << ReadLog(u"Hoster") << Log();
  std::vector<std::string> lines =
      LinesWith("SettingsConverterPlugin::loadZendra: Failed to delay load zendra! Err: 1");
  ASSERT_EQ(lines.size(), 1u) << Log();
  EXPECT_EQ(LevelOf(lines[0], "SettingsConverterPlugin::loadZendra"), 2);
  // No line of the engine library's loader: the settings client is bound first, and its failure
  // ends the start before the next step.
  EXPECT_EQ(Count("loadKavoAPI"), 0u) << Log();
  EXPECT_EQ(Count("Starting converter"), 0u) << Log();
  EXPECT_EQ(Count(kStoppedLine), 0u) << Log();
}

TEST_F(VantrelTest, AStopAfterTheStartStopsTheConverterThenEnds) {
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  EXPECT_EQ(StopHost(), 0);
  std::string log = Log();
  size_t stopping =
      log.find("SettingsConverterPlugin::PluginMain: Stopping converter for 'S-1-5-18'");
  size_t stopped = log.find(kStoppedLine);
  ASSERT_NE(stopping, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped);
  // find() gives npos for a missing line, the largest size_t, so the comparison fails then as well
  // and needs no check of its own.
  EXPECT_LT(log.find("SettingsConverterPlugin::PluginMain: Starting: '100\\Vantrel'"), stopping)
      << log;
  EXPECT_EQ(HostReturnLines(ReadLog(u"Hoster"), false), 1u) << ReadLog(u"Hoster");
}

TEST_F(VantrelTest, AStartAfterAStopRepeatsTheWholeStartWithAFreshConverter) {
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  EXPECT_EQ(StopPlugin(), 0);
  ASSERT_TRUE(WaitLog(kStoppedLine)) << Log();
  // Changed while no converter runs, so that no notification can carry the 6 to the store; finding
  // it there later proves a full synchronisation.
  EngineSet("kavo.stat.counters.oas.renamed", 6);
  // Message 2 on the control channel starts the plug-in again, the counterpart of StopPlugin's 3,
  // in the same host process.
  EXPECT_EQ(Send(store_test::kHostChannel, 2, NamePayload(u"Vantrel")), 0);
  ASSERT_TRUE(WaitLog(kStoringLine, 2)) << Log();
  EXPECT_EQ(Count(kStartingLine), 2u) << Log();
  // The first synchronisation ran again: the counter changed while no converter ran is there.
  EXPECT_TRUE(WaitStore(u"status.windows.scanning_platform.counters.oas.renamed", 6));
  // One write for each start. The count goes by the host's process, which is the same for both
  // starts.
  EXPECT_EQ(HostEngineWrites(kProductName), 2u);
}

// ---- Product information ----------------------------------------------------------------------

TEST_F(VantrelTest, ProductInformationReachesTheEngineWithTheInstallerVersionAsFallback) {
  struct Case {
    const char16_t* version;           // null: no "Version"
    const char16_t* installerVersion;  // null: no "InstallerVersion"
    const char* expected;
  } cases[] = {
      {u"4.0.1.2", u"3.9.0.7", "4.0.1.2"},
      {nullptr, u"3.9.0.7", "3.9.0.7"},
  };
  RegisterVantrel();
  size_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Removes what SetUp or the case before left, since a remaining Version would hide the
    // installer's version.
    DeleteRegistryValue(kHalvrinKey, u"Version");
    DeleteRegistryValue(kTolmKey, u"InstallerVersion");
    if (c.version != nullptr) SetRegistryString(kHalvrinKey, u"Version", c.version);
    if (c.installerVersion != nullptr)
      SetRegistryString(kTolmKey, u"InstallerVersion", c.installerVersion);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    // The log outlives the host, so the first run waits for one line and the second for two.
    ASSERT_TRUE(WaitLog(kStoringLine, ++run)) << Log();
    // The line comes before the writes.
    EXPECT_TRUE(WaitEngine(kProductVersion, c.expected));
    EXPECT_TRUE(WaitEngine(kProductName, "Norvane Vessa"));
    EXPECT_TRUE(WaitEngine(kTenant, 1234));
    EXPECT_EQ(Count(std::string(kStoringLine) + "Norvane Vessa, " + c.expected + ", 1234"), 1u)
        << Log();
    EXPECT_EQ(StopHost(), 0);
  }
}

TEST_F(VantrelTest, WithoutProductNameEveryRetryWarnsAndARefusedWriteIsRetriedOnceInFull) {
  DeleteRegistryValue(kHalvrinKey, u"ProductName");
  RegisterVantrel(VANTREL_FOR_TESTING_PATH);
  ASSERT_NO_FATAL_FAILURE(StartHost(false, {kShortRetry}));
  ASSERT_TRUE(WaitLog(kNoProductName, 3)) << Log();
  for (const std::string& line : LinesWith(kNoProductName))
    EXPECT_EQ(LevelOf(line, "SystemSettingsConverter::getInstalledProductName"), 3) << line;
  // A missing fact holds back the whole set: version and tenant are readable at this point and
  // still nothing is written.
  EXPECT_EQ(Count(kStoringLine), 0u);
  for (const char* key : {kProductName, kProductVersion, kTenant})
    EXPECT_EQ(HostEngineWrites(key), 0u) << key;
  // The converter itself is not held up.
  EXPECT_TRUE(WaitStore(u"status.windows.realtime_scanning.file_scanning.enabled", true));

  // The name's write is refused once; the next retry writes all three again, and that is the end.
  json fault = engine.Tool(
      {{"op", "fault"},
       {"fault",
        {{"call", "SetSettingString"}, {"status", NORVKAVO_OPERATION_FAILED}, {"times", 1}}}});
  // The fault has to be in place before the name is set, so that the first write of the name meets
  // it.
  ASSERT_EQ(fault.value("r", -1), 0) << fault.dump();
  SetRegistryString(kHalvrinKey, u"ProductName", u"Norvane Vessa");
  ASSERT_TRUE(WaitLog(kStoringLine, 2)) << Log();
  ASSERT_TRUE(WaitEngine(kProductName, "Norvane Vessa"));
  // Stopped before counting, so that a further round could not slip in after the numbers were
  // read.
  EXPECT_EQ(StopPlugin(), 0);
  ASSERT_TRUE(WaitLog(kStoppedLine)) << Log();
  EXPECT_EQ(Count(kStoringLine), 2u) << Log();
  EXPECT_EQ(Count("SystemSettingsConverter::storeProductInfoInKAVOAPI: Failed to set product "
                  "name: -2147483641"),
            1u)
      << Log();
  // Two writes for each key: in the first round the name is refused but version and tenant are
  // still written, and the second round sends the three again.
  for (const char* key : {kProductName, kProductVersion, kTenant})
    EXPECT_EQ(HostEngineWrites(key), 2u) << key;
  EXPECT_EQ(HostEngineWrites(kProductName, /*refusedToo=*/false), 1u);
  EXPECT_EQ(EngineValue(kProductVersion), "4.0.1.2");
  EXPECT_EQ(EngineValue(kTenant), 1234);
}

TEST_F(VantrelTest, ProductFactsOfTheWrongTypeAreWarnedAboutAndNothingIsSent) {
  // A case spoils one fact after the loop has set the three to good values. prepare is a plain
  // function pointer, so its lambdas cannot capture; they can call the fixture's registry setters
  // because those are static.
  struct Case {
    const char* name;
    void (*prepare)();
    const char* line;
  } cases[] = {
      {"product name as a number", [] { SetRegistryDword(kHalvrinKey, u"ProductName", 7); },
       kNoProductName},
      {"tenant as a text", [] { SetRegistryString(kHalvrinKey, u"OperatorId", u"1234"); },
       "SystemSettingsConverter::getTenantID: Cannot read Tenant ID"},
      {"version as a number, no installer version",
       [] { SetRegistryDword(kHalvrinKey, u"Version", 4); },
       "SystemSettingsConverter::storeProductInfoInKAVOAPI: Cannot read tolm version: "},
  };
  RegisterVantrel(VANTREL_FOR_TESTING_PATH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every case so that the fault of the case before, such as a numeric
    // ProductName, does not carry over.
    SetRegistryString(kHalvrinKey, u"ProductName", u"Norvane Vessa");
    SetRegistryString(kHalvrinKey, u"Version", u"4.0.1.2");
    SetRegistryDword(kHalvrinKey, u"OperatorId", 1234);
    c.prepare();
    // Taken before the start, because the cases share one log; two further lines then show a
    // warning and at least one retry.
    size_t before = Count(c.line);
    ASSERT_NO_FATAL_FAILURE(StartHost(false, {kShortRetry}));
    ASSERT_TRUE(WaitLog(c.line, before + 2)) << Log();
    EXPECT_EQ(StopHost(), 0);
    EXPECT_EQ(Count(kStoringLine), 0u) << Log();
  }
  // Asked after the last host has ended: the engine is a process of its own and would still hold a
  // value that a case had sent.
  EXPECT_EQ(EngineValue(kProductName), nullptr);
  EXPECT_EQ(EngineValue(kTenant), nullptr);
}

// ---- Computed engine values -------------------------------------------------------------------

TEST_F(VantrelTest, DeviceControlSwitchesGiveTheUsbStorageMode) {
  // Each row changes the mode the row before it left, so that its value is a new state.
  struct Row {
    bool enabled, activated, noExecute, readOnly;
    int mode;
  } rows[] = {
      {true, true, true, true, 3},  {true, true, true, false, 2}, {true, true, false, true, 1},
      {true, false, true, true, 0}, {true, true, true, true, 3},  {false, true, true, true, 0},
  };
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  // No switch is stored yet, and 0 is nevertheless sent, so the engine has a defined mode from the
  // start.
  EXPECT_TRUE(WaitEngine("kavo.prop.device_control.usb_mode", 0));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    // The four writes are separate changes and may pass through other modes. Going from the second
    // row to the third, mode 2 first drops to 0 when no-execute is cleared and becomes 1 with
    // read-only, so the test waits for the final value.
    SetBool(u"windows.device_control.enabled", r.enabled);
    SetBool(u"windows.device_control.activated", r.activated);
    SetBool(u"windows.device_control.usb_mass_storage_no_execute", r.noExecute);
    SetBool(u"windows.device_control.usb_mass_storage_read_only", r.readOnly);
    EXPECT_TRUE(WaitEngine("kavo.prop.device_control.usb_mode", r.mode))
        << EngineValue("kavo.prop.device_control.usb_mode");
  }
  std::vector<std::string> lines = LinesWith(
      "SystemSettingsConverter::convertFromZendraToDeviceControlUsbMode: "
      "kavo.prop.device_control.usb_mode = 0x3 (");
  ASSERT_FALSE(lines.empty()) << Log();
  EXPECT_EQ(LevelOf(lines[0], "SystemSettingsConverter::convertFromZendraToDeviceControlUsbMode"),
            5);
}

TEST_F(VantrelTest, ControllerTypesBecomeTheIsolationControllerDescription) {
  // The expectation is a JSON text and not a parsed array: the engine keeps the description as a
  // string, so WaitEngine compares string with string, byte for byte. The trailing comma in the
  // second case adds a third controller.
  struct Case {
    const char16_t* types;
    const char* expected;
  } cases[] = {
      {u"netfilter", R"([{"controllers":[{"type":"netfilter"}],"name":"full-network-isolation"}])"},
      {u"netfilter,wfp,", R"([{"controllers":[{"type":"netfilter"},{"type":"wfp"},{"type":""}],)"
                          R"("name":"full-network-isolation"}])"},
  };
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  // No type at start: the read fails and nothing is sent.
  EXPECT_EQ(Count("convertFromZendraToNetworkIsolationControllerType: Failer to read "
                  "'status.windows.remote_actions.controllers.full_network_isolation.type' "
                  "value. Error: 1"),
            1u)
      << Log();
  EXPECT_EQ(EngineValue("kavo.prop.sensor.caps.remote_actions"), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    SetString(u"status.windows.remote_actions.controllers.full_network_isolation.type", c.types);
    EXPECT_TRUE(WaitEngine("kavo.prop.sensor.caps.remote_actions", c.expected))
        << EngineValue("kavo.prop.sensor.caps.remote_actions");
  }
}

TEST_F(VantrelTest, ContentTypeModesAreSentAsTheirNumbers) {
  // Cases for one setting are ordered so that the expected number differs from the one before:
  // scanning goes from 3 to 2, blocking from 1 to 0. A fallback that sent nothing would leave the
  // old number and fail.
  struct Case {
    const char16_t* storeKey;
    const char16_t* mode;
    const char* engineKey;
    int expected;
    bool fallback;  // the "Not found conversion" line
  } cases[] = {
      {u"windows.web_traffic_scanning.scanning_options", u"all_content_types",
       "kavo.prop.qelf.wts.scanning_options", 3, false},
      {u"windows.browsing_protection.content_type_filtering.block_web_content",
       u"only_included_content_types", "kavo.prop.qelf.wts.blocking_options", 1, false},
      {u"windows.browsing_protection.content_type_filtering.block_web_content",
       u"all_content_types", "kavo.prop.qelf.wts.blocking_options", 0, true},
      {u"windows.web_traffic_scanning.scanning_options", u"some_new_mode",
       "kavo.prop.qelf.wts.scanning_options", 2, true},
  };
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineKey + std::string(" ") + std::to_string(c.expected));
    // Narrows the mode name one UTF-16 unit at a time, which is enough because the names are plain
    // ASCII.
    std::string line =
        "SettingsConverter::convertZendraStringToKAVOAPIInt: Not found conversion "
        "for: '" +
        std::string(c.mode, c.mode + std::char_traits<char16_t>::length(c.mode)) +
        "'. Fallback to default " + std::to_string(c.expected);
    SetString(c.storeKey, c.mode);
    EXPECT_TRUE(WaitEngine(c.engineKey, c.expected)) << EngineValue(c.engineKey);
    if (c.fallback) {
      ASSERT_TRUE(WaitLog(line)) << Log();
      EXPECT_EQ(LevelOf(LinesWith(line)[0], "SettingsConverter::convertZendraStringToKAVOAPIInt"),
                3);
    } else {
      EXPECT_EQ(Count(line), 0u);
    }
  }
}

// ---- Rows that follow the engine --------------------------------------------------------------

TEST_F(VantrelTest, CountersAndStatusRowsFollowTheEngineAndNotTheStore) {
  RegisterVantrel();
  // Set before the host exists, so no notification will report it; the 4 has to reach the store
  // through the first synchronisation.
  EngineSet("kavo.stat.counters.ods.infected", 4);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  // Filled at start.
  EXPECT_TRUE(WaitStore(u"status.windows.scanning_platform.counters.ods.infected", 4));
  // Read without waiting: WaitStarted returns after the first synchronisation, so the status rows
  // are already filled.
  EXPECT_EQ(StoreValue(u"status.windows.scanning_platform.counters.oas.deleted"), 0);
  EXPECT_EQ(StoreValue(u"status.windows.realtime_scanning.file_scanning.enabled"), true);
  EXPECT_EQ(StoreValue(u"status.windows.realtime_scanning.sentrel.enabled"), true);
  EXPECT_EQ(StoreValue(u"status.windows.sensor.connected"), false);
  // Then the engine's notifications.
  EngineSet("kavo.stat.counters.oas.deleted", 5);
  EngineSet("kavo.stat.sensor.connected", 1);
  EXPECT_TRUE(WaitStore(u"status.windows.scanning_platform.counters.oas.deleted", 5));
  EXPECT_TRUE(WaitStore(u"status.windows.sensor.connected", true));
  // A store change of one is not sent: a later store change of a subscribed key has arrived in
  // the engine, the counter there is as it was.
  SetInt(u"status.windows.scanning_platform.counters.oas.deleted", 9);
  SetBool(u"windows.sensor.enabled", true);
  EXPECT_TRUE(WaitEngine("kavo.prop.sensor.en", 1));
  EXPECT_EQ(EngineValue("kavo.stat.counters.oas.deleted"), 5);
  EXPECT_EQ(HostEngineWrites("kavo.stat.counters.oas.deleted"), 0u);
}

TEST_F(VantrelTest, TheEngineRecordIsCopiedIntoTheStatusOfTheScanningPlatform) {
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  json engines = EngineValue("kavo.stat.engine");
  ASSERT_TRUE(engines.is_array()) << engines;
  EXPECT_TRUE(WaitStore(u"status.windows.scanning_platform.engines", engines));
  json answer = engine.Tool({{"op", "engine"}, {"engine", 2}, {"status", 1}});
  ASSERT_EQ(answer.value("r", -1), 0) << answer.dump();
  json changed = EngineValue("kavo.stat.engine");
  // Makes sure that the tool really added a record; otherwise the wait below would be content with
  // the old list.
  ASSERT_EQ(changed.size(), engines.size() + 1) << changed;
  EXPECT_TRUE(WaitStore(u"status.windows.scanning_platform.engines", changed))
      << StoreValue(u"status.windows.scanning_platform.engines");
}

// ---- Store to engine and registry -------------------------------------------------------------

TEST_F(VantrelTest, WatchersListIsMirroredIntoAnExistingKeyOnly) {
  constexpr char16_t kRestartKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart";
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  const std::string failed =
      "SettingsConverter::convertStringSettingZendra2Registry: Failed to set registry value: ";
  // Counted first because the start may already have logged failures of the same kind.
  size_t before = Count(failed);
  SetString(u"windows.notifications.security.notify", u"alice");
  ASSERT_TRUE(WaitLog(failed, before + 1)) << Log();
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::vector<std::string> subKeys;
  // The converter reports the failure and leaves the key uncreated, so the key's existence decides
  // whether the list is mirrored at all.
  registry.EnumerateSubKeys("SOFTWARE\\Norvane\\Halvrin", subKeys);
  for (const std::string& name : subKeys) EXPECT_NE(name, "Restart");

  ASSERT_TRUE(registry.CreateKey(std::u16string(kRestartKey)));
  SetString(u"windows.notifications.security.notify", u"alice;bob");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return RegistryString(kRestartKey, u"WatchersList") == u"alice;bob"; }, 30000));
}

// Another account reads the uninstallation password's stored form where the converter keeps it
// (in the 32-bit view, where the uninstaller and the installer read it) and where earlier
// versions kept it: 0 when the first is closed to it (open to it with args[0] "admin") and the
// second is gone.
TOLM_TEST_CHILD(ReadStoredPasswordAsAccount) {
  // RegGetValueW is told to accept a string alone and to look in the 32-bit view, the same one the
  // fixture writes through.
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
  const LSTATUS expected =
      !args.empty() && args[0] == "admin" ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  char16_t text[512];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\Uninstallation",
                   u"UninstallationPassword", flags, nullptr, text, &size) != expected)
    return 1;
  // RegGetValueW overwrites size, so it needs the buffer's full size again before the second call.
  size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin", u"UninstallationPassword",
                   flags, nullptr, text, &size) != ERROR_FILE_NOT_FOUND)
    return 2;
  return 0;
}

TEST_F(VantrelTest, TheUninstallationPasswordIsMirroredWhereOnlyAdministratorsMayReadIt) {
  constexpr char16_t kUninstallationKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Uninstallation";
  constexpr uid_t kOther = 65534;
  // daemon is an administrator of this machine, as the machine's accounts say from its start.
  constexpr uid_t kAdmin = 1;
  // Written before the host starts. The temporary stream closes at the end of the statement, so
  // the line is in the file by the next one.
  std::ofstream(root() / "machine/accounts", std::ios::app) << "admin_group=daemon\n";
  // What an earlier version left where every account reads it.
  SetRegistryString(kHalvrinKey, u"UninstallationPassword", u"pbkdf2-sha256$1000$old$00");
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  const std::u16string stored = u"pbkdf2-sha256$1000$salt$0123456789abcdef";
  SetString(u"windows.general_settings.uninstallation_password", stored);
  // Written first, then the earlier copy removed: no moment without a stored form.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        // Both conditions stand in one wait: because the new copy is written before the old one
        // goes, the first alone could hold while the old copy still exists.
        return RegistryString(kUninstallationKey, u"UninstallationPassword") == stored &&
               RegistryString(kHalvrinKey, u"UninstallationPassword") == u"<none>";
      },
      30000))
      << Log();
  ASSERT_EQ(win32::registry::PrepareUserHive(kOther), ERROR_SUCCESS);
  // Runs the reads under another uid, since this process's own rights would say nothing about the
  // key's protection. Exit code 0 means that both reads answered as expected.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("ReadStoredPasswordAsAccount", {},
                                                                 {.uid = kOther, .gid = kOther})),
            0);
  // An administrator who is not the system account (the uninstaller's dialog) still reads it.
  ASSERT_EQ(win32::registry::PrepareUserHive(kAdmin), ERROR_SUCCESS);
  // With "admin" as argument the child expects the first read to succeed; the second must still
  // find nothing.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "ReadStoredPasswordAsAccount", {"admin"}, {.uid = kAdmin, .gid = kAdmin})),
            0);
  // A change follows into the same key.
  const std::u16string changed = u"pbkdf2-sha256$1000$salt$fedcba9876543210";
  SetString(u"windows.general_settings.uninstallation_password", changed);
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return RegistryString(kUninstallationKey, u"UninstallationPassword") == changed; },
      30000));
}

TEST_F(VantrelTest, StoreValuesReachTheEngineConverted) {
  // The order matters for the isolation domains, where three store settings add to one engine
  // list. Two allowed domains come first, then the first proxy adds its host name without scheme
  // and port, and the second proxy, stored without a scheme, adds a fourth entry.
  struct Case {
    const char16_t* storeKey;
    json value;
    const char* engineKey;
    json expected;
  } cases[] = {
      {u"windows.realtime_scanning.file_scanning.action_on_infection", "delete_automatically",
       "kavo.prop.oas.automatic_action", "del"},
      {u"windows.realtime_scanning.file_scanning.action_on_infection", "quarantine_automatically",
       "kavo.prop.oas.automatic_action", "quar"},
      {u"windows.firewall.network_isolation.allowed_domains",
       json::array({"corp.example", "mail.example"}), "kavo.prop.qelf.isolation.domains",
       json::array({"corp.example", "mail.example"})},
      {u"windows.mossel2.current_proxy", "http://proxy.one.example:8080",
       "kavo.prop.qelf.isolation.domains",
       json::array({"corp.example", "mail.example", "proxy.one.example"})},
      {u"windows.ruvo.metadata_upstream.proxy", "proxy.two.example:3128",
       "kavo.prop.qelf.isolation.domains",
       json::array({"corp.example", "mail.example", "proxy.one.example", "proxy.two.example"})},
      {u"windows.offload_scanning_agent.max_file_size", 4096, "kavo.prop.scan_box.max_file_size",
       4096},
      {u"windows.email_scanning.senders_blacklisted_by_admin", json::array({"a@x.example"}),
       "kavo.prop.qelf2.email_scan.blocked_senders", json::array({"a@x.example"})},
  };
  RegisterVantrel();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineKey + std::string(" ") + c.expected.dump());
    // The JSON type of the value chooses the setter, so that a text is stored as a string and not
    // as JSON with quotes; arrays go through SetJson.
    if (c.value.is_string())
      SetString(c.storeKey, NorvString::Utf8ToWide(c.value.get<std::string>()));
    else if (c.value.is_number())
      SetInt(c.storeKey, c.value.get<int64_t>());
    else
      SetJson(c.storeKey, c.value.dump());
    EXPECT_TRUE(WaitEngine(c.engineKey, c.expected)) << EngineValue(c.engineKey);
  }
}

// ---- Bad input --------------------------------------------------------------------------------

TEST_F(VantrelTest, EngineValuesOfTheWrongTypeAreLoggedAndNotWritten) {
  RegisterVantrel();
  // A product name the engine keeps as a number refuses the text; the other two are written.
  EngineSet(kProductName, 5);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(WaitStarted()) << Log();
  EXPECT_TRUE(
      WaitLog("SystemSettingsConverter::storeProductInfoInKAVOAPI: Failed to set product "
              "name: -2147483647"))
      << Log();
  // The tenant arrives although the name was refused, so one failed write does not end the round.
  EXPECT_TRUE(WaitEngine(kTenant, 1234));
  EXPECT_EQ(EngineValue(kProductName), 5);
  // Waits for the 0 first, so that the value kept later is one the converter has written.
  ASSERT_TRUE(WaitStore(u"status.windows.scanning_platform.counters.oas.infected", 0));

  struct Case {
    const char* engineKey;
    json value;
    const char16_t* storeKey;
    json kept;
    const char* line;
  } cases[] = {
      {"kavo.stat.counters.oas.infected", "many",
       u"status.windows.scanning_platform.counters.oas.infected", 0,
       "SettingsConverter::convertKAVOAPIInt2Zendra: NORVKAVO_GetSettingInt("
       "kavo.stat.counters.oas.infected) FAILED: -2147483647"},
      {"kavo.stat.sensor.connected", json::array({1}), u"status.windows.sensor.connected", false,
       "SettingsConverter::convertKAVOAPIInt2ZendraBool: NORVKAVO_GetSettingInt("
       "kavo.stat.sensor.connected) FAILED: -2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineKey);
    EngineSet(c.engineKey, c.value);
    // The log line proves that the conversion was tried; reading the store sooner could find the
    // old value just because nothing had happened yet.
    ASSERT_TRUE(WaitLog(c.line)) << Log();
    // The name ends at the first colon followed by a blank; the double colons inside it have no
    // blank and are passed over.
    std::string function(c.line, std::string(c.line).find(": "));
    EXPECT_EQ(LevelOf(LinesWith(c.line)[0], function), 2);
    EXPECT_EQ(StoreValue(c.storeKey), c.kept);
  }
  // The plug-in still converts.
  SetBool(u"windows.sensor.enabled", true);
  EXPECT_TRUE(WaitEngine("kavo.prop.sensor.en", 1));
}

}  // namespace
}  // namespace vantrel_test
