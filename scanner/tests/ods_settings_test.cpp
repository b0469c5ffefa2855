// The scan settings against the real store (Zorvel in a real Garrow): the scheduled-scan values
// of a scheduled scan, the manual-scan values otherwise, the extension lists behind their
// switches, a change seen at the next read, and the defaults once the controller is gone.
#include "scanner/ods_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "scanner/command_line.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace {

// The store's start mark, which the settings client follows.
std::optional<uint32_t> StoreStartMark() {
  // A missing key or value gives nullopt, which SetUp can tell apart from a mark that is present.
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  uint32_t value = 0;
  if (!registry.ReadDword(std::string("SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance"), "StartTime",
                          &value))
    return std::nullopt;
  return value;
}

class OdsSettingsTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterStore();
    // The mark is taken before the start, so that one left by an earlier store is not mistaken for
    // the new one: the wait ends only when a mark is present and differs from this.
    std::optional<uint32_t> before = StoreStartMark();
    store_ = StartStore();
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          auto now = StoreStartMark();
          return now && now != before;
        },
        30000))
        << StoreLog();
    int error = -1;
    // Two clients of the same store: the raw handle writes the values, and the controller is the
    // one through which the settings under test read them.
    raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"OdsSettingsTestRaw", &error);
    ASSERT_NE(raw_, nullptr) << error;
    controller_ = std::make_shared<VarnSettingsController>(u"vessa", u"S-1-5-18", u"Tavrel", false);
    ASSERT_TRUE(controller_->IsValid());
  }
  void TearDown() override {
    // Both clients are let go while the store still runs. The check on store_ covers a SetUp that
    // ended before the store was started.
    controller_.reset();
    TolmZendra_CloseHandle(raw_);
    if (store_ > 0) {
      EXPECT_EQ(StopStore(store_), 0);
    }
    StoreTest::TearDown();
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void SetBool(const char16_t* path, bool value) {
    ASSERT_EQ(TolmZendra_SetBool(raw_, path, value), 0);
  }
  void SetText(const char16_t* path, const char* value) {
    ASSERT_EQ(TolmZendra_SetStringUtf8(raw_, path, value), 0);
  }

  // The settings get a raw pointer to the command line, which the fixture therefore keeps. The
  // next call replaces that command line, so settings from an earlier call must not be used after
  // it.
  std::unique_ptr<CommandLineOdsSettings> SettingsFor(std::initializer_list<const char*> args) {
    QStringList arguments{QStringLiteral("Tavrel.exe")};
    for (const char* argument : args) arguments.append(QString::fromUtf8(argument));
    commandLine_ = std::make_unique<ScannerCommandLine>();
    EXPECT_EQ(commandLine_->Parse(arguments), ScannerCommandLine::ParseScan);
    return std::make_unique<CommandLineOdsSettings>(commandLine_.get(), &peer_, controller_);
  }

  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  std::shared_ptr<VarnSettingsController> controller_;
  std::unique_ptr<ScannerCommandLine> commandLine_;
  NullDataPeer peer_;
};

// The presence of -s picks the group. Each pair of values is set so that the two groups give
// opposite answers, and a read from the wrong group fails.
TEST_F(OdsSettingsTest, AScheduledScanReadsTheScheduledGroupAndAManualScanTheManualOne) {
  // The two groups store priority in opposite senses: here true means low, so NormalPriority() is
  // false, whereas the manual group's true is returned as it is.
  SetBool(u"windows.scheduled_scanning.run_scanning_with_low_priority", true);
  SetBool(u"windows.scheduled_scanning.scan_inside_compressed_files", false);
  SetBool(u"windows.scheduled_scanning.scan_only_known_file_types", true);
  SetBool(u"windows.manual_scanning.priority", true);
  SetBool(u"windows.manual_scanning.scan_inside_archives", true);
  SetBool(u"windows.manual_scanning.scan_only_known_file_types", false);

  auto scheduled = SettingsFor({"-s"});
  EXPECT_FALSE(scheduled->NormalPriority());
  EXPECT_FALSE(scheduled->ScanInsideArchives());
  EXPECT_TRUE(scheduled->ScanOnlyKnownFileTypes());

  auto manual = SettingsFor({"-t", "C:\\x"});
  EXPECT_TRUE(manual->NormalPriority());
  EXPECT_TRUE(manual->ScanInsideArchives());
  EXPECT_FALSE(manual->ScanOnlyKnownFileTypes());
  // The same settings object is asked again, so an answer remembered from the first read would
  // fail.
  SetBool(u"windows.manual_scanning.priority", false);
  EXPECT_FALSE(manual->NormalPriority());

  // The scheduled scan of the remote-actions plug-in, of one folder: still the scheduled group.
  SetBool(u"windows.scheduled_scanning.run_scanning_with_low_priority", false);
  auto remote = SettingsFor({"-s", "-f", "-t", "C:\\Users"});
  EXPECT_TRUE(remote->NormalPriority());
}

// Each extension list has its own switch: with only the included one on, the result is "exe;dll"
// and an empty excluded list, though both texts remain stored throughout.
TEST_F(OdsSettingsTest, AnExtensionListIsEmptyWhileItsSwitchIsOff) {
  SetText(u"windows.manual_scanning.included_extensions", "exe;dll");
  SetText(u"windows.manual_scanning.excluded_extensions", "txt");
  SetText(u"windows.manual_scanning.action_on_infection", "clean");
  const struct {
    bool includedEnabled;
    bool excludedEnabled;
    const char* included;
    const char* excluded;
  } cases[] = {
      {false, false, "", ""},
      {true, false, "exe;dll", ""},
      {false, true, "", "txt"},
      {true, true, "exe;dll", "txt"},
  };
  // The scan is a scheduled one, yet the lists and the action come from the manual group: these
  // have no scheduled counterpart in the reads tested here.
  auto settings = SettingsFor({"-s"});
  // One settings object serves all four rows, so the switches have to be read afresh at each call.
  for (const auto& c : cases) {
    SetBool(u"windows.manual_scanning.scan_only_included_extensions_enabled", c.includedEnabled);
    SetBool(u"windows.manual_scanning.excluded_extensions_enabled", c.excludedEnabled);
    EXPECT_EQ(settings->IncludedExtensions().toStdString(), c.included);
    EXPECT_EQ(settings->ExcludedExtensions().toStdString(), c.excluded);
  }
  EXPECT_EQ(settings->ActionOnInfection(), QStringLiteral("clean"));
  // A change between two reads is seen by the second.
  SetText(u"windows.manual_scanning.action_on_infection", "delete");
  EXPECT_EQ(settings->ActionOnInfection(), QStringLiteral("delete"));
}

// The stored values differ from the expected defaults, for example known file types false against
// true and the action "clean" against an empty text, so a read that still reached the store would
// be noticed.
TEST_F(OdsSettingsTest, WithoutTheControllerTheReadsGiveTheirDefaults) {
  SetBool(u"windows.scheduled_scanning.run_scanning_with_low_priority", true);
  SetBool(u"windows.manual_scanning.scan_only_known_file_types", false);
  SetBool(u"windows.manual_scanning.scan_only_included_extensions_enabled", true);
  SetText(u"windows.manual_scanning.included_extensions", "exe");
  SetText(u"windows.manual_scanning.action_on_infection", "clean");
  for (auto arguments : {std::initializer_list<const char*>{"-s"}, {"-t", "C:\\x"}}) {
    auto settings = SettingsFor(arguments);
    // Both owners held by the test are dropped. The defaults below then show that the settings
    // object does not keep the controller alive by itself.
    auto kept = controller_;
    controller_.reset();
    kept.reset();
    EXPECT_TRUE(settings->ScanOnlyKnownFileTypes());
    EXPECT_TRUE(settings->ScanInsideArchives());
    EXPECT_TRUE(settings->NormalPriority());
    EXPECT_EQ(settings->ActionOnInfection(), QString());
    EXPECT_EQ(settings->IncludedExtensions(), QString());
    EXPECT_EQ(settings->ExcludedExtensions(), QString());
    // The next round's SettingsFor needs a live controller again.
    controller_ = std::make_shared<VarnSettingsController>(u"vessa", u"S-1-5-18", u"Tavrel", false);
  }
}

}  // namespace
