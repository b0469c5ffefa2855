// The customization reader over real files in a fresh machine root: texts and style constants,
// the family fallback, handles, and the files it refuses to trust.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brenlow/customization_reader.h"
#include "customization_file.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;

// Puts customization files into the fixture's machine root, opens them through the exported C
// functions and compares the answers, then feeds raw texts straight to the parser. The handle
// tests follow one path: Write, Initialize with a family number, lookups, Release. Results are
// Win32 error numbers, 0 for success, and a refused or malformed file must also leave the handle
// null. The text below is the well-formed sample; its spaces around "=", its "+=" line and its
// mixed case are each relied on by an expectation further down.
const char* kCustomization =
    "# the product's texts\n"
    "[Localization\\UpdateFlyer]\n"
    "Title = Product updated\n"
    "Content=Version %VERSION% is installed.\n"
    "Content+=Restart when you can.\n"
    "[Product\\Customization]\n"
    "FriendlyVersion=2.5\n"
    "[@Style]\n"
    "UPDATE_MESSAGE=C:\\Program Files\\Norvane\\Customization\\update.html\n"
    "C2=#12ab34\n";

class BrenlowTest : public win32::testing::MachineTest {
 protected:
  fs::path Folder() { return root() / "drive_c/Program Files/Norvane/Customization"; }
  // Stores the text as the family's file, so family 100 becomes 100.txt. Modes are set explicitly
  // because the process umask would otherwise decide them, and the reader refuses files and
  // folders that are writable by all.
  void Write(int family, const std::string& text) {
    fs::create_directories(Folder());
    // Visits Customization and then Norvane, and stops before Program Files.
    for (auto p = Folder(); p != root() / "drive_c/Program Files"; p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    fs::path file = Folder() / (std::to_string(family) + ".txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // anything reads it.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
  }
};

TEST_F(BrenlowTest, TextsAndStyleConstantsBelongToTheHandleUntilReleased) {
  Write(100, kCustomization);
  TOLMCustomizationReaderHandle handle = nullptr;
  ASSERT_EQ(TOLMCustomizationReader_Initialize(100, &handle), 0);
  ASSERT_NE(handle, nullptr);
  const char16_t* title =
      TOLMCustomizationReader_GetString(handle, u"Localization\\UpdateFlyer", u"Title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(std::u16string(title), u"Product updated");
  // Section and key are found whatever their case, and the "+=" line joins the earlier text after
  // a line break.
  EXPECT_EQ(std::u16string(TOLMCustomizationReader_GetString(handle, u"localization\\updateflyer",
                                                             u"CONTENT")),
            u"Version %VERSION% is installed.\nRestart when you can.");
  EXPECT_EQ(std::u16string(TOLMCustomizationReader_GetString(handle, u"Product\\Customization",
                                                             u"FriendlyVersion")),
            u"2.5");
  // A missing key in a known section and, below, a missing section give the same null.
  EXPECT_EQ(TOLMCustomizationReader_GetString(handle, u"Localization\\UpdateFlyer", u"Details"),
            nullptr);
  EXPECT_EQ(TOLMCustomizationReader_GetString(handle, u"Nowhere", u"Title"), nullptr);
  EXPECT_EQ(std::u16string(TOLMCustomizationReader_GetStyleConstant(handle, u"UPDATE_MESSAGE")),
            u"C:\\Program Files\\Norvane\\Customization\\update.html");
  EXPECT_EQ(std::u16string(TOLMCustomizationReader_GetStyleConstant(handle, u"c2")), u"#12ab34");
  EXPECT_EQ(TOLMCustomizationReader_GetStyleConstant(handle, u"C7"), nullptr);
  // A style constant is not a section's key, nor the other way round.
  EXPECT_EQ(TOLMCustomizationReader_GetString(handle, u"@Style", u"C2"), nullptr);
  EXPECT_EQ(TOLMCustomizationReader_GetStyleConstant(handle, u"Title"), nullptr);

  // Release nulls the variable it is given, so a copy is needed to present the old value again.
  // That stale value must be recognised: 6 (ERROR_INVALID_HANDLE) from a second Release and null
  // from a lookup. A null argument is a different error, 87 (ERROR_INVALID_PARAMETER).
  TOLMCustomizationReaderHandle copy = handle;
  EXPECT_EQ(TOLMCustomizationReader_Release(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(TOLMCustomizationReader_Release(&copy), 6);
  EXPECT_EQ(TOLMCustomizationReader_GetString(copy, u"Localization\\UpdateFlyer", u"Title"),
            nullptr);
  EXPECT_EQ(TOLMCustomizationReader_Release(nullptr), 87);
}

// The order of the steps matters: with no file at all the answer is 2 (ERROR_FILE_NOT_FOUND), with
// only 100.txt family 130 reads 2.5 from it, and once 130.txt exists its own 3.0 wins.
TEST_F(BrenlowTest, AFamilyWithoutAFileOfItsOwnReadsTheProductsCustomization) {
  TOLMCustomizationReaderHandle handle = nullptr;
  EXPECT_EQ(TOLMCustomizationReader_Initialize(100, &handle), 2);
  EXPECT_EQ(handle, nullptr);
  Write(100, kCustomization);
  ASSERT_EQ(TOLMCustomizationReader_Initialize(130, &handle), 0);
  EXPECT_EQ(std::u16string(TOLMCustomizationReader_GetString(handle, u"Product\\Customization",
                                                             u"FriendlyVersion")),
            u"2.5");
  TOLMCustomizationReader_Release(&handle);
  Write(130, "[Product\\Customization]\nFriendlyVersion=3.0\n");
  ASSERT_EQ(TOLMCustomizationReader_Initialize(130, &handle), 0);
  EXPECT_EQ(std::u16string(TOLMCustomizationReader_GetString(handle, u"Product\\Customization",
                                                             u"FriendlyVersion")),
            u"3.0");
  TOLMCustomizationReader_Release(&handle);
  EXPECT_EQ(TOLMCustomizationReader_Initialize(0, &handle), 87);
  EXPECT_EQ(TOLMCustomizationReader_Initialize(100, nullptr), 87);
}

// Each case starts from an acceptable file and changes one thing about it or its folder;
// Initialize must then answer 5 (ERROR_ACCESS_DENIED). Giving files to account 65534 needs the
// test to run with the right to chown.
TEST_F(BrenlowTest, FilesAnotherAccountCouldChangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& file)> spoil;
  };
  const Case cases[] = {
      {"file writable by all", [](auto&, auto& file) { ::chmod(file.c_str(), 0666); }},
      {"file of another account",
       [](auto&, auto& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
      {"folder of another account",
       [](auto& folder, auto&) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }},
      {"folder writable by all", [](auto& folder, auto&) { ::chmod(folder.c_str(), 0777); }},
      {"file is a link",
       [](auto& folder, auto& file) {
         // The link's target keeps its good owner and mode, so only the link itself can cause the
         // refusal.
         fs::rename(file, folder / "real.txt");
         fs::create_symlink(folder / "real.txt", file);
       }},
  };
  for (const auto& c : cases) {
    // Write resets modes but not owners, and would write through a link left by an earlier case,
    // so the folder is built anew.
    fs::remove_all(Folder());
    Write(100, kCustomization);
    c.spoil(Folder(), Folder() / "100.txt");
    TOLMCustomizationReaderHandle handle = nullptr;
    EXPECT_EQ(TOLMCustomizationReader_Initialize(100, &handle), 5) << c.name;
    EXPECT_EQ(handle, nullptr);
  }
}

TEST_F(BrenlowTest, AMalformedFileGivesNoHandle) {
  // The section name lacks its "]", which Initialize reports as 11 (ERROR_BAD_FORMAT).
  Write(100, "[Broken\nKey=Value\n");
  TOLMCustomizationReaderHandle handle = nullptr;
  EXPECT_EQ(TOLMCustomizationReader_Initialize(100, &handle), 11);
  EXPECT_EQ(handle, nullptr);
}

TEST(CustomizationFile, MalformedLinesAreNamed) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Lines count from 1, and a valid "[A]" ahead of the bad line shows that the error names the
  // line at fault and not the first one.
  const Case cases[] = {
      {"Key=Value\n", "line 1: a key before the first section"},
      {"[A]\n[B\n", "line 2: a section name without its closing ']'"},
      {"[]\n", "line 1: an empty, overlong or invalid section name"},
      {"[A]\njust words\n", "line 2: neither a section, a key nor a comment"},
      {"[A]\n=value\n", "line 2: an empty, overlong or invalid key name"},
      {"[A]\nK=\xff\xfe\n", "line 2: a text that is not UTF-8"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(brenlow::ParseCustomization(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // A byte order mark and CRLF line ends are accepted, only the first "=" splits key from value,
  // and names are stored in lower case.
  auto parsed = brenlow::ParseCustomization("\xEF\xBB\xBF[A]\r\nK=v=w\r\nE=\r\n", &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->sections[u"a"][u"k"], u"v=w");
  EXPECT_EQ(parsed->sections[u"a"][u"e"], u"");
  // One byte over the limit; the text is a single comment line, so its size is the only reason to
  // refuse it.
  EXPECT_FALSE(brenlow::ParseCustomization(std::string(brenlow::kMaxFileBytes + 1, '#'), &error));
}

TEST_F(BrenlowTest, TheLibraryLoadsByItsWindowsNameWithEveryExport) {
  // The build supplies a host path, which LoadLibraryW needs in its Windows form.
  HMODULE module = LoadLibraryW(win32::ToWindowsPath(BRENLOW_PATH).c_str());
  ASSERT_NE(module, nullptr);
  for (const char* name :
       {"TOLMCustomizationReader_InitializeDelayLoading", "TOLMCustomizationReader_Initialize",
        "TOLMCustomizationReader_GetString", "TOLMCustomizationReader_GetStyleConstant",
        "TOLMCustomizationReader_Release"})
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  FreeLibrary(module);
}

}  // namespace
