// Registrations as the host reads them from the registry of a fresh machine.
#include "plugin_config.h"

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "win32/registry.h"

namespace host_test {
namespace {

using garrow::PluginConfig;

// Registry entries are written through the base fixture, mostly into the 32-bit view, and read
// back through PluginConfig's loaders: by name, by host, or by both. The process view becomes
// 32-bit after the base set-up and 64-bit again before the base tear-down. The path checks at the
// end touch no registry and run without this fixture.
class PluginConfigTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
  }
  void TearDown() override {
    win32::registry::SetProcessView(win32::registry::View::k64);
    HostTest::TearDown();
  }
};

TEST_F(PluginConfigTest, NoPluginsKeyGivesNothing) {
  EXPECT_TRUE(PluginConfig::LoadAllForHoster(7, 0).empty());
  EXPECT_FALSE(PluginConfig::LoadByName(7, u"A", true).valid);
}

TEST_F(PluginConfigTest, ValuesAreConvertedAndClamped) {
  // Registry seconds are loaded as milliseconds. A delay of 4294967 gives 4294967000, which still
  // fits 32 bits; 4294968 would overflow and saturates to 0xFFFFFFFF. Hang time-outs are held
  // within 10000 to 3600000, and priority 10 becomes 9. The empty case gives the defaults.
  struct Case {
    std::map<std::u16string, uint32_t> dwords;
    uint32_t priority, delayMs, hangMs;
  } cases[] = {
      {{}, 5, 0, 125000},
      {{{u"Priority", 10}, {u"StartupDelay", 4294967}, {u"HangTimeout", 0}}, 9, 4294967000u, 10000},
      {{{u"Priority", 0}, {u"StartupDelay", 4294968}, {u"HangTimeout", 9}}, 0, 0xFFFFFFFF, 10000},
      {{{u"StartupDelay", 2}, {u"HangTimeout", 3601}}, 5, 2000, 3600000},
  };
  for (const Case& c : cases) {
    Register(7, {u"k", u"Sample", u"", 3, c.dwords});
    PluginConfig config = PluginConfig::LoadByName(7, u"sample", false);
    ASSERT_TRUE(config.valid);
    EXPECT_EQ(config.priority, c.priority);
    EXPECT_EQ(config.startupDelayMs, c.delayMs);
    EXPECT_EQ(config.hangTimeoutMs, c.hangMs);
    EXPECT_EQ(config.identity, u"7\\Sample");
    EXPECT_EQ(config.identityNarrow, "7\\Sample");
    EXPECT_EQ(config.hosterId, 3u);
    EXPECT_EQ(config.keyPath, u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7\\Plugins\\k");
    // The cases share one key, so it is removed between them. Otherwise the third case's Priority
    // of 0 could remain and hide the default of 5 in the fourth.
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    registry.DeleteKeyTree(u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7", u"Plugins");
  }
}

TEST_F(PluginConfigTest, DuplicateNamesFindTheFirstEnumerated) {
  Register(7, {u"a1", u"Dup", u"C:\\first.dll", 0});
  Register(7, {u"a2", u"DUP", u"C:\\second.dll", 0});
  // The lookup ignores case, so both registrations match, and the one under subkey a1 wins.
  EXPECT_EQ(PluginConfig::LoadByName(7, u"dup", false).dllName, u"C:\\first.dll");
}

TEST_F(PluginConfigTest, HostListHoldsOnlyEnabledRegistrationsOfThatHost) {
  Register(7, {u"a", u"A", u"", 3});
  Register(7, {u"b", u"B", u"", 4});
  Register(7, {u"c", u"C", u"", 3, {{u"Disabled", 1}}});
  Register(7, {u"d", u"", u"", 3});  // empty name: listed, never found by name
  auto configs = PluginConfig::LoadAllForHoster(7, 3);
  // A and the unnamed entry remain: B belongs to host 4 and C is disabled. The lookup by name
  // below still returns C, with its flag set.
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].identity, u"7\\A");
  EXPECT_EQ(configs[1].identity, u"7\\");
  PluginConfig disabled = PluginConfig::LoadByName(7, u"C", false);
  EXPECT_TRUE(disabled.valid);
  EXPECT_EQ(disabled.disabled, 1u);
  // The host id comes first here and the family second, the reverse of LoadAllForHoster.
  EXPECT_FALSE(PluginConfig::LoadForHoster(3, 7, u"B").valid);
  EXPECT_TRUE(PluginConfig::LoadForHoster(4, 7, u"B").valid);
}

TEST_F(PluginConfigTest, RegistrationInThe64BitViewOnlyIsFoundWithTheFallback) {
  Register(7, {u"x", u"Wide", u"", 3}, /*view64=*/true);
  EXPECT_FALSE(PluginConfig::LoadByName(7, u"Wide", false).valid);
  EXPECT_FALSE(PluginConfig::LoadForHoster(3, 7, u"Wide").valid);
  EXPECT_TRUE(PluginConfig::LoadAllForHoster(7, 3).empty());
  PluginConfig config = PluginConfig::LoadByName(7, u"Wide", true);
  ASSERT_TRUE(config.valid);
  EXPECT_EQ(config.registryView, PluginConfig::kView64);
  // The flag must go back to the view the record came from, or the next load would still read 0.
  ASSERT_TRUE(config.SetDisabled(true));
  EXPECT_EQ(PluginConfig::LoadByName(7, u"Wide", true).disabled, 1u);
}

TEST_F(PluginConfigTest, NegativeFamilyKeepsItsSign) {
  Register(-3, {u"n", u"Neg", u"", 0});
  PluginConfig config = PluginConfig::LoadByName(-3, u"Neg", false);
  ASSERT_TRUE(config.valid);
  // The family is formatted as signed; as unsigned 32 bits, -3 would read 4294967293.
  EXPECT_EQ(config.identity, u"-3\\Neg");
  EXPECT_EQ(config.keyPath, u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\-3\\Plugins\\n");
}

TEST_F(PluginConfigTest, MissingRequiredValueMakesTheRecordInvalid) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7\\Plugins\\m";
  ASSERT_TRUE(registry.CreateKey(key));
  registry.WriteString(key, std::u16string(u"Name"), std::u16string(u"NoDll"));
  // Host id 0 matches the query below, so the empty list comes from the incomplete record and not
  // from the host filter.
  registry.WriteDword(key, std::u16string(u"HosterID"), 0);
  EXPECT_FALSE(PluginConfig::LoadByName(7, u"NoDll", false).valid);
  EXPECT_TRUE(PluginConfig::LoadAllForHoster(7, 0).empty());
}

TEST(PluginConfigPathTest, OnlyFullPathsCountAsAbsolute) {
  EXPECT_TRUE(garrow::IsAbsoluteWindowsPath(u"C:\\Program Files\\x.dll"));
  EXPECT_TRUE(garrow::IsAbsoluteWindowsPath(u"\\\\?\\unix\\opt\\x.so"));
  EXPECT_FALSE(garrow::IsAbsoluteWindowsPath(u"x.dll"));
  EXPECT_FALSE(garrow::IsAbsoluteWindowsPath(u"..\\x.dll"));
  // A drive without a backslash is relative to that drive's current directory, and a lone leading
  // backslash to the current drive.
  EXPECT_FALSE(garrow::IsAbsoluteWindowsPath(u"C:x.dll"));
  EXPECT_FALSE(garrow::IsAbsoluteWindowsPath(u"\\x.dll"));
}

}  // namespace
}  // namespace host_test
