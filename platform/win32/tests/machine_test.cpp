#include "win32/machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win32/base.h"
#include "win32_testing.h"

namespace {

class MachineRootTest : public win32::testing::MachineTest {};

TEST_F(MachineRootTest, FirstUseCreatesDrivesAndBootRecord) {
  EXPECT_EQ(win32::machine::Root(), root());
  EXPECT_TRUE(std::filesystem::is_directory(root() / "drive_c/Windows/System32"));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "drive_c/ProgramData"));
  EXPECT_EQ(win32::machine::BootGeneration(), 1u);
}

TEST_F(MachineRootTest, RestartStartsNewBootAndAppliesPendingRenames) {
  win32::machine::Root();
  auto from = root() / "drive_c/a.txt";
  auto doomed = root() / "drive_c/b.txt";
  std::ofstream(from) << "x";
  std::ofstream(doomed) << "y";
  ASSERT_TRUE(win32::machine::AddPendingRename(from, root() / "drive_c/c.txt"));
  ASSERT_TRUE(win32::machine::AddPendingRename(doomed, ""));
  EXPECT_TRUE(std::filesystem::exists(from));

  win32::machine::Restart();
  EXPECT_EQ(win32::machine::BootGeneration(), 2u);
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_FALSE(std::filesystem::exists(doomed));
  EXPECT_TRUE(std::filesystem::exists(root() / "drive_c/c.txt"));
}

struct FolderCase {
  const char* path;
  mode_t mode;
};

TEST_F(MachineRootTest, RootMakesTheStandInsFoldersWithTheirFinalOwnerAndMode) {
  win32::machine::Root();
  for (const auto& folder :
       {FolderCase{"machine", 0755}, FolderCase{"objects", 01777},
        FolderCase{"objects/windows", 0755}, FolderCase{"objects/windows/0", 0755},
        FolderCase{"objects/windows/1", 01777}, FolderCase{"drive_c", 0755},
        FolderCase{"drive_c/Windows/System32", 0755}, FolderCase{"drive_c/Windows/Temp", 01777},
        FolderCase{"drive_c/ProgramData", 01777}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root() / folder.path).c_str(), &st), 0) << folder.path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder.path;
    EXPECT_EQ(st.st_uid, 0u) << folder.path;
    EXPECT_EQ(st.st_mode & 07777, folder.mode) << folder.path;
  }
}

// What another account could have left before root prepared the machine is moved aside whole,
// never taken over with what it holds or followed.
TEST_F(MachineRootTest, RootMovesAsideWhatHoldsItsFoldersPlacesAndFollowsNoLink) {
  std::filesystem::create_directories(root() / "objects" / "windows");
  ASSERT_EQ(::chown((root() / "objects").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((root() / "objects").c_str(), 0777), 0);
  std::filesystem::create_directories(root() / "drive_c");
  std::filesystem::create_directories(root() / "elsewhere");
  std::filesystem::create_symlink(root() / "elsewhere", root() / "drive_c/Windows");

  ::testing::internal::CaptureStderr();
  win32::machine::Root();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("objects: owned by uid 65534, mode 0777; moved aside as .refused-objects-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("drive_c/Windows: a link; moved aside as .refused-Windows-"),
            std::string::npos)
      << log;
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "objects").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // The machine's own, made anew: nothing of the other account's is in it.
  ASSERT_EQ(::lstat((root() / "objects/windows").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((root() / "drive_c/Windows").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(root() / "elsewhere"));
}

TOLM_TEST_CHILD(OpenWindowsFolder) {
  int fd = win32::machine::OpenOwnedFolder("objects/windows/1", 01777);
  return fd >= 0 ? 0 : 1;
}

TEST_F(MachineRootTest, AFolderWithTheWrongOwnerIsRefusedToOtherAccounts) {
  win32::machine::Root();
  using win32::testing::ChildOptions;
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "OpenWindowsFolder", {}, ChildOptions{.uid = 65534, .gid = 65534})),
            0);
  ASSERT_EQ(::chown((root() / "objects/windows/1").c_str(), 65534, 65534), 0);
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "OpenWindowsFolder", {}, ChildOptions{.uid = 65533, .gid = 65533})),
            1);
  // Root takes it back when it next opens it.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("OpenWindowsFolder")), 0);
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "objects/windows/1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TOLM_TEST_CHILD(ReportBoot) { return static_cast<int>(win32::machine::BootGeneration()); }

TEST_F(MachineRootTest, OtherProcessSeesRestart) {
  win32::machine::Restart();
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("ReportBoot")), 2);
}

// The clean-up helper signals only an unreaped child of this process: any other pid, such as one
// a waited-for child has handed on, may belong to another test.
TEST(TestingHelpers, EndChildKillsOnlyAChildNotYetWaitedFor) {
  // The grandchild answers each byte on `ask` with one on `answer`, as long as it lives.
  int report[2], ask[2], answer[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(answer), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (int fd : {report[0], report[1], ask[1], answer[0]}) ::close(fd);
      char byte = 0;
      while (::read(ask[0], &byte, 1) == 1) (void)!::write(answer[1], &byte, 1);
      ::_exit(0);
    }
    ::close(answer[1]);
    (void)!::write(report[1], &grandchild, sizeof grandchild);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ask[0]);
  ::close(answer[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));

  // Alive but not this process's child: left alone. Had it been killed, it would die before it
  // could answer, and its end of `answer` would close.
  win32::testing::EndChild(grandchild);
  char byte = 'x';
  ASSERT_EQ(::write(ask[1], &byte, 1), 1);
  EXPECT_EQ(::read(answer[0], &byte, 1), 1) << "a process that is not a child was signalled";

  win32::testing::EndChild(child);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1) << "the child was not reaped";
  EXPECT_EQ(errno, ECHILD);
  // Once reaped, the pid is no longer this process's to signal: nothing happens.
  win32::testing::EndChild(child);

  // Ends the grandchild: its input closes.
  for (int fd : {report[0], ask[1], answer[0]}) ::close(fd);
}

// The session follows every way the environment changes within the process, as getenv sees it:
// the value is kept between calls and must never outlive a change of the variable.
TEST(CurrentSession, FollowsEveryChangeOfTheEnvironment) {
  // The whole environment, put back at the end (the steps clear it).
  std::vector<std::pair<std::string, std::string>> saved;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr)
      saved.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  // Entries handed to putenv stay the environment's until they are removed.
  static char entry[] = "TOLM_SESSION_ID=3";
  static char other[] = "TOLM_SESSION_TEST_OTHER=1";
  const std::string longValue(200, 'v');
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t session;
  };
  const Step steps[] = {
      {"unset", [] { ::unsetenv("TOLM_SESSION_ID"); }, 0},
      {"set", [] { ::setenv("TOLM_SESSION_ID", "7", 1); }, 7},
      {"overwritten", [] { ::setenv("TOLM_SESSION_ID", "8", 1); }, 8},
      {"the earlier value again", [] { ::setenv("TOLM_SESSION_ID", "7", 1); }, 7},
      {"another variable added after it", [] { ::setenv("TOLM_SESSION_TEST_A", "1", 1); }, 7},
      {"a variable before it removed",
       [] {
         ::unsetenv("TOLM_SESSION_ID");
         ::setenv("TOLM_SESSION_TEST_B", "1", 1);
         ::setenv("TOLM_SESSION_ID", "9", 1);
         ::unsetenv("TOLM_SESSION_TEST_B");
       },
       9},
      {"removed", [] { ::unsetenv("TOLM_SESSION_ID"); }, 0},
      {"put", [] { ::putenv(entry); }, 3},
      {"its put entry written to", [] { entry[16] = '4'; }, 4},
      {"not a number", [] { entry[16] = 'x'; }, 0},
      {"a number again", [] { entry[16] = '5'; }, 5},
      {"a long variable added last",
       [&] { ::setenv("TOLM_SESSION_TEST_LONG", longValue.c_str(), 1); }, 5},
      {"overwritten after the long one", [] { ::setenv("TOLM_SESSION_ID", "6", 1); }, 6},
      {"the long one removed", [] { ::unsetenv("TOLM_SESSION_TEST_LONG"); }, 6},
      {"removed after a put one",
       [] {
         ::putenv(other);
         ::unsetenv("TOLM_SESSION_ID");
       },
       0},
      {"the put last entry rewritten to name it",
       [] { std::memcpy(other, "TOLM_SESSION_ID=12\0", 19); }, 12},
      {"all of it cleared", [] { ::clearenv(); }, 0},
      {"set into an empty environment", [] { ::setenv("TOLM_SESSION_ID", "2", 1); }, 2},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(win32::machine::CurrentSessionId(), step.session) << step.what;
    // Every thread keeps its own view; a new one reads the same.
    uint32_t seen = 99;
    std::thread([&] { seen = win32::machine::CurrentSessionId(); }).join();
    EXPECT_EQ(seen, step.session) << step.what << " (another thread)";
    EXPECT_EQ(win32::machine::CurrentSessionId(), step.session) << step.what << " (again)";
  }
  ::clearenv();
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

TEST(LastError, IsPerThreadAndPreservable) {
  SetLastError(ERROR_ACCESS_DENIED);
  {
    PreserveLastError keep;
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
}

TEST(Handles, ClosingUnknownHandleFails) {
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));  // the current-process pseudo-handle
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x12345)));
}

TEST(FormatMessage, SystemTextEndsWithLineBreakUnlessWidthCapped) {
  char16_t buffer[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 256,
                           nullptr);
  EXPECT_EQ(std::u16string(buffer, n), u"Access is denied.\r\n");
  char16_t* allocated = nullptr;
  n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated, n), u"The system cannot find the file specified.");
  LocalFree(allocated);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, buffer, 256, nullptr),
            0u);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 3,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
