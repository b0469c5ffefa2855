/*
 * Tests the Win32 file calls against a real POSIX file system: each test works in its own machine
 * root, whose drive_c folder stands for C:. Files are mostly prepared and inspected through
 * std::filesystem and acted on through the Windows calls, so path mapping, error codes and effects
 * on disk are checked from both sides. Sharing between processes and access by other accounts need
 * helper children, which answer through exit codes and marker files. The current directory, the
 * injected failures and the last error outlive a single call, so the fixture resets the first two
 * and tests read the last error right after the call they check.
 */
#include "win32/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "win32/base.h"
#include "win32/debug.h"
#include "win32/file_for_testing.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/sddl.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::Utf16ToUtf8;
using win32::Utf8ToUtf16;

// Fixture for tests that change process-wide state. Tests run one after another in the same
// process, so whatever one of them leaves in the Windows current directory or the failure list
// would otherwise be seen by the next.
class FileTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetCurrentDirectoryW(u"C:\\Windows\\System32");
  }
  void TearDown() override {
    // Done here and not only in the test that injects, because a failed ASSERT leaves a test early
    // and would skip its own clearing.
    win32::testing_hooks::ClearFileFailuresForTesting();
    // FullPathsFollowTheCurrentDirectory ends with C:\programdata as the current directory, so the
    // fixed folder is put back while this test's machine is still there.
    SetCurrentDirectoryW(u"C:\\Windows\\System32");
    MachineTest::TearDown();
  }
  // The host folder behind C:. Tests use it to look at a file without going through the path
  // mapping they are checking.
  fs::path drive() const { return root() / "drive_c"; }
};

// Reads the whole file through the host file system, so no share mode or access check of the
// Windows layer takes part. A missing file gives an empty string just as an empty one does; where
// the difference matters, existence has to be checked separately.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent folders and replaces existing content. The stream is a temporary that
// closes at the end of its statement, so the bytes are written and no handle remains when this
// returns; a handle left open could disturb the sharing tests.
void Spill(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Shortens CreateFileW to the arguments that vary. The share mode has no default, because a share
// of 0 makes a second data open fail. The caller owns the handle, and the last error is left as
// CreateFileW set it.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share,
            DWORD disposition = OPEN_EXISTING, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Makes one read of at most 4096 bytes from the handle's current position and moves that position
// on. At the end of the file the read succeeds with a count of 0, which gives an empty string.
std::string ReadThrough(HANDLE file) {
  std::string text(4096, '\0');
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr));
  text.resize(got);
  return text;
}

// A short write counts as failure too. It returns the result and expects nothing itself, so tests
// can demand a failing write and then check its last error.
bool WriteThrough(HANDLE file, const std::string& text) {
  DWORD put = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
         put == text.size();
}

// For opens where sharing must not be the cause of a refusal: if such an open still meets a
// sharing violation, the other handle's share mode is what forbids it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- Paths ----------------------------------------------------------------------------------

TEST_F(FileTest, DrivePathsMapBelowTheMachineRoot) {
  // The folders x and y are never created: the mapping has to work on names that do not exist,
  // otherwise no new file could be addressed. The case beginning with a single backslash takes the
  // drive of the current directory, and the one beginning with Temp takes the whole current
  // directory.
  struct Case {
    const char16_t* windows;
    const char* posix;  // below the root
  } cases[] = {
      {u"C:\\x\\y", "drive_c/x/y"},
      {u"c:\\x\\y", "drive_c/x/y"},
      {u"C:/x/y", "drive_c/x/y"},
      {u"C:\\x\\\\y\\", "drive_c/x/y"},
      {u"\\\\?\\C:\\x\\y", "drive_c/x/y"},
      {u"C:\\x\\.\\y", "drive_c/x/y"},
      {u"C:\\", "drive_c"},
      {u"\\Windows", "drive_c/Windows"},
      {u"Temp\\..\\x", "drive_c/Windows/System32/x"},
      {u"C:\\x\\y. . ", "drive_c/x/y"},  // Windows drops trailing dots and spaces
      {u"C:\\x.\\y", "drive_c/x/y"},
  };
  for (const auto& c : cases) {
    auto posix = win32::ToPosixPath(c.windows);
    ASSERT_TRUE(posix) << Utf16ToUtf8(c.windows);
    // Both sides are normalised, so a leftover "." or doubled separator in the result would not
    // fail here. The next test compares without normalising.
    EXPECT_EQ(posix->lexically_normal(), (root() / c.posix).lexically_normal())
        << Utf16ToUtf8(c.windows);
  }
}

// A ".." at the drive root has nothing left to remove and is dropped. In C:\a\..\..\..\etc\passwd
// the first ".." removes a, the other two do nothing, and etc\passwd is then taken below drive_c.
TEST_F(FileTest, PathsNeverClimbAboveTheDriveRoot) {
  for (const char16_t* escape :
       {u"C:\\..\\..\\etc\\passwd", u"C:\\a\\..\\..\\..\\etc\\passwd", u"C:/../../etc/passwd",
        u"..\\..\\..\\..\\..\\etc\\passwd", u"\\\\?\\C:\\..\\etc\\passwd"}) {
    auto posix = win32::ToPosixPath(escape);
    ASSERT_TRUE(posix) << Utf16ToUtf8(escape);
    // Compared element by element as returned, so a ".." left for the host to resolve would fail
    // the test even if the normalised path were right.
    EXPECT_EQ(*posix, drive() / "etc/passwd") << Utf16ToUtf8(escape);
  }
  // The machine has no etc folder below drive_c, so the error concerns a missing folder. A
  // successful open would mean that the host's own file had been reached.
  HANDLE file = Open(u"C:\\..\\..\\..\\etc\\passwd", GENERIC_READ, kShareAll);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, NamesWindowsForbidsAreRefused) {
  // The control character case is written as two adjacent literals because a hex escape takes
  // every hex digit that follows: "\x01b" in one literal would be the single character 0x1B
  // instead of 0x01 and a b.
  struct Case {
    std::u16string path;
    DWORD error;
  } cases[] = {
      {u"C:\\a<b", ERROR_INVALID_NAME},
      {u"C:\\a>b", ERROR_INVALID_NAME},
      {u"C:\\a\"b", ERROR_INVALID_NAME},
      {u"C:\\a|b", ERROR_INVALID_NAME},
      {u"C:\\a?b", ERROR_INVALID_NAME},
      {u"C:\\a*b", ERROR_INVALID_NAME},
      {u"C:\\a:b", ERROR_INVALID_NAME},
      {std::u16string(u"C:\\a\x01"
                      u"b"),
       ERROR_INVALID_NAME},
      {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {u"", ERROR_PATH_NOT_FOUND},
      {u"1:\\x", ERROR_INVALID_DRIVE},
  };
  for (const auto& c : cases) {
    // Cleared for each case, since neighbouring cases expect the same code and a value left by the
    // previous one would hide a call that set none.
    SetLastError(0);
    EXPECT_FALSE(win32::ToPosixPath(c.path)) << Utf16ToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.path);
    // CREATE_ALWAYS would make a file for any acceptable name, so this also shows that the name is
    // refused before anything is created, with the same code as the bare mapping gives.
    EXPECT_EQ(Open(c.path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.path);
  }
}

// A drive letter is valid as soon as its drive_ folder exists. The answer must not be remembered
// from an earlier call: D: fails first and maps once the folder has been made, within the same
// process.
TEST_F(FileTest, OtherDrivesExistOnlyWithTheirFolder) {
  EXPECT_FALSE(win32::ToPosixPath(u"D:\\x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  fs::create_directories(root() / "drive_d");
  EXPECT_EQ(win32::ToPosixPath(u"d:\\x"), root() / "drive_d/x");
  EXPECT_EQ(win32::ToWindowsPath(root() / "drive_d/x"), u"D:\\x");
}

TEST_F(FileTest, PosixPathsMapBackToWindowsPaths) {
  EXPECT_EQ(win32::ToWindowsPath(drive() / "ProgramData/Norvane"), u"C:\\ProgramData\\Norvane");
  EXPECT_EQ(win32::ToWindowsPath(drive()), u"C:\\");
  EXPECT_EQ(win32::ToWindowsPath("/usr/lib/x.so"), u"\\\\?\\unix\\usr\\lib\\x.so");
  EXPECT_EQ(win32::ToPosixPath(u"\\\\?\\unix\\usr\\lib\\x.so"), fs::path("/usr/lib/x.so"));
  EXPECT_EQ(win32::ToPosixPath(win32::ToWindowsPath(drive() / "a b/c")), drive() / "a b/c");
}

// What a person types after a tool's option: POSIX paths and paths relative to the shell's folder
// name the files the shell means; Windows paths stay as they are.
TEST_F(FileTest, CommandLinePathsAreTakenFromTheRealWorkingFolder) {
  // This is the host's working folder, which is separate from the directory SetCurrentDirectoryW
  // sets. The two differ here (Users/work against System32), so a result below System32 would show
  // that the wrong one was used.
  fs::path previous = fs::current_path();
  fs::create_directories(drive() / "Users/work");
  fs::current_path(drive() / "Users/work");
  struct Case {
    std::u16string argument;
    std::u16string expected;
  } cases[] = {
      {u"out.txt", u"C:\\Users\\work\\out.txt"},
      {u"sub/in.json", u"C:\\Users\\work\\sub\\in.json"},
      {u"sub\\in.json", u"C:\\Users\\work\\sub\\in.json"},
      {u"../x", u"C:\\Users\\x"},
      {u"/usr/share/f.json", u"\\\\?\\unix\\usr\\share\\f.json"},
      {win32::Utf8ToUtf16((drive() / "ProgramData/f").string()), u"C:\\ProgramData\\f"},
      {u"C:\\ProgramData\\f", u"C:\\ProgramData\\f"},
      {u"c:rel", u"c:rel"},
      {u"\\Windows\\f", u"\\Windows\\f"},
      {u"\\\\?\\unix\\tmp\\f", u"\\\\?\\unix\\tmp\\f"},
      {u"", u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf16ToUtf8(win32::PathFromCommandLine(c.argument)), Utf16ToUtf8(c.expected))
        << Utf16ToUtf8(c.argument);
  // Later tests and the children they spawn run from the process's working folder, and the one set
  // above belongs to this test's machine only.
  fs::current_path(previous);
}

TEST_F(FileTest, LookupIgnoresCaseAndCreationKeepsIt) {
  Spill(drive() / "ProgramData/Norvane/Log/Agent.log", "hello");
  // On disk the first letter is the two bytes C3 84, and the open below asks for U+00E4, the small
  // form of the same letter. Matching therefore has to fold the case of whole characters; folding
  // ASCII bytes alone would miss it.
  Spill(drive() / "ProgramData/\xc3\x84rger.txt", "umlaut");  // "Ärger.txt"
  HANDLE umlaut = Open(u"C:\\ProgramData\\\u00e4RGER.TXT", GENERIC_READ, kShareAll);
  ASSERT_NE(umlaut, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadThrough(umlaut), "umlaut");
  CloseHandle(umlaut);
  HANDLE file = Open(u"C:\\PROGRAMDATA\\norvane\\LOG\\agent.LOG", GENERIC_READ, kShareAll);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadThrough(file), "hello");
  CloseHandle(file);

  // The existing parent is found whatever its spelling, while the new last component is stored
  // exactly as given. Without the lookup, a second folder named programdata would appear beside
  // ProgramData on a case-sensitive host.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\programdata\\NewFolder", nullptr));
  file = Open(u"C:\\PROGRAMDATA\\newfolder\\File.TXT", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(drive() / "ProgramData/NewFolder/File.TXT"));

  // The long name is built from the spelling on disk, so it shows what the two creations really
  // stored. The returned length leaves out the terminator, hence the string made from n units.
  char16_t longPath[MAX_PATH];
  DWORD n = GetLongPathNameW(u"c:\\programdata\\NEWFOLDER\\file.txt", longPath, MAX_PATH);
  EXPECT_EQ(std::u16string(longPath, n), u"C:\\ProgramData\\NewFolder\\File.TXT");
}

// ---- Opening, reading, writing --------------------------------------------------------------

TEST_F(FileTest, CreationDispositionsBehaveAsOnWindows) {
  const std::u16string path = u"C:\\ProgramData\\d.txt";
  const fs::path posix = drive() / "ProgramData/d.txt";
  // Runs each disposition once without and once with an existing file. A null content means that
  // no file may exist afterwards, which differs from "", an existing file of length 0.
  struct Case {
    bool exists;
    DWORD disposition;
    bool opens;
    DWORD error;          // last error after the call
    const char* content;  // afterwards
  } cases[] = {
      {false, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    fs::remove(posix);
    if (c.exists) Spill(posix, "old");
    // A value no case expects. Successful opens must also set the last error: to ERROR_SUCCESS, or
    // to ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found a file, which is how a
    // caller tells a new file from an old one.
    SetLastError(12345);
    HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.exists;
    EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.exists;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (c.content)
      EXPECT_EQ(Slurp(posix), c.content) << c.disposition << " " << c.exists;
    else
      EXPECT_FALSE(fs::exists(posix));
  }
  // A missing parent folder has its own code, also for a disposition that creates: only the last
  // component is ever made, never the folders above it.
  EXPECT_EQ(Open(u"C:\\NoSuchFolder\\x.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(u"C:\\NoSuchFolder\\x.txt", GENERIC_WRITE, 0, CREATE_ALWAYS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, BadArgumentsGiveWindowsErrors) {
  // The valid dispositions run from 1 to 5, so 0 and 6 lie just outside. Share flag 0x8 lies
  // beyond the three defined ones, which together make 7. TRUNCATE_EXISTING is a valid value, but
  // it needs GENERIC_WRITE and is refused with read access alone.
  struct Case {
    DWORD access, share, disposition, flags;
  } cases[] = {
      {GENERIC_READ, 0, 0, 0},
      {GENERIC_READ, 0, 6, 0},
      {GENERIC_READ, 0x8, OPEN_ALWAYS, 0},
      {GENERIC_READ, 0, TRUNCATE_EXISTING, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Open(u"C:\\x.txt", c.access, c.share, c.disposition, c.flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Calls the API directly because the Open helper takes a string object and cannot pass a null
  // path.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(MoveFileExW(u"C:\\a", u"C:\\b", 0x1000));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A null target means "delete" and is accepted only together with MOVEFILE_DELAY_UNTIL_REBOOT,
  // as the delayed rename test uses it.
  EXPECT_FALSE(MoveFileExW(u"C:\\a", nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, BadHandlesGiveInvalidHandle) {
  // Gives a value that was once a valid handle. After closing it must be refused like one that was
  // never issued, and no open may come between the close and the loop, since that could hand the
  // same value out again.
  HANDLE closed = Open(u"C:\\x.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));
  char buffer[8];
  DWORD n = 0;
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                     reinterpret_cast<HANDLE>(0x4321), closed}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(bad, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(bad, buffer, sizeof(buffer), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Zero-initialised and left so by the failing size query, it serves below as a valid seek
    // distance; the handle is then the only thing wrong with that call.
    LARGE_INTEGER size{};
    EXPECT_FALSE(GetFileSizeEx(bad, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetFilePointerEx(bad, size, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FlushFileBuffers(bad));
    EXPECT_FALSE(SetEndOfFile(bad));
    WIN32_FIND_DATAW data;
    EXPECT_FALSE(FindNextFileW(bad, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(bad));
  }
  // A file handle is not a search handle.
  HANDLE file = Open(u"C:\\x.txt", GENERIC_READ, 0);
  WIN32_FIND_DATAW data;
  EXPECT_FALSE(FindNextFileW(file, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(file);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE file = Open(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteThrough(file, "0123456789"));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 10);
  // Starts at a value other than 0, so the check below proves that the upper half of the size was
  // written and not merely left alone.
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(file, &high), 10u);
  EXPECT_EQ(high, 0u);

  LARGE_INTEGER to{}, now{};
  // Seeking to 4 in ten bytes leaves the six bytes 456789 for the next read, which moves the
  // position to the end; the read after that finds nothing.
  to.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(file, to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 4);
  EXPECT_EQ(ReadThrough(file), "456789");
  EXPECT_EQ(ReadThrough(file), "");  // at the end: success with nothing read
  // Three before the end of ten bytes is position 7. SetEndOfFile cuts at the current position, so
  // the file keeps 0123456.
  EXPECT_EQ(SetFilePointer(file, -3, nullptr, FILE_END), 7u);
  ASSERT_TRUE(SetEndOfFile(file));
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 7);
  // The file is now 7 bytes long, so 8 before its end would be position -1. That has its own
  // error, distinct from the invalid parameter given for an unknown move method such as 3.
  to.QuadPart = -8;
  EXPECT_FALSE(SetFilePointerEx(file, to, nullptr, FILE_END));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_FALSE(SetFilePointerEx(file, to, nullptr, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(file));
  FILETIME created{}, written{};
  EXPECT_TRUE(GetFileTime(file, &created, nullptr, &written));
  EXPECT_NE(win32::FileTimeToUint64(written), 0u);
  EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
  CloseHandle(file);
  EXPECT_EQ(Slurp(drive() / "data.bin"), "0123456");

  // The right to write is a property of the handle: the file itself is writable, but this handle
  // was opened for reading only.
  HANDLE reader = Open(u"C:\\data.bin", GENERIC_READ, kShareAll);
  EXPECT_FALSE(WriteThrough(reader, "x"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
}

TEST_F(FileTest, AppendOnlyHandlesAlwaysWriteAtTheEnd) {
  HANDLE first = Open(u"C:\\append.log", FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS);
  HANDLE second = Open(u"C:\\append.log", FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteThrough(first, "a1\n"));
  EXPECT_TRUE(WriteThrough(second, "b1\n"));
  LARGE_INTEGER zero{};
  // The seek is made to show that it has no effect on writing. If the write used the handle's
  // position, a2 would overwrite a1; instead it lands after b1, which the other handle wrote in
  // the meantime.
  SetFilePointerEx(first, zero, nullptr, FILE_BEGIN);
  EXPECT_TRUE(WriteThrough(first, "a2\n"));
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(Slurp(drive() / "append.log"), "a1\nb1\na2\n");
}

TEST_F(FileTest, FoldersNeedBackupSemantics) {
  EXPECT_EQ(Open(u"C:\\Windows", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The backup flag permits opening the folder as an object, yet the handle carries no byte
  // stream, so the read below still fails.
  HANDLE folder =
      Open(u"C:\\Windows", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD n;
  EXPECT_FALSE(ReadFile(folder, buffer, sizeof(buffer), &n, nullptr));
  CloseHandle(folder);
}

// The name stays visible while the handle is open and goes with the closing of it, with no
// separate delete call. CREATE_NEW makes sure the file removed is the one made here.
TEST_F(FileTest, DeleteOnCloseRemovesTheFile) {
  HANDLE file = Open(u"C:\\temp.tmp", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                     FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(drive() / "temp.tmp"));
  CloseHandle(file);
  EXPECT_FALSE(fs::exists(drive() / "temp.tmp"));
}

// ---- Sharing --------------------------------------------------------------------------------

TEST_F(FileTest, ShareModesAreEnforcedBetweenHandles) {
  Spill(drive() / "shared.txt", "x");
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
  constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  // Two opens can coexist only if each one's share mode covers the other's access, so the check
  // runs in both directions. In the third case the first handle writes and shares reading, which
  // suits the second's read, but the second shares reading only and so refuses the first's
  // writing.
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},  // the first does not share writing
      {W, SR, R, SR, false},       // the second does not share the first's writing
      {W, SR | SW, R, SR | SW, true},
      {R, 0, R, SR | SW | SD, false},
      {W, SR | SW | SD, D, SR | SW | SD, true},
      {R, SR | SW, D, SR | SW | SD, false},       // the first does not share deleting
      {R | W, 0, FILE_READ_ATTRIBUTES, 0, true},  // no data access: no sharing check
      {D, SR | SW | SD, R, SR | SW, false},  // the second does not share the first's delete access
  };
  for (const auto& c : cases) {
    HANDLE first = Open(u"C:\\shared.txt", c.firstAccess, c.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The different spelling is intended: sharing belongs to the file, so an open under another
    // case has to meet the same restrictions.
    HANDLE second = Open(u"C:\\SHARED.TXT", c.secondAccess, c.secondShare);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens)
        << std::hex << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/"
        << c.secondShare;
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(second);
    }
    CloseHandle(first);
    // Once the first handle is closed nothing stands in the way.
    second = Open(u"C:\\shared.txt", c.secondAccess, c.secondShare);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
  }
}

TEST_F(FileTest, RenameAndDeleteNeedDeleteSharing) {
  Spill(drive() / "a.log", "a");
  HANDLE writer = Open(u"C:\\a.log", GENERIC_WRITE, kShareAll);  // as the log writer opens it
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer shares deleting, which covers renaming as well. The handle stays open through both
  // the rename and the delete, as happens when a log is rotated while it is being written.
  EXPECT_TRUE(MoveFileExW(u"C:\\a.log", u"C:\\a.1.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(DeleteFileW(u"C:\\a.1.log"));
  CloseHandle(writer);

  Spill(drive() / "b.log", "b");
  // Shares everything but deleting, so the refusals below can come only from the missing
  // FILE_SHARE_DELETE.
  HANDLE holder = Open(u"C:\\b.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MoveFileExW(u"C:\\b.log", u"C:\\b.1.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(u"C:\\b.log"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  Spill(drive() / "c.log", "c");
  // Here the held file is the target. Replacing it would delete it, which is refused with
  // ERROR_ACCESS_DENIED, while a held source gives ERROR_SHARING_VIOLATION. Once the holder is
  // closed the same move succeeds.
  EXPECT_FALSE(MoveFileExW(u"C:\\c.log", u"C:\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(holder);
  EXPECT_TRUE(MoveFileExW(u"C:\\c.log", u"C:\\b.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Slurp(drive() / "b.log"), "c");
}

// Child that opens the Windows path args[0] with no sharing, creates the marker file args[1], and
// holds on until args[2] appears or about 10 s (1000 waits of 10 ms) have passed. Exit code 2
// means the open failed, 0 that the file was held and closed. The markers are host paths, so
// waiting for them does not involve the layer under test.
TOLM_TEST_CHILD(HoldFileExclusively) {
  std::u16string path = Utf8ToUtf16(args.at(0));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  // Written only after the open has succeeded: a parent that sees the marker may rely on the share
  // being in force.
  std::ofstream(args.at(1)) << "ready";
  for (int i = 0; i < 1000 && !fs::exists(args.at(2)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CloseHandle(file);
  return 0;
}

// Polls for about 10 s at most and returns false after that, so a child that failed before making
// its marker ends the test with a message and not a hang.
bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FileTest, ShareModesAreEnforcedBetweenProcesses) {
  fs::path ready = root() / "ready", release = root() / "release";
  pid_t child = win32::testing::SpawnChild(
      "HoldFileExclusively", {"C:\\ProgramData\\held.txt", ready.string(), release.string()});
  ASSERT_TRUE(WaitForFile(ready));

  // This side shares everything, so the refusal can come only from the child's share mode of 0,
  // which therefore has to be visible across processes.
  EXPECT_EQ(Open(u"C:\\ProgramData\\held.txt", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(u"C:\\ProgramData\\held.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(u"C:\\ProgramData\\held.txt", u"C:\\ProgramData\\moved.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  std::ofstream(release) << "go";
  // The child's end is awaited before the file is opened again; the marker alone only asks it to
  // close, and an open straight after could still meet the old share.
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  HANDLE file = Open(u"C:\\ProgramData\\held.txt", GENERIC_READ, 0);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(FileTest, AHolderThatDiesReleasesItsShare) {
  // Nothing creates this marker, so the child is still holding the file when it is killed. SIGKILL
  // cannot be caught, which means CloseHandle never runs there and the share has to disappear with
  // the process itself.
  fs::path ready = root() / "ready", release = root() / "never";
  pid_t child = win32::testing::SpawnChild(
      "HoldFileExclusively", {"C:\\ProgramData\\held.txt", ready.string(), release.string()});
  ASSERT_TRUE(WaitForFile(ready));
  EXPECT_EQ(Open(u"C:\\ProgramData\\held.txt", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  ::kill(child, SIGKILL);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  HANDLE file = Open(u"C:\\ProgramData\\held.txt", GENERIC_READ, 0);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

// Child that tries to read the Windows path args[0] while sharing everything. Its exit code
// separates the outcomes: 0 opened, 3 sharing violation, 4 any other error, so a plain permission
// problem cannot pass for a share conflict.
TOLM_TEST_CHILD(TryReadHeldFile) {
  HANDLE file = CreateFileW(Utf8ToUtf16(args.at(0)).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 0;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION ? 3 : 4;
}

TEST_F(FileTest, SharingHoldsAgainstProcessesOfOtherAccounts) {
  HANDLE holder = Open(u"C:\\ProgramData\\root.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ::chmod((drive() / "ProgramData/root.txt").c_str(), 0644);
  // The file's mode was just set to 0644, which lets this account read it; what stops the child is
  // the share mode of the holder, kept by a process of a different account. The second child,
  // started after the handle is closed, gets in and so confirms that permissions were never the
  // obstacle.
  pid_t child = win32::testing::SpawnChild("TryReadHeldFile", {"C:\\ProgramData\\root.txt"},
                                           {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child), 3);
  CloseHandle(holder);
  child = win32::testing::SpawnChild("TryReadHeldFile", {"C:\\ProgramData\\root.txt"},
                                     {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
}

// Child that appends 300 lines marked with args[1]. Each line goes out in a single WriteFile call,
// because it is the single append that must stay whole; a line split over two calls could have
// another process's text in between.
TOLM_TEST_CHILD(AppendLines) {
  HANDLE file = CreateFileW(Utf8ToUtf16(args.at(0)).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  for (int i = 0; i < 300; ++i) {
    std::string line = args.at(1) + " line " + std::to_string(i) + " of the appending process\n";
    DWORD put = 0;
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &put, nullptr)) return 3;
  }
  CloseHandle(file);
  return 0;
}

TEST_F(FileTest, AppendsOfSeveralProcessesNeverMix) {
  pid_t a = win32::testing::SpawnChild("AppendLines", {"C:\\ProgramData\\shared.log", "a"});
  pid_t b = win32::testing::SpawnChild("AppendLines", {"C:\\ProgramData\\shared.log", "b"});
  EXPECT_EQ(win32::testing::WaitChild(a), 0);
  EXPECT_EQ(win32::testing::WaitChild(b), 0);
  std::istringstream lines(Slurp(drive() / "ProgramData/shared.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The closing phrase is 24 characters long and getline has removed the newline, so its first
    // occurrence must begin 24 before the end. Had two lines run together, the first occurrence
    // would come earlier and the comparison would fail.
    EXPECT_TRUE(line.size() > 2 && (line[0] == 'a' || line[0] == 'b') &&
                line.find("of the appending process") == line.size() - 24)
        << line;
  }
  // Two children of 300 lines each. The total also catches appends that overwrote one another,
  // which could leave every surviving line intact.
  EXPECT_EQ(count, 600);
}

// Child that asks for x.txt to be deleted at the next restart. It exits with 5 when that is denied
// and 6 on another error, so the parent can tell the expected refusal from an accidental failure.
TOLM_TEST_CHILD(ScheduleRename) {
  BOOL ok = MoveFileExW(u"C:\\ProgramData\\x.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return ok ? 0 : (GetLastError() == ERROR_ACCESS_DENIED ? 5 : 6);
}

TEST_F(FileTest, OnlyAdministratorsScheduleRenames) {
  win32::machine::Root();
  Spill(drive() / "ProgramData/x.txt", "x");
  pid_t child = win32::testing::SpawnChild("ScheduleRename", {}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child), 5);
  // A restart carries out whatever was scheduled, so the file's survival shows that the refused
  // request left nothing behind, which the exit code alone would not prove.
  win32::machine::Restart();
  EXPECT_TRUE(fs::exists(drive() / "ProgramData/x.txt"));
}

// ---- Names ----------------------------------------------------------------------------------

TEST_F(FileTest, MoveFileExReplacesOnlyWhenAsked) {
  Spill(drive() / "from.txt", "new");
  Spill(drive() / "to.txt", "old");
  EXPECT_FALSE(MoveFileExW(u"C:\\from.txt", u"C:\\to.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The target exists as to.txt; the other spelling still has to count as taken.
  EXPECT_FALSE(MoveFileW(u"C:\\from.txt", u"C:\\TO.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(u"C:\\from.txt", u"C:\\to.txt",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_FALSE(fs::exists(drive() / "from.txt"));
  EXPECT_EQ(Slurp(drive() / "to.txt"), "new");
  EXPECT_FALSE(MoveFileExW(u"C:\\from.txt", u"C:\\x.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A change of case only renames.
  EXPECT_TRUE(MoveFileW(u"C:\\to.txt", u"C:\\To.TXT"));
  EXPECT_TRUE(fs::exists(drive() / "To.TXT"));
  // On a case-sensitive host the old spelling could remain as a second file, so both names are
  // checked. The target lookup finds the source itself here, and that must not count as an
  // existing file in the way.
  EXPECT_FALSE(fs::exists(drive() / "to.txt"));
}

TEST_F(FileTest, DelayedRenamesHappenAtTheNextRestart) {
  Spill(drive() / "ProgramData/pending.txt", "p");
  Spill(drive() / "ProgramData/doomed.txt", "d");
  ASSERT_TRUE(MoveFileExW(u"C:\\ProgramData\\pending.txt", u"C:\\ProgramData\\done.txt",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  // Scheduled under another spelling than the file has on disk, so the case-blind lookup has to
  // work for delayed operations too. Until the restart both files must stay where they are.
  ASSERT_TRUE(MoveFileExW(u"C:\\ProgramData\\DOOMED.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(fs::exists(drive() / "ProgramData/pending.txt"));
  EXPECT_TRUE(fs::exists(drive() / "ProgramData/doomed.txt"));
  win32::machine::Restart();
  EXPECT_FALSE(fs::exists(drive() / "ProgramData/pending.txt"));
  EXPECT_EQ(Slurp(drive() / "ProgramData/done.txt"), "p");
  EXPECT_FALSE(fs::exists(drive() / "ProgramData/doomed.txt"));
  // A delayed move cannot be combined with permission to copy to another volume, so the flags are
  // refused before the names are looked at: neither file exists, yet the error is about the
  // parameter.
  EXPECT_FALSE(
      MoveFileExW(u"C:\\a", u"C:\\b", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, CopyFileCanRefuseToOverwrite) {
  Spill(drive() / "src.txt", "source");
  Spill(drive() / "dst.txt", "target");
  // The last argument is "fail if it exists": TRUE must leave the target's content alone, FALSE
  // replaces it. With TRUE and a free name, as further down, the copy goes through.
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Slurp(drive() / "dst.txt"), "target");
  EXPECT_TRUE(CopyFileW(u"C:\\SRC.txt", u"C:\\dst.txt", FALSE));
  EXPECT_EQ(Slurp(drive() / "dst.txt"), "source");
  EXPECT_TRUE(CopyFileW(u"C:\\src.txt", u"C:\\new.txt", TRUE));
  EXPECT_EQ(Slurp(drive() / "new.txt"), "source");
  EXPECT_FALSE(CopyFileW(u"C:\\missing.txt", u"C:\\other.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, FoldersAreCreatedAndRemovedWithWindowsErrors) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Norvane", nullptr));
  // Found in spite of its spelling; otherwise a second folder would arise that Windows programs
  // could not tell from the first.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\programdata\\norvane", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\Missing\\Child", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Spill(drive() / "ProgramData/Norvane/f.txt", "x");
  // The order matters from here on: the file inside is what makes this removal fail, it then
  // serves for the wrong-type calls, and it has to be deleted before the folder can be removed at
  // the end.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\ProgramData\\Norvane"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\ProgramData\\Norvane\\f.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileW(u"C:\\ProgramData\\Norvane"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileW(u"C:\\ProgramData\\Norvane\\F.TXT"));
  EXPECT_FALSE(DeleteFileW(u"C:\\ProgramData\\Norvane\\F.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The last error tells which part is missing: the file in an existing folder just above, here
  // the folder on the way to it.
  EXPECT_FALSE(DeleteFileW(u"C:\\ProgramData\\Gone\\F.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\ProgramData\\Norvane"));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\"));
}

TEST_F(FileTest, SecurityAttributesGiveNewFoldersAndFilesTheirAccessList) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;GA;;;SY)(A;;GA;;;BA)", 1,
                                                                   &descriptor, nullptr));
  // The structure only points to the descriptor, so the descriptor has to live until the last
  // creation that uses it and is freed with LocalFree after that.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\Restricted", &attributes));
  HANDLE file = Open(u"C:\\ProgramData\\Restricted\\x.log", GENERIC_WRITE, kShareAll, CREATE_NEW);
  CloseHandle(file);
  file = CreateFileW(u"C:\\ProgramData\\Restricted\\y.log", GENERIC_WRITE, kShareAll, &attributes,
                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Access is decided when the handle is opened. Applying the list to the new file must not take
  // the writing right from the handle that created it.
  EXPECT_TRUE(WriteThrough(file, "still writable through the creating handle"));
  CloseHandle(file);
  LocalFree(descriptor);
  struct stat st {};
  ASSERT_EQ(::stat((drive() / "ProgramData/Restricted").c_str(), &st), 0);
  // The lowest three mode bits are the rights of everybody else. The list names only LocalSystem
  // (SY) and the administrators (BA), so none of the three may be set.
  EXPECT_EQ(st.st_mode & 07, 0u);  // nobody else may enter
  ASSERT_EQ(::stat((drive() / "ProgramData/Restricted/y.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);

  // Eight bytes that form no valid descriptor. The call has to fail before the folder is made,
  // since a folder without the requested protection would be worse than none.
  char garbage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SECURITY_ATTRIBUTES bad{sizeof(SECURITY_ATTRIBUTES), garbage, FALSE};
  EXPECT_FALSE(CreateDirectoryW(u"C:\\ProgramData\\Bad", &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_FALSE(fs::exists(drive() / "ProgramData/Bad"));
}

// The access list administrators-only folders and files get: guests, anonymous and network
// logons denied, administrators, the local administrator and LocalSystem granted everything.
constexpr char16_t kAdminsOnlySddl[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)"
    u"(A;OICI;GA;;;SY)";

// Child that opens the Windows path args[0] for reading with full sharing, so that only
// permissions can stop it: 0 opened, 5 access denied, 6 any other error.
TOLM_TEST_CHILD(OpenForRead) {
  HANDLE file = CreateFileW(Utf8ToUtf16(args.at(0)).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 0;
  }
  return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 6;
}

TEST_F(FileTest, AdminsOnlyFilesAndFoldersAreClosedToOrdinaryAccounts) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnlySddl, 1, &descriptor,
                                                                   nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(u"C:\\ProgramData\\AdminsOnly", &attributes));
  // Created without attributes of its own and set to mode 0644 afterwards, so if an ordinary
  // account is kept out of it, the protection has to come from the folder.
  HANDLE file = Open(u"C:\\ProgramData\\AdminsOnly\\inside.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  ::chmod((drive() / "ProgramData/AdminsOnly/inside.txt").c_str(), 0644);
  file = CreateFileW(u"C:\\ProgramData\\admins.txt", GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // The control file: no list, mode 0644. If the ordinary account could not read this one either,
  // the refusals for the other two would prove nothing.
  file = Open(u"C:\\ProgramData\\open.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  ::chmod((drive() / "ProgramData/open.txt").c_str(), 0644);
  LocalFree(descriptor);

  // Both new objects keep the list they were given.
  for (const char* name : {"ProgramData/AdminsOnly", "ProgramData/admins.txt"}) {
    auto stored = win32::security::StoredDescriptor(drive() / name);
    ASSERT_TRUE(stored) << name;
    // Three denying and three allowing entries make six. The denials have to be stored as well,
    // although mode bits have no way to express them.
    EXPECT_EQ(stored->dacl.size(), 6u) << name;
  }
  struct Case {
    const char* path;
    int expected;
  } cases[] = {
      {"C:\\ProgramData\\admins.txt", 5},
      {"C:\\ProgramData\\AdminsOnly\\inside.txt", 5},
      {"C:\\ProgramData\\open.txt", 0},  // the same account reads a file without a list
  };
  for (const auto& c : cases) {
    // The child runs under an ordinary account, because the test's own account is expected to get
    // in, as the last check shows.
    pid_t child = win32::testing::SpawnChild("OpenForRead", {c.path}, {.uid = 65534, .gid = 65534});
    EXPECT_EQ(win32::testing::WaitChild(child), c.expected) << c.path;
  }
  // The creator's administrators still get in.
  file = Open(u"C:\\ProgramData\\admins.txt", GENERIC_READ, kShareAll);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

// Collects the names of a whole search in the order the API gives them. If the search cannot
// start, there is no handle to close: the list is empty and the error is passed on. On success the
// error is set to 0. The error pointer may be null.
std::vector<std::string> FindAll(const std::u16string& pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  do {
    names.push_back(Utf16ToUtf8(data.cFileName));
  } while (FindNextFileW(find, &data));
  // Read before FindClose, which may set a last error of its own. It separates a search that ran
  // to its end from one that broke off.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  if (error) *error = 0;
  return names;
}

TEST_F(FileTest, FindFirstFileMatchesWildcardsWithoutRegardToCase) {
  for (const char* name : {"alpha.txt", "Beta.TXT", "gamma.log", "a1.txt", "noext"})
    Spill(drive() / "ProgramData/list" / name, "x");
  fs::create_directories(drive() / "ProgramData/list/sub");
  using V = std::vector<std::string>;
  // The lists are compared in order, so they also fix the sorting: a1, alpha, Beta ignores case,
  // where plain byte order would put Beta first. The pattern *.* has to match noext as well,
  // following the Windows rule that it means every name.
  struct Case {
    const char16_t* pattern;
    V names;
    DWORD error;
  } cases[] = {
      {u"C:\\ProgramData\\list\\*.txt", V{"a1.txt", "alpha.txt", "Beta.TXT"}, 0},
      {u"C:\\programdata\\LIST\\?1.*", V{"a1.txt"}, 0},
      {u"C:\\ProgramData\\list\\b*", V{"Beta.TXT"}, 0},
      {u"C:\\ProgramData\\list\\*",
       V{".", "..", "a1.txt", "alpha.txt", "Beta.TXT", "gamma.log", "noext", "sub"}, 0},
      {u"C:\\ProgramData\\list\\*.*",
       V{".", "..", "a1.txt", "alpha.txt", "Beta.TXT", "gamma.log", "noext", "sub"}, 0},
      {u"C:\\ProgramData\\list\\ALPHA.TXT", V{"alpha.txt"}, 0},
      {u"C:\\ProgramData\\list\\none*", V{}, ERROR_FILE_NOT_FOUND},
      {u"C:\\ProgramData\\list\\missing.txt", V{}, ERROR_FILE_NOT_FOUND},
      {u"C:\\ProgramData\\nolist\\*", V{}, ERROR_PATH_NOT_FOUND},
      {u"C:\\ProgramData\\list\\a|*", V{}, ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(FindAll(c.pattern, &error), c.names) << Utf16ToUtf8(c.pattern);
    EXPECT_EQ(error, c.error) << Utf16ToUtf8(c.pattern);
  }
  WIN32_FIND_DATAW data;
  // A pattern without wildcards returns that one entry, here the folder itself and not its
  // contents.
  HANDLE find = FindFirstFileW(u"C:\\ProgramData\\list\\SUB", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(find);
  find = FindFirstFileW(u"C:\\ProgramData\\list\\gamma.log", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 1u);
  EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(find);
  // A drive root has no "." and "..".
  EXPECT_EQ(FindAll(u"C:\\W*"), V{"Windows"});
  EXPECT_EQ(FindAll(u"C:\\.*"), V{});
}

// ---- Attributes -----------------------------------------------------------------------------

TEST_F(FileTest, ReadOnlyAttributeProtectsTheFile) {
  Spill(drive() / "ro.txt", "keep");
  EXPECT_EQ(GetFileAttributesW(u"C:\\missing.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\missing\\x.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Windows") & FILE_ATTRIBUTE_DIRECTORY,
            FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(
      GetFileAttributesW(u"C:\\ro.txt") & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY), 0u);

  // The attribute blocks writing and deleting but not reading. The delete is worth its own check,
  // because POSIX decides deletion by the folder's permissions and would let a read-only file go.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesW(u"C:\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Open(u"C:\\ro.txt", GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE reader = Open(u"C:\\ro.txt", GENERIC_READ, kShareAll);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  // FILE_ATTRIBUTE_NORMAL stands for "no other attribute", so setting it takes the read-only flag
  // away and the delete that failed before now succeeds.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(GetFileAttributesW(u"C:\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(DeleteFileW(u"C:\\ro.txt"));

  WIN32_FILE_ATTRIBUTE_DATA data{};
  Spill(drive() / "sized.txt", "12345");
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\sized.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 5u);
  // The last enumerator only marks the end of the list of levels and is no level that can be asked
  // for.
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\sized.txt", GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, HiddenAttributeIsKeptWhereTheFileSystemAllows) {
  Spill(drive() / "h.txt", "x");
  // Mode bits have no place for a hidden flag, so the test needs a file system that accepts user
  // extended attributes. The probe finds that out on the same file and skips the test where they
  // are missing.
  if (::setxattr((drive() / "h.txt").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  ASSERT_TRUE(SetFileAttributesW(u"C:\\h.txt", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(u"C:\\h.txt"), FILE_ATTRIBUTE_HIDDEN);
}

// ---- Path queries and the environment -------------------------------------------------------

TEST_F(FileTest, FullPathsFollowTheCurrentDirectory) {
  char16_t buffer[MAX_PATH];
  LPWSTR filePart = nullptr;
  // Works on the text alone: no folder a exists, yet a\.. cancels out. The file part is a pointer
  // into the caller's buffer at the last component, so it is valid only as long as the buffer is
  // left unchanged.
  DWORD n = GetFullPathNameW(u"a\\..\\b.txt", MAX_PATH, buffer, &filePart);
  EXPECT_EQ(std::u16string(buffer, n), u"C:\\Windows\\System32\\b.txt");
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(std::u16string(filePart), u"b.txt");

  EXPECT_TRUE(SetCurrentDirectoryW(u"c:\\programdata"));
  n = GetCurrentDirectoryW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, n), u"C:\\programdata");  // the case as given, drive upper
  n = GetFullPathNameW(u"x.txt", MAX_PATH, buffer, nullptr);
  EXPECT_EQ(std::u16string(buffer, n), u"C:\\programdata\\x.txt");
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\NoSuchFolder"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Spill(drive() / "file.txt", "x");
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\file.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

  // Too small a buffer: the size needed, with the terminator.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 3, buffer, nullptr), 7u);
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 7, buffer, nullptr), 6u);
  EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\System32");
}

TEST_F(FileTest, TempPathAndTempFileNames) {
  // A TMP or TEMP variable inherited from the host would decide the result, so the default folder
  // can be checked only where neither is set.
  if (std::getenv("TMP") == nullptr && std::getenv("TEMP") == nullptr) {
    char16_t buffer[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    EXPECT_EQ(std::u16string(buffer, n), u"C:\\Windows\\Temp\\");
  }
  char16_t name[MAX_PATH];
  // The number 0 asks for a free name to be chosen and the file to be created at once, which the
  // attribute query below confirms; a result of 0 would mean failure.
  UINT number = GetTempFileNameW(u"C:\\Windows\\Temp", u"nrv", 0, name);
  ASSERT_NE(number, 0u);
  std::u16string text(name);
  EXPECT_EQ(text.rfind(u"C:\\Windows\\Temp\\nrv", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), u".TMP");
  EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
  // A number other than 0 is used as given and written in hexadecimal, so 0x1A turns up as
  // nrv1A.TMP.
  EXPECT_EQ(GetTempFileNameW(u"C:\\Windows\\Temp", u"nrv", 0x1A, name), 0x1Au);
  EXPECT_EQ(std::u16string(name), u"C:\\Windows\\Temp\\nrv1A.TMP");
}

TEST_F(FileTest, EnvironmentHasWindowsDefaultsAndExpands) {
  // Holds a variable in different case, one with parentheses in its name, one that does not exist
  // and a lone percent sign. The last two must stay in the text unchanged.
  const char16_t* source =
      u"%SystemRoot%\\x;%ProgramData%;%PROGRAMFILES(X86)%;%NoSuchVar_tolm%;100%";
  // With no buffer the call only reports the size needed. Unlike most length results here it
  // includes the terminator, so it is one more than the expected text.
  DWORD needed = ExpandEnvironmentStringsW(source, nullptr, 0);
  std::u16string expected =
      u"C:\\Windows\\x;C:\\ProgramData;C:\\Program Files (x86);%NoSuchVar_tolm%;100%";
  EXPECT_EQ(needed, expected.size() + 1);
  std::u16string buffer(needed, u'\0');
  EXPECT_EQ(ExpandEnvironmentStringsW(source, buffer.data(), needed), needed);
  EXPECT_EQ(std::u16string(buffer.c_str()), expected);

  ASSERT_TRUE(SetEnvironmentVariableW(u"Tolm_Test_Var", u"value"));
  char16_t value[16];
  EXPECT_EQ(GetEnvironmentVariableW(u"TOLM_TEST_VAR", value, 16), 5u);
  EXPECT_EQ(std::u16string(value), u"value");
  // The value has 5 characters: with enough room the answer is 5, but a buffer of 3 gives 6, the
  // size needed with the terminator. The variable was set as Tolm_Test_Var and is found under
  // either spelling.
  EXPECT_EQ(GetEnvironmentVariableW(u"tolm_test_var", value, 3), 6u);
  // A null value removes the variable, which an empty string would not express. The removal goes
  // by another spelling than the one it was set with, so no second copy may remain.
  ASSERT_TRUE(SetEnvironmentVariableW(u"TOLM_TEST_VAR", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(u"Tolm_Test_Var", value, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, InjectedFailuresReachTheCaller) {
  // Opened before the failure is injected, and under another spelling than the injection uses: the
  // injection goes by file and operation and has to reach handles that are already open.
  HANDLE file = Open(u"C:\\ProgramData\\full.log", GENERIC_WRITE, kShareAll, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  win32::testing_hooks::InjectFileFailureForTesting(
      u"c:\\programdata\\FULL.LOG", win32::testing_hooks::FileOperation::kWrite, ERROR_DISK_FULL);
  EXPECT_FALSE(WriteThrough(file, "x"));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  CloseHandle(file);
  win32::testing_hooks::InjectFileFailureForTesting(u"C:\\ProgramData\\full.log",
                                                    win32::testing_hooks::FileOperation::kDelete,
                                                    ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"C:\\ProgramData\\full.log"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The file was closed before the delete, so the injected failure was the only obstacle; once it
  // is cleared the same call succeeds.
  win32::testing_hooks::ClearFileFailuresForTesting();
  EXPECT_TRUE(DeleteFileW(u"C:\\ProgramData\\full.log"));
}

// ---- Debugger output ------------------------------------------------------------------------

TOLM_TEST_CHILD(WriteDebugOutput) {
  OutputDebugStringA("from the child\r\n");
  // The exit code carries the answer to the parent, which started this child with
  // TOLM_DEBUGGER_PRESENT=1 and therefore expects 1.
  return IsDebuggerPresent() ? 1 : 0;
}

TEST_F(FileTest, DebuggerOutputIsCapturedPerLineWithThePid) {
  // Debug output is often written between a failing call and the reading of its error, so it must
  // leave the last error as it was.
  SetLastError(ERROR_ACCESS_DENIED);
  OutputDebugStringW(u"2026-01-01 first line\r\n");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  OutputDebugStringW(nullptr);
  pid_t child =
      win32::testing::SpawnChild("WriteDebugOutput", {}, {.extraEnv = {"TOLM_DEBUGGER_PRESENT=1"}});
  EXPECT_EQ(win32::testing::WaitChild(child), 1);
  std::string log = Slurp(win32::DebugOutputLogPath());
  // The whole log is compared, so the null string above must have added no line. Each line carries
  // the pid of its writer, and the trailing CR LF becomes a single newline. The child has ended
  // before the log is read, which settles the order of the two lines.
  EXPECT_EQ(log, "[" + std::to_string(::getpid()) + "] 2026-01-01 first line\n[" +
                     std::to_string(child) + "] from the child\n");
  EXPECT_EQ(win32::DebugOutputLogPath(), root() / "machine/debug-output.log");
}

}  // namespace
