// The older generation's file layer: path and mutex name, limits, the rotation rule, delete
// names, the per-user root of flag 0x08, the file's access list under 0x20, the root buffer,
// values of any type, the debugger messages, and the line kept when a rename fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <set>

#include "log_test_support.h"
#include "norv/logging/file_system.h"
#include "norv/logging/log.h"
#include "norv/logging/older/config.h"
#include "norv/logging/older/file_access.h"
#include "older_test_support.h"
#include "win32/file.h"
#include "win32/file_for_testing.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/sddl.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace logging_test {
namespace {

using namespace NorvTolmLogging;
using win32::testing_hooks::FileOperation;

class FileAccessTest : public LogTest {
 protected:
  // Injected failures are kept outside the fixture, so one left over would hit later tests.
  // Clearing them here also covers a test that an ASSERT ended early, and doing it before the base
  // teardown keeps them out of that cleanup.
  void TearDown() override {
    win32::testing_hooks::ClearFileFailuresForTesting();
    LogTest::TearDown();
  }
  // Product is fixed to "P", so the default paths fall below kFolder. The root is settled when the
  // object is built and not looked up again, so a test must set up registry and environment before
  // calling this.
  static std::unique_ptr<FileAccess> Access(const char16_t* component, unsigned flags = 0) {
    return std::make_unique<FileAccess>(u"P", component, new FileLowLevel(), new FileUtilsWin32(),
                                        flags);
  }
  // FileAccess::Write takes a byte count, hence two per char16_t: "x\r\n" is 6 bytes. The line
  // must bring its own line end.
  static void Write(FileAccess& access, const std::u16string& line) {
    access.Write(line.data(), static_cast<DWORD>(line.size() * 2));
  }
};

// Appends to a file that already has content: the size-limit test cuts a file to 2 bytes and
// reaches 1024 by adding 1022 here. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void WriteFileText(const std::u16string& name, const std::u16string& text) {
  FileSystem::File file;
  ASSERT_TRUE(file.Open(name, nullptr));
  ASSERT_TRUE(file.Write(text.data(), static_cast<unsigned>(text.size() * 2)));
}

// A set makes the comparison independent of directory order, and comparing whole sets also catches
// a file that should not be there. The iterator throws if the folder does not exist.
std::set<std::string> FolderEntries(const std::u16string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Posix(folder)))
    names.insert(entry.path().filename().string());
  return names;
}

// Where product P logs when no RootPath value is set and ProgramData has its usual value.
const std::u16string kFolder = u"C:\\ProgramData\\Norvane\\Log\\P";

// The entries of the object's own access list, without those it inherits from its folder.
std::u16string DaclOf(const std::u16string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Failures come back as texts that no expected list equals, so a missing file shows up as a
  // readable mismatch.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return u"(none)";
  }
  LPWSTR text = nullptr;
  std::u16string result = u"(unreadable)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    // Copied first, because the converted string is a separate allocation that is freed on the
    // next line.
    std::u16string full = text;
    LocalFree(text);
    // Keeps what stands before the first entry, such as "D:". With no entries at all, find gives
    // npos, the whole text is kept and the loop does not run.
    result = full.substr(0, full.find(u'('));
    for (size_t start = full.find(u'('); start != std::u16string::npos;) {
      size_t end = full.find(u')', start);
      if (end == std::u16string::npos) break;
      std::u16string ace = full.substr(start, end + 1 - start);
      // The flags are the second field of an entry. In "(A;OICI;GA;;;SY)" the first semicolon is
      // at 2, so the field starts at 3 and ends before the one at 7, giving "OICI".
      size_t flagsStart = ace.find(u';') + 1;
      std::u16string flags = ace.substr(flagsStart, ace.find(u';', flagsStart) - flagsStart);
      // SDDL marks an inherited entry with "ID": "(A;OICIID;GA;;;SY)" is dropped, while
      // "(A;OICI;GA;;;SY)" stays because its letters do not contain that pair.
      if (flags.find(u"ID") == std::u16string::npos) result += ace;
      start = full.find(u'(', end);
    }
  }
  // GetNamedSecurityInfoW allocates the descriptor and the caller has to free it with LocalFree,
  // whether or not the conversion worked.
  LocalFree(descriptor);
  return result;
}

// In the mutex name each backslash of the path becomes an underscore, while the colon and ".log"
// stay. With no registry values set, the limits are 100 KB (102400 bytes) and two rotated files.
TEST_F(FileAccessTest, PathLimitsAndTheMutexNamedAfterTheWholePath) {
  auto access = Access(u"C");
  EXPECT_EQ(std::u16string(access->log_path()), kFolder + u"\\C.log");
  // The current generation names it after the path without ".log": the two do not share it.
  EXPECT_EQ(std::u16string(access->mutex_name()),
            u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_C.log");
  EXPECT_EQ(access->max_size(), 102400u);
  EXPECT_EQ(access->rotate_count(), 2u);
  EXPECT_FALSE(access->user_mode());
  EXPECT_FALSE(access->low_integrity());
  // Nothing is created before the first line.
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
  Write(*access, u"first\r\n");
  EXPECT_EQ(ReadLines(kFolder + u"\\C.log"), std::vector<std::u16string>{u"first"});
}

// Out-of-range values are clamped, not replaced by the defaults: 150 becomes 99, and 0 KB becomes
// 3 bytes. As only a larger file is rotated, one that holds just its two-byte mark stays within
// even that limit.
TEST_F(FileAccessTest, BoundsOfRotateCountAndSize) {
  SetLoggingDword(u"P\\C", u"LogRotateCount", 150);
  SetLoggingDword(u"P\\C", u"LogMaxSizeKB", 0);
  auto access = Access(u"C");
  EXPECT_EQ(access->rotate_count(), 99u);
  EXPECT_EQ(access->max_size(), 3u);
}

// The current generation rotates a file that has reached the limit.
TEST_F(FileAccessTest, FileOfExactlyTheLimitIsNotRotatedOneByteMoreIs) {
  SetLoggingDword(u"P\\Exact", u"LogMaxSizeKB", 1);
  std::u16string name = kFolder + u"\\Exact.log";
  auto access = Access(u"Exact");
  Write(*access, u"x\r\n");  // makes the folder and the file
  // Lets go of the file before it is resized and filled from outside. A new object opens it below.
  access.reset();
  // The mark and 511 characters: exactly 1024 bytes.
  std::filesystem::resize_file(Posix(name), 2);
  // 509 letters plus CR and LF are 511 characters or 1022 bytes, which together with the 2 bytes
  // left in the file make 1024.
  WriteFileText(name, std::u16string(509, u'a') + u"\r\n");
  ASSERT_EQ(std::filesystem::file_size(Posix(name)), 1024u);
  access = Access(u"Exact");
  // The size is checked before the line is added. 1024 is not more than 1024, so this line still
  // goes in and takes the file to 1036 bytes, which makes the next write rotate.
  Write(*access, u"kept\r\n");
  EXPECT_FALSE(Exists(kFolder + u"\\Exact.1.log"));
  Write(*access, u"new\r\n");
  EXPECT_EQ(ReadLines(name), std::vector<std::u16string>{u"new"});
  EXPECT_EQ(ReadLines(kFolder + u"\\Exact.1.log"),
            (std::vector<std::u16string>{std::u16string(509, u'a'), u"kept"}));
}

TEST_F(FileAccessTest, RotationDeletesTheOldestThroughItsDeleteNameAndShiftsTheOthers) {
  SetLoggingDword(u"P\\C", u"LogMaxSizeKB", 1);
  auto access = Access(u"C");
  // 602 characters take 1204 bytes, above the limit of 1024. The line is written whole, since the
  // limit is only looked at when the next one arrives.
  Write(*access, std::u16string(600, u'x') + u"\r\n");
  // The older files are planted by hand with distinct contents, so that each can be followed to
  // its new name.
  WriteFileText(kFolder + u"\\C.1.log", u"one\r\n");
  WriteFileText(kFolder + u"\\C.2.log", u"two\r\n");
  // Keep the renamed oldest file in sight: its deletion fails and waits for the restart.
  win32::testing_hooks::InjectFileFailureForTesting(kFolder + u"\\C.2.log__delete_1",
                                                    FileOperation::kDelete, ERROR_ACCESS_DENIED);
  // Works from the oldest down: C.2.log moves to its delete name, C.1.log to C.2.log and C.log to
  // C.1.log, then a new C.log takes the line. In the other order each move would meet a name still
  // in use.
  Write(*access, u"new\r\n");
  EXPECT_EQ(ReadLines(kFolder + u"\\C.log"), std::vector<std::u16string>{u"new"});
  EXPECT_EQ(ReadLines(kFolder + u"\\C.1.log"),
            std::vector<std::u16string>{std::u16string(600, u'x')});
  EXPECT_EQ(ReadLines(kFolder + u"\\C.2.log"), std::vector<std::u16string>{u"one"});
  EXPECT_EQ(ReadLines(kFolder + u"\\C.2.log__delete_1"), std::vector<std::u16string>{u"two"});
  // The object goes first so that the log is closed, and the injected failure is lifted so that
  // the deletion put off until the restart can go through. Afterwards only the live log and its
  // two rotated files remain.
  access.reset();
  win32::testing_hooks::ClearFileFailuresForTesting();
  win32::machine::Restart();
  EXPECT_EQ(FolderEntries(kFolder), (std::set<std::string>{"C.log", "C.1.log", "C.2.log"}));
}

// With a count of zero there is no Z.1.log to move to, so the full log itself takes a delete name.
// As __delete_1 is in use, it gets __delete_2, and the injected failure keeps that file visible.
TEST_F(FileAccessTest, RotateCountZeroMovesTheLogToItsFirstFreeDeleteNameAndStartsAnew) {
  SetLoggingDword(u"P\\Z", u"LogRotateCount", 0);
  SetLoggingDword(u"P\\Z", u"LogMaxSizeKB", 1);
  auto access = Access(u"Z");
  Write(*access, std::u16string(600, u'y') + u"\r\n");
  WriteFileText(kFolder + u"\\Z.log__delete_1", u"an earlier one\r\n");
  win32::testing_hooks::InjectFileFailureForTesting(kFolder + u"\\Z.log__delete_2",
                                                    FileOperation::kDelete, ERROR_ACCESS_DENIED);
  Write(*access, u"after\r\n");
  EXPECT_EQ(ReadLines(kFolder + u"\\Z.log"), std::vector<std::u16string>{u"after"});
  EXPECT_EQ(ReadLines(kFolder + u"\\Z.log__delete_2"),
            std::vector<std::u16string>{std::u16string(600, u'y')});
  // The earlier __delete_1 is still there: a rotation removes only the file it renamed itself, not
  // leftovers of former ones.
  EXPECT_EQ(FolderEntries(kFolder),
            (std::set<std::string>{"Z.log", "Z.log__delete_1", "Z.log__delete_2"}));
}

struct DeleteNameCase {
  const char* name;
  unsigned existing;  // __delete_1 .. __delete_<existing> exist
  const char16_t* expected;
};
// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its name
// instead of as raw bytes.
void PrintTo(const DeleteNameCase& c, std::ostream* out) { *out << c.name; }

class DeleteNameTest : public FileAccessTest,
                       public ::testing::WithParamInterface<DeleteNameCase> {};

TEST_P(DeleteNameTest, FirstFreeNameOrTheNinetyNinth) {
  auto access = Access(u"D");
  // Makes the folder, which the files planted below need.
  Write(*access, u"x\r\n");
  std::u16string base = kFolder + u"\\D.log";
  for (unsigned n = 1; n <= GetParam().existing; ++n) {
    WriteFileText(base + u"__delete_" + win32::Utf8ToUtf16(std::to_string(n)), u"x\r\n");
  }
  char16_t out[300];
  // The search goes up from 1 and stops at 99. With 1 to 3 in use it gives __delete_4; with all 99
  // in use it gives __delete_99 although that file exists, so a caller cannot take the name as
  // free.
  access->GetDeleteName(out, 300, base.c_str());
  EXPECT_EQ(std::u16string(out), base + GetParam().expected);
  // Five characters beyond the base cannot hold even the ten of "__delete_1". The result is then
  // an empty string, not a shortened name that might belong to another file.
  access->GetDeleteName(out, base.size() + 5, base.c_str());
  EXPECT_EQ(std::u16string(out), u"") << "a name that does not fit";
}

INSTANTIATE_TEST_SUITE_P(Names, DeleteNameTest,
                         ::testing::Values(DeleteNameCase{"NoneExists", 0, u"__delete_1"},
                                           DeleteNameCase{"ThreeExist", 3, u"__delete_4"},
                                           DeleteNameCase{"AllExist", 99, u"__delete_99"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Index 0 stands for the live log and leaves the name as it is. Only the last dot counts, so
// neither the one in the folder "a.b" nor the first in "C.x.log" is split, and a name without a
// dot gets the index at its end.
TEST_F(FileAccessTest, RotatedNamesPutTheIndexBeforeTheLastDot) {
  char16_t out[64];
  MakeRotatedFileName(out, 64, u"C:\\a.b\\C.log", 0);
  EXPECT_EQ(std::u16string(out), u"C:\\a.b\\C.log");
  MakeRotatedFileName(out, 64, u"C:\\a.b\\C.log", 3);
  EXPECT_EQ(std::u16string(out), u"C:\\a.b\\C.3.log");
  MakeRotatedFileName(out, 64, u"C:\\a\\C.x.log", 12);
  EXPECT_EQ(std::u16string(out), u"C:\\a\\C.x.12.log");
  MakeRotatedFileName(out, 64, u"name", 7);
  EXPECT_EQ(std::u16string(out), u"name.7");
}

// The limit is 1024 bytes and the first line alone takes 1204. If the first writer judged by the
// file behind its old handle, it would rotate once more and push the big line on to Two.2.log,
// which the last check rules out.
TEST_F(FileAccessTest, AWriterFindsTheFileAnotherWriterRotatedAndDoesNotRotateAgain) {
  SetLoggingDword(u"P\\Two", u"LogMaxSizeKB", 1);
  auto first = Access(u"Two");
  auto second = Access(u"Two");
  std::u16string big(600, u'z');
  Write(*first, big + u"\r\n");
  Write(*second, u"second\r\n");  // above the limit: rotates
  Write(*first, u"first\r\n");    // its handle names the rotated file: reopens the new one
  EXPECT_EQ(ReadLines(kFolder + u"\\Two.log"), (std::vector<std::u16string>{u"second", u"first"}));
  EXPECT_EQ(ReadLines(kFolder + u"\\Two.1.log"), std::vector<std::u16string>{big});
  EXPECT_FALSE(Exists(kFolder + u"\\Two.2.log"));
}

// The rotation fails when the live log cannot be renamed; the line still goes to the reopened
// current file, and the next line tries the rotation again.
TEST_F(FileAccessTest, FailedRenameDuringRotationKeepsTheLineInTheCurrentFile) {
  SetLoggingDword(u"P\\Mend", u"LogMaxSizeKB", 1);
  auto access = Access(u"Mend");
  std::u16string big(600, u'm');
  Write(*access, big + u"\r\n");
  std::u16string current = kFolder + u"\\Mend.log";
  // The failure is tied to the source path of the move, so opening and writing the same file still
  // work.
  win32::testing_hooks::InjectFileFailureForTesting(current, FileOperation::kMove,
                                                    ERROR_SHARING_VIOLATION);
  Write(*access, u"kept\r\n");
  EXPECT_EQ(ReadLines(current), (std::vector<std::u16string>{big, u"kept"}));
  EXPECT_FALSE(Exists(kFolder + u"\\Mend.1.log"));
  // The message names both paths and the error code; 32 is ERROR_SHARING_VIOLATION.
  EXPECT_TRUE(
      DebugOutputHas("norv_tolm_log!FileUtilsWin32::FileRename(): MoveFileEx "
                     "'C:\\ProgramData\\Norvane\\Log\\P\\Mend.log' -> "
                     "'C:\\ProgramData\\Norvane\\Log\\P\\Mend.1.log' failed with Win32 error: 32"));
  win32::testing_hooks::ClearFileFailuresForTesting();
  // The file still holds the big line and "kept", so it is above the limit and this write rotates
  // it. Both lines move to Mend.1.log together.
  Write(*access, u"after\r\n");
  EXPECT_EQ(ReadLines(current), std::vector<std::u16string>{u"after"});
  EXPECT_EQ(ReadLines(kFolder + u"\\Mend.1.log"), (std::vector<std::u16string>{big, u"kept"}));
}

// The file is opened on the first write, not when the object is built, so the failure can be
// injected after construction. A line that meets it is dropped rather than held back for later,
// and the next write opens the file afresh.
TEST_F(FileAccessTest, FileThatCannotBeOpenedCostsTheLineAndIsTriedAgain) {
  auto access = Access(u"Retry");
  win32::testing_hooks::InjectFileFailureForTesting(kFolder + u"\\Retry.log", FileOperation::kOpen,
                                                    ERROR_ACCESS_DENIED);
  Write(*access, u"lost\r\n");
  win32::testing_hooks::ClearFileFailuresForTesting();
  Write(*access, u"kept\r\n");
  EXPECT_EQ(ReadLines(kFolder + u"\\Retry.log"), std::vector<std::u16string>{u"kept"});
}

// Neither generation's named mutex of the file is waited on any more: held, it costs no line
// and no message.
TEST_F(FileAccessTest, HeldMutexOfEitherGenerationCostsNoLine) {
  auto access = Access(u"Held");
  {
    // Without ".log" this is the name the current generation uses. The braces end each hold before
    // the next begins, so the two names are tried one at a time.
    MutexHolder other(u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_Held");
    Write(*access, u"written beside the other generation\r\n");
  }
  {
    MutexHolder own(access->mutex_name());
    Write(*access, u"written while its own is held\r\n");
  }
  EXPECT_EQ(ReadLines(kFolder + u"\\Held.log"),
            (std::vector<std::u16string>{u"written beside the other generation",
                                         u"written while its own is held"}));
  EXPECT_FALSE(DebugOutputHas("Failed to acquire file mutex"));
}

TEST_F(FileAccessTest, AbandonedMutexIsTakenOver) {
  auto access = Access(u"Abandoned");
  std::u16string name = access->mutex_name();
  // The thread ends while it owns the mutex, which leaves the mutex abandoned. The join makes sure
  // this has happened before the line is written.
  std::thread([&] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  }).join();
  Write(*access, u"kept\r\n");
  EXPECT_EQ(ReadLines(kFolder + u"\\Abandoned.log"), std::vector<std::u16string>{u"kept"});
}

// An administrator with 0x08 logs below its per-user root, under the plain name; the current
// generation keeps the machine root and adds the SID to the name.
TEST_F(FileAccessTest, AdministratorWithFlag08LogsBelowThePerUserRoot) {
  // This value in the user's own hive is what the flag brings into play: PerUser.log goes below
  // C:\UserRoot, while the log opened without the flag stays below the machine root.
  SetRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Norvane\\TOLM\\Logging", u"RootPath",
                    u"C:\\UserRoot", KEY_WOW64_32KEY);
  NorvTolmLog_OpenW(u"P", u"PerUser", 4, NORV_TOLM_LOG_FLAG_USER_SID);
  NorvTolmLog_PrintW(4, u"per user");
  NorvTolmLog_Close();
  NorvTolmLog_OpenW(u"P", u"Machine", 4, 0);
  NorvTolmLog_PrintW(4, u"machine");
  NorvTolmLog_Close();
  // Index 1, because the log already holds another message ahead of the printed one.
  EXPECT_EQ(ReadMessages(u"C:\\UserRoot\\Norvane\\Log\\P\\PerUser.log")[1], u"per user");
  EXPECT_FALSE(Exists(kFolder + u"\\PerUser.log"));
  EXPECT_FALSE(Exists(kFolder + u"\\PerUser.S-1-5-18.log"));
  EXPECT_EQ(ReadMessages(kFolder + u"\\Machine.log")[1], u"machine");
  auto access = Access(u"PerUser", NORV_TOLM_LOG_FLAG_USER_SID);
  EXPECT_TRUE(access->user_mode());
  // The per-user flag alone asks for no special access list; only 0x20 does.
  EXPECT_EQ(access->file_security(), nullptr);
}

// The file's own list names just SYSTEM and the administrators. The folder keeps its inheritable
// entries, including read and execute for authenticated users. DaclOf leaves out what the file
// inherits, so only the list set on it is compared.
TEST_F(FileAccessTest, RestrictedFlagGivesTheFileTheRestrictedListAndLeavesTheFolderReadable) {
  NorvTolmLog_OpenW(u"P", u"Restricted", 4, NORV_TOLM_LOG_FLAG_RESTRICTED);
  NorvTolmLog_PrintW(4, u"x");
  NorvTolmLog_Close();
  EXPECT_EQ(DaclOf(kFolder + u"\\Restricted.log"), u"D:(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_EQ(DaclOf(kFolder), u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGX;;;AU)");
}

// A user's process: per-user root, and under 0x20 its file (not its folder) gets the restricted
// list too.
TOLM_TEST_CHILD(OlderRestrictedUserWriter) {
  // Each check has its own exit code, 3 to 7, so the parent's failed comparison tells which one it
  // was. Code 3 means the process still counted as an administrator and the rest would prove
  // nothing.
  if (NorvTolmLogging::IsAdministrator()) return 3;
  NorvTolmLogging::FileAccess access(u"P", u"User", new NorvTolmLogging::FileLowLevel(),
                                     new NorvTolmLogging::FileUtilsWin32(),
                                     NORV_TOLM_LOG_FLAG_RESTRICTED);
  if (!access.user_mode()) return 4;
  SECURITY_ATTRIBUTES* security = access.file_security();
  if (security == nullptr) return 5;
  // The descriptor is compared as text, so the order of the entries counts too.
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          security->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr))
    return 6;
  bool restricted = std::u16string(text) == u"D:(A;;GA;;;SY)(A;;GA;;;BA)";
  LocalFree(text);
  if (!restricted) return 7;
  // Makes the folder. (The stand-in refuses to create a file whose access list leaves out its
  // creator, so this user's line does not reach a file here.)
  std::u16string line = u"from a user\r\n";
  access.Write(line.data(), static_cast<DWORD>(line.size() * 2));
  return 0;
}

TEST_F(FileAccessTest, UserProcessUsesItsOwnRootAndUnder20ItsFileIsRestrictedButNotItsFolder) {
  // A machine-wide root is set only to show that a user's process ignores it: the folder must not
  // appear.
  SetLoggingString(u"", u"RootPath", u"C:\\MachineLogs");
  std::string login = Narrow(win32::identity::AccountNameForUid(65534));
  std::filesystem::path local = root() / "drive_c" / "Users" / login / "AppData" / "Local";
  std::filesystem::create_directories(local);
  // The test creates these folders under its own account, and the child runs under uid 65534.
  // Local, AppData and the login folder are opened up so that it can create its log folder there;
  // the loop stops before Users.
  for (auto p = local; p != root() / "drive_c" / "Users"; p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms::all);
  }
  // A separate process is needed because the account under test is that of the whole process.
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "OlderRestrictedUserWriter", {},
                win32::testing::ChildOptions{.uid = 65534, .gid = 65534})),
            0);
  std::u16string folder = u"C:\\Users\\" + win32::identity::AccountNameForUid(65534) +
                          u"\\AppData\\Local\\Norvane\\Log\\P";
  EXPECT_TRUE(Exists(folder));
  EXPECT_FALSE(Exists(u"C:\\MachineLogs"));
  EXPECT_NE(DaclOf(folder), u"D:(A;;GA;;;SY)(A;;GA;;;BA)");
}

TEST_F(FileAccessTest, WithoutARootThereIsNoPathAndNothingIsWritten) {
  // The object is built and the log opened while no root can be found. The variable is put back
  // before the checks, and the path is still null, so a root that appears later is not picked up.
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", nullptr));
  auto access = Access(u"NoRoot");
  NorvTolmLog_OpenW(u"P", u"NoRoot", 4, 0);
  NorvTolmLog_PrintW(4, u"lost");
  NorvTolmLog_Close();
  SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData");
  EXPECT_EQ(access->log_path(), nullptr);
  EXPECT_EQ(access->mutex_name(), nullptr);
  // A missing root must not be treated as an empty one, which would put the folder directly below
  // the drive.
  EXPECT_FALSE(Exists(u"C:\\Norvane"));
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
}

TEST_F(FileAccessTest, RootValueIsReadIntoTheMaxPathBufferAsTextOfAnyType) {
  // The buffer holds 260 characters including the terminator.
  char16_t out[kLogRootBufferSize];
  // A value that does not fit the buffer counts as missing: the next source is taken.
  SetLoggingString(u"", u"RootPath", u"C:\\" + std::u16string(300, u'r'));
  ASSERT_TRUE(ChooseLogRootFolder(false, false, out));
  EXPECT_EQ(std::u16string(out), u"C:\\ProgramData");
  // Exactly the buffer without room for a terminator: also missing.
  SetLoggingString(u"", u"RootPath", u"C:\\" + std::u16string(257, u'r'));
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    std::u16string full = u"C:\\" + std::u16string(257, u'r');
    // The value is written directly to control its length: 3 + 257 characters are 520 bytes, and
    // the size passed leaves out the terminator. The data fill the buffer exactly and could not be
    // terminated there.
    ASSERT_EQ(RegSetValueExW(key, u"RootPath", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(full.c_str()), 260 * 2),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ASSERT_TRUE(ChooseLogRootFolder(false, false, out));
  EXPECT_EQ(std::u16string(out), u"C:\\ProgramData");
  // A value that fits, but not with the maker's folder behind it: no path at all.
  SetLoggingString(u"", u"RootPath", u"C:\\" + std::u16string(250, u'r'));
  // The root has 253 characters and fits, but the 8 of "\Norvane" make 261. The path is then null
  // as a whole; it is neither cut short nor moved to another root.
  EXPECT_EQ(Access(u"Long")->log_path(), nullptr);
  // Another type than text is taken as text (the current generation ignores it).
  SetLoggingString(u"", u"RootPath", u"C:\\Multi", REG_MULTI_SZ);
  EXPECT_EQ(std::u16string(Access(u"Multi")->log_path()), u"C:\\Multi\\Norvane\\Log\\P\\Multi.log");
}

// With both arguments true, the Shell Folders value wins once it exists, and until then the user's
// RootPath is used. With the second one false, that folder is passed over even though it is set.
TEST_F(FileAccessTest, UserRootFallsBackFromLocalLowToTheOrdinaryFolders) {
  char16_t out[kLogRootBufferSize];
  SetRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Norvane\\TOLM\\Logging", u"RootPath",
                    u"C:\\UserRoot", KEY_WOW64_32KEY);
  ASSERT_TRUE(ChooseLogRootFolder(true, true, out));
  EXPECT_EQ(std::u16string(out), u"C:\\UserRoot");
  SetRegistryString(HKEY_CURRENT_USER,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                    u"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", u"C:\\Low", 0);
  ASSERT_TRUE(ChooseLogRootFolder(true, true, out));
  EXPECT_EQ(std::u16string(out), u"C:\\Low");
  ASSERT_TRUE(ChooseLogRootFolder(true, false, out));
  EXPECT_EQ(std::u16string(out), u"C:\\UserRoot");
}

// An empty optional means that the value is not written at that key, which differs from writing
// one that counts as missing.
struct LevelCase {
  const char* name;
  std::optional<uint32_t> component, product, common;
  int expected;
};
void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class OlderLogLevelLookupTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

// The lookup goes from component to product to the common key and ends with the default of 4
// passed in. 0xFFFFFFFF at the component counts as missing, so the product's 6 is taken; at the
// common key it comes back as -1 instead of the default.
TEST_P(OlderLogLevelLookupTest, MostSpecificKeyWins) {
  const LevelCase& c = GetParam();
  if (c.component) SetLoggingDword(u"P\\C", u"LogLevel", *c.component);
  if (c.product) SetLoggingDword(u"P", u"LogLevel", *c.product);
  if (c.common) SetLoggingDword(u"", u"LogLevel", *c.common);
  EXPECT_EQ(ReadLogLevel(u"P", u"C", 4), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, OlderLogLevelLookupTest,
    ::testing::Values(LevelCase{"ComponentWins", 3, 6, 5, 3},
                      LevelCase{"ProductWins", std::nullopt, 6, 5, 6},
                      LevelCase{"CommonWins", std::nullopt, std::nullopt, 5, 5},
                      LevelCase{"DefaultWhenNone", std::nullopt, std::nullopt, std::nullopt, 4},
                      LevelCase{"AllOnesAtComponentIsMissing", 0xFFFFFFFF, 6, 5, 6},
                      LevelCase{"AllOnesAtCommonIsReturned", std::nullopt, std::nullopt, 0xFFFFFFFF,
                                -1}),
    [](const auto& info) { return std::string(info.param.name); });

// An object of another type under the mutex's name (which any account could make) costs no line.
TEST_F(FileAccessTest, MutexNameTakenByAnEventCostsNoLine) {
  std::u16string name = u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_Taken.log";
  // Events and mutexes share one namespace, so while this handle is open no mutex can be created
  // or opened under the name. It is closed only after the line has been written.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  auto access = Access(u"Taken");
  Write(*access, u"kept\r\n");
  CloseHandle(event);
  EXPECT_EQ(ReadLines(kFolder + u"\\Taken.log"), std::vector<std::u16string>{u"kept"});
  EXPECT_FALSE(DebugOutputHas("Failed to open mutex"));
}

// The current generation takes only REG_DWORD values.
TEST_F(FileAccessTest, ValueOfAnyTypeIsReadAsItsFirstFourBytes) {
  SetLoggingString(u"P\\C", u"LogRotateCount", u"7");  // '7', NUL: 0x00000037
  EXPECT_EQ(ReadLogRotateCount(u"P", u"C"), 0x37u);
  // "12" with its terminator is three characters of two bytes. More than four bytes do not count
  // as a number, so the lookup moves on to the product's 5.
  SetLoggingString(u"P\\C", u"LogRotateCount", u"12");  // six bytes: too long, missing
  SetLoggingDword(u"P", u"LogRotateCount", 5);
  EXPECT_EQ(ReadLogRotateCount(u"P", u"C"), 5u);
  // 4194304 KB times 1024 is 2 to the power of 32, one more than 32 bits can hold. The result
  // stays at the largest value instead of wrapping round to 0.
  SetLoggingDword(u"", u"LogMaxSizeKB", 4194304);
  EXPECT_EQ(ReadLogMaxSize(u"P", u"C"), 0xFFFFFFFFu);
  // No value is set for this one at any key, so it also pins the default, which is off.
  EXPECT_FALSE(ReadDebugOutputLogging(u"P", u"C"));
}

}  // namespace
}  // namespace logging_test
