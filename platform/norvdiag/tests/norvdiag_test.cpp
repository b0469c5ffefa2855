// The diagnostics stand-ins as real processes on a machine root of their own: the tool's archive
// (its entries against the manifest, no credential folder, no temporary file left), its scripted
// outcomes and a path with a blank; the launcher with and without a registration, running the
// consent application, which answers as scripted.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;

fs::path Posix(const std::u16string& path) { return *win32::ToPosixPath(path); }

void WriteFile(const fs::path& path, const std::string& text) {
  // Missing parents are made first, so a test can name a deep path at once. The stream truncates,
  // so a second script replaces the first whole, and it closes at the end of its statement, before
  // a program is started.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a program with the command line and waits for its end; its exit code.
DWORD RunProgram(const char* program, const std::u16string& arguments) {
  const std::u16string application = win32::ToWindowsPath(program);
  // Only the program's path is quoted; the arguments are appended as they stand, so each test
  // decides its own quoting. The string is not const because CreateProcessW takes a writable
  // command line.
  std::u16string commandLine = win32::process::QuoteArgument(application) + u" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             DETACHED_PROCESS, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
  CloseHandle(info.hProcess);
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  return exitCode;
}

// Gives lowercase hexadecimal, 64 characters for SHA-256, the form in which the manifest's sha256
// text is compared. The two-digit format keeps leading zeros: byte 0x0a becomes "0a".
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out << hex;
  }
  return out.str();
}

// Failures come back as marker texts instead of ending the test, so the caller's size and hash
// checks fail with the entry's name. For manifest.json a marker makes the JSON parse throw.
std::string ReadEntry(zip_t* archive, const std::string& name) {
  zip_stat_t st;
  if (zip_stat(archive, name.c_str(), 0, &st) != 0) return "<missing>";
  zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
  if (file == nullptr) return "<unreadable>";
  // The stat size is the uncompressed one, so a single read should fill the string; a smaller
  // count is reported as short.
  std::string bytes(st.size, '\0');
  zip_int64_t n = zip_fread(file, bytes.data(), st.size);
  zip_fclose(file);
  return n == static_cast<zip_int64_t>(st.size) ? bytes : "<short>";
}

// Drives the real programs against files and registry values set up per test. data_ is the POSIX
// form of C:\ProgramData\Norvane, resolved only after the base class has done its own SetUp.
class NorvDiagTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    data_ = Posix(u"C:\\ProgramData\\Norvane");
    fs::create_directories(data_);
  }
  // The programs read the script when they run, so it must be written before RunProgram; a later
  // call for the same name replaces the earlier text.
  void Script(const char* name, const std::string& text) {
    WriteFile(root() / "machine" / name, text);
  }
  // Writes to the 32-bit view, which is where the launcher looks. A failed ASSERT leaves only this
  // helper, not the calling test.
  void SetRegistryText(const char16_t* key, const char16_t* name, const std::u16string& value) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                              nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminator: the 19 characters of "C:\Program Files\N\"
    // give (19 + 1) * 2 = 40.
    ASSERT_EQ(RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(opened);
  }
  fs::path data_;
};

TEST_F(NorvDiagTest, TheArchiveHoldsLogsDocumentsAndTheRegistryAsItsManifestSays) {
  WriteFile(data_ / "Log" / "TOLM" / "Hoster.log", "host log");
  WriteFile(data_ / "Zendra" / "machine.doc", std::string(100000, 'z'));
  // Three ways for the credential file to slip in: inside the Log tree, in its own folder beside
  // it, and through a link with a harmless .log name. None of them may appear among the names
  // checked below.
  WriteFile(data_ / "Log" / "ClientAuth" / "auth.dumra", "secret");
  WriteFile(data_ / "ClientAuth" / "auth.dumra", "secret");
  fs::create_symlink(data_ / "ClientAuth" / "auth.dumra", data_ / "Log" / "link.log");
  SetRegistryText(u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder", u"C:\\Program Files\\N\\");
  fs::create_directories(data_ / "Upload");

  ASSERT_EQ(
      RunProgram(NORVDIAG_PATH, u"/silent /out=C:\\ProgramData\\Norvane\\Upload\\norvdiag.zip"),
      0u);
  // Only the archive: the temporary name was renamed.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(data_ / "Upload")) left.push_back(entry.path());
  // Fatal on purpose, since left[0] is used next; a leftover temporary file would make the count
  // 2.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), "norvdiag.zip");

  int error = 0;
  // ZIP_CHECKCONS adds stricter consistency checks to the opening, so a damaged archive already
  // fails here, with libzip's code in error.
  zip_t* archive = zip_open(left[0].c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << error;
  const nlohmann::json manifest = nlohmann::json::parse(ReadEntry(archive, "manifest.json"));
  std::set<std::string> names;
  // The manifest is an array of objects with name, size and sha256; at() throws if one is absent.
  // Size and hash are recomputed from the unpacked bytes, not taken from the archive's directory.
  for (const auto& entry : manifest) {
    const std::string name = entry.at("name");
    names.insert(name);
    const std::string bytes = ReadEntry(archive, name);
    EXPECT_EQ(bytes.size(), entry.at("size").get<size_t>()) << name;
    EXPECT_EQ(Sha256(bytes), entry.at("sha256").get<std::string>()) << name;
  }
  // Set equality fails for a missing entry as well as for an extra one.
  EXPECT_EQ(names, (std::set<std::string>{"Log/TOLM/Hoster.log", "Zendra/machine.doc",
                                          "registry/Norvane.reg"}));
  EXPECT_NE(
      win32::Utf8ToUtf16(ReadEntry(archive, "registry/Norvane.reg")).find(u"InstallationFolder"),
      std::u16string::npos);
  // Three listed entries and manifest.json, which does not list itself, make 4. This catches an
  // entry that the archive holds but the manifest leaves out.
  EXPECT_EQ(zip_get_num_entries(archive, 0), 4);
  // Closes the archive without writing anything back, as it was only read.
  zip_discard(archive);
}

TEST_F(NorvDiagTest, TheScriptSetsTheExitCodeAndWhetherAndHowLargeTheArchiveIs) {
  fs::create_directories(data_ / "Upload");
  const fs::path archive = data_ / "Upload" / "norvdiag.zip";
  const std::u16string args = u"/silent /out=C:\\ProgramData\\Norvane\\Upload\\norvdiag.zip";
  // This run goes first, while the folder is still empty; after the second run the archive would
  // exist and the check for its absence would mean nothing.
  Script("norvdiag.script", "exit=7\nno_archive=1\n");
  EXPECT_EQ(RunProgram(NORVDIAG_PATH, args), 7u);
  EXPECT_FALSE(fs::exists(archive));
  Script("norvdiag.script", "exit=2\npad_to=300000\n");
  EXPECT_EQ(RunProgram(NORVDIAG_PATH, args), 2u);
  // An exit code other than 0 does not stop the archive from being written, and pad_to gives the
  // exact final size.
  EXPECT_EQ(fs::file_size(archive), 300000u);
}

TEST_F(NorvDiagTest, APathWithABlankArrivesWhole) {
  fs::create_directories(Posix(u"C:\\Program Data\\Upload"));
  // The quotes enclose the whole argument, switch included, so the blank in "Program Data" does
  // not end it.
  EXPECT_EQ(RunProgram(NORVDIAG_PATH, u"/silent \"/out=C:\\Program Data\\Upload\\norvdiag.zip\""),
            0u);
  EXPECT_TRUE(fs::is_regular_file(Posix(u"C:\\Program Data\\Upload\\norvdiag.zip")));
  // Split at the blank, the tool refuses the second half.
  EXPECT_EQ(RunProgram(NORVDIAG_PATH, u"/silent /out=C:\\Program Data\\Upload\\other.zip"), 2u);
}

TEST_F(NorvDiagTest, TheLauncherRunsTheRegisteredApplicationAndEndsWithItsCode) {
  // Nothing is registered yet, so the launcher ends with -26222. Exit codes are unsigned here,
  // hence the cast: the value compared is 4294941074.
  EXPECT_EQ(RunProgram(UI_LAUNCHER_PATH, u"--run_dotnet_app RemoteNorvDiag"),
            static_cast<DWORD>(-26222));
  // The value's name must equal the NAME given on the command line, and its text is the program's
  // Windows path.
  SetRegistryText(u"SOFTWARE\\Norvane\\Halvrin\\UI", u"RemoteNorvDiag",
                  win32::ToWindowsPath(REMOTE_NORVDIAG_PATH));
  // Unscripted, the user declines.
  EXPECT_EQ(RunProgram(UI_LAUNCHER_PATH, u"--run_dotnet_app RemoteNorvDiag"), 1223u);
  // A script that is present changes the default from 1223 to 0; exit=5 below shows that the
  // launcher passes on other codes unchanged.
  Script("remotenorvdiag.script", "exit=0\n");
  EXPECT_EQ(RunProgram(UI_LAUNCHER_PATH, u"--run_dotnet_app RemoteNorvDiag"), 0u);
  Script("remotenorvdiag.script", "exit=5\n");
  EXPECT_EQ(RunProgram(UI_LAUNCHER_PATH, u"--run_dotnet_app RemoteNorvDiag"), 5u);
  // An unknown argument is refused while the command line is parsed, before the registry is read,
  // so the registration above has no influence.
  EXPECT_EQ(RunProgram(UI_LAUNCHER_PATH, u"--bogus"), 1u);
}

}  // namespace
