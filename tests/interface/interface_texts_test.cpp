// The product's windows dressed by the run's sample customization, as scripts/prepare installs
// it: every dialog of the small programs that the dialog driver opens shows no placeholder (the
// toolkit's U+25BA and key, or a "%key%" of the terms offer) and no text that its control cuts
// off; and the sample gives every text, link and style constant that the programs and plug-ins
// read, each set once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brenlow/customization_reader.h"
#include "dialog_driver.h"
#include "msiexec/stored_password.h"
#include "win32/path.h"
#include "win32/userenv.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using norvui_test::DialogDriver;
using norvui_test::DialogOptions;
using win32::testing::RunProgram;

// SetUp passes this account to SeedAccount before any test opens a dialog under it. It is not
// root, so the files that SetUp installs have to be readable to others.
constexpr uid_t kUser = 65534;

// A text of the sample that reached a window as the program's stand-in for a missing one.
std::string Placeholder(const QString& text) {
  // The toolkit's mark is looked for first and gives back the whole text, so that a failure
  // message shows the key beside it. Otherwise just the first "%key%" comes back: "Read
  // %LicenseTerms% first" gives "%LicenseTerms%", while "50% off" gives an empty string, because
  // no closing percent sign follows the letters. Empty means that the text is finished.
  if (text.contains(QChar(0x25BA))) return text.toStdString();
  const QRegularExpression key(QStringLiteral("%[A-Za-z_]+%"));
  const auto match = key.match(text);
  return match.hasMatch() ? match.captured(0).toStdString() : std::string();
}

// Gives each test a machine with the sample already installed, so a test merely starts a program
// through DialogDriver, hands the open dialog to ExpectFinished and closes it. As() builds the
// driver's options.
class InterfaceTextsTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RunProgram(MACHINE_PATH, {"check"}).exitCode, 0);
    // Truncation makes ui_control=1 the file's whole content, whatever it held. The stream creates
    // no folders, so root()/machine must exist by now.
    std::ofstream(root() / "machine" / "system", std::ios::trunc) << "ui_control=1\n";
    ASSERT_EQ(win32::userenv::SeedAccount(kUser), static_cast<DWORD>(ERROR_SUCCESS));
    // Each Windows library name is mapped to a path that the build passes in, under the same 100
    // with which the customization reader is initialized below.
    for (const auto& [name, path] :
         std::vector<std::pair<std::u16string, const char*>>{{u"Brenlow.dll", BRENLOW_PATH},
                                                             {u"Bexlo.dll", BEXLO_PATH},
                                                             {u"Hollin_32.dll", HOLLIN_32_PATH},
                                                             {u"Keltra_32.dll", KELTRA_32_PATH}})
      ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, path));
    // The sample as the preparation installs it: an administrators' folder of the product.
    const fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    // The modes are set explicitly because those of newly created folders depend on the umask, and
    // kUser must be able to pass through them. The walk covers Customization, Norvane and Program
    // Files and stops before drive_c itself.
    for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    // The iterator does not descend, so the sample has to be a flat folder of files. 0644 makes
    // the copies readable to kUser whatever mode the sources have.
    for (const auto& entry : fs::directory_iterator(CUSTOMIZATION_DIR)) {
      fs::copy_file(entry.path(), folder / entry.path().filename());
      fs::permissions(folder / entry.path().filename(), fs::perms(0644));
    }
  }

  // Every visible control of the dialog shown now: no placeholder, a text that fits.
  static void ExpectFinished(const DialogDriver& dialog, const std::string& what) {
    // A fatal assertion leaves just this helper, and the calling test goes on to its next step.
    // The other checks are non-fatal, so one run reports each unfinished control of the dialog.
    const QJsonObject list = dialog.List();
    ASSERT_FALSE(list.isEmpty()) << what;
    const QString title = list.value("title").toString();
    EXPECT_FALSE(title.isEmpty()) << what;
    EXPECT_EQ(Placeholder(title), "") << what << ": the title";
    for (const QJsonValue& value : list.value("controls").toArray()) {
      const QJsonObject control = value.toObject();
      // A control without a "visible" entry counts as hidden here, because toBool() falls back to
      // false.
      if (!control.value("visible").toBool()) continue;
      const std::string where = what + ", control " + std::to_string(control.value("id").toInt());
      EXPECT_EQ(Placeholder(control.value("text").toString()), "") << where;
      for (const QJsonValue& item : control.value("items").toArray())
        EXPECT_EQ(Placeholder(item.toString()), "") << where;
      // Here the fallback is true: a control for which the driver reports no "image" or no "fits"
      // passes, and just an explicit false fails.
      EXPECT_TRUE(control.value("image").toBool(true)) << where << ": no image";
      EXPECT_TRUE(control.value("fits").toBool(true))
          << where << ": \"" << control.value("text").toString().toStdString() << "\" does not fit "
          << QJsonDocument(control.value("geometry").toArray()).toJson().constData();
    }
  }

  static DialogOptions As(uid_t uid, int templateId, bool logOption = true) {
    DialogOptions options;
    options.uid = uid;
    options.templateId = templateId;
    options.logOption = logOption;
    return options;
  }
};

// After "-c" and the script, bash takes "ravost" as $0, so "$@" begins with RAVOST_PATH. With the
// two log arguments added there are four, and the slice keeps 4 - 2 = 2 of them: the program and
// /testui. exec then replaces the shell, so Wait() reports the uninstaller's own exit code.
TEST_F(InterfaceTextsTest, TheUninstallersThreeDialogsShowTheSampleTextsWhole) {
  // The password is stored in the 32-bit registry view before the uninstaller starts. The test
  // just looks at the password dialog and leaves it with Escape, so "pw" is not typed anywhere.
  ASSERT_EQ(RunProgram(REG_PATH, {"add", "HKLM\\SOFTWARE\\Norvane\\Halvrin", "/v",
                                  "UninstallationPassword", "/t", "REG_SZ", "/d",
                                  stored_password::MakeSlowForm("pw", 1000), "/reg:32", "/f"})
                .exitCode,
            0);
  // The driver's "--log FILE" is left off the uninstaller's command line.
  DialogDriver dialog("ravost", "/bin/bash",
                      {"-c", "exec \"${@:1:$#-2}\"", "ravost", RAVOST_PATH, "/testui"},
                      As(kUser, 101));
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "")) << why;
  ExpectFinished(dialog, "the confirmation");
  ASSERT_EQ(dialog.Click(2), 0);
  // One process shows the three dialogs in turn, in the order 101, 104, 102. Start deals with the
  // first; for the later ones the driver is pointed at the next template after the click, and the
  // list is polled until it is no longer empty, since the next window takes a moment to appear.
  dialog.SetTemplate(104);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !dialog.List().isEmpty(); }));
  ExpectFinished(dialog, "the disabled uninstallation");
  ASSERT_EQ(dialog.Click(2), 0);
  dialog.SetTemplate(102);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !dialog.List().isEmpty(); }));
  ExpectFinished(dialog, "the password");
  ASSERT_EQ(dialog.Key("Escape"), 0);
  EXPECT_EQ(dialog.Wait(), 0);
}

// This tool runs as uid 0 and without the driver's log option, unlike the uninstaller, which runs
// as kUser.
TEST_F(InterfaceTextsTest, TheClearingToolsConfirmationShowsTheSampleTextsWhole) {
  DialogDriver dialog("brask", BRASK_PATH, {}, As(0, 103, false));
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "")) << why;
  ExpectFinished(dialog, "the confirmation");
  ASSERT_EQ(dialog.Click(2), 0);
  EXPECT_EQ(dialog.Wait(), 0);
}

TEST_F(InterfaceTextsTest, TheLaunchersDotNetDialogShowsTheSampleTextsWhole) {
  DialogDriver dialog("lanth", LANTH_PATH, {"--testui"}, As(kUser, 101, false));
  std::string why;
  ASSERT_TRUE(dialog.Start(&why, "")) << why;
  ExpectFinished(dialog, "the .NET dialog");
  ASSERT_EQ(dialog.Click(1), 0);
  EXPECT_EQ(dialog.Wait(), 0);
}

TEST_F(InterfaceTextsTest, EveryRestartDialogShowsTheSampleTextsWhole) {
  // Each type gets a process and a driver name of its own, though the template is 103 throughout.
  // A type that fails to start ends the test, so the types after it are not tried.
  for (const char* type :
       {"update", "critical", "virus", "spyware", "scheduled_scan", "malfunction", "trabo"}) {
    DialogOptions options = As(kUser, 103, false);
    options.extraEnv = {"TOLM_TEST_PELDRIN_NOW=1700000000"};
    DialogDriver dialog(std::string("peldrin_") + type, PELDRIN_PATH, {"--type", type}, options);
    std::string why;
    ASSERT_TRUE(dialog.Start(&why, "")) << type << ": " << why;
    ExpectFinished(dialog, std::string("the restart dialog of ") + type);
    // The dialog is ended by the driver instead of by a button, so no exit code is checked here.
    dialog.Stop();
  }
}

// What the programs and plug-ins read that no dialog above shows: the terms offer's texts and
// links, the action center's, the common settings' customization and links, the images.
TEST_F(InterfaceTextsTest, TheSampleGivesEveryTextLinkAndStyleConstantTheProductReads) {
  TOLMCustomizationReaderHandle reader = nullptr;
  ASSERT_EQ(TOLMCustomizationReader_Initialize(100, &reader), 0);
  const std::map<std::u16string, std::vector<std::u16string>> texts = {
      {u"Localization\\EultPlugin",
       {u"EultChangedTitle", u"EultChangedText", u"LicenseTerms", u"PrivacyPolicy", u"Accept",
        u"EultAcceptedText"}},
      {u"Localization\\ActionCenter",
       {u"TitleEmpty", u"MessageEmpty", u"ButtonClose", u"ButtonLater"}},
      {u"Localization\\Uninstall", {u"InvalidPassword"}},
      {u"Localization\\UpdateFlyer", {u"Title", u"Content", u"Details"}},
      {u"Localization\\EventHistory",
       {u"ProductInstalled", u"ProductUpdated", u"WhatsNew", u"Yes", u"No", u"ConfirmDescription"}},
      {u"Localization\\Customizable\\Strings", {u"ProductName"}},
      {u"Product\\Information", {u"name"}},
      {u"Product\\Customization",
       {u"HidePrivacySettingsSendUsageData", u"ShowCentralManagementSettings"}},
      {u"Product\\Links", {u"LicenseTerms", u"PrivacyPolicy", u"RuvoPrivacyPolicy", u"DotNetHelp"}},
  };
  // Non-fatal checks let one run name each missing text, as "section:key". A key that is present
  // but empty counts as missing.
  for (const auto& [section, keys] : texts) {
    for (const std::u16string& key : keys) {
      const char16_t* text =
          TOLMCustomizationReader_GetString(reader, section.c_str(), key.c_str());
      EXPECT_TRUE(text != nullptr && *text != 0)
          << QString::fromStdU16String(section + u":" + key).toStdString();
    }
  }
  // rfind with position 0 matches at the start alone, so it is a prefix test. DotNetHelp is not in
  // this list: it has to be non-empty, but its scheme is not checked.
  for (const std::u16string link : {u"LicenseTerms", u"PrivacyPolicy", u"RuvoPrivacyPolicy"}) {
    const char16_t* text =
        TOLMCustomizationReader_GetString(reader, u"Product\\Links", link.c_str());
    EXPECT_TRUE(text != nullptr && std::u16string(text).rfind(u"https://", 0) == 0)
        << QString::fromStdU16String(link).toStdString();
  }
  for (const std::u16string name :
       {u"C1", u"C2", u"C7", u"UPDATE_MESSAGE", u"IMAGE_STATUS_INFO", u"IMAGE_STATUS_WARNING",
        u"IMAGE_STATUS_ERROR", u"TITLE_BAR_ICON"}) {
    const char16_t* value = TOLMCustomizationReader_GetStyleConstant(reader, name.c_str());
    // Fatal, because the value is turned into a path further down and must not be null.
    ASSERT_TRUE(value != nullptr && *value != 0) << QString::fromStdU16String(name).toStdString();
    // The two-character names C1, C2 and C7 need no more than a value. The remaining names,
    // UPDATE_MESSAGE among them, must hold a Windows path that leads to an existing regular file.
    if (name.rfind(u"C", 0) == 0 && name.size() == 2) continue;
    const auto file = win32::ToPosixPath(value);
    EXPECT_TRUE(file && fs::is_regular_file(*file))
        << QString::fromStdU16String(value).toStdString();
  }
  TOLMCustomizationReader_Release(&reader);
}

// A key set twice in one section leaves the reader one of the two: the sample sets each once.
TEST_F(InterfaceTextsTest, TheSampleSetsEveryKeyOnce) {
  // The files are read as plain text because the reader would hide a repeated key. The set starts
  // anew for each file, so 100.txt and 200.txt may both set the same key.
  for (const char* name : {"100.txt", "200.txt"}) {
    std::ifstream in(fs::path(CUSTOMIZATION_DIR) / name);
    std::string section;
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        // Lowercasing makes names that differ just in case count as the same. The set is not
        // emptied at a new section, so a key repeated where a section is opened a second time is
        // found too.
        section = QString::fromStdString(line).toLower().toStdString();
        continue;
      }
      // The section keeps its brackets, which separate it from the key: "DotNetHelp=x" under
      // "[Product\Links]" becomes "[product\links]dotnethelp". A line without "=" is taken whole
      // as the key.
      const std::string key =
          section + QString::fromStdString(line.substr(0, line.find('='))).toLower().toStdString();
      EXPECT_TRUE(seen.insert(key).second) << name << ": " << key << " is set twice";
    }
  }
}

}  // namespace
