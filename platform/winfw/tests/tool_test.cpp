// The winfw tool against the running service: what it shows and changes, its refusals in words
// and its exit codes.
#include "win32/com.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/utf.h"
#include "winfw/netfw.h"
#include "winfw_fixture.h"

namespace {

using nlohmann::json;
using win32::testing::ProgramRun;
using winfw_test::WinfwTest;

// Each call starts winfw as a child process and gets back its exit code, output and error text.
// Nothing is kept between calls, so a change seen by a later Tool or Shown call has outlived the
// process that made it.
class ToolTest : public WinfwTest {
 protected:
  static ProgramRun Tool(const std::vector<std::string>& args,
                         const win32::testing::ChildOptions& options = {}) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args, options);
  }
  // Parses with exceptions turned off, so output that is not JSON gives a discarded value instead
  // of a throw. A non-zero exit code is recorded as a failure, but the parse still goes ahead.
  static json Shown() {
    ProgramRun run = Tool({"show", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  }
};

TEST_F(ToolTest, ChangesProfilesAndRulesAsAnAdministrator) {
  // The second name is in lower case on purpose, since the tool takes value names in any letter
  // case. "public" selects profile 4, "off" becomes false and "allow" becomes 1, which is what the
  // JSON must show below.
  EXPECT_EQ(Tool({"set", "public", "FirewallEnabled=off", "defaultinboundaction=allow"}).exitCode,
            0);
  EXPECT_EQ(Tool({"set", "all", "NotificationsDisabled=yes"}).exitCode, 0);
  ProgramRun add = Tool({"rule", "add", "Allow web server", "Protocol=tcp", "LocalPorts=80,443",
                         "RemoteAddresses=10.0.0.5/24", "Direction=in", "Profiles=private,public"});
  ASSERT_EQ(add.exitCode, 0) << add.err;
  // Both this and the next command find the rule by its first name. The rename comes last, so from
  // there on only "Web server rule" can be used, as in the delete below.
  EXPECT_EQ(Tool({"rule", "disable", "Allow web server"}).exitCode, 0);
  EXPECT_EQ(
      Tool({"rule", "set", "Allow web server", "Description=Web", "Name=Web server rule"}).exitCode,
      0);
  json shown = Shown();
  EXPECT_EQ(shown["profiles"]["4"]["FirewallEnabled"], false);
  EXPECT_EQ(shown["profiles"]["4"]["DefaultInboundAction"], 1);
  // Profile 1 must be untouched by the change to the public profile, while the "set all" command
  // must have reached all three.
  EXPECT_EQ(shown["profiles"]["1"]["FirewallEnabled"], true);
  for (const char* profile : {"1", "2", "4"})
    EXPECT_EQ(shown["profiles"][profile]["NotificationsDisabled"], true);
  // The test stops here unless exactly one rule exists, because the checks below read element 0.
  ASSERT_EQ(shown["rules"].size(), 1u);
  const json& rule = shown["rules"][0];
  EXPECT_EQ(rule["Name"], "Web server rule");
  EXPECT_EQ(rule["Description"], "Web");
  EXPECT_EQ(rule["Enabled"], false);
  EXPECT_EQ(rule["LocalPorts"], "80,443");
  EXPECT_EQ(rule["RemoteAddresses"], "10.0.0.0/255.255.255.0");
  EXPECT_EQ(rule["Profiles"], 6);
  ProgramRun text = Tool({"show"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("Web server rule"), std::string::npos);
  EXPECT_EQ(Tool({"rule", "delete", "Web server rule"}).exitCode, 0);
  EXPECT_EQ(Shown()["rules"].size(), 0u);
}

TEST_F(ToolTest, RefusalsAndWrongUsageSayWhyWithTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* said;
  };
  // The cases with exit code 2 are turned down while the arguments are parsed. Those with 1 parse
  // well and fail afterwards: "90-80" is acceptable text to the parser, for example. The byte 0xFF
  // never occurs in UTF-8, which is what makes the fault's call name unusable.
  const Case cases[] = {
      {{"rule", "delete", "No such rule"}, 1, "no rule of that name"},
      {{"rule", "add", "ICMP with ports", "Protocol=icmp", "LocalPorts=80"}, 1, "LocalPorts"},
      {{"rule", "add", "Bad ports", "Protocol=tcp", "LocalPorts=90-80"}, 1, "does not fit"},
      {{"rule", "add", "Bad property", "Colour=blue"}, 2, "unknown rule property"},
      {{"set", "nowhere", "FirewallEnabled=on"}, 2, "unknown profile"},
      {{"set", "public", "FirewallEnabled=maybe"}, 2, "no value of FirewallEnabled"},
      {{"fault", "--call", "put_\xff"}, 2, "--call needs a call's name"},
      {{"frobnicate"}, 2, "unknown command"},
      {{}, 2, "no command"},
  };
  for (const auto& c : cases) {
    ProgramRun run = Tool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Looks for a fragment only, so the rest of the message may change without breaking the case.
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  ProgramRun help = Tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: winfw"), std::string::npos);
}

TEST_F(ToolTest, AnOrdinaryAccountReadsButIsRefusedChanges) {
  ASSERT_EQ(Tool({"rule", "add", "Administrator's own rule"}).exitCode, 0);
  // Runs the child with the user and group ids that are commonly "nobody", while calls without
  // options keep the test's own account.
  win32::testing::ChildOptions nobody{.uid = 65534, .gid = 65534};
  ProgramRun show = Tool({"show", "--json"}, nobody);
  EXPECT_EQ(show.exitCode, 0) << show.err;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"set", "public", "FirewallEnabled=off"},
                                             {"rule", "disable", "Administrator's own rule"},
                                             {"rule", "delete", "Administrator's own rule"}}) {
    ProgramRun run = Tool(args, nobody);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("access denied"), std::string::npos) << run.err;
  }
  // The rule is still there and still enabled, so neither the refused disable nor the refused
  // delete took effect.
  EXPECT_EQ(Shown()["rules"][0]["Enabled"], true);
}

TEST_F(ToolTest, TheServiceStoppedIsSaidInWords) {
  StopService();
  ProgramRun run = Tool({"show"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("not running"), std::string::npos) << run.err;
}

// Opens the class's InprocServer32 key in the registry view given, 64-bit or 32-bit. Any failure
// to open it counts as not registered.
bool ClassRegistered(REGSAM view) {
  HKEY key = nullptr;
  std::u16string path = u"CLSID\\" + win32::GuidToText(CLSID_NetFwPolicy2) + u"\\InprocServer32";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

TEST_F(ToolTest, UninstallRemovesTheRegistrationsAndInstallBringsThemBack) {
  win32::testing::ChildOptions nobody{.uid = 65534, .gid = 65534};
  ProgramRun refused = Tool({"uninstall"}, nobody);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("only administrators"), std::string::npos) << refused.err;
  EXPECT_TRUE(ClassRegistered(KEY_WOW64_64KEY));
  EXPECT_TRUE(ClassRegistered(KEY_WOW64_32KEY));
  // The service is stopped before its registrations are taken away and started again only once
  // install has put them back.
  StopService();
  ASSERT_EQ(Tool({"uninstall"}).exitCode, 0);
  EXPECT_FALSE(ClassRegistered(KEY_WOW64_64KEY));
  EXPECT_FALSE(ClassRegistered(KEY_WOW64_32KEY));
  // S_OK also shows that COM was not yet initialised on this thread, as a repeated call would
  // return S_FALSE. CoUninitialize below balances it.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  INetFwPolicy2* policy = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                             reinterpret_cast<void**>(&policy)),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(Tool({"install"}).exitCode, 0);
  EXPECT_TRUE(ClassRegistered(KEY_WOW64_32KEY));
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                             reinterpret_cast<void**>(&policy)),
            S_OK);
  // The object has to be released before CoUninitialize, which may unload the library its code
  // lives in.
  if (policy != nullptr) policy->Release();
  CoUninitialize();
  StartService();
}

// Gives "(none)" when the value can't be read as a string, so a missing value compares as plain
// text. The size passed in is in bytes, not characters.
std::string EnforceNamespace() {
  char16_t text[128] = {};
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MpsSvc\\Parameters",
                   u"EnforceNamespace", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
    return "(none)";
  return win32::Utf16ToUtf8(text);
}

TEST_F(ToolTest, InstallNamesTheFilteredNamespaceOnlyWhenToldAndRefusesOtherNames) {
  EXPECT_EQ(EnforceNamespace(), "(none)");
  ASSERT_EQ(Tool({"install", "--namespace", "lab-1"}).exitCode, 0);
  EXPECT_EQ(EnforceNamespace(), "lab-1");
  // These names try a way out of the folder, a path separator, a leading dot and a space, among
  // others. Each must end in the usage exit code.
  for (const char* bad : {"../etc", "a/b", ".hidden", "", "two words"}) {
    ProgramRun run = Tool({"install", "--namespace", bad});
    EXPECT_EQ(run.exitCode, 2) << bad;
    EXPECT_NE(run.err.find("is no namespace name"), std::string::npos) << run.err;
  }
  // The refused installs must leave the name set by the earlier good one.
  EXPECT_EQ(EnforceNamespace(), "lab-1");
  // Installed again without it, the service filters nothing.
  ASSERT_EQ(Tool({"install"}).exitCode, 0);
  EXPECT_EQ(EnforceNamespace(), "(none)");
  ProgramRun show = Tool({"show"});
  EXPECT_NE(show.out.find("Enforcement: off: EnforceNamespace is not set"), std::string::npos)
      << show.out;
}

}  // namespace
