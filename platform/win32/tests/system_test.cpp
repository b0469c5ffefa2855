// The machine's own facts from Linux and the machine root's settings: computer name, domain
// membership and directory identity, and the host's address list.
#include "win32/system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "win32/adsi.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

// Gives the tests a way to write the settings file under the machine root, which root() of the
// base class names. A test that never calls Settings runs without a file written by this class.
class SystemTest : public win32::testing::MachineTest {
 protected:
  // Each call replaces the whole file, since an ofstream opened this way truncates it. A name set
  // by an earlier call is gone unless the new text repeats it. The temporary stream is closed at
  // the end of its statement, so the text is on disk before the next call reads it. Tests that
  // call this several times depend on settings being read afresh and not cached.
  void Settings(const std::string& text) {
    std::filesystem::create_directories(root() / "machine");
    std::ofstream(root() / "machine/system") << text;
  }
};

TEST_F(SystemTest, SettingsFileGivesTheLastValueOfANameAndIgnoresComments) {
  // The names are picked to catch prefix matching: domainx must not override domain, and domai
  // must not find it. The screen line ends in CR LF, and the CR must not end up in the value.
  Settings("# comment\ndomain=A\nscreen=1x1\r\ndomain=B\ndomainx=C\n");
  EXPECT_EQ(win32::system::Setting("domain"), "B");
  EXPECT_EQ(win32::system::Setting("screen"), "1x1");
  EXPECT_EQ(win32::system::Setting("domai"), std::nullopt);
  EXPECT_EQ(win32::system::Setting("locale"), std::nullopt);
}

TEST_F(SystemTest, ComputerNameIsTheUpperCaseNetBiosNameWithTheTwoCallPattern) {
  Settings("computer_name=workstation-number-seven\n");
  DWORD size = 0;
  // The first call of the pair has no room at all. It fails but reports the 16 units to provide,
  // 15 for the longest name and one for the terminator.
  EXPECT_FALSE(GetComputerNameW(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 16u);
  char16_t name[16];
  size = 16;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  // On success the size no longer counts the terminator. The 24 characters of the setting are cut
  // to 15, which gives WORKSTATION-NUM.
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(std::u16string(name), u"WORKSTATION-NUM");
  EXPECT_FALSE(GetComputerNameW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Trailing blanks are the name's own; an empty setting leaves the machine without a name.
  Settings("computer_name=pc7  \n");
  // The size is both input and output. The call before left the name's length in it, so the
  // capacity has to be stored again before each call.
  size = 16;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name), u"PC7  ");
  Settings("computer_name=\n");
  size = 16;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(SystemTest, ComputerNameComesFromTheHostNameWhenNotSet) {
  char host[256] = {};
  // The last byte is kept out of reach of gethostname, because a name that is cut may come back
  // without a terminator.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Works out the expected name separately from the code under test: first the part before the
  // first dot, then at most 15 characters. A host called build-server-0001.example.org becomes
  // build-server-0001, then build-server-00, and is compared as BUILD-SERVER-00. Without a dot,
  // find gives npos and substr keeps the whole name.
  std::string expected = std::string(host).substr(0, std::string(host).find('.')).substr(0, 15);
  // toupper is undefined for negative values other than EOF, so a char that may be signed goes
  // through unsigned char first.
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char16_t name[16];
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(win32::Utf16ToUtf8(name), expected);
}

TEST_F(SystemTest, JoinInformationIsAWorkgroupUnlessADomainIsSet) {
  struct Case {
    const char* settings;
    NETSETUP_JOIN_STATUS status;
    const char16_t* name;
  };
  // A domain that is present but empty counts the same as no domain line.
  const Case cases[] = {
      {"", NetSetupWorkgroupName, u"WORKGROUP"},
      {"domain=\n", NetSetupWorkgroupName, u"WORKGROUP"},
      {"domain=CORP\n", NetSetupDomainName, u"CORP"},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    LPWSTR name = nullptr;
    // Starts at a value that no case expects, so a call that succeeds without storing a status is
    // noticed.
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &status), NERR_Success);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::u16string(name), c.name);
    // The name is allocated by the call and belongs to the caller, so each round gives it back.
    EXPECT_EQ(NetApiBufferFree(name), NERR_Success);
  }
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status;
  // Naming another machine is refused even though the last settings written still hold a domain.
  EXPECT_EQ(NetGetJoinInformation(u"OTHERHOST", &name, &status), ERROR_NOT_SUPPORTED);
}

// The steps a directory-identity reader takes: system information, its computer name, the
// computer's object and its GUID.
struct DirectoryAnswer {
  // A step that is never reached keeps E_FAIL, so the fields before it show where the chain
  // stopped.
  HRESULT create = E_FAIL, name = E_FAIL, bind = E_FAIL, guid = E_FAIL;
  std::u16string dn, guidText;
};

// Runs the chain until a step fails and records each result for the caller to check. The caller
// must have initialised COM on this thread. The strings are copied into the answer and the
// interfaces released here, so the answer stays usable after CoUninitialize.
DirectoryAnswer AskDirectory() {
  DirectoryAnswer a;
  IADsADSystemInfo* info = nullptr;
  a.create = CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_ALL, IID_IADsADSystemInfo,
                              reinterpret_cast<void**>(&info));
  if (FAILED(a.create)) return a;
  BSTR dn = nullptr;
  a.name = info->get_ComputerName(&dn);
  info->Release();
  if (FAILED(a.name)) return a;
  // A BSTR carries its own length, so the copy takes exactly that many units and does not look for
  // a terminator.
  a.dn.assign(dn, SysStringLen(dn));
  std::u16string path = u"LDAP://";
  // A slash separates parts of an LDAP path, so one inside the distinguished name needs a
  // backslash before it. CN=PC/1 goes into the path as CN=PC\/1, while a.dn keeps the plain form.
  for (char16_t c : a.dn) {
    if (c == u'/') path += u'\\';
    path += c;
  }
  SysFreeString(dn);
  IADs* object = nullptr;
  a.bind = ADsGetObject(path.c_str(), IID_IADs, reinterpret_cast<void**>(&object));
  if (FAILED(a.bind)) return a;
  BSTR guid = nullptr;
  a.guid = object->get_GUID(&guid);
  if (SUCCEEDED(a.guid)) a.guidText.assign(guid, SysStringLen(guid));
  // SysFreeString accepts null, so this needs no check when get_GUID failed and left the pointer
  // as it was.
  SysFreeString(guid);
  object->Release();
  return a;
}

TEST_F(SystemTest, DirectoryIdentityOfAJoinedComputerComesFromTheSettings) {
  // The value of computer_dn has equals signs of its own, so a settings line must be split at the
  // first one. The slash in PC/1 makes the escaping in AskDirectory count.
  Settings(
      "domain=CORP\ncomputer_dn=CN=PC/1,OU=Desks,DC=corp,DC=example\n"
      "computer_guid=8e0a4c3f11d24f0a9b7e6a5d4c3b2a19\n");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  DirectoryAnswer a = AskDirectory();
  CoUninitialize();
  EXPECT_EQ(a.create, S_OK);
  EXPECT_EQ(a.name, S_OK);
  EXPECT_EQ(a.dn, u"CN=PC/1,OU=Desks,DC=corp,DC=example");
  EXPECT_EQ(a.bind, S_OK);
  EXPECT_EQ(a.guid, S_OK);
  EXPECT_EQ(a.guidText, u"8e0a4c3f11d24f0a9b7e6a5d4c3b2a19");
}

TEST_F(SystemTest, DirectoryCallsFailAsTheyWouldOutsideADomainOrWithoutCom) {
  IUnknown* object = nullptr;
  // Must come before CoInitializeEx, because it checks the answer for a thread without COM.
  EXPECT_EQ(CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_ALL, IID_IADsADSystemInfo,
                             reinterpret_cast<void**>(&object)),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // No settings are written yet, so there is no domain. The object can still be created, and the
  // failure shows up when it is asked for the computer's name.
  DirectoryAnswer outside = AskDirectory();
  EXPECT_EQ(outside.create, S_OK);
  EXPECT_EQ(outside.name, HRESULT_NO_SUCH_DOMAIN);
  Settings("domain=CORP\ncomputer_dn=CN=PC,DC=corp\n");
  // The two failures differ: a well-formed LDAP path to another object is reported as not found,
  // while a path for another provider is a bad path name.
  EXPECT_EQ(ADsGetObject(u"LDAP://CN=Other,DC=corp", IID_IADs, reinterpret_cast<void**>(&object)),
            HRESULT_DS_NO_SUCH_OBJECT);
  EXPECT_EQ(ADsGetObject(u"WinNT://PC", IID_IADs, reinterpret_cast<void**>(&object)),
            E_ADS_BAD_PATHNAME);
  EXPECT_EQ(AskDirectory().guid, E_FAIL);  // joined, but the object has no GUID set
  GUID other{1, 2, 3, {4}};
  EXPECT_EQ(
      CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
      REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

// Walks the list up to its null entry and turns each binary IPv4 address into text. The text is
// copied into a string before the local buffer goes away.
std::vector<std::string> Addresses(hostent* entry) {
  std::vector<std::string> out;
  for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
    char text[INET_ADDRSTRLEN];
    out.push_back(::inet_ntop(AF_INET, *a, text, sizeof text));
  }
  return out;
}

TEST_F(SystemTest, HostAddressesOfTheOwnNameComeFromTheSettingInOrder) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The word that is no address is skipped without losing those after it, and the loopback address
  // keeps its place in the middle.
  Settings("host_addresses=10.0.0.1 127.0.0.1 bogus 10.0.0.2\n");
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  hostent* entry = gethostbyname(host);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(Addresses(entry), (std::vector<std::string>{"10.0.0.1", "127.0.0.1", "10.0.0.2"}));
  // An empty list is an answer of its own, no addresses, and makes the lookup fail. It is not the
  // same as leaving the setting out.
  Settings("host_addresses=\n");
  EXPECT_EQ(gethostbyname(host), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  // Without the setting the C library answers (the host's own name always resolves).
  Settings("");
  EXPECT_NE(gethostbyname("localhost"), nullptr);
  // One successful WSAStartup is balanced by one WSACleanup. The second has nothing left to undo
  // and reports that.
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), -1);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
}

TEST_F(SystemTest, ProcessorsAndMemoryComeFromLinux) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.u.s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  // The expected figures are asked of the running system, so the test does not depend on the
  // machine's size. Processors that are configured but offline are not counted.
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(::sysconf(_SC_PAGESIZE)));
  MEMORYSTATUSEX memory{};
  EXPECT_FALSE(GlobalMemoryStatusEx(&memory));  // the length must be set
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  // Total memory is the page count times the page size: 4194304 pages of 4096 bytes would be
  // 17179869184 bytes.
  EXPECT_EQ(memory.ullTotalPhys,
            static_cast<DWORDLONG>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
  // Free memory changes from one moment to the next, so these two are held to their bounds and not
  // to exact figures.
  EXPECT_LE(memory.ullAvailPhys, memory.ullTotalPhys);
  EXPECT_LE(memory.dwMemoryLoad, 100u);
}

TEST_F(SystemTest, VirtualScreenIsTheSettingsSizeElse1024By768) {
  struct Case {
    const char* settings;
    int width, height;
  };
  // A size counts only as two positive numbers with nothing after them. Otherwise both dimensions
  // fall back together: 0x5 has a zero width, so its height of 5 is not used either.
  const Case cases[] = {
      {"", 1024, 768},
      {"screen=1920x1080\n", 1920, 1080},
      {"screen=wide\n", 1024, 768},
      {"screen=0x5\n", 1024, 768},
      {"screen=800x600x2\n", 1024, 768},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), c.width) << c.settings;
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), c.height) << c.settings;
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
    // With a single monitor at the origin, the primary screen is as wide as the virtual one.
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), c.width);
  }
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
}

// The count returned includes the terminator, so a two-letter name gives 3 and a string of 2. A
// failed call returns 0 and yields an empty string.
std::u16string LocaleText(LCID lcid, LCTYPE type) {
  char16_t buffer[32] = {};
  int n = GetLocaleInfoW(lcid, type, buffer, 32);
  return n > 0 ? std::u16string(buffer, n - 1) : u"";
}

TEST_F(SystemTest, UiLanguageAndItsIsoNamesFollowTheMachinesLocale) {
  struct Case {
    const char* settings;
    LANGID id;
    const char16_t* language;
    const char16_t* country;
  };
  // Both separators are accepted and the encoding suffix is dropped. C and a locale that is not
  // known fall back to US English.
  const Case cases[] = {
      {"locale=de_DE.UTF-8\n", 0x0407, u"de", u"DE"},
      {"locale=pt-BR\n", 0x0416, u"pt", u"BR"},
      {"locale=C\n", 0x0409, u"en", u"US"},
      {"locale=xx_YY\n", 0x0409, u"en", u"US"},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    LANGID id = GetUserDefaultUILanguage();
    EXPECT_EQ(id, c.id) << c.settings;
    EXPECT_EQ(LocaleText(id, LOCALE_SISO639LANGNAME), c.language);
    EXPECT_EQ(LocaleText(id, LOCALE_SISO3166CTRYNAME), c.country);
    EXPECT_EQ(LocaleText(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME), c.language);
  }
  // The size query, a short buffer, an unknown locale and type.
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SNAME, nullptr, 0), 6);
  char16_t small[2];
  // The name is de-DE, five units and a terminator, so two units are too few.
  EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_SNAME, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // This buffer is too short as well, yet the errors name the locale and then the type, so those
  // are checked before the room.
  EXPECT_EQ(GetLocaleInfoW(0x7777, LOCALE_SNAME, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetLocaleInfoW(0x0407, 0x7777, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

// Reads one string through the chosen registry view. The size is in bytes, not characters. Any
// failure, a missing value included, gives a marker text, so a test can compare for absence like
// for a value.
std::u16string HklmString(const char16_t* key, const char16_t* name, REGSAM view) {
  char16_t buffer[256] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(
          HKEY_LOCAL_MACHINE, key, name,
          RRF_RT_REG_SZ | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY),
          nullptr, buffer, &size) != ERROR_SUCCESS)
    return u"<none>";
  return buffer;
}

TEST_F(SystemTest, SystemDescriptionIsSeededFromTheReleaseAndDmiDataOnce) {
  // Made-up sources inside the machine root keep the expected values independent of the real host.
  auto folder = root() / "fake";
  std::filesystem::create_directories(folder / "dmi");
  std::ofstream(folder / "os-release") << "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n";
  std::ofstream(folder / "dmi/sys_vendor") << "Acme Corp\n";
  // The blanks and the newline at the end must not reach the registry: the value is expected as
  // Box 9000.
  std::ofstream(folder / "dmi/product_name") << "Box 9000  \n";
  ASSERT_EQ(win32::system::SeedSystemDescription((folder / "os-release").string(),
                                                 (folder / "dmi").string()),
            ERROR_SUCCESS);
  const char16_t* version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const char16_t* info = u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";
  // The product name comes from PRETTY_NAME without its quotes, not from NAME, and must be found
  // through both the 64-bit and the 32-bit view.
  EXPECT_EQ(HklmString(version, u"ProductName", KEY_WOW64_64KEY), u"Debian GNU/Linux 12");
  EXPECT_EQ(HklmString(version, u"ProductName", KEY_WOW64_32KEY), u"Debian GNU/Linux 12");
  EXPECT_EQ(HklmString(info, u"SystemManufacturer", KEY_WOW64_64KEY), u"Acme Corp");
  EXPECT_EQ(HklmString(info, u"SystemProductName", KEY_WOW64_64KEY), u"Box 9000");
  // A value already there stays; a machine without DMI data gets none.
  std::ofstream(folder / "dmi/sys_vendor") << "Other\n";
  ASSERT_EQ(win32::system::SeedSystemDescription((folder / "os-release").string(),
                                                 (folder / "dmi").string()),
            ERROR_SUCCESS);
  // The second seeding succeeds but keeps Acme Corp, although the source now says Other.
  EXPECT_EQ(HklmString(info, u"SystemManufacturer", KEY_WOW64_64KEY), u"Acme Corp");
}

TEST_F(SystemTest, SystemDescriptionLeavesOutWhatTheMachineDoesNotHave) {
  // Sources that do not exist are no error. Seeding reports success and simply writes no
  // manufacturer.
  ASSERT_EQ(win32::system::SeedSystemDescription("/nonexistent/os-release", "/nonexistent"),
            ERROR_SUCCESS);
  EXPECT_EQ(HklmString(u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                       u"SystemManufacturer", KEY_WOW64_64KEY),
            u"<none>");
}

}  // namespace
