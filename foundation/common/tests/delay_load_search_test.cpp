// Where the resolver finds a library: the executable's folder, the registry map of the family,
// the system folder, and what it hands to the loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "delay_load_fixture.h"
#include "test_imports.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"

// A table without a library name.
namespace nameless {
// The name handed to the macro is what the resolver reports back in the error record, so the test
// that uses this table can check error.library directly.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestNameless_DelayLoadInitialize);
}  // namespace nameless

// Bravo's table as a module of the 32-bit flavour declares it.
namespace bravo32 {
// Written out field by field because the fourth field, KEY_WOW64_32KEY, fixes the registry view
// for this table. It names the same DLL as bravo::kLibrary but is bound separately, so one table
// can fail to bind while the other succeeds.
inline constinit DelayLoadDescriptor kLibrary{DELAY_LOAD_ATTRIBUTE_RELATIVE, "DelayTestBravo.dll",
                                              false, KEY_WOW64_32KEY};
NORV_DELAY_IMPORT(kLibrary, const char*(), DelayTestBravo_Where);
}  // namespace bravo32

namespace {

using namespace delay_load_testing;

constexpr char16_t kMappedFolder[] = u"C:\\Program Files\\Norvane\\Mapped";
constexpr char16_t kSearchSystemFolder[] = u"C:\\Windows\\System32";

// One test library as a parametrised case sees it. The case hands init to DelayLoadLibrary and,
// once that gives 0, calls where to learn which file on disk was bound.
struct TestLibrary {
  // The stem without an extension: tests add ".dll" for the name the resolver works with and ".so"
  // for the file that lies on disk.
  const char* built;
  void (*init)();
  const char* (*where)();
};

// The precedence cases keep the address of this object and of kBravo, so both need static storage.
const TestLibrary kAlpha{"DelayTestAlpha", alpha::DelayTestAlpha_DelayLoadInitialize,
                         alpha::DelayTestAlpha_Where};
const TestLibrary kBravo{"DelayTestBravo", bravo::DelayTestBravo_DelayLoadInitialize,
                         bravo::DelayTestBravo_Where};

std::u16string DllName(const TestLibrary& library) {
  return win32::Utf8ToUtf16(library.built) + u".dll";
}

using DelayLoadSearchTest = DelayLoadTest;

TEST_F(DelayLoadSearchTest, LibraryBesideTheExecutableBindsFromThereAndLeavesTheRecordZero) {
  DelayLoadErrorInfo error;
  // Filling the record with 0x5A first makes any byte that a successful call leaves untouched show
  // up in the comparison below.
  std::memset(&error, 0x5A, sizeof(error));

  EXPECT_EQ(DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, &error), 0);

  DelayLoadErrorInfo zero{};
  // memcmp looks at the whole record, so stale bytes behind a name's terminator count as a failure
  // too, not just a wrong code or text.
  EXPECT_EQ(std::memcmp(&error, &zero, sizeof(zero)), 0);
  EXPECT_TRUE(SameFile(alpha::DelayTestAlpha_Where(), ExecutableFolder() / "DelayTestAlpha.so"));
  EXPECT_EQ(alpha::DelayTestAlpha_Add(2, 3), 5);
  // The name handed to the loader carries the executable's folder.
  ASSERT_FALSE(calls_.Loads().empty());
  // The loader is given the Windows spelling with ".dll", although the file that answers is
  // DelayTestAlpha.so. Checking front() also shows that this folder is tried before the other
  // places.
  EXPECT_EQ(calls_.Loads().front(),
            win32::ToWindowsPath(ExecutableFolder()) + u"\\DelayTestAlpha.dll");
}

enum class Found { kExecutableFolder, kRegistryMap, kSystemFolder, kNowhere };

struct PrecedenceCase {
  const char* name;
  const TestLibrary* library;  // Alpha lies beside the executable, Bravo does not
  // False makes the test call DelayLoadSetOption(0, 0); true leaves the option as the fixture has
  // it.
  bool searchExecutableFolder;
  bool mapped;
  bool inSystemFolder;
  Found expected;
};

// GoogleTest finds this overload through the namespace of PrecedenceCase and prints the case name;
// without it a failure would show the struct's raw bytes.
void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }

class DelayLoadPrecedenceTest : public DelayLoadTest,
                                public ::testing::WithParamInterface<PrecedenceCase> {};

// Sets up the places the case asks for, binds the library, then compares the file that was bound
// with the copy from the expected place. Every copy exports the same functions, so the path is
// what tells them apart.
TEST_P(DelayLoadPrecedenceTest, FirstPlaceThatHoldsTheLibraryWins) {
  const PrecedenceCase& c = GetParam();
  if (!c.searchExecutableFolder) DelayLoadSetOption(0, 0);
  // A path stays empty when its place is not filled, so a case that expects the map or the system
  // folder must also set the matching flag.
  fs::path mappedCopy, systemCopy;
  if (c.mapped) {
    mappedCopy = Place(c.library->built, kMappedFolder);
    Map(100, DllName(*c.library), REG_SZ,
        std::u16string(kMappedFolder) + u"\\" + DllName(*c.library));
  }
  if (c.inSystemFolder) systemCopy = Place(c.library->built, kSearchSystemFolder);

  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(100, c.library->init, &error);

  // The case ends here because calling where() would start another bind, and a direct call that
  // cannot bind throws DelayLoadException.
  if (c.expected == Found::kNowhere) {
    EXPECT_EQ(code, 1);
    EXPECT_STREQ(error.library, (std::string(c.library->built) + ".dll").c_str());
    return;
  }
  ASSERT_EQ(code, 0) << error.library;
  fs::path expected = c.expected == Found::kExecutableFolder
                          ? ExecutableFolder() / (std::string(c.library->built) + ".so")
                          : (c.expected == Found::kRegistryMap ? mappedCopy : systemCopy);
  EXPECT_TRUE(SameFile(c.library->where(), expected)) << c.library->where();
}

// In OptionOffLetsRegistryMapWin, for example, Alpha lies in all three places; switching the
// option off removes the first, so the mapped copy must win over the system one. Case names become
// part of the test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Search, DelayLoadPrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"ExecutableFolderBeforeRegistryMap", &kAlpha, true, true, true,
                       Found::kExecutableFolder},
        PrecedenceCase{"OptionOffLetsRegistryMapWin", &kAlpha, false, true, true,
                       Found::kRegistryMap},
        PrecedenceCase{"OptionOffWithoutMapFallsToSystemFolder", &kAlpha, false, false, true,
                       Found::kSystemFolder},
        PrecedenceCase{"RegistryMapBeforeSystemFolder", &kBravo, true, true, true,
                       Found::kRegistryMap},
        PrecedenceCase{"SystemFolderLast", &kBravo, true, false, true, Found::kSystemFolder},
        PrecedenceCase{"NowhereIsNotFound", &kBravo, true, false, false, Found::kNowhere}),
    [](const auto& info) { return std::string(info.param.name); });

class DelayLoadFamilyTest : public DelayLoadTest, public ::testing::WithParamInterface<int> {};

// Every family's key names a copy of its own; only the key of the caller's family is read.
TEST_P(DelayLoadFamilyTest, FamilySelectsItsRegistryMap) {
  // The position in this array is also the position in copies, so the family under test must
  // appear here; otherwise the index below would be 4, past the end.
  const int families[] = {0, 100, 1400, -1};
  fs::path copies[4];
  for (int i = 0; i < 4; ++i) {
    std::u16string folder =
        u"C:\\Program Files\\Norvane\\Family" + win32::Utf8ToUtf16(std::to_string(families[i]));
    copies[i] = Place("DelayTestBravo", folder);
    Map(families[i], u"DelayTestBravo.dll", REG_SZ, folder + u"\\DelayTestBravo.dll");
  }
  // A decoy: if the wrong key were read, or none, the call could still return 0, and the path
  // check would reveal it.
  Place("DelayTestBravo", kSearchSystemFolder);
  int family = GetParam();

  ASSERT_EQ(DelayLoadLibrary(family, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);

  // The difference between the found pointer and the start of the array is the index; family 1400
  // gives 2, which selects copies[2].
  int index =
      static_cast<int>(std::find(std::begin(families), std::end(families), family) - families);
  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), copies[index]));
  auto opens = calls_.KeyOpens();
  // A single open shows that the keys of the other three families were not tried on the way.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(win32::Utf16ToUtf8(opens[0].subKey), win32::Utf16ToUtf8(FamilyKey(family)));
  // This is KEY_READ with neither of the KEY_WOW64 view bits, so the process view decides where
  // the key is looked up.
  EXPECT_EQ(opens[0].access, 0x20019u);
}

INSTANTIATE_TEST_SUITE_P(Families, DelayLoadFamilyTest, ::testing::Values(0, 100, 1400, -1),
                         [](const auto& info) {
                           // GoogleTest does not accept a minus sign in a test name, so -1 becomes
                           // Minus1.
                           return info.param < 0 ? "Minus" + std::to_string(-info.param)
                                                 : std::to_string(info.param);
                         });

// Both keys hold a valid entry for the same DLL but point to different copies, so the bound path
// tells which key was read.
TEST_F(DelayLoadSearchTest, FamilyZeroReadsTheOlderKeyAndNotSubkeyZero) {
  fs::path older = Place("DelayTestBravo", u"C:\\Program Files\\Norvane\\Older");
  fs::path zero = Place("DelayTestBravo", u"C:\\Program Files\\Norvane\\Zero");
  Map(0, u"DelayTestBravo.dll", REG_SZ, u"C:\\Program Files\\Norvane\\Older\\DelayTestBravo.dll");
  HKEY key = nullptr;
  // The key is created by hand because Map(0, ...) writes to the older key, not to a subkey called
  // 0.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Norvane\\TOLM\\Delay Loading\\0", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string path = u"C:\\Program Files\\Norvane\\Zero\\DelayTestBravo.dll";
  // The registry takes the size in bytes with the terminator counted: the path has 48 characters,
  // so (48 + 1) * 2 gives 98.
  RegSetValueExW(key, u"DelayTestBravo.dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * 2));
  RegCloseKey(key);

  ASSERT_EQ(DelayLoadLibrary(0, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);
  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), older));
}

// The copy that ends up bound. kSystemCopy is the fallback, expected where the map value cannot be
// used and the search moves on.
enum class Loaded { kMappedCopy, kOtherSystemFile, kSystemCopy };

struct ValueCase {
  const char* name;
  DWORD type;
  std::u16string data;  // without the final terminator, which Map adds
  Loaded expected;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class DelayLoadRegistryValueTest : public DelayLoadTest,
                                   public ::testing::WithParamInterface<ValueCase> {};

// Puts Bravo in the mapped folder and twice in the system folder, once under another file name,
// and lets the registry value alone decide between the three. The call must return 0 in each case,
// because an unusable value leads on to the system folder instead of ending the search.
TEST_P(DelayLoadRegistryValueTest, ValueDecidesWhatTheLoaderGets) {
  const ValueCase& c = GetParam();
  fs::path mapped = Place("DelayTestBravo", kMappedFolder);
  fs::path system = Place("DelayTestBravo", kSearchSystemFolder);
  // The second file name lets a bare name in the map be told apart from the ordinary fallback,
  // since both end in the same folder.
  fs::path other = Place("DelayTestBravo", kSearchSystemFolder, "DelayTestBravoOther.so");
  ::setenv("DELAY_TEST_FOLDER", "C:\\Program Files\\Norvane\\Mapped", 1);
  // A number has no text form, so c.data is ignored for this type and four bytes holding 1 are
  // written.
  if (c.type == REG_DWORD) {
    DWORD one = 1;
    MapBytes(100, u"DelayTestBravo.dll", REG_DWORD, &one, sizeof(one));
  } else {
    Map(100, u"DelayTestBravo.dll", c.type, c.data);
  }

  ASSERT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);

  const fs::path& expected = c.expected == Loaded::kMappedCopy
                                 ? mapped
                                 : (c.expected == Loaded::kOtherSystemFile ? other : system);
  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), expected)) << bravo::DelayTestBravo_Where();
}

// Kept as a std::u16string so that + u'\0' can put a terminator inside a value, as the
// multi-string cases need; joining array literals would stop at the first zero.
const std::u16string kMappedFile = u"C:\\Program Files\\Norvane\\Mapped\\DelayTestBravo.dll";

// For MultiStringFirstStringCounts the data is the mapped path, a zero and a second path; reading
// stops at the zero, so the mapped copy is bound. With the zero in front, the first string is
// empty and the system copy is bound. In ExpandStringIsNotExpanded the variable does name the
// mapped folder, so getting the system copy proves that the text was taken literally.
INSTANTIATE_TEST_SUITE_P(
    Values, DelayLoadRegistryValueTest,
    ::testing::Values(
        ValueCase{"StringWithFullPath", REG_SZ, kMappedFile, Loaded::kMappedCopy},
        ValueCase{"ExpandStringIsNotExpanded", REG_EXPAND_SZ,
                  u"%DELAY_TEST_FOLDER%\\DelayTestBravo.dll", Loaded::kSystemCopy},
        ValueCase{"ExpandStringWithFullPath", REG_EXPAND_SZ, kMappedFile, Loaded::kMappedCopy},
        ValueCase{"MultiStringFirstStringCounts", REG_MULTI_SZ,
                  kMappedFile + u'\0' + u"C:\\Windows\\System32\\DelayTestBravoOther.dll",
                  Loaded::kMappedCopy},
        ValueCase{"MultiStringWithEmptyFirstStringIsEmpty", REG_MULTI_SZ, u'\0' + kMappedFile,
                  Loaded::kSystemCopy},
        ValueCase{"DwordIsMissing", REG_DWORD, u"", Loaded::kSystemCopy},
        ValueCase{"EmptyString", REG_SZ, u"", Loaded::kSystemCopy},
        ValueCase{"BareNameIsLookedForInTheSystemFolder", REG_SZ, u"DelayTestBravoOther.dll",
                  Loaded::kOtherSystemFile},
        ValueCase{"RelativePathIsRefused", REG_SZ,
                  u"..\\..\\Program Files\\Norvane\\Mapped\\DelayTestBravo.dll",
                  Loaded::kSystemCopy}),
    [](const auto& info) { return std::string(info.param.name); });

// With the search of its folder switched off, a bare name from the map is not looked for beside
// the executable either.
TEST_F(DelayLoadSearchTest, BareNameInMapHonoursTheExecutableFolderOption) {
  // Bravo's entry names Alpha's file, which lies beside the executable only.
  Map(100, u"DelayTestBravo.dll", REG_SZ, u"DelayTestAlpha.dll");
  // The next place after the map. If the bare name were still looked for beside the executable,
  // Alpha's file would be loaded and the call would give 2, as in the next test.
  fs::path system = Place("DelayTestBravo", kSearchSystemFolder);
  DelayLoadSetOption(0, 0);

  ASSERT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);
  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), system));
}

TEST_F(DelayLoadSearchTest, BareNameInMapIsFoundBesideTheExecutable) {
  Map(100, u"DelayTestBravo.dll", REG_SZ, u"DelayTestAlpha.dll");
  // This copy does have the export, so code 2 also shows that the search ends at the first file
  // that loads and does not go on when a procedure is missing from it.
  Place("DelayTestBravo", kSearchSystemFolder);
  DelayLoadErrorInfo error{};

  // Alpha's file has no Bravo exports: found, then the procedure is missing.
  EXPECT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, &error), 2);
  EXPECT_TRUE(IsLoaded(ExecutableFolder() / "DelayTestAlpha.so"));
}

TEST_F(DelayLoadSearchTest, EmptyLibraryNameIsNotSearchedAtAll) {
  // An empty name must not read the key's default value, nor load the folders themselves.
  Map(100, u"", REG_SZ, kMappedFile);
  // The file the entry points to exists, so a search that used the entry would reach the loader
  // and show up in Loads().
  Place("DelayTestBravo", kMappedFolder);
  DelayLoadErrorInfo error{};

  EXPECT_EQ(DelayLoadLibrary(100, nameless::DelayTestNameless_DelayLoadInitialize, &error), 1);
  EXPECT_STREQ(error.library, "");
  EXPECT_TRUE(calls_.Loads().empty());
  EXPECT_TRUE(calls_.KeyOpens().empty());
}

TEST_F(DelayLoadSearchTest, ProcessViewDecidesWhichRegistryViewTheMapIsReadIn) {
  fs::path mapped = Place("DelayTestBravo", kMappedFolder);
  Map(100, u"DelayTestBravo.dll", REG_SZ, kMappedFile, KEY_WOW64_32KEY);

  // The entry exists in the 32-bit view alone, and the process still reads the 64-bit one. A
  // direct call has no code to return, so the failure arrives as an exception.
  EXPECT_THROW(bravo::DelayTestBravo_Where(), DelayLoadException);
  win32::registry::SetProcessView(win32::registry::View::k32);
  // The same import succeeds now: the failed attempt above is not remembered, and the map is read
  // again in the new view.
  const char* where = bravo::DelayTestBravo_Where();
  // The view is state of the whole process, so it goes back to 64-bit before the check and later
  // tests start from the usual setting.
  win32::registry::SetProcessView(win32::registry::View::k64);
  EXPECT_TRUE(SameFile(where, mapped));
}

// A plain program (64-bit view) that links a library of the 32-bit flavour: the library's tables
// still find their siblings where an installation maps them for it.
TEST_F(DelayLoadSearchTest, ATableOfThe32BitFlavourReadsThe32BitViewWhateverTheProcessView) {
  fs::path mapped = Place("DelayTestBravo", kMappedFolder);
  Map(100, u"DelayTestBravo.dll", REG_SZ, kMappedFile, KEY_WOW64_32KEY);

  // The same entry is out of reach for the table that follows the process view, while the next
  // line reaches it through the table with a fixed view.
  EXPECT_THROW(bravo::DelayTestBravo_Where(), DelayLoadException);
  EXPECT_TRUE(SameFile(bravo32::DelayTestBravo_Where(), mapped));
  auto opens = calls_.KeyOpens();
  ASSERT_FALSE(opens.empty());
  // back() is the open made for bravo32; the failed attempt of bravo comes earlier in the list.
  EXPECT_EQ(opens.back().access, static_cast<REGSAM>(KEY_READ | KEY_WOW64_32KEY));
  EXPECT_STREQ(DelayLoadMapViewName(bravo32::kLibrary), "32-bit");
  EXPECT_STREQ(DelayLoadMapViewName(bravo::kLibrary), "64-bit");
  win32::registry::SetProcessView(win32::registry::View::k32);
  // The name changes with the process view for this table because its descriptor does not fix one.
  EXPECT_STREQ(DelayLoadMapViewName(bravo::kLibrary), "32-bit");
  win32::registry::SetProcessView(win32::registry::View::k64);
}

// Binds through the map of family 1400, then asks the library for the block it was handed while
// loading. The family in it must be the caller's, not a default.
TEST_F(DelayLoadSearchTest, LibraryWithDependencyExportReceivesTheSearchSettings) {
  Place("DelayTestDeps", kMappedFolder);
  Map(1400, u"DelayTestDeps.dll", REG_SZ, u"C:\\Program Files\\Norvane\\Mapped\\DelayTestDeps.dll");

  ASSERT_EQ(DelayLoadLibrary(1400, deps::DelayTestDeps_DelayLoadInitialize, nullptr), 0);

  DelayLoadDependencyInfo block{};
  EXPECT_EQ(deps::DelayTestDeps_Blocks(&block), 1);
  EXPECT_EQ(block.size, 16u);
  EXPECT_EQ(block.family, 1400);
  EXPECT_EQ(block.searchExecutableFolder, 1u);
  const char16_t* folder = block.preferredFolder;  // a packed field: read, not referenced
  EXPECT_EQ(folder, nullptr);
}

TEST_F(DelayLoadSearchTest, DependencyBlockTellsWhenTheExecutableFolderIsNotSearched) {
  // With the option off and no map entry for family 100, the system folder is the place left where
  // the library can be found.
  Place("DelayTestDeps", kSearchSystemFolder);
  DelayLoadSetOption(0, 0);

  ASSERT_EQ(DelayLoadLibrary(100, deps::DelayTestDeps_DelayLoadInitialize, nullptr), 0);

  DelayLoadDependencyInfo block{};
  EXPECT_EQ(deps::DelayTestDeps_Blocks(&block), 1);
  EXPECT_EQ(block.family, 100);
  EXPECT_EQ(block.searchExecutableFolder, 0u);
}

// Option 0 is the one that controls the folder search. If 1 or -5 were taken for it, the value 0
// would switch the search off, and since no other copy of Alpha is placed the call would fail.
TEST_F(DelayLoadSearchTest, OptionsOtherThanZeroChangeNothing) {
  DelayLoadSetOption(1, 0);
  DelayLoadSetOption(-5, 0);
  ASSERT_EQ(DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr), 0);
  EXPECT_TRUE(SameFile(alpha::DelayTestAlpha_Where(), ExecutableFolder() / "DelayTestAlpha.so"));
}

TEST_F(DelayLoadSearchTest, OptionSwitchedBackOnSearchesTheExecutableFolderAgain) {
  // A decoy that would be bound if the search were still off. Any nonzero value switches it on,
  // here 7.
  Place("DelayTestAlpha", kSearchSystemFolder);
  DelayLoadSetOption(0, 0);
  DelayLoadSetOption(0, 7);
  ASSERT_EQ(DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr), 0);
  EXPECT_TRUE(SameFile(alpha::DelayTestAlpha_Where(), ExecutableFolder() / "DelayTestAlpha.so"));
}

// Reports a made-up executable path, to see how the search takes the executable's folder.
class FakeExecutablePath : public WatchedCalls {
 public:
  explicit FakeExecutablePath(std::u16string path) : path_(std::move(path)) {}
  // Notes the buffer size of each call, then answers in one of three ways: failure with 0, a cut
  // path with the buffer size, or the full path with its length without the terminator.
  DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) override {
    sizes.push_back(size);
    if (path_.empty()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // Equality counts as too small because the terminator needs a place as well: a path of 260
    // characters needs a buffer of 261.
    if (path_.size() >= size) {  // cut, as the system does when the buffer is too small
      std::copy_n(path_.data(), size - 1, fileName);
      fileName[size - 1] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    std::copy(path_.begin(), path_.end(), fileName);
    fileName[path_.size()] = 0;
    return static_cast<DWORD>(path_.size());
  }
  std::vector<DWORD> sizes;

 private:
  std::u16string path_;
};

TEST_F(DelayLoadSearchTest, LongExecutablePathIsReadWithALargerBuffer) {
  // The folder has 418 characters and the full path 430, which is more than a buffer of 260 holds
  // but less than 520.
  std::u16string folder =
      u"C:\\Program Files\\" + std::u16string(200, u'a') + u"\\" + std::u16string(200, u'b');
  fs::path beside = Place("DelayTestBravo", folder);
  FakeExecutablePath calls(folder + u"\\Program.exe");
  SetDelayLoadSystemCallsForTesting(&calls);

  int code = DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr);

  // calls is a local object, so the fixture's recorder must be put back before the function can
  // return. A failing ASSERT_EQ returns at once, which is why this stands before it.
  SetDelayLoadSystemCallsForTesting(&calls_);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), beside));
  // The first answer equals the buffer size, 260, which tells the resolver that the path was cut;
  // it doubles the buffer, and 520 is enough.
  EXPECT_EQ(calls.sizes, (std::vector<DWORD>{260, 520}));
}

TEST_F(DelayLoadSearchTest, ExecutablePathThatCannotBeHadSkipsToTheNextPlace) {
  // Alpha also lies beside the real test executable, so binding this copy shows that the failed
  // query was not replaced by another way of finding that folder.
  fs::path system = Place("DelayTestAlpha", kSearchSystemFolder);
  FakeExecutablePath calls(u"");
  SetDelayLoadSystemCallsForTesting(&calls);

  int code = DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr);

  SetDelayLoadSystemCallsForTesting(&calls_);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(SameFile(alpha::DelayTestAlpha_Where(), system));
}

}  // namespace
