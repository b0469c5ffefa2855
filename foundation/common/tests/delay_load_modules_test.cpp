// Resolver state per module, and the build flavours: the earlier form and the 64-bit builds,
// each in a probe module of its own beside the standard resolver of the test executable.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>

#include "delay_load_fixture.h"
#include "test_imports.h"
#include "win32/utf.h"

namespace {

using namespace delay_load_testing;

std::u16string Folder(const std::string& name) {
  return u"C:\\Program Files\\Norvane\\" + win32::Utf8ToUtf16(name);
}

class DelayLoadModulesTest : public DelayLoadTest {
 protected:
  // A copy of `library` for each family, each named in that family's key.
  void MapPerFamily(const char* library, std::initializer_list<int> families) {
    for (int family : families) {
      std::u16string windowsFolder = Folder(std::string(library) + "_" + std::to_string(family));
      copies_[std::string(library) + std::to_string(family)] = Place(library, windowsFolder);
      std::u16string dll = win32::Utf8ToUtf16(library);
      Map(family, dll + u".dll", REG_SZ, windowsFolder + u"\\" + dll + u".dll");
    }
  }
  const fs::path& Copy(const char* library, int family) {
    return copies_[std::string(library) + std::to_string(family)];
  }

 private:
  std::map<std::string, fs::path> copies_;
};

// Two modules in one process: one switches the executable-folder search off and binds with
// family 1400, the other keeps the defaults; neither changes the other nor the executable.
TEST_F(DelayLoadModulesTest, EachModuleKeepsItsOwnFamilyAndOptions) {
  MapPerFamily("DelayTestAlpha", {100, 1400});
  MapPerFamily("DelayTestDeps", {100, 1400});
  Probe one("DelayProbeOne");
  Probe two("DelayProbeTwo");

  ASSERT_EQ(one.SetOption(0, 0), 0);
  ASSERT_EQ(one.Load("alpha", 1400), 0);
  ASSERT_EQ(two.Load("alpha", 100), 0);
  ASSERT_EQ(DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr), 0);

  EXPECT_TRUE(SameFile(one.Where("alpha"), Copy("DelayTestAlpha", 1400)));
  EXPECT_TRUE(SameFile(two.Where("alpha"), ExecutableFolder() / "DelayTestAlpha.so"));
  EXPECT_TRUE(SameFile(alpha::DelayTestAlpha_Where(), ExecutableFolder() / "DelayTestAlpha.so"));
  // Later bindings outside any call use each module's own family.
  EXPECT_TRUE(SameFile(one.Where("deps"), Copy("DelayTestDeps", 1400)));
  EXPECT_TRUE(SameFile(two.Where("deps"), Copy("DelayTestDeps", 100)));
  DelayLoadDependencyInfo block{};
  EXPECT_EQ(one.DependencyBlocks(&block), 1);
  EXPECT_EQ(block.family, 1400);
  EXPECT_EQ(block.searchExecutableFolder, 0u);
  EXPECT_EQ(two.DependencyBlocks(&block), 1);
  EXPECT_EQ(block.family, 100);
  EXPECT_EQ(block.searchExecutableFolder, 1u);
}

TEST_F(DelayLoadModulesTest, UnloadInOneModuleLeavesTheOtherModulesBindingAlone) {
  Probe one("DelayProbeOne");
  Probe two("DelayProbeTwo");
  ASSERT_EQ(one.Load("alpha", 100), 0);
  ASSERT_EQ(two.Load("alpha", 100), 0);

  EXPECT_EQ(one.Unload("alpha"), 0);

  // The other module's reference keeps the library loaded and its binding working.
  EXPECT_TRUE(IsLoaded(ExecutableFolder() / "DelayTestAlpha.so"));
  EXPECT_TRUE(SameFile(two.Where("alpha"), ExecutableFolder() / "DelayTestAlpha.so"));
  EXPECT_EQ(DelayUnloadLibrary(alpha::DelayTestAlpha_DelayLoadInitialize), 2);
}

// When a module ends, its resolver goes with it; the libraries it bound stay loaded.
TEST_F(DelayLoadModulesTest, LibrariesBoundByAModuleStayLoadedWhenTheModuleEnds) {
  fs::path alphaFile = ExecutableFolder() / "DelayTestAlpha.so";
  {
    Probe one("DelayProbeOne");
    ASSERT_EQ(one.Load("alpha", 100), 0);
    ASSERT_TRUE(one.Close());
  }
  EXPECT_TRUE(IsLoaded(alphaFile));
  // Drop the reference the ended module left behind, for the tests after this one.
  if (void* handle = ::dlopen(alphaFile.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(handle);
    ::dlclose(handle);
  }
  // A module loaded afresh starts with a resolver of its own again.
  Probe again("DelayProbeOne");
  ASSERT_EQ(again.SetOption(0, 0), 0);
  EXPECT_EQ(again.Load("alpha", 100), 1);
}

// The earlier form: the family is that of the running call, and 100 at all other times.
TEST_F(DelayLoadModulesTest, EarlierFormFallsBackToFamily100AfterEveryCall) {
  MapPerFamily("DelayTestDeps", {100, 1400});
  MapPerFamily("DelayTestBravo", {100, 1400});
  Probe earlier("DelayProbeEarlier");

  ASSERT_EQ(earlier.Load("alpha", 1400), 0);

  EXPECT_TRUE(SameFile(earlier.Where("deps"), Copy("DelayTestDeps", 100)));
  DelayLoadDependencyInfo block{};
  EXPECT_EQ(earlier.DependencyBlocks(&block), 1);
  EXPECT_EQ(block.size, 12u);
  EXPECT_EQ(block.family, 100);
  EXPECT_EQ(block.searchExecutableFolder, 1u);
  const char16_t* folder = block.preferredFolder;  // a packed field: read, not referenced
  EXPECT_EQ(folder, nullptr);
  ASSERT_EQ(earlier.Load("bravo", 1400), 0);
  EXPECT_TRUE(SameFile(earlier.Where("bravo"), Copy("DelayTestBravo", 1400)));
}

TEST_F(DelayLoadModulesTest, EarlierFormOffersTheFamilyOfTheRunningCall) {
  MapPerFamily("DelayTestDeps", {100, 1400});
  Probe earlier("DelayProbeEarlier");

  ASSERT_EQ(earlier.Load("deps", 1400), 0);

  EXPECT_TRUE(SameFile(earlier.Where("deps"), Copy("DelayTestDeps", 1400)));
  DelayLoadDependencyInfo block{};
  EXPECT_EQ(earlier.DependencyBlocks(&block), 1);
  EXPECT_EQ(block.size, 12u);
  EXPECT_EQ(block.family, 1400);
}

TEST_F(DelayLoadModulesTest, EarlierFormKeepsOptionsAndUnloading) {
  Place("DelayTestAlpha", u"C:\\Windows\\System32");
  Probe earlier("DelayProbeEarlier");
  ASSERT_EQ(earlier.SetOption(0, 0), 0);
  ASSERT_EQ(earlier.Load("alpha", 100), 0);
  EXPECT_TRUE(
      SameFile(earlier.Where("alpha"), root() / "drive_c/Windows/System32/DelayTestAlpha.so"));
  EXPECT_EQ(earlier.Unload("alpha"), 0);
  EXPECT_EQ(earlier.Unload("alpha"), 2);
}

// The newer 64-bit build: a 20-byte block, the family back to 100 after each call, and no
// unload or option operations.
TEST_F(DelayLoadModulesTest, SixtyFourBitBuildFallsBackToFamily100AndOffersTheLongBlock) {
  MapPerFamily("DelayTestDeps", {100, 1400});
  Probe probe("DelayProbe64");

  ASSERT_EQ(probe.Load("alpha", 1400), 0);

  EXPECT_TRUE(SameFile(probe.Where("deps"), Copy("DelayTestDeps", 100)));
  DelayLoadDependencyInfo block{};
  EXPECT_EQ(probe.DependencyBlocks(&block), 1);
  EXPECT_EQ(block.size, 20u);
  EXPECT_EQ(block.family, 100);
  EXPECT_EQ(block.searchExecutableFolder, 1u);
  const char16_t* folder = block.preferredFolder;  // a packed field: read, not referenced
  EXPECT_EQ(folder, nullptr);
  EXPECT_EQ(probe.SetOption(0, 0), -1);
  EXPECT_EQ(probe.Unload("alpha"), -1);
}

TEST_F(DelayLoadModulesTest, OlderSixtyFourBitBuildOffersTheShortBlock) {
  MapPerFamily("DelayTestDeps", {100});
  Probe probe("DelayProbe64Older");

  ASSERT_EQ(probe.Load("deps", 100), 0);

  DelayLoadDependencyInfo block{};
  EXPECT_EQ(probe.DependencyBlocks(&block), 1);
  EXPECT_EQ(block.size, 12u);
}

// The 64-bit builds read the map in the 64-bit view and then in the 32-bit view; the standard
// build reads the process's view only.
TEST_F(DelayLoadModulesTest, SixtyFourBitBuildFindsAMapEntryOfThe32BitView) {
  fs::path copy = Place("DelayTestBravo", Folder("Wow"));
  Map(100, u"DelayTestBravo.dll", REG_SZ, Folder("Wow") + u"\\DelayTestBravo.dll", KEY_WOW64_32KEY);
  Probe probe("DelayProbe64");
  Probe standard("DelayProbeOne");

  EXPECT_EQ(standard.Load("bravo", 100), 1);
  ASSERT_EQ(probe.Load("bravo", 100), 0);
  EXPECT_TRUE(SameFile(probe.Where("bravo"), copy));
}

TEST_F(DelayLoadModulesTest, SixtyFourBitBuildPrefersThe64BitView) {
  fs::path wide = Place("DelayTestBravo", Folder("Wide"));
  Place("DelayTestBravo", Folder("Wow"));
  Map(100, u"DelayTestBravo.dll", REG_SZ, Folder("Wow") + u"\\DelayTestBravo.dll", KEY_WOW64_32KEY);
  Map(100, u"DelayTestBravo.dll", REG_SZ, Folder("Wide") + u"\\DelayTestBravo.dll",
      KEY_WOW64_64KEY);
  Probe probe("DelayProbe64");

  ASSERT_EQ(probe.Load("bravo", 100), 0);
  EXPECT_TRUE(SameFile(probe.Where("bravo"), wide));
}

}  // namespace
