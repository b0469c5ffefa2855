/*
 * Checks folder lookup, built-in library loading, COM initialisation and program launch as a
 * Windows caller sees them on a Unix host. The tests work on a tree under root() in which drive_c
 * backs the C: drive, so a path handed to a call can be checked as a host file. The launch tests
 * write a small script, start it directly or through an association imported into the registry,
 * wait on the returned process handle and read the file the script left. Elevation is steered by a
 * consent switch inside this process or tried from a child under an ordinary account, which
 * answers through its exit code.
 */
#include "win32/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "win32/module.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

class ShellTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Comes after the base set-up and before the test body, since the library test loads
    // shell32.dll and ole32.dll without putting such files on the drive.
    win32::shell::RegisterSystemLibraries();
  }
  void TearDown() override {
    // The switch outlives the fixture object. Left at false, it would make runas launches in later
    // tests of this process come back as cancelled.
    win32::shell::SetElevationConsentForTesting(true);
    MachineTest::TearDown();
  }
  // A program that creates the file named by its first argument.
  void WriteToucher() {
    fs::create_directories(root() / "drive_c/Tools");
    // The script joins its arguments with spaces and writes them as one line to the first argument
    // plus ".out". A test thus learns both that it ran and what it was passed: the arguments
    // /t/rec and C:\a.log leave "/t/rec C:\a.log" in /t/rec.out. The temporary stream is closed at
    // the end of the statement, before anything can run the script.
    std::ofstream(root() / "drive_c/Tools/toucher")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$1.out\"\n";
    ::chmod((root() / "drive_c/Tools/toucher").c_str(), 0755);
  }
};

TEST_F(ShellTest, SpecialFoldersFollowTheCallersOrTheTokensProfile) {
  char16_t path[MAX_PATH];
  // Without a token the caller's own profile counts. The test process acts as LocalSystem, whose
  // profile lies below System32\config and not below C:\Users.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local");
  HANDLE token = win32::wts::CreateSessionToken(65534, 1);
  // CSIDL_FLAG_CREATE is or-ed into the folder number and makes the lookup create the folder too,
  // which the directory check below confirms on the host side.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, token, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\Users\\nobody\\Documents");
  EXPECT_TRUE(fs::is_directory(root() / "drive_c/Users/nobody/Documents"));
  CloseHandle(token);
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\ProgramData");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, path), E_INVALIDARG);
}

TEST_F(ShellTest, BuiltInLibrariesOfferTheShellAndComEntries) {
  HMODULE shell = LoadLibraryW(u"C:\\Windows\\System32\\shell32.dll");
  ASSERT_NE(shell, nullptr);
  EXPECT_NE(GetProcAddress(shell, "SHGetFolderPathW"), nullptr);
  EXPECT_NE(GetProcAddress(shell, "ShellExecuteExW"), nullptr);
  FreeLibrary(shell);
  // Asked for by bare name and in mixed case, where shell32 was asked for by full path. Both ways
  // must reach a built-in library.
  HMODULE ole = LoadLibraryW(u"Ole32.dll");
  ASSERT_NE(ole, nullptr);
  EXPECT_NE(GetProcAddress(ole, "CoInitializeEx"), nullptr);
  FreeLibrary(ole);
}

TEST_F(ShellTest, ComKeepsOneApartmentModelPerThread) {
  // COM state belongs to a thread, so a new thread gives a known start at zero and leaves the test
  // runner's thread untouched.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // Two calls balance the S_OK and the S_FALSE result, which both count. The refused change of
    // model does not count, so the tally runs 1, 2, 2, 1, 0.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(win32::shell::ComInitializeCountForTesting(), 0);
    // Once the count is back at zero the thread may choose the other model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), 0), E_INVALIDARG);
  }).join();
}

TEST_F(ShellTest, ProgramsStartAndDocumentsOpenThroughTheirAssociation) {
  WriteToucher();
  std::string target = (root() / "drive_c/Tools/first").string();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag the call hands back no process handle, and the test could not wait for the
  // script to finish before looking for its file.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"C:\\Tools\\toucher";
  std::u16string params = win32::Utf8ToUtf16(target);
  info.lpParameters = params.c_str();
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(fs::exists(target + ".out"));

  std::string record = (root() / "drive_c/Tools/assoc").string();
  // An extension is resolved in two steps: .log names the class logfile, and that class holds the
  // open command. Backslashes and quotes are escaped once for C++ and once more for the registry
  // text, so the stored command reads C:\Tools\toucher, the record path and "%1" in quotes.
  std::u16string reg =
      u"Windows Registry Editor Version "
      u"5.00\r\n\r\n[HKEY_CLASSES_ROOT\\.log]\r\n@=\"logfile\"\r\n\r\n"
      u"[HKEY_CLASSES_ROOT\\logfile\\shell\\open\\command]\r\n@=\"C:\\\\Tools\\\\toucher " +
      win32::Utf8ToUtf16(record) + u" \\\"%1\\\"\"\r\n";
  ASSERT_EQ(win32::registry::ImportRegText(reg, 0), ERROR_SUCCESS);
  std::ofstream(root() / "drive_c/Tools/report.log") << "x";
  SHELLEXECUTEINFOW open{};
  open.cbSize = sizeof open;
  open.fMask = SEE_MASK_NOCLOSEPROCESS;
  open.lpFile = u"C:\\Tools\\report.log";
  ASSERT_TRUE(ShellExecuteExW(&open));
  ASSERT_NE(open.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(open.hProcess, 5000), WAIT_OBJECT_0);
  CloseHandle(open.hProcess);
  std::ifstream in(record + ".out");
  std::string line;
  std::getline(in, line);
  // %1 became the document's path in its Windows form, not its host path, and the quotes around it
  // were used up in splitting the command line.
  EXPECT_EQ(line, record + " C:\\Tools\\report.log");

  // A web address runs its scheme's command, also when its last part looks like a program name.
  const std::string web = (root() / "drive_c/Tools/web").string();
  // A scheme needs no class in between: its open command sits directly under the key named after
  // the scheme, without the colon.
  std::u16string webReg =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CLASSES_ROOT\\https\\shell\\open\\command]\r\n@=\"C:\\\\Tools\\\\toucher " +
      win32::Utf8ToUtf16(web) + u" \\\"%1\\\"\"\r\n";
  ASSERT_EQ(win32::registry::ImportRegText(webReg, 0), ERROR_SUCCESS);
  SHELLEXECUTEINFOW address{};
  address.cbSize = sizeof address;
  address.fMask = SEE_MASK_NOCLOSEPROCESS;
  address.lpFile = u"https://example.test/whats-new?from=history";
  ASSERT_TRUE(ShellExecuteExW(&address)) << GetLastError();
  ASSERT_NE(address.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(address.hProcess, 5000), WAIT_OBJECT_0);
  CloseHandle(address.hProcess);
  std::ifstream webIn(web + ".out");
  std::getline(webIn, line);
  EXPECT_EQ(line, web + " https://example.test/whats-new?from=history");

  SHELLEXECUTEINFOW unknown{};
  unknown.cbSize = sizeof unknown;
  unknown.lpFile = u"C:\\Tools\\picture.unknownext";
  EXPECT_FALSE(ShellExecuteExW(&unknown));
  // The failure is told twice, as the thread's last error and as the older small number in
  // hInstApp, and callers may look at either.
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(reinterpret_cast<intptr_t>(unknown.hInstApp), SE_ERR_NOASSOC);
}

TEST_F(ShellTest, AnAddressOpensThroughItsSchemesAssociationWhateverItsLastPart) {
  WriteToucher();
  const std::string record = (root() / "drive_c/Tools/scheme").string();
  const std::u16string reg =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CLASSES_ROOT\\https\\shell\\open\\command]\r\n@=\"C:\\\\Tools\\\\toucher " +
      win32::Utf8ToUtf16(record) + u" \\\"%1\\\"\"\r\n";
  ASSERT_EQ(win32::registry::ImportRegText(reg, 0), ERROR_SUCCESS);
  // One address ends in a plain word and one in something like a file extension. Both have to go
  // by https, not by .html.
  for (const char16_t* address : {u"https://help.example/page", u"https://help.example/a.html"}) {
    // Clears the record of the previous round, which could otherwise hide that the second address
    // started nothing.
    std::filesystem::remove(record + ".out");
    SHELLEXECUTEINFOW open{};
    open.cbSize = sizeof open;
    open.fMask = SEE_MASK_NOCLOSEPROCESS;
    open.lpFile = address;
    ASSERT_TRUE(ShellExecuteExW(&open)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(open.hProcess, 5000), WAIT_OBJECT_0);
    CloseHandle(open.hProcess);
    std::ifstream in(record + ".out");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, record + " " + win32::Utf16ToUtf8(address));
  }
  // A scheme without an association is not taken for a program.
  SHELLEXECUTEINFOW other{};
  other.cbSize = sizeof other;
  other.lpFile = u"gopher://old.example/menu";
  EXPECT_FALSE(ShellExecuteExW(&other));
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
}

TEST_F(ShellTest, ElevationDeclinedGivesCancelledAndStartsNothing) {
  WriteToucher();
  std::string target = (root() / "drive_c/Tools/elevated").string();
  std::u16string params = win32::Utf8ToUtf16(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  info.lpFile = u"C:\\Tools\\toucher";
  info.lpParameters = params.c_str();
  win32::shell::SetElevationConsentForTesting(false);
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(info.hProcess, nullptr);
  win32::shell::SetElevationConsentForTesting(true);
  // The same structure is sent again with consent given, so the refusal above hung on the switch
  // alone.
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(fs::exists(target + ".out"));
}

// Runs in a child process and tells the outcomes apart by exit code: 0 when the program started,
// 10 when elevation was cancelled, 11 for another error. The path prefix names a host file
// directly, so no program has to be placed on the C: drive.
TOLM_TEST_CHILD(ElevateAsUser) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"runas";
  info.lpFile = u"\\\\?\\unix\\bin\\true";
  if (ShellExecuteExW(&info)) return 0;
  return GetLastError() == ERROR_CANCELLED ? 10 : 11;
}

TEST_F(ShellTest, OrdinaryAccountCannotElevate) {
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("ElevateAsUser", {}, {.uid = 65534, .gid = 65534})),
            10);
}

TEST_F(ShellTest, AMachineConfiguredToGrantElevationLetsAnOrdinaryAccountProceed) {
  fs::create_directories(root() / "machine");
  {
    // Appends, so that lines already in the file stay. The enclosing block closes the stream,
    // which puts the setting on disk before the child starts.
    std::ofstream accounts(root() / "machine/accounts", std::ios::app);
    accounts << "elevation_grant=1\n";
  }
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("ElevateAsUser", {}, {.uid = 65534, .gid = 65534})),
            0);
}

}  // namespace
