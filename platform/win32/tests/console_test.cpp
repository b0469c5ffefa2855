// The console over a real pseudo-terminal: its width, wide output, control events typed on the
// terminal or sent as signals, and a redirected output that is no console. Drive types of the
// machine's drive folders.
#include "win32/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32_testing.h"

namespace {

void Say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(1, text.data() + done, text.size() - done);
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

BOOL OlderHandler(DWORD type) {
  Say("older " + std::to_string(type) + "\n");
  return TRUE;
}

BOOL NewerHandler(DWORD type) {
  Say("newer " + std::to_string(type) + "\n");
  return FALSE;
}

// Runs on the terminal named by args[0] as its controlling terminal: reports the width, writes
// wide text, registers two handlers (only the one that declines every event with args[1]
// "declining") and waits for control events.
TOLM_TEST_CHILD(ConsoleOnTerminal) {
  if (::setsid() < 0) return 10;
  int terminal = ::open(args.at(0).c_str(), O_RDWR);
  if (terminal < 0) return 11;
  ::dup2(terminal, 0);
  ::dup2(terminal, 1);
  ::dup2(terminal, 2);
  ::close(terminal);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != GetStdHandle(STD_OUTPUT_HANDLE)) return 12;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return 13;
  Say("width " + std::to_string(info.dwSize.X) + "\n");
  const char16_t wide[] = u"wide \u00e9\U0001F600 text\n";
  DWORD written = 0;
  if (!WriteConsoleW(out, wide, static_cast<DWORD>(std::char_traits<char16_t>::length(wide)),
                     &written, nullptr))
    return 14;
  Say("written " + std::to_string(written) + "\n");
  bool declining = args.size() > 1 && args[1] == "declining";
  if ((!declining && !SetConsoleCtrlHandler(OlderHandler, TRUE)) ||
      !SetConsoleCtrlHandler(NewerHandler, TRUE))
    return 15;
  Say("ready\n");
  for (;;) ::pause();
}

// Runs with its standard output on the file args[0]: that output is no console.
TOLM_TEST_CHILD(ConsoleRedirected) {
  int file = ::open(args.at(0).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (file < 0 || ::dup2(file, 1) < 0) return 10;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(out, &info) || GetLastError() != ERROR_INVALID_HANDLE) return 11;
  DWORD written = 7;
  if (WriteConsoleW(out, u"not shown", 9, &written, nullptr) ||
      GetLastError() != ERROR_INVALID_HANDLE || written != 0)
    return 12;
  if (GetStdHandle(42) != INVALID_HANDLE_VALUE) return 13;
  if (SetConsoleCtrlHandler(OlderHandler, FALSE) || GetLastError() != ERROR_INVALID_PARAMETER)
    return 14;
  return 0;
}

class ConsoleTest : public win32::testing::MachineTest {
 protected:
  void TearDown() override {
    if (child_ > 0) win32::testing::EndChild(child_);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    MachineTest::TearDown();
  }

  // Starts the child on a new pseudo-terminal of 120 columns.
  void StartOnTerminal(const std::string& handlers = "both") {
    struct winsize size = {};
    size.ws_col = 120;
    size.ws_row = 40;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // The test keeps its own end of the terminal open (not inherited), so that reading the
    // terminal does not fail while the child has not opened it yet.
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    std::string name = ::ttyname(slave_);
    child_ = win32::testing::SpawnChild("ConsoleOnTerminal", {name, handlers});
  }

  // Reads the terminal until `text` has appeared; false after 10 s.
  bool ReadUntil(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      struct pollfd poll = {master_, POLLIN, 0};
      if (::poll(&poll, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) return seen_.find(text) != std::string::npos;
      seen_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t child_ = -1;
  std::string seen_;
};

TEST_F(ConsoleTest, TheTerminalGivesTheWidthShowsWideTextAndTypedControlKeysReachTheHandlers) {
  StartOnTerminal();
  ASSERT_TRUE(ReadUntil("ready")) << seen_;
  EXPECT_NE(seen_.find("width 120"), std::string::npos) << seen_;
  EXPECT_NE(seen_.find("wide \xC3\xA9\xF0\x9F\x98\x80 text"), std::string::npos) << seen_;
  // Twelve UTF-16 units besides the surrogate pair's two.
  EXPECT_NE(seen_.find("written 14"), std::string::npos) << seen_;

  // Ctrl-C and Ctrl-backslash: the newest handler first; it declines, so the older one runs.
  const struct {
    char key;
    const char* expected;
  } keys[] = {{'\x03', "newer 0\r\nolder 0"}, {'\x1c', "newer 1\r\nolder 1"}};
  for (const auto& key : keys) {
    ASSERT_EQ(::write(master_, &key.key, 1), 1);
    ASSERT_TRUE(ReadUntil(key.expected)) << seen_;
  }
  // A handled Ctrl-C leaves the process running; a shutdown ends it after its handlers.
  ASSERT_EQ(::kill(child_, SIGTERM), 0);
  ASSERT_TRUE(ReadUntil("older 6")) << seen_;
  EXPECT_EQ(win32::testing::WaitChild(child_), 128 + SIGTERM);
  child_ = -1;
}

TEST_F(ConsoleTest, ACloseEventEndsTheProcessEvenWhenAHandlerAnswersIt) {
  StartOnTerminal();
  ASSERT_TRUE(ReadUntil("ready")) << seen_;
  ASSERT_EQ(::kill(child_, SIGHUP), 0);
  ASSERT_TRUE(ReadUntil("older 2")) << seen_;
  EXPECT_EQ(win32::testing::WaitChild(child_), 128 + SIGHUP);
  child_ = -1;
}

TEST_F(ConsoleTest, AControlEventNoHandlerAnswersEndsTheProcessAsInterrupted) {
  StartOnTerminal("declining");
  ASSERT_TRUE(ReadUntil("ready")) << seen_;
  const char key = '\x1c';
  ASSERT_EQ(::write(master_, &key, 1), 1);
  ASSERT_TRUE(ReadUntil("newer 1")) << seen_;
  EXPECT_EQ(win32::testing::WaitChild(child_), 128 + SIGINT);
  child_ = -1;
  EXPECT_EQ(seen_.find("older"), std::string::npos) << seen_;
}

TEST_F(ConsoleTest, ARedirectedOutputIsNoConsole) {
  std::string file = (root() / "out.txt").string();
  std::ofstream(file).close();
  pid_t child = win32::testing::SpawnChild("ConsoleRedirected", {file});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(ConsoleTest, TheSystemDriveAndEveryDriveFolderAreFixed) {
  std::filesystem::create_directories(root() / "drive_d");
  const struct {
    const char* root;
    UINT type;
  } cases[] = {
      {"C:\\", DRIVE_FIXED},       {"c:", DRIVE_FIXED},
      {"D:\\", DRIVE_FIXED},       {"d:/", DRIVE_FIXED},
      {"E:\\", DRIVE_NO_ROOT_DIR}, {"C:\\Windows", DRIVE_NO_ROOT_DIR},
      {"", DRIVE_NO_ROOT_DIR},     {"\xC4:\\", DRIVE_NO_ROOT_DIR},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDriveTypeA(c.root), c.type) << c.root;
  // No root: the current directory's drive.
  EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_FIXED);
}

}  // namespace
