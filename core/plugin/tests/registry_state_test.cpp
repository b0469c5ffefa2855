// The installation's registry facts and the upgrade's status values, in process on a fresh
// machine, with the client core's log read back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corlith_log.h"
#include "norv/logging/log.h"
#include "norv/win32_registry.h"
#include "registry_settings.h"
#include "win32_testing.h"

namespace {

using corlith::RegistrySettings;
using corlith::UpdateStatus;
using corlith_test::CorlithLog;

// Opens the client core's log for each test, so that a test can check both the value a getter
// gives and the line it logged. The log is opened after the base fixture's set-up and closed
// before its tear-down.
class RegistryStateTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_INFO, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }
  Win32Registry registry;
  // The key that holds the status values. Tests write to it directly to build states that the
  // UpdateStatus calls alone would not leave.
  const std::u16string update = UpdateStatus::kKey;
};

TEST_F(RegistryStateTest, BeginWritesTheStartInItsOrder) {
  // Begin takes no friendly version, so one is put under the main key first. The test then expects
  // "4.12" among the values of the update key.
  ASSERT_TRUE(registry.CreateKey(std::u16string(RegistrySettings::kMainKey)));
  ASSERT_TRUE(registry.WriteString(std::u16string(RegistrySettings::kMainKey), u"FriendlyVersion",
                                   std::u16string(u"4.12")));
  ASSERT_TRUE(UpdateStatus::Begin("halvrin-win32", 57, "4.13.1.0"));
  std::vector<std::u16string> names;
  registry.EnumerateValueNames(update, names);
  const std::vector<std::u16string> expected = {u"PID",
                                                u"Running",
                                                u"Result",
                                                u"MOSSEL2_Series",
                                                u"MOSSEL2_Version",
                                                u"ProductVersion",
                                                u"FriendlyVersion"};
  // Comparing whole vectors checks the order of the names as well as their presence, so a value
  // added to Begin or moved within it fails here.
  EXPECT_EQ(names, expected);
  uint32_t value = 0;
  EXPECT_TRUE(registry.ReadDword(update, u"Running", &value));
  EXPECT_EQ(value, 1u);
  // 999 is the result while an upgrade has begun and not ended. The end without an error code
  // further below leaves 1 instead.
  EXPECT_EQ(UpdateStatus::GetResult(), 999u);
  EXPECT_EQ(UpdateStatus::GetMossel2Series(), "halvrin-win32");
  EXPECT_EQ(UpdateStatus::GetMossel2Version(), 57u);
  EXPECT_EQ(UpdateStatus::GetProductVersion(), "4.13.1.0");
  EXPECT_EQ(UpdateStatus::GetFriendlyVersion(), u"4.12");
  EXPECT_TRUE(UpdateStatus::IsUpdateInProgress());
  EXPECT_TRUE(UpdateStatus::Delete());
  EXPECT_FALSE(UpdateStatus::IsUpdateInProgress());
}

// Exits at once, so the parent can hold a process that has ended but has not been reaped.
TOLM_TEST_CHILD(EndAtOnce) { return 0; }

TEST_F(RegistryStateTest, OnlyTheRecordedRunningProcessKeepsTheUpgradeRunning) {
  ASSERT_TRUE(UpdateStatus::Begin("s", 1, "1.0.0.0"));
  // Running 1 with PID 0: finished, and Running becomes 0.
  EXPECT_TRUE(UpdateStatus::IsUpdateFinished());
  EXPECT_NE(
      CorlithLog().find("UpdateStatus::IsUpdateFinished: PID 0 exited without updating status"),
      std::string::npos)
      << CorlithLog();
  // Starts at 9 so that a read which fails and leaves the variable alone cannot pass for the
  // expected 0.
  uint32_t running = 9;
  registry.ReadDword(update, u"Running", &running);
  EXPECT_EQ(running, 0u);

  // The recorded process runs: not finished.
  registry.WriteDword(update, u"Running", 1);
  // The test's own pid is used because that process is certain to be alive during the check.
  // Running had to go back to 1 first, as the previous check cleared it.
  UpdateStatus::SetProcess(::getpid());
  EXPECT_FALSE(UpdateStatus::IsUpdateFinished());

  // Another process with that pid (another start time): finished.
  uint64_t start = corlith::ProcessStartTime(::getpid());
  // The pid still belongs to a live process, so only the start time, one off from the real one,
  // can tell that it is not the recorded process. This covers a pid that the system has given out
  // again.
  registry.WriteQword(update, u"PIDStartTime", start + 1);
  EXPECT_TRUE(UpdateStatus::IsUpdateFinished());

  // A process that ended but is still held (not reaped): finished.
  pid_t child = win32::testing::SpawnChild("EndAtOnce");
  siginfo_t info{};
  // WEXITED waits until the child has ended, and WNOWAIT leaves it unreaped. Without WNOWAIT the
  // pid would be gone before the check, and WaitChild below would have nothing left to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  registry.WriteDword(update, u"Running", 1);
  registry.WriteDword(update, u"PID", static_cast<uint32_t>(child));
  // Replaces the start time left by the previous case, which was derived from the test process and
  // not from this child.
  registry.WriteQword(update, u"PIDStartTime", 0);
  EXPECT_TRUE(UpdateStatus::IsUpdateFinished());
  EXPECT_EQ(win32::testing::WaitChild(child), 0);

  // The installer's own end.
  registry.WriteDword(update, u"Running", 0);
  // The pid is that of a live process again, as in the second case, but Running is 0. That alone
  // makes the upgrade finished.
  UpdateStatus::SetProcess(::getpid());
  EXPECT_TRUE(UpdateStatus::IsUpdateFinished());
}

TEST_F(RegistryStateTest, EndWithoutAMessageKeepsTheInstallersMessage) {
  ASSERT_TRUE(UpdateStatus::Begin("s", 1, "1.0.0.0"));
  registry.WriteString(update, u"ErrorMessage", std::u16string(u"disk full"));
  // A pid other than 0 is stored so that the clearing done by End can be seen.
  registry.WriteDword(update, u"PID", 42);
  UpdateStatus::End(u"");
  EXPECT_EQ(UpdateStatus::GetErrorMessage(), u"disk full");
  EXPECT_EQ(UpdateStatus::GetResult(), 1u);
  uint32_t value = 9;
  registry.ReadDword(update, u"PID", &value);
  EXPECT_EQ(value, 0u);
  registry.ReadDword(update, u"Running", &value);
  EXPECT_EQ(value, 0u);
  // A message that is not empty does replace the stored one, so "disk full" is gone after this
  // call.
  UpdateStatus::End(u"Process launch failed: 2");
  EXPECT_EQ(UpdateStatus::GetErrorMessage(), u"Process launch failed: 2");
}

TEST_F(RegistryStateTest, MissingValuesGiveTheirDefaultsWithTheirLines) {
  // No key has been created yet, so both getters fall back to their defaults and log the key and
  // value name they could not read.
  EXPECT_EQ(RegistrySettings::GetLanguage(), u"en");
  EXPECT_NE(CorlithLog().find("RegistrySettings::Log: Failed to read "
                              "'SOFTWARE\\Norvane\\Halvrin:Language': 1"),
            std::string::npos)
      << CorlithLog();
  EXPECT_EQ(RegistrySettings::GetOperatorId(), 0u);
  EXPECT_NE(CorlithLog().find("'SOFTWARE\\Norvane\\Halvrin:OperatorId': 1"), std::string::npos);
  // A missing debug key is silent.
  EXPECT_FALSE(RegistrySettings::IsUpdateDisabled());
  EXPECT_FALSE(RegistrySettings::IgnoreLateboundVersionCheck());
  // This must run before the debug key is created below, because it shows that the two debug
  // getters logged nothing while the key was missing.
  EXPECT_EQ(CorlithLog().find("Norvane_Debug"), std::string::npos) << CorlithLog();

  ASSERT_TRUE(registry.CreateKey(std::u16string(RegistrySettings::kDebugKey)));
  registry.WriteDword(std::u16string(RegistrySettings::kDebugKey), u"UpdateDisable", 1);
  EXPECT_TRUE(RegistrySettings::IsUpdateDisabled());
  ASSERT_TRUE(registry.CreateKey(std::u16string(RegistrySettings::kMainKey)));
  registry.WriteString(std::u16string(RegistrySettings::kMainKey), u"Language",
                       std::u16string(u"fi"));
  registry.WriteDword(std::u16string(RegistrySettings::kMainKey), u"OperatorId", 123);
  // The same getter gave "en" above, so the setting is read again on each of these calls and the
  // earlier default is not kept.
  EXPECT_EQ(RegistrySettings::GetLanguage(), u"fi");
  EXPECT_EQ(RegistrySettings::GetOperatorId(), 123u);
  EXPECT_TRUE(RegistrySettings::SetProductId(45));
  uint32_t product = 0;
  registry.ReadDword(std::u16string(RegistrySettings::kMainKey), u"ProductId", &product);
  EXPECT_EQ(product, 45u);
}

}  // namespace
