// The spam-control configuration in this process, against the store (in a Garrow of its own) and
// the engine service: the channels that IsWow64Process of "kernel32.dll" picks, every result code
// of a refusal in its line, and setting values of every type read as false or true.
#include "spam_control_configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "larkwell_fixture.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace larkwell_test {
namespace {

using larkwell::kActivatedPath;
using larkwell::kEnabledPath;
using nlohmann::json;

BOOL AnswerWow64(HANDLE, BOOL* wow64) {
  *wow64 = TRUE;
  return TRUE;
}
BOOL AnswerNative(HANDLE, BOOL* wow64) {
  *wow64 = FALSE;
  return TRUE;
}
// A failing call whose flag would say WOW64: the flag of a failed call is not used.
BOOL FailWow64Query(HANDLE, BOOL* wow64) {
  *wow64 = TRUE;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

class SpamControlConfigurationTest : public LarkwellTest {
 protected:
  bool HostsPlugin() const override { return false; }

  void SetUp() override {
    LarkwellTest::SetUp();
    if (HasFatalFailure()) return;
    NorvTolmLog_Close();
    NorvTolmLog_OpenW(u"OBRIK", u"EmailScanningPlugin", NORV_TOLM_LOG_INFO, 0);
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    StartHost();
    OpenWriter();
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(configuration_.WaitForKavoApiToInstall(stop));
    CloseHandle(stop);
    ASSERT_TRUE(configuration_.InitializeZendra());
    configuration_.SetInitialized(true);
    ASSERT_EQ(SetBool(kActivatedPath, true), 0);
    ASSERT_EQ(SetBool(kEnabledPath, true), 0);
  }
  void TearDown() override {
    configuration_.CloseZendra();
    win32::RegisterSystemExport(u"kernel32.dll", "IsWow64Process", static_cast<FARPROC>(nullptr));
    NorvTolmLog_Close();
    LarkwellTest::TearDown();
  }
  std::vector<json> Calls() const { return Subscriptions(::getpid()); }

  larkwell::SpamControlConfiguration configuration_;
};

TEST_F(SpamControlConfigurationTest, IsWow64ProcessPicksTheChannels) {
  struct Case {
    const char* name;
    BOOL (*answer)(HANDLE, BOOL*);  // null: not registered
    const char* suffix;
  };
  const Case cases[] = {
      {"not registered", nullptr, "-win32"},
      {"answering true", &AnswerWow64, "-win64"},
      {"answering false", &AnswerNative, "-win32"},
      {"its call failing", &FailWow64Query, "-win32"},
      {"registered again as nothing", nullptr, "-win32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::RegisterSystemExport(u"kernel32.dll", "IsWow64Process", c.answer);
    EXPECT_EQ(larkwell::RunsUnderWow64(), std::string(c.suffix) == "-win64");
    size_t before = Calls().size();
    configuration_.Apply();
    std::vector<json> made = Calls();
    ASSERT_EQ(made.size(), before + 2);
    EXPECT_EQ(made[before].value("text", ""), Record("qelf2", std::string("qelfcore") + c.suffix));
    EXPECT_EQ(made[before + 1].value("text", ""),
              Record("antispam", std::string("antispam") + c.suffix));
    EXPECT_EQ(Status(), true);
  }
  // The text of the first module on a 64-bit Windows, exactly.
  EXPECT_EQ(larkwell::SubscriptionRecord("qelf2", "qelfcore", true),
            R"({"sub":{"authority":"norvc services publisher software fennick",)"
            R"("channel":"qelfcore-win64","module":"qelf2"}})");
}

TEST_F(SpamControlConfigurationTest, EveryRefusalCodeIsLoggedWithItsName) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {1u, "Reboot required"},
      {0x80000000u, "Failed"},
      {0x80000001u, "Wrong params"},
      {0x80000002u, "Session not found"},
      {0x80000003u, "Not implemented"},
      {0x80000004u, "No object"},
      {0x80000005u, "Connection error"},
      {0x80000006u, "Access denied"},
      {0x80000007u, "Operation failed"},
      {2u, "Unexpected"},
      {7u, "Unexpected"},
      {0x80000008u, "Unexpected"},
      {0xFFFFFFFFu, "Unexpected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(larkwell::KavoResultName(c.code), c.name);
    std::string line =
        "SpamControlConfiguration::EnableAntispamInKavoApi: "
        "NORVKAVO_UpdateChannelSubscription(qelf2) error: " +
        std::to_string(static_cast<int32_t>(c.code)) + " (" + c.name + ")";
    size_t lines = CountInLog(line);
    size_t before = Calls().size();
    ScriptSubscriptionFault(c.code);
    configuration_.Apply();
    EXPECT_EQ(CountInLog(line), lines + 1) << Log();
    std::vector<json> made = Calls();
    ASSERT_EQ(made.size(), before + 1);  // the second record is not sent
    EXPECT_EQ(made.back().value("r", 0u), c.code);
    EXPECT_EQ(Status(), true);
  }
  EXPECT_STREQ(larkwell::KavoResultName(0), "Ok");
}

// What an administrator may write at the path: only a bool reads as a value, anything else (or
// nothing) is a failed reading that counts as false.
TEST_F(SpamControlConfigurationTest, SettingValuesOfEveryTypeReadAsTrueOrFalse) {
  enum Kind { kBool, kString, kInteger, kJson, kRemoved };
  struct Case {
    const char* name;
    Kind kind;
    const char* json;  // the JSON text of kJson
    int error;         // the reading's error; 0 for a value
    bool status;
  };
  const Case cases[] = {
      {"true", kBool, nullptr, 0, true},
      {"a string", kString, nullptr, 11, false},
      {"an integer", kInteger, nullptr, 11, false},
      {"an object", kJson, R"({"enabled":true})", 11, false},
      {"an array", kJson, "[true]", 11, false},
      {"an empty object", kJson, "{}", 11, false},
      {"removed", kRemoved, nullptr, 10, false},
      {"true again", kBool, nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    // A value of another type takes the place of the one there.
    if (c.kind != kBool && c.kind != kRemoved) {
      ASSERT_EQ(test_imports::TolmZendra_DeleteValue(writer_, kActivatedPath), 0);
    }
    switch (c.kind) {
      case kBool:
        result = SetBool(kActivatedPath, true);
        break;
      case kString:
        result = test_imports::TolmZendra_SetString(writer_, kActivatedPath, u"true");
        break;
      case kInteger:
        result = test_imports::TolmZendra_SetInt64(writer_, kActivatedPath, 1);
        break;
      case kJson:
        result = test_imports::TolmZendra_SetObjectFromStringUtf8(writer_, kActivatedPath, c.json);
        break;
      case kRemoved:
        result = test_imports::TolmZendra_DeleteValue(writer_, kActivatedPath);
        break;
    }
    ASSERT_EQ(result, 0);
    std::string line =
        c.error == 0
            ? "Zendra::LoadBoolValue: windows.email_scanning.spam_control.activated=true"
            : "Zendra::LoadBoolValue: Failed to load 'windows.email_scanning.spam_control."
              "activated'. Error: " +
                  NorvString::WideToUtf8(larkwell::keltra::TolmZendra_ErrorAsString(c.error));
    size_t lines = CountInLog(line);
    size_t calls = Calls().size();
    configuration_.Apply();
    EXPECT_EQ(CountInLog(line), lines + 1) << Log();
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Calls().size(), calls + (c.status ? 2 : 0));
  }
}

// A reading that is held up in the engine while a newer one comes: the newer one waits for it, so
// the status ends as the settings are, never as the older reading saw them.
TEST_F(SpamControlConfigurationTest, AnOlderReadingNeverWritesTheStatusAfterANewerOne) {
  const std::string kEnabledTrue =
      "Zendra::LoadBoolValue: windows.email_scanning.spam_control."
      "enabled=true";
  size_t readings = CountInLog(kEnabledTrue);
  // Both records of the first reading are answered late.
  json answer = engine_.Tool(
      {{"op", "fault"},
       {"fault",
        {{"call", "UpdateChannelSubscription"}, {"status", 0}, {"delay", 500}, {"times", 2}}}});
  ASSERT_EQ(answer.value("r", 1u), 0u) << answer.dump();
  std::thread older([&] { configuration_.Apply(); });
  // The older reading has read both settings true and is on its way to the engine.
  EXPECT_TRUE(WaitForLog(kEnabledTrue, readings + 1)) << Log();
  EXPECT_EQ(SetBool(kEnabledPath, false), 0);
  std::thread newer([&] { configuration_.Apply(); });
  older.join();
  newer.join();
  EXPECT_EQ(Status(), false);
  std::vector<std::string> writes = LinesWith("Zendra::SetBoolValue: ");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].find("enabled=true"), std::string::npos) << writes[0];
  EXPECT_NE(writes[1].find("enabled=false"), std::string::npos) << writes[1];
  EXPECT_EQ(Calls().size(), 2u);
}

// A handle whose store has gone: both subscriptions and both readings fail with their lines, the
// status write too, and the start still counts as made.
TEST_F(SpamControlConfigurationTest, AStoreGoneAfterTheOpenFailsEachStepWithItsLine) {
  ASSERT_EQ(StopHost(), 0);
  EXPECT_TRUE(configuration_.Start());
  for (const char* path : {"windows.email_scanning.spam_control.activated",
                           "windows.email_scanning.spam_control.enabled"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CountInLog(std::string("Zendra::Subscribe: Failed to subscribe '") + path +
                         "'. Error: ServerUnreachable"),
              1u)
        << Log();
    EXPECT_EQ(CountInLog(std::string("Zendra::LoadBoolValue: Failed to load '") + path +
                         "'. Error: ServerUnreachable"),
              1u);
  }
  EXPECT_EQ(CountInLog("Zendra::SetBoolValue: Failed to set "
                       "'status.windows.email_scanning.spam_control.enabled'. Error: "
                       ":ServerUnreachable"),
            1u)
      << Log();
  EXPECT_TRUE(Calls().empty());
}

// Not initialised, Start refuses; closed, Apply does nothing.
TEST_F(SpamControlConfigurationTest, StartNeedsTheInitialisedFlagAndACloseEndsTheApplying) {
  configuration_.SetInitialized(false);
  EXPECT_FALSE(configuration_.Start());
  EXPECT_EQ(CountInLog("SpamControlConfiguration::Start: SpamControlConfiguration is not "
                       "initialized"),
            1u);
  configuration_.CloseZendra();
  size_t calls = Calls().size();
  configuration_.Apply();
  EXPECT_EQ(Calls().size(), calls);
  EXPECT_EQ(StatusWrites(), 0u);
}

}  // namespace
}  // namespace larkwell_test
