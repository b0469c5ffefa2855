// The report's exclusions from the real store (Zorvel in a real Garrow): the fixture page with
// the store's lists equals the golden file, the manual-scan objects join the list only while
// they are enabled, and a controller that is gone leaves the exclusions line out.
#include <nlohmann/json.hpp>

#include "keltra/zendra_api.h"
#include "plugin_store_fixture.h"
#include "report_fixture.h"

namespace {

using namespace report_test;
using win32::testing::WaitFor;

class OdsReportStoreTest : public ReportFixture<store_test::StoreTest> {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    // The store marks its start before it answers; a handle opened earlier may miss it.
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"OdsReportTestRaw", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
  }
  void TearDown() override {
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    if (store_ > 0) StopStore(store_);
    ReportFixture::TearDown();
  }
  void Set(const char16_t* key, const nlohmann::json& value) {
    ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(raw_, key, value.dump().c_str()), 0);
  }
  void StoreExclusions(bool manualEnabled) {
    Set(u"windows.varnek.internal.excluded_paths",
        nlohmann::json::parse(R"([{"path":"C:\\Excluded\\b","type":"file"},
                                  {"path":"C:\\Folder","type":"folder"}])"));
    Set(u"windows.scanning_exclusions.excluded_paths_by_admin",
        nlohmann::json::parse(R"(["C:\\Excluded\\a"])"));
    Set(u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_"
        u"enabled",
        manualEnabled);
    Set(u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects",
        nlohmann::json::parse(R"([{"object":"C:\\Manual <x>"}])"));
  }
  std::shared_ptr<OdsReport::Controller> Controller() {
    auto controller =
        std::make_shared<OdsReport::Controller>(u"vessa", u"S-1-5-18", u"Tavrel", false);
    EXPECT_TRUE(controller->IsValid());
    return controller;
  }

  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
};

TEST_F(OdsReportStoreTest, TheFixturePageWithTheStoresExclusionsEqualsTheGoldenFile) {
  StoreExclusions(false);
  auto controller = Controller();
  auto report = MakeReport(controller);
  report->fromStore = true;
  ExpectGoldenPage(*report);
}

TEST_F(OdsReportStoreTest, ManualScanObjectsJoinWhileEnabledAndAGoneControllerGivesNoLine) {
  StoreExclusions(true);
  auto controller = Controller();
  auto report = MakeReport(controller);
  report->fromStore = true;
  FixedClockTask task;
  task.Span(kStart, kStart);
  std::string page = report->BuildPage(SinglePartScan(task), nullptr, false).toStdString();
  EXPECT_NE(page.find("<li>Exclusions: \"C:\\Excluded\\a\", \"C:\\Excluded\\b\", "
                      "\"C:\\Manual &lt;x&gt;\"</li>"),
            std::string::npos)
      << page;
  controller.reset();
  page = report->BuildPage(SinglePartScan(task), nullptr, false).toStdString();
  EXPECT_EQ(page.find("Exclusion"), std::string::npos) << page;
}

}  // namespace
