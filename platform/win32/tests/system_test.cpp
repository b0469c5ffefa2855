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
#include "win32/shell.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

class SystemTest : public win32::testing::MachineTest {
 protected:
  void Settings(const std::string& text) {
    std::filesystem::create_directories(root() / "machine");
    std::ofstream(root() / "machine/system") << text;
  }
};

TEST_F(SystemTest, SettingsFileGivesTheLastValueOfANameAndIgnoresComments) {
  Settings("# comment\ndomain=A\nscreen=1x1\r\ndomain=B\ndomainx=C\n");
  EXPECT_EQ(win32::system::Setting("domain"), "B");
  EXPECT_EQ(win32::system::Setting("screen"), "1x1");
  EXPECT_EQ(win32::system::Setting("domai"), std::nullopt);
  EXPECT_EQ(win32::system::Setting("locale"), std::nullopt);
}

TEST_F(SystemTest, ComputerNameIsTheUpperCaseNetBiosNameWithTheTwoCallPattern) {
  Settings("computer_name=workstation-number-seven\n");
  DWORD size = 0;
  EXPECT_FALSE(GetComputerNameW(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 16u);
  char16_t name[16];
  size = 16;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(std::u16string(name), u"WORKSTATION-NUM");
  EXPECT_FALSE(GetComputerNameW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SystemTest, ComputerNameComesFromTheHostNameWhenNotSet) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string expected = std::string(host).substr(0, std::string(host).find('.')).substr(0, 15);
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
  const Case cases[] = {
      {"", NetSetupWorkgroupName, u"WORKGROUP"},
      {"domain=\n", NetSetupWorkgroupName, u"WORKGROUP"},
      {"domain=CORP\n", NetSetupDomainName, u"CORP"},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
    ASSERT_EQ(NetGetJoinInformation(nullptr, &name, &status), NERR_Success);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::u16string(name), c.name);
    EXPECT_EQ(NetApiBufferFree(name), NERR_Success);
  }
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status;
  EXPECT_EQ(NetGetJoinInformation(u"OTHERHOST", &name, &status), ERROR_NOT_SUPPORTED);
}

// The steps a directory-identity reader takes: system information, its computer name, the
// computer's object and its GUID.
struct DirectoryAnswer {
  HRESULT create = E_FAIL, name = E_FAIL, bind = E_FAIL, guid = E_FAIL;
  std::u16string dn, guidText;
};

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
  a.dn.assign(dn, SysStringLen(dn));
  std::u16string path = u"LDAP://";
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
  SysFreeString(guid);
  object->Release();
  return a;
}

TEST_F(SystemTest, DirectoryIdentityOfAJoinedComputerComesFromTheSettings) {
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
  EXPECT_EQ(CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_ALL, IID_IADsADSystemInfo,
                             reinterpret_cast<void**>(&object)),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  DirectoryAnswer outside = AskDirectory();
  EXPECT_EQ(outside.create, S_OK);
  EXPECT_EQ(outside.name, HRESULT_NO_SUCH_DOMAIN);
  Settings("domain=CORP\ncomputer_dn=CN=PC,DC=corp\n");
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
  Settings("host_addresses=10.0.0.1 127.0.0.1 bogus 10.0.0.2\n");
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  hostent* entry = gethostbyname(host);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(Addresses(entry), (std::vector<std::string>{"10.0.0.1", "127.0.0.1", "10.0.0.2"}));
  Settings("host_addresses=\n");
  EXPECT_EQ(gethostbyname(host), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  // Without the setting the C library answers (the host's own name always resolves).
  Settings("");
  EXPECT_NE(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), -1);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
}

}  // namespace
