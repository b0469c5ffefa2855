// A firewall rule read back from the Windows Firewall stand-in: rules made with the winfw tool,
// read through the policy's rule collection into the plug-in's record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_settings_model.h"
#include "norv/string.h"
#include "win32/com.h"
#include "win32/shell.h"
#include "winfw/netfw.h"
#include "winfw_fixture.h"

namespace brastow_test {
namespace {

// Adds rules by running the winfw tool, looks each one up by name through the policy's COM
// collection and has the plug-in's record copy it, so the record's text form can be compared field
// by field. COM is initialised after the base fixture is up and uninitialised before it goes down,
// so each interface pointer has to be released within the test body. The record is passed in by
// the caller because what it held before the read can survive it.
class RuleReadBackTest : public winfw_test::WinfwTest {
 protected:
  void SetUp() override {
    WinfwTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    WinfwTest::TearDown();
  }

  // Puts "rule add" before the arguments, so {"Disabled rule", "Enabled=off"} runs as: winfw rule
  // add "Disabled rule" Enabled=off. A failed ASSERT leaves only this helper; the test itself goes
  // on.
  static void AddRule(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {"rule", "add"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args);
    ASSERT_EQ(0, run.exitCode) << run.err;
  }

  // The policy's rule of that name read into `rule`.
  static void ReadBack(const char16_t* name, FWRule& rule) {
    INetFwPolicy2* policy = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_INetFwPolicy2, reinterpret_cast<void**>(&policy)));
    INetFwRules* rules = nullptr;
    INetFwRule* item = nullptr;
    BSTR text = SysAllocString(name);
    EXPECT_EQ(S_OK, policy->get_Rules(&rules));
    if (rules != nullptr) {
      EXPECT_EQ(S_OK, rules->Item(text, &item));
    }
    // The record is filled while the item is still held; the interfaces are released only
    // afterwards.
    rule.fromINetFwRule(item);
    SysFreeString(text);
    if (item != nullptr) item->Release();
    if (rules != nullptr) rules->Release();
    policy->Release();
  }
};

TEST_F(RuleReadBackTest, RulesMadeWithTheToolReadAsTheRecord) {
  AddRule({"Plain rule"});
  // Sets nearly every property to a value of its own, so two fields swapped in the record would
  // show in the text. The profiles are the bits 1 and 2, together 3.
  AddRule({"Masked rule", "Profiles=domain,private", "Direction=out", "Action=block",
           "Protocol=tcp", "RemotePorts=443,8000-8080", "LocalPorts=1", "Description=Text",
           "ApplicationName=C:\\a.exe", "serviceName=svc", "LocalAddresses=LocalSubnet",
           "RemoteAddresses=10.0.0.1", "InterfaceTypes=Lan", "LocalAppPackageId=S-1-15-2-1",
           "LocalUserOwner=S-1-5-18"});
  AddRule({"Public rule", "Profiles=public", "Protocol=icmp", "IcmpTypesAndCodes=8:*",
           "EdgeTraversal=on"});
  AddRule({"Disabled rule", "Enabled=off"});

  struct Case {
    const char16_t* name;
    int32_t networkTypeBefore;
    const char* expected;
  };
  const Case cases[] = {
      // Strings the firewall leaves unset read "error"; all profiles give 0.
      {u"Plain rule", 2,
       "[Plain rule],[error],[on],[error],[error],[256],[error],[error],[In],[Allow],[All],[*],"
       "[*],[error],[All],[],[]"},
      // A mask of two types leaves the network type as it was.
      {u"Masked rule", 4,
       "[Masked rule],[Text],[on],[C:\\a.exe],[svc],[6],[1],[443,8000-8080],[Out],[Block],"
       "[Public],[LocalSubnet],[10.0.0.1],[error],[Lan],[],[S-1-15-2-1],[S-1-5-18],[]"},
      {u"Public rule", 0,
       "[Public rule],[error],[on],[error],[error],[1],[error],[error],[In],[Allow],[Public],[*],"
       "[*],[8:*],[All],[],[edge]"},
      {u"Disabled rule", 0,
       "[Disabled rule],[error],[off],[error],[error],[256],[error],[error],[In],[Allow],[All],"
       "[*],[*],[error],[All],[],[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NorvString::WideToUtf8(c.name));
    FWRule rule;
    // Seeds what the read may keep or replace. "Masked rule" starts with 4 and must still print
    // [Public]; "Plain rule" starts with 2 and must end as 0, printed [All].
    rule.network_type = c.networkTypeBefore;
    ReadBack(c.name, rule);
    EXPECT_EQ(c.expected, NorvString::WideToUtf8(rule.toString()));
    EXPECT_TRUE(rule.interfaces.empty());
  }
  // The text of this rule has 17 fields against 19 for "Masked rule": an unset package id and
  // owner are left out of it. So they are checked directly, and must be empty rather than "error".
  FWRule plain;
  ReadBack(u"Plain rule", plain);
  EXPECT_EQ(u"", plain.local_app_package_id);
  EXPECT_EQ(u"", plain.local_user_owner);
}

}  // namespace
}  // namespace brastow_test
