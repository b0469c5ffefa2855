// The system-information helpers against the machine's stand-ins in a fresh machine root: the
// session table changed with the wts tool, the machine's settings (names, domain, directory
// identity, host addresses), the registry, the customization reader, and the version calls.
#include "system_info.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cust_loc_provider.h"
#include "norv/win_api.h"
#include "win32/registry_for_testing.h"
#include "win32/shell.h"
#include "win32/sid.h"
#include "win32/system.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::registry::SeedRegistryForTesting;

// The domain the session stand-in gives its local accounts.
std::string LocalDomain() { return win32::Utf16ToUtf8(win32::security::ComputerNetbiosName()); }

// Each test gets its own machine root from the base fixture. What a test changes in the machine
// goes through the session tool or the settings file, while failures the machine cannot produce
// are injected through the two Helpers hooks.
class SystemInfoTest : public win32::testing::MachineTest {
 protected:
  void TearDown() override {
    // The tests install pointers to objects on their own stack, which are gone once the test body
    // ends. Clearing both hooks keeps the next test from calling through a dangling pointer.
    Helpers::SetWinAPIForTesting(nullptr);
    Helpers::SetSessionQueryForTesting(nullptr);
    MachineTest::TearDown();
  }
  void Wts(const std::vector<std::string>& arguments) {
    win32::testing::ProgramRun run = win32::testing::RunProgram(WTS_TOOL, arguments, {});
    // A fatal assertion in a helper returns from the helper only, so after a failed command the
    // calling test runs on with the failure recorded.
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The machine's settings file, replaced as a whole.
  void SetMachineSettings(const std::string& lines) {
    fs::create_directories(root() / "machine");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next helper call reads it. Truncation drops the keys of an earlier call: writing
    // only "domain=CORP" also removes a computer_dn set before.
    std::ofstream(root() / "machine/system", std::ios::trunc) << lines;
  }
};

// A session query that gives no domain and asks the system for everything else.
BOOL QueryWithoutDomain(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                        DWORD* bytes) {
  // Only the domain query is refused. The user name and the session state still come from the real
  // table, so the caller reaches the domain step with a user already found.
  if (infoClass != WTSDomainName)
    return WTSQuerySessionInformationW(server, sessionId, infoClass, buffer, bytes);
  *buffer = nullptr;
  *bytes = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Sessions are taken in table order and the first acceptable one with a user wins. With nobody in
// session 2 and daemon in session 3, the answer is daemon when session 2 is idle or its station is
// named services, but nobody when session 2 is merely disconnected.
TEST_F(SystemInfoTest, UserNameComesFromTheFirstInteractiveSessionWithAUser) {
  struct Case {
    const char* situation;
    // Each inner list is the argument list of one run of the tool, carried out in order.
    std::vector<std::vector<std::string>> commands;  // wts commands after a reset
    std::string expected;
  };
  const std::string domain = LocalDomain();
  const std::vector<Case> cases = {
      {"nobody logged on", {}, "unknown_user_name"},
      {"a user on the console", {{"logon", "nobody"}}, domain + "\\nobody"},
      {"only the second session has a user",
       {{"state", "1", "Active"}, {"logon", "daemon", "--session", "3"}},
       domain + "\\daemon"},
      {"a station named services in lower case is skipped",
       {{"logon", "nobody", "--session", "2"},
        {"state", "2", "Active", "services"},
        {"logon", "daemon", "--session", "3"}},
       domain + "\\daemon"},
      {"a connected but inactive session is skipped",
       {{"logon", "nobody", "--session", "2"},
        {"state", "2", "Idle"},
        {"logon", "daemon", "--session", "3"}},
       domain + "\\daemon"},
      {"a disconnected session still counts",
       {{"logon", "nobody", "--session", "2"},
        {"disconnect", "2"},
        {"logon", "daemon", "--session", "3"}},
       domain + "\\nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    // The session table outlasts a case, so without the reset a daemon left in session 3 could
    // answer for the next situation.
    Wts({"reset"});
    for (const auto& command : c.commands) Wts(command);
    EXPECT_EQ(Helpers::getUserName(), c.expected);
  }
}

TEST_F(SystemInfoTest, ASessionWithoutADomainGivesTheUserAlone) {
  Wts({"logon", "nobody"});
  // With the domain missing, the backslash goes as well: the result is "nobody", not "\nobody".
  Helpers::SetSessionQueryForTesting(&QueryWithoutDomain);
  EXPECT_EQ(Helpers::getUserName(), "nobody");
}

TEST_F(SystemInfoTest, SessionsThatCannotBeListedGiveUnknownUser) {
  fs::create_directories(root() / "machine");
  std::ofstream(root() / "machine/sessions", std::ios::trunc) << "# no sessions\n";
  // This fallback differs from the "unknown_user_name" given when sessions can be listed but none
  // has a user. Callers can tell the two apart, so the texts must not be merged.
  EXPECT_EQ(Helpers::getUserName(), "unknown_user");
}

TEST_F(SystemInfoTest, ComputerNameOrItsFallback) {
  // The lower-case setting comes back as PC-ALPHA, while an empty setting selects the fallback
  // text.
  SetMachineSettings("computer_name=pc-alpha\n");
  EXPECT_EQ(Helpers::getComputerName(), "PC-ALPHA");
  SetMachineSettings("computer_name=\n");
  EXPECT_EQ(Helpers::getComputerName(), "computer_name_unknown");
}

// A computer-name call that answers with a fixed buffer, or fails.
class NamedWinAPI : public WinAPI_Win32 {
 public:
  // Follows the system's two-step protocol: a null or short buffer yields the needed length with
  // ERROR_MORE_DATA, and a second call with enough room gets the characters. An empty name asked
  // for with a null buffer also takes the first path, with a needed length of 0.
  BOOL GetComputerNameEx(COMPUTER_NAME_FORMAT type, LPWSTR buffer, LPDWORD size) override {
    lastFormat = type;
    if (failWith != 0) {
      SetLastError(failWith);
      return FALSE;
    }
    if (buffer == nullptr || *size < name.size()) {
      *size = static_cast<DWORD>(name.size());
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    // Copies by count, because a string copy would stop at the first NUL and hide the embedded
    // ones from the code under test.
    std::copy(name.begin(), name.end(), buffer);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
  }
  std::u16string name;  // as the buffer holds it, NULs included
  DWORD failWith = 0;
  // Starts at a value that is no real format, so the check after the cases shows that the
  // requested format reached the call.
  COMPUTER_NAME_FORMAT lastFormat = ComputerNameMax;
};

TEST_F(SystemInfoTest, ComputerNameInAFormatLosesNulsAndTrailingBlanks) {
  struct Case {
    // Built with an explicit length, since a plain literal would end at its first NUL. "HOST" with
    // two blanks and a NUL is 7 characters and comes back as "HOST"; in "A\0B\0" the inner NUL
    // turns into a blank and the last one is cut, giving "A B".
    std::u16string buffer;
    DWORD failWith;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::u16string(u"HOST  \0", 7), 0, "HOST"},
      {std::u16string(u"HOST\0\0", 6), 0, "HOST"},
      {std::u16string(u"host.corp.example \t\r\n\0", 22), 0, "host.corp.example"},
      {std::u16string(u"A\0B\0", 4), 0, "A B"},
      {std::u16string(u"\0", 1), 0, ""},
      {u"", 0, ""},
      {u"HOST", ERROR_INVALID_PARAMETER, ""},
  };
  NamedWinAPI api;
  Helpers::SetWinAPIForTesting(&api);
  for (const Case& c : cases) {
    api.name = c.buffer;
    api.failWith = c.failWith;
    EXPECT_EQ(Helpers::Platform::getComputerName(ComputerNamePhysicalDnsFullyQualified),
              c.expected);
  }
  EXPECT_EQ(api.lastFormat, ComputerNamePhysicalDnsFullyQualified);
}

TEST_F(SystemInfoTest, ComputerNameInAFormatFromTheSystem) {
  std::u16string expected(MAX_COMPUTERNAME_LENGTH + 1, u'\0');
  DWORD size = static_cast<DWORD>(expected.size());
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalNetBIOS, expected.data(), &size));
  // On success the size is the length without the terminator, so this cuts the unused tail before
  // the comparison.
  expected.resize(size);
  EXPECT_EQ(Helpers::Platform::getComputerName(ComputerNamePhysicalNetBIOS),
            win32::Utf16ToUtf8(expected));
}

TEST_F(SystemInfoTest, AddressesLeaveOutLoopbackAndKeepTheirOrder) {
  struct Case {
    const char* addresses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5 127.0.0.1 192.168.1.7", "10.0.0.5 192.168.1.7"},
      {"127.0.0.1", ""},
      {"172.16.4.4", "172.16.4.4"},
      {"not-an-address", ""},  // the name does not resolve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses);
    SetMachineSettings(std::string("host_addresses=") + c.addresses + "\n");
    EXPECT_EQ(Helpers::Platform::getIPAddresses(), c.expected);
  }
}

TEST_F(SystemInfoTest, DirectoryIdentityOutsideAndInsideADomain) {
  // Preset to a value no lookup returns, so the empty results below prove that the outputs are
  // cleared and not just left alone. Being outside a domain counts as success with empty texts.
  std::string dn = "stale", guid = "stale";
  EXPECT_FALSE(Helpers::Platform::isDomainJoined());
  EXPECT_TRUE(Helpers::Platform::getAdHostNameAndGuid(dn, guid));
  EXPECT_EQ(dn, "");
  EXPECT_EQ(guid, "");

  // A name with a slash, which the directory path escapes.
  SetMachineSettings(
      "domain=CORP\n"
      "computer_dn=CN=PC1,OU=Lab/West,DC=corp,DC=example\n"
      "computer_guid=5f1c2b3a-0d4e-4f60-8a71-92b3c4d5e6f7\n");
  EXPECT_TRUE(Helpers::Platform::isDomainJoined());
  EXPECT_TRUE(Helpers::Platform::getAdHostNameAndGuid(dn, guid));
  // The escaping is internal to the lookup: the caller gets the name back with its plain slash.
  EXPECT_EQ(dn, "CN=PC1,OU=Lab/West,DC=corp,DC=example");
  EXPECT_EQ(guid, "5f1c2b3a-0d4e-4f60-8a71-92b3c4d5e6f7");
  // Every COM initialisation of the lookup must be paired with its release, on the failing path
  // below as well.
  EXPECT_EQ(win32::shell::ComInitializeCountForTesting(), 0);

  // Joined, but the directory has no object for the computer.
  SetMachineSettings("domain=CORP\n");
  // Here dn still holds the name from the successful lookup, so the empty text shows that a
  // failure clears it too.
  EXPECT_FALSE(Helpers::Platform::getAdHostNameAndGuid(dn, guid));
  EXPECT_EQ(dn, "");
  EXPECT_EQ(win32::shell::ComInitializeCountForTesting(), 0);
}

TEST_F(SystemInfoTest, VersionsAndConfigurationFromTheRegistry) {
  EXPECT_EQ(Helpers::getClientVersion(), "");
  EXPECT_EQ(Helpers::getClientConfiguration(), "");
  EXPECT_EQ(Helpers::getInstallerVersion(1700), "");
  EXPECT_EQ(Helpers::Platform::getReleaseId(), "");
  // The product's values are seeded in the 32-bit registry view and the Windows release in the
  // 64-bit one; each helper has to read the view that holds its value.
  ASSERT_EQ(SeedRegistryForTesting(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Halvrin]
"Version"="2.4.1.7"
"Config"="QJ"
[HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\trabo]
"InstallerVersion"="9.1")",
                                   KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(
      SeedRegistryForTesting(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion]
"ReleaseId"="2009")",
                             KEY_WOW64_64KEY),
      ERROR_SUCCESS);
  EXPECT_EQ(Helpers::getClientVersion(), "2.4.1.7");
  EXPECT_EQ(Helpers::getClientConfiguration(), "QJ");
  EXPECT_EQ(Helpers::getInstallerVersion(1700), "9.1");
  // The argument selects the source: 1700 reads InstallerVersion under trabo, 1600 the product's
  // own Version.
  EXPECT_EQ(Helpers::getInstallerVersion(1600), "2.4.1.7");
  EXPECT_EQ(Helpers::Platform::getReleaseId(), "2009");
}

TEST_F(SystemInfoTest, ProductVersionPrefersTheCustomizationAndFallsBackToTheRegistry) {
  EXPECT_EQ(Helpers::getProductVersion(), "");  // neither
  ASSERT_EQ(SeedRegistryForTesting(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Halvrin]
"FriendlyVersion"="24.1")",
                                   KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  EXPECT_EQ(Helpers::getProductVersion(), "24.1");  // no reader in the map
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
  EXPECT_EQ(Helpers::getProductVersion(), "24.1");  // a reader without a customization
  fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
  fs::create_directories(folder);
  // The text differs from the registry's "24.1", so the result shows which source answered. It
  // also shows that the earlier misses were not remembered.
  std::ofstream(folder / "100.txt") << "[Product\\Customization]\nFriendlyVersion=24.1 Partner\n";
  EXPECT_EQ(Helpers::getProductVersion(), "24.1 Partner");
}

TEST_F(SystemInfoTest, TheCustomizationHandleIsTriedAgainAfterAFailureAndReleasedWithItsObject) {
  CustLocProvider provider;
  EXPECT_EQ(provider.GetHandle(), nullptr);  // the reader is not in the map
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
  EXPECT_EQ(provider.GetHandle(), nullptr);  // no customization installed
  fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
  fs::create_directories(folder);
  std::ofstream(folder / "100.txt") << "[Product\\Customization]\nFriendlyVersion=1\n";
  TOLMCustomizationReaderHandle handle = provider.GetHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(provider.GetHandle(), handle);  // opened once
  TOLMCustomizationReaderHandle otherHandle = nullptr;
  {
    // Scoped so that its destructor runs before the checks below, while the first provider stays
    // alive.
    CustLocProvider other;
    otherHandle = other.GetHandle();
    ASSERT_NE(otherHandle, nullptr);
    EXPECT_NE(otherHandle, handle);
  }
  // The reader the plug-in bound (loaded once per process): the other object's handle is
  // released, this one's is still open.
  void* reader = ::dlopen(BRENLOW_PATH, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only for a library already in the process, so the functions looked
  // up here belong to the instance that issued both handles.
  ASSERT_NE(reader, nullptr);
  auto release = reinterpret_cast<decltype(&TOLMCustomizationReader_Release)>(
      ::dlsym(reader, "TOLMCustomizationReader_Release"));
  auto getString = reinterpret_cast<decltype(&TOLMCustomizationReader_GetString)>(
      ::dlsym(reader, "TOLMCustomizationReader_GetString"));
  ASSERT_NE(release, nullptr);
  ASSERT_NE(getString, nullptr);
  // The destructor has already released this handle, so releasing it again is answered with 6.
  EXPECT_EQ(release(&otherHandle), 6);
  EXPECT_NE(getString(handle, u"Product\\Customization", u"FriendlyVersion"), nullptr);
  ::dlclose(reader);
}

TEST_F(SystemInfoTest, OperatingSystemVersionTypeAndTheirFallbacks) {
  NorvOs::SetSystemVersionForTesting(10, 0, 19045, 1, VER_NT_WORKSTATION);
  EXPECT_EQ(Helpers::Platform::getOsVersion(), "10.0.19045");
  EXPECT_EQ(Helpers::Platform::getServicePackVersion(), "1.0");
  EXPECT_EQ(Helpers::Platform::getPlatformTypeExtended(), static_cast<int>(PRODUCT_PROFESSIONAL));
  OSVERSIONINFOEXW info{};
  ASSERT_TRUE(Helpers::Platform::getOsVersionInfo(info));
  // Five DWORDs (20 bytes), 128 two-byte characters (256), three WORDs and two BYTEs (8) make 284.
  EXPECT_EQ(info.dwOSVersionInfoSize, 284u);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  // A version the product-type call does not know.
  NorvOs::SetSystemVersionForTesting(5, 1, 2600, 3, VER_NT_WORKSTATION);
  EXPECT_EQ(Helpers::Platform::getPlatformTypeExtended(), 0);
  // The fixture's TearDown clears only its two hooks, so the substituted version has to be undone
  // here.
  NorvOs::ResetSystemVersionForTesting();

  class NoVersion : public WinAPI_Win32 {
   public:
    BOOL GetVersionEx(LPOSVERSIONINFOEXW) override { return FALSE; }
  } api;
  Helpers::SetWinAPIForTesting(&api);
  // A failed version call has fallbacks of its own: type 2 here, against 0 above for a version
  // that was read but has no known product type.
  EXPECT_EQ(Helpers::Platform::getOsVersion(), "6.1");
  EXPECT_EQ(Helpers::Platform::getServicePackVersion(), "");
  EXPECT_EQ(Helpers::Platform::getPlatformTypeExtended(), 2);
}

}  // namespace
