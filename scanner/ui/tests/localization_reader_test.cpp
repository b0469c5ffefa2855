// Localised texts over the real customization reader: the scanner's family's file in a fresh
// machine root, sections with and without "@", missing texts, a second initialisation, and a
// machine without customization.
#include "scanner/ui/localization_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "norv/logging/log.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using tavrel_test::Count;

// Checks how localised texts are looked up by name and section in a customization file that a test
// writes, or leaves out, before it initialises the reader. The fixture maps the customization
// library for delayed loading and opens a log, because why a lookup or an initialisation failed
// shows only there. The order that gives texts is file, Initialize, lookup; a lookup on a reader
// that is not initialised gives an empty string.
class LocalizationReaderTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    NorvTolmLog_OpenA("Varnek\\NORVGUI", "TavrelUiTest", NORV_TOLM_LOG_VERBOSE, 0);
  }
  void TearDown() override {
    // Closed before the base takes down the machine that the log was opened on.
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }
  void WriteCustomization(const std::string& text) {
    fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    // Walks up from Customization over Norvane to "Program Files" and stops short of drive_c, so
    // that the modes of the folders do not depend on the umask of whoever runs the test.
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    fs::path file = folder / "200.txt";
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
  }
  static std::string Log() {
    // The log is still open here, so lines not yet written out would be missing from the files
    // without the flush.
    NorvTolmLog_Flush();
    return tavrel_test::ReadLogs("TavrelUiTest");
  }
};

TEST_F(LocalizationReaderTest, TextsOfTheScanReportWithAndWithoutTheSectionsAt) {
  WriteCustomization(
      "[Localization\\AntiVirus\\ScanReport]\n"
      "Title=Scan report\n"
      "Infections=Harmful items: \u00e4\n");
  LocalizationReaderTOLMCustomization reader;
  // The file is there already, but without Initialize the reader finds nothing in it.
  EXPECT_EQ(reader.GetLocalizationString(QStringLiteral("Title"),
                                         QStringLiteral("@Localization\\AntiVirus\\ScanReport")),
            QString());
  ASSERT_TRUE(reader.Initialize()) << Log();
  const struct {
    const char* name;
    const char* section;
    const char* text;
  } cases[] = {
      {"Title", "@Localization\\AntiVirus\\ScanReport", "Scan report"},
      {"Title", "Localization\\AntiVirus\\ScanReport", "Scan report"},
      {"Infections", "@Localization\\AntiVirus\\ScanReport", "Harmful items: \u00e4"},
      {"Title", "@@Localization\\AntiVirus\\ScanReport", ""},
      {"Missing", "@Localization\\AntiVirus\\ScanReport", ""},
  };
  // One leading "@" is optional and no more than one is dropped: "@@Localization..." finds
  // nothing. A text that is not found comes back empty.
  for (const auto& c : cases)
    EXPECT_EQ(reader.GetLocalizationString(QString::fromUtf8(c.name), QString::fromUtf8(c.section))
                  .toStdString(),
              c.text)
        << c.name << " in " << c.section;
  // With a third argument the result is empty even for this name and section, which the
  // two-argument call above resolves to "Scan report"; "fallback" does not come back either.
  EXPECT_EQ(reader.GetLocalizationString(QStringLiteral("Title"),
                                         QStringLiteral("Localization\\AntiVirus\\ScanReport"),
                                         QStringLiteral("fallback")),
            QString());
  std::string log = Log();
  // The section is logged without the "@" that the case passed.
  EXPECT_EQ(Count(log,
                  "LocalizationReaderTOLMCustomization::GetLocalizationString: Not found "
                  "Missing in Localization\\AntiVirus\\ScanReport"),
            1u)
      << log;

  // A second initialisation fails and keeps the first handle.
  EXPECT_FALSE(reader.Initialize());
  EXPECT_EQ(Count(Log(), "LocalizationReaderTOLMCustomization::Initialize: multiple init"), 1u);
  EXPECT_EQ(reader.GetLocalizationString(QStringLiteral("Title"),
                                         QStringLiteral("Localization\\AntiVirus\\ScanReport")),
            QStringLiteral("Scan report"));
}

TEST_F(LocalizationReaderTest, WithoutCustomizationTheReaderDoesNotInitialise) {
  LocalizationReaderTOLMCustomization reader;
  EXPECT_FALSE(reader.Initialize());
  EXPECT_EQ(Count(Log(), "LocalizationReaderTOLMCustomization::Initialize: failed to init as 2"),
            1u)
      << Log();
  // A failed Initialize leaves the reader as it was before: lookups go on giving empty strings.
  EXPECT_EQ(reader.GetLocalizationString(QStringLiteral("Title"),
                                         QStringLiteral("Localization\\AntiVirus\\ScanReport")),
            QString());
}

}  // namespace
