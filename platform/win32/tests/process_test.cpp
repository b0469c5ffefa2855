/*
 * Starts real Linux programs through the Windows process calls and checks what reaches them and
 * what comes back. The fixture writes a shell script that records its account, session, folder,
 * environment and arguments in a file; Run starts a program, waits for it and returns its exit
 * code, and Record reads the file back. Where a test needs another account or an exact exit code,
 * this test program starts itself again with a named child function. Other tests work on the
 * handles directly: termination, sharing across a fork, opening by id and the process snapshot.
 */
#include "win32/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/file.h"
#include "win32/path.h"
#include "win32/process_for_testing.h"
#include "win32/sync.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

class ProcessTest : public win32::testing::MachineTest {
 protected:
  // A program of the machine: a shell script that writes what it was started with.
  std::u16string WriteRecorder(const std::string& name) {
    fs::path folder = root() / "drive_c/Tools";
    fs::create_directories(folder);
    fs::path script = folder / name;
    // The first argument is the output file and is shifted away. The record then has five fixed
    // lines (user id, session, working folder, its Windows name, MY_VAR) and one "arg:" line for
    // each remaining argument. The exit code 7 shows that the script ran to its end.
    std::ofstream(script) << "#!/bin/sh\nout=\"$1\"; shift\n"
                             "{ id -u; printf '%s\\n' \"$TOLM_SESSION_ID\"; pwd; printf '%s\\n' "
                             "\"$TOLM_CURRENT_DIRECTORY\";"
                             " printf 'var:%s\\n' \"$MY_VAR\"; for a in \"$@\"; do printf "
                             "'arg:%s\\n' \"$a\"; done; } > \"$out\"\n"
                             "exit 7\n";
    ::chmod(script.c_str(), 0755);
    // The script may run as another account than the test, so the folder is made writable for
    // everyone, with the sticky bit as in /tmp.
    fs::create_directories(root() / "drive_c/Records");
    ::chmod((root() / "drive_c/Records").c_str(), 01777);
    return u"C:\\Tools\\" + win32::Utf8ToUtf16(name);
  }
  std::vector<std::string> Record(const std::string& name) {
    // A record that was never written gives an empty list, so callers check the size before they
    // index.
    std::ifstream in(root() / "drive_c/Records" / name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  std::string RecordPath(const std::string& name) {
    // A Linux path, because the shell script opens it itself, without the Windows path
    // translation.
    return (root() / "drive_c/Records" / name).string();
  }

  // Returns the exit code, or 1000000 plus the last error when the start fails: 1000002 is
  // ERROR_FILE_NOT_FOUND, while 2 would be a program that ended with 2. The command line is taken
  // by value because the Windows calls want a writable buffer. A null token means the caller's own
  // account.
  DWORD Run(HANDLE token, const std::u16string& app, std::u16string commandLine, DWORD flags = 0,
            void* environment = nullptr, const char16_t* directory = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    BOOL ok = token == nullptr
                  ? CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                                   environment, directory, &startup, &info)
                  : CreateProcessAsUserW(token, app.c_str(), commandLine.data(), nullptr, nullptr,
                                         FALSE, flags, environment, directory, &startup, &info);
    if (!ok) return 1000000 + GetLastError();
    // A program still running after ten seconds fails the test here instead of hanging it.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
  }
};

TEST(CommandLineSplit, FollowsTheRuntimeRules) {
  using V = std::vector<std::u16string>;
  struct Case {
    const char16_t* line;
    V expected;
  } cases[] = {
      {u"\"C:\\Program Files\\a.exe\" -x", V{u"C:\\Program Files\\a.exe", u"-x"}},
      {u"a.exe \"b c\" d", V{u"a.exe", u"b c", u"d"}},
      {u"a \\\\\"b c\\\\\"", V{u"a", u"\\b c\\"}},
      {u"a \\\"b", V{u"a", u"\"b"}},
      {u"a \"x\"\"y\"", V{u"a", u"x\"y"}},
      {u"a \"\"", V{u"a", u""}},
      {u"a b\\c\\\\d", V{u"a", u"b\\c\\\\d"}},
      {u"C:\\dir\\prog \t  one   two ", V{u"C:\\dir\\prog", u"one", u"two"}},
      {u"", V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win32::process::SplitCommandLine(c.line), c.expected) << win32::Utf16ToUtf8(c.line);
  // Quoting and splitting must undo each other. The hard cases are a backslash at the end, which
  // must not escape the closing quote, and the empty argument, which would vanish without quotes.
  for (const char16_t* arg :
       {u"plain", u"with space", u"quote\"inside", u"trailing\\", u"\\\\server\\x y\\", u""}) {
    std::u16string line = u"prog " + win32::process::QuoteArgument(arg);
    auto split = win32::process::SplitCommandLine(line);
    ASSERT_EQ(split.size(), 2u) << win32::Utf16ToUtf8(arg);
    EXPECT_EQ(split[1], arg);
  }
}

TEST_F(ProcessTest, ProgramRunsWithItsArgumentsFolderAndEnvironmentAndReportsItsExitCode) {
  std::u16string app = WriteRecorder("record");
  std::u16string environment = u"MY_VAR=hello world";
  // The block is a row of null-terminated entries closed by one more null. The nulls are pushed
  // one by one because appending a literal stops at its terminator.
  environment.push_back(0);
  environment += u"=C:=C:\\ignored";
  environment.push_back(0);
  environment.push_back(0);
  // Splits into the program's name, the record's path, "two words" as one argument and "q with a
  // literal quote in front.
  std::u16string line =
      u"record " + win32::Utf8ToUtf16(RecordPath("plain")) + u" \"two words\" \\\"q";
  EXPECT_EQ(Run(nullptr, app, line, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                environment.data(), u"C:\\Tools"),
            7u);
  auto lines = Record("plain");
  // Five fixed lines and the two arguments; the path was shifted away by the script.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::to_string(::getuid()));
  EXPECT_EQ(lines[1], "0");
  // The same folder in both views: the real Linux working folder, then the Windows name handed
  // over in the environment.
  EXPECT_EQ(lines[2], (root() / "drive_c/Tools").string());
  EXPECT_EQ(lines[3], "C:\\Tools");
  EXPECT_EQ(lines[4], "var:hello world");
  EXPECT_EQ(lines[5], "arg:two words");
  EXPECT_EQ(lines[6], "arg:\"q");
}

TEST_F(ProcessTest, ExeNameRunsTheDeliverableWithoutExtension) {
  std::u16string app = WriteRecorder("Lanth_32");
  // Only a file without an extension exists, so the start has to drop ".exe" to find it.
  EXPECT_EQ(Run(nullptr, u"C:\\Tools\\Lanth_32.exe", u"x " + win32::Utf8ToUtf16(RecordPath("exe"))),
            7u);
  EXPECT_EQ(Record("exe").size(), 5u);
}

TEST_F(ProcessTest, ProcessStartedWithASessionTokenRunsAsThatAccountInThatSession) {
  std::u16string app = WriteRecorder("record");
  // Account 65534 in session 3: the record must show both numbers. Linux lets only a privileged
  // process change its account, so the test itself has to run as one.
  HANDLE token = win32::wts::CreateSessionToken(65534, 3);
  EXPECT_EQ(Run(token, app, u"record " + win32::Utf8ToUtf16(RecordPath("user")) + u" a",
                DETACHED_PROCESS),
            7u);
  CloseHandle(token);
  auto lines = Record("user");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "65534");
  EXPECT_EQ(lines[1], "3");
}

// Runs under an ordinary account and tries to start a program as account 1. It ends with 10 for
// the expected refusal, 11 for another error and 0 if the program was started.
TOLM_TEST_CHILD(StartAsOtherUser) {
  HANDLE token = win32::wts::CreateSessionToken(1, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::u16string line = u"x";
  if (CreateProcessAsUserW(token, u"\\\\?\\unix\\bin\\true", line.data(), nullptr, nullptr, FALSE,
                           0, nullptr, nullptr, &startup, &info))
    return 0;
  return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 10 : 11;
}

// Ends with the code of its first argument; with "fork", a copy of it made without exec ends
// first with another code.
TOLM_TEST_CHILD(ExitWith) {
  if (args.empty()) return 2;
  // Parsed as unsigned long because 3221225477 does not fit an int; the cast keeps its 32 bits.
  const int code = static_cast<int>(std::stoul(args[0]));
  if (args.size() > 1 && args[1] == "fork") {
    pid_t copy = ::fork();
    // std::exit, unlike _exit, runs the exit handlers in the copy too. With 1223 the copy ends
    // first with 2223, which must not be taken for the code of the process itself.
    if (copy == 0) std::exit(code + 1000);
    ::waitpid(copy, nullptr, 0);
  }
  return code;
}

TEST_F(ProcessTest, TheWholeExitCodeOfAProgramComesBack) {
  // The program started is this test executable. It inherits TOLM_TEST_CHILD, which selects the
  // ExitWith child, and the variable is removed again after the loop so that later programs do not
  // get it.
  const std::u16string self = win32::ToWindowsPath(fs::read_symlink("/proc/self/exe"));
  ::setenv("TOLM_TEST_CHILD", "ExitWith", 1);
  // Linux alone would pass on 1223 as 199 (1223 - 4 * 256) and 256 as 0, which looks like success,
  // so the full code has to travel by another way.
  const struct {
    const char16_t* line;
    DWORD code;
  } cases[] = {
      {u"x 0", 0},
      {u"x 7", 7},
      {u"x 1223", 1223},  // beyond the 8 bits that Linux passes on
      {u"x 256", 256},    // whose low 8 bits are 0
      {u"x 3221225477", 0xC0000005},
      {u"x 1223 fork", 1223},  // the copy's own exit writes nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(Run(nullptr, self, c.line), c.code) << win32::Utf16ToUtf8(c.line);
  ::unsetenv("TOLM_TEST_CHILD");
  // A program that is not one of ours gives the kernel's 8 bits, as before.
  EXPECT_EQ(Run(nullptr, u"\\\\?\\unix\\bin\\sh", u"sh -c \"exit 3\""), 3u);
}

TEST_F(ProcessTest, OnlySystemStartsProgramsAsAnotherAccount) {
  // The child's 10 stands for ERROR_PRIVILEGE_NOT_HELD.
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("StartAsOtherUser", {}, {.uid = 65534, .gid = 65534})),
            10);
}

TEST_F(ProcessTest, BadRequestsFailWithTheirErrors) {
  WriteRecorder("record");
  EXPECT_EQ(Run(nullptr, u"C:\\Tools\\missing", u"missing"), 1000000 + ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Run(nullptr, u"C:\\Tools", u"Tools"), 1000000 + ERROR_ACCESS_DENIED);
  EXPECT_EQ(Run(nullptr, u"C:\\Tools\\record", u"record", CREATE_SUSPENDED),
            1000000 + ERROR_INVALID_PARAMETER);
  // The two flags contradict each other: no console and a new one.
  EXPECT_EQ(Run(nullptr, u"C:\\Tools\\record", u"record", DETACHED_PROCESS | CREATE_NEW_CONSOLE),
            1000000 + ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run(nullptr, u"C:\\Tools\\record", u"record", 0, nullptr, u"C:\\NoSuchFolder"),
            1000000 + ERROR_DIRECTORY);
  fs::path notExecutable = root() / "drive_c/Tools/data.exe";
  // A file written this way has no execute permission, so it is refused despite its ".exe" name.
  std::ofstream(notExecutable) << "text";
  EXPECT_EQ(Run(nullptr, u"C:\\Tools\\data.exe", u"data"), 1000000 + ERROR_ACCESS_DENIED);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::u16string line = u"record";
  EXPECT_FALSE(CreateProcessW(u"C:\\Tools\\record", line.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, &startup, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Both the token and the missing process information are wrong. The expected error shows that
  // the token is checked first.
  EXPECT_FALSE(CreateProcessAsUserW(reinterpret_cast<HANDLE>(0x4321), u"C:\\Tools\\record",
                                    line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, TerminatedProcessReportsTheGivenCodeThroughEveryHandle) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::u16string line = u"sleep 30";
  // Sleeps far longer than the waits below, so an early end can only come from TerminateProcess.
  ASSERT_TRUE(CreateProcessW(u"\\\\?\\unix\\bin\\sleep", line.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &info));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  // Opened without PROCESS_TERMINATE, so ending the process through this handle is denied, while
  // the handle from CreateProcessW may do it.
  HANDLE opened =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(TerminateProcess(opened, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(TerminateProcess(info.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 5000), WAIT_OBJECT_0);
  // The code was given through another handle, so it has to be kept for the process and not for
  // the handle.
  ASSERT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, 42u);
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
  for (HANDLE h : {opened, info.hProcess, info.hThread}) CloseHandle(h);
  EXPECT_FALSE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A handle closed while a child of the process is between its fork and its exec gives up its
// sharing with CloseHandle: the child's copy of the descriptors does not keep denying others.
TEST_F(ProcessTest, AHandleClosedWhileAChildStartsGivesUpItsSharing) {
  fs::create_directories(root() / "drive_c/data");
  const std::u16string file = u"C:\\data\\held.tmp";
  HANDLE held = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Holds the forked child for three seconds before its exec, which gives the test time to act in
  // between. The setting outlives this call and is set back to 0 at the end.
  win32::testing_hooks::SetChildExecDelayForTesting(3000);
  // Written by the starter thread and read only after join, so it needs no lock.
  bool started = false;
  std::thread starter([&] {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::u16string line = u"true";
    started = CreateProcessW(u"\\\\?\\unix\\bin\\true", line.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, &startup, &info) != FALSE;
    if (!started) return;
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  });
  // The child is forked and has not run exec yet: it still runs this program.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  auto childBeforeExec = [&] {
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      // The program name in the stat line stands in parentheses and may itself contain spaces or a
      // ")", so the last one is taken. From "123 (a b) S 77" the fields after it are the state S
      // and the parent 77. A process that has ended meanwhile gives no text and is skipped.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      long parent = 0;
      fields >> state >> parent;
      std::error_code linkError;
      // Before its exec the child still shows this program as its executable; afterwards it would
      // show the started one.
      if (parent == ::getpid() && fs::read_symlink(entry.path() / "exe", linkError) == self)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(win32::testing::WaitFor(childBeforeExec, 10000));
  EXPECT_TRUE(CloseHandle(held));
  // The handle did not share deletion, so the delete works only if nothing of its sharing is left
  // in the child's copy.
  EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError();
  starter.join();
  win32::testing_hooks::SetChildExecDelayForTesting(0);
  EXPECT_TRUE(started);
}

TEST_F(ProcessTest, OpenProcessOfAnUnknownIdFails) {
  // Far above the largest process id Linux gives out, so no running process can have it.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
}

TEST_F(ProcessTest, SnapshotListsThisProcessWithItsParent) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  // The caller states the size of the structure before the first call, as the Windows interface
  // requires.
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // The loop goes on after the match instead of stopping, because the check below needs the
    // error that marks the end of the list.
    if (entry.th32ProcessID != static_cast<DWORD>(::getpid())) continue;
    found = true;
    EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getppid()));
    EXPECT_GE(entry.cntThreads, 1u);
    std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    // The list adds ".exe" to the Linux file name, so Windows code that searches by name finds it.
    EXPECT_EQ(win32::Utf16ToUtf8(entry.szExeFile), exe + ".exe");
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found);
  CloseHandle(snapshot);
  // Of the two kinds tried here, only the process list can be taken; a thread snapshot fails with
  // INVALID_HANDLE_VALUE, not null.
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0), INVALID_HANDLE_VALUE);
}

}  // namespace
