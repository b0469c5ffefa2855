/*
 * Checks version tests, computer name, administrator test and service queries against a simulated
 * Windows machine. Tests either read the fixture's default machine or first override the version
 * or a service state through static testing hooks; the fixture undoes those overrides after each
 * test. The non-administrator case needs another process identity, so it runs in a child process
 * that reports through its exit code.
 */
#include <gtest/gtest.h>

#include <string>

#include "norv/os.h"
#include "norv/service.h"
#include "norv/win_api.h"
#include "win32_testing.h"

namespace {

using win32::testing::ChildOptions;
using win32::testing::MachineTest;

class NorvOsTest : public MachineTest {
 protected:
  void TearDown() override {
    // The overrides are static and would leak into the next test, so they are dropped before the
    // base class takes the machine down.
    NorvOs::ResetSystemVersionForTesting();
    NorvService::ClearServicesForTesting();
    MachineTest::TearDown();
  }
};

TEST_F(NorvOsTest, VersionChecksFollowTheMachine) {
  struct Case {
    DWORD major, minor;
    WORD servicePack;
    BYTE productType;
    bool server, vista, windows8;
  };
  const Case cases[] = {
      {10, 0, 0, VER_NT_WORKSTATION, false, true, true},
      {10, 0, 0, VER_NT_SERVER, true, true, true},
      {6, 1, 1, VER_NT_WORKSTATION, false, true, false},  // 7 SP1: below 8 despite its pack
      {6, 2, 0, VER_NT_DOMAIN_CONTROLLER, true, true, true},
      {6, 0, 0, VER_NT_WORKSTATION, false, true, false},
      {5, 1, 3, VER_NT_WORKSTATION, false, false, false},
  };
  for (const auto& c : cases) {
    // The build number stays at 1000 in every row, so the expected results depend on the other
    // fields alone. A domain controller counts as a server too.
    NorvOs::SetSystemVersionForTesting(c.major, c.minor, 1000, c.servicePack, c.productType);
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " type " +
                 std::to_string(c.productType));
    EXPECT_EQ(NorvOs::IsWindowsServer(), c.server);
    EXPECT_EQ(NorvOs::IsWindowsVistaOrGreater(), c.vista);
    EXPECT_EQ(NorvOs::IsWindows8OrGreater(0), c.windows8);
  }
}

TEST_F(NorvOsTest, Windows8TestComparesTheServicePackBelowMinor) {
  NorvOs::SetSystemVersionForTesting(6, 2, 9200, 0, VER_NT_WORKSTATION);
  EXPECT_TRUE(NorvOs::IsWindows8OrGreater(0));
  // Major and minor equal those of Windows 8, so the service pack decides: 0 is below the
  // requested 1.
  EXPECT_FALSE(NorvOs::IsWindows8OrGreater(1));
  NorvOs::SetSystemVersionForTesting(6, 3, 9600, 0, VER_NT_WORKSTATION);
  EXPECT_TRUE(NorvOs::IsWindows8OrGreater(1));  // a higher minor decides before the pack
}

TEST_F(NorvOsTest, WinApiReportsTheMachineVersion) {
  WinAPI_Win32 api;
  Helpers::IWinAPI& winApi = api;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(winApi.GetVersionEx(&info));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  DWORD product = 0;
  EXPECT_TRUE(winApi.GetProductInfo(10, 0, 0, 0, &product));
  EXPECT_EQ(product, PRODUCT_PROFESSIONAL);
  EXPECT_FALSE(winApi.IsWow64());

  // The caller states the structure's size in this field; a size that fits no known structure must
  // be refused.
  info.dwOSVersionInfoSize = 3;
  EXPECT_FALSE(winApi.GetVersionEx(&info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(NorvOsTest, ComputerNameUsesTheTwoCallSizeQuery) {
  WinAPI_Win32 api;
  DWORD size = 0;
  // The first call fails on purpose and reports the needed size including the final NUL. The
  // second succeeds and reports the length without it, hence size - 1.
  EXPECT_FALSE(api.GetComputerNameEx(ComputerNameNetBIOS, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_GT(size, 1u);
  std::u16string name(size, u'\0');
  DWORD capacity = size;
  ASSERT_TRUE(api.GetComputerNameEx(ComputerNameNetBIOS, name.data(), &capacity));
  EXPECT_EQ(capacity, size - 1);
  name.resize(capacity);
  // A NetBIOS name has at most 15 characters and is reported here without lower-case letters.
  EXPECT_LE(name.size(), 15u);
  for (char16_t c : name) EXPECT_FALSE(c >= u'a' && c <= u'z');
}

// Each failing check returns its own number, so the exit code tells the parent which one failed; 0
// means that all passed.
TOLM_TEST_CHILD(NonAdministratorChecks) {
  if (NorvOs::IsUserAdmin()) return 1;
  NorvService full(u"AnyService", false);
  // Full access is refused before the name is looked up: the same missing service gives "does not
  // exist" when opened read-only.
  if (full.IsOpen() || full.GetLastError() != ERROR_ACCESS_DENIED) return 2;
  NorvService readOnly(u"AnyService", true);
  if (readOnly.IsOpen() || readOnly.GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return 3;
  return 0;
}

TEST_F(NorvOsTest, AdministratorTestFollowsTheProcessIdentity) {
  EXPECT_TRUE(NorvOs::IsUserAdmin());  // the test runs as root
  // Switching to an unprivileged user id needs root, which the preceding check establishes.
  pid_t child = win32::testing::SpawnChild("NonAdministratorChecks", {},
                                           ChildOptions{.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child, 10000), 0);
}

TEST_F(NorvOsTest, ServiceStateComesFromTheServiceManager) {
  NorvService::SetServiceStateForTesting(u"NorvaneHost", SERVICE_RUNNING);
  {
    // The different case shows that service names are matched without regard to it.
    NorvService service(u"norvanehost", true);
    ASSERT_TRUE(service.IsOpen());
    EXPECT_EQ(service.GetState(), static_cast<int32_t>(SERVICE_RUNNING));
    NorvService::SetServiceStateForTesting(u"NorvaneHost", SERVICE_STOP_PENDING);
    EXPECT_EQ(service.GetState(), static_cast<int32_t>(SERVICE_STOP_PENDING));
    // Removes the service while it is open: the next query asks the manager again and fails
    // instead of repeating the earlier state.
    NorvService::SetServiceStateForTesting(u"NorvaneHost", std::nullopt);
    EXPECT_EQ(service.GetState(), -1);
    EXPECT_EQ(service.GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  }
  NorvService missing(u"Missing", false);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(missing.GetState(), -1);
  // The state query replaces the error kept from the failed open, so the two errors must be
  // checked in this order.
  EXPECT_EQ(missing.GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
