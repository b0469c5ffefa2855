/*
 * Drives windows, message queues and session broadcasts with real threads and child processes.
 * RecordingProc appends the messages of interest to gSeen, while LoopThread gives a window a
 * thread of its own, because messages go to the queue of the thread that created the window.
 * WaitSeen polls gSeen until enough has arrived. A WM_ENDSESSION with a true wParam makes the
 * procedure post quit code 3, so the loop ends by itself and the test can join it. gSeen outlives
 * a test, so those that inspect it clear it first.
 */
#include "win32/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/machine.h"
#include "win32/thread.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

class WindowTest : public win32::testing::MachineTest {};

struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Guards gSeen between the test's thread and the loop threads. The tests clear gSeen without it,
// but only at points where no LoopThread is running.
std::mutex gSeenMutex;
std::vector<Seen> gSeen;

// Runs on the window's own thread. TRUE in answer to WM_QUERYENDSESSION agrees to the end of the
// session. Messages not recorded here, such as those of window creation, need the default handling
// to succeed.
LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION || message == WM_POWERBROADCAST ||
      message == WM_USER) {
    std::lock_guard lock(gSeenMutex);
    gSeen.push_back({message, wParam, lParam});
    // PostQuitMessage acts on the calling thread's queue, which is the loop that dispatched this
    // message. A false wParam means the session goes on after all, so the loop does too.
    if (message == WM_ENDSESSION && wParam) PostQuitMessage(3);
    return message == WM_ENDSESSION ? 0 : TRUE;
  }
  if (message == WM_DESTROY) return 0;
  return DefWindowProcW(window, message, wParam, lParam);
}

WNDCLASSEXW RecordingClass(LPCWSTR name) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &RecordingProc;
  wc.lpszClassName = name;
  return wc;
}

// Runs a window and its message loop on a thread of its own until WM_QUIT.
struct LoopThread {
  std::atomic<HWND> window{nullptr};
  std::atomic<DWORD> threadId{0};
  // -1 while the loop runs, -2 when GetMessageW failed, otherwise the wParam of WM_QUIT. Join the
  // thread before reading it.
  std::atomic<int> quitCode{-1};
  std::thread thread;

  // The class must be registered beforehand, since the constructor returns only once the thread
  // has published a window. The thread keeps a pointer to this object, which therefore has to stay
  // in place until the join.
  explicit LoopThread(LPCWSTR className) {
    thread = std::thread([this, className] {
      HWND w = CreateWindowExW(0, className, u"test", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
      threadId = GetCurrentThreadId();
      // Stored after threadId: the constructor spins on window, so once it returns both are set.
      window = w;
      MSG msg;
      BOOL got;
      // GetMessageW gives 0 for WM_QUIT and -1 for an error; "> 0" stops on both, and the line
      // after the loop tells them apart.
      while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      quitCode = got == 0 ? static_cast<int>(msg.wParam) : -2;
      // Only the creating thread may destroy a window. The member keeps the old handle, which lets
      // a test ask IsWindow about it afterwards.
      DestroyWindow(w);
    });
    while (!window) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopThread() {
    // Blocks until the loop has quit, so something must end it. A test that has already joined
    // leaves nothing to do here.
    if (thread.joinable()) thread.join();
  }
};

// The end of a session as a window hears it, from gSeen[at]: WM_QUERYENDSESSION, then
// WM_ENDSESSION (TRUE), both for a logoff. Called with gSeenMutex held.
void ExpectEndOfSessionAt(size_t at) {
  // Guards the indexing below: at = 1 needs three entries. A failed ASSERT leaves only this
  // function, not the calling test.
  ASSERT_GE(gSeen.size(), at + 2);
  EXPECT_EQ(gSeen[at].message, WM_QUERYENDSESSION);
  EXPECT_EQ(gSeen[at].lParam, ENDSESSION_LOGOFF);
  EXPECT_EQ(gSeen[at + 1].message, WM_ENDSESSION);
  EXPECT_EQ(gSeen[at + 1].wParam, static_cast<WPARAM>(TRUE));
  EXPECT_EQ(gSeen[at + 1].lParam, ENDSESSION_LOGOFF);
}

// Polls for about 5 seconds (500 times 10 ms) and returns a copy, which the caller can read
// without the lock. After a time-out it returns whatever has arrived, so callers check the size;
// it may also hold more than count.
std::vector<Seen> WaitSeen(size_t count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(gSeenMutex);
      if (gSeen.size() >= count) return gSeen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(gSeenMutex);
  return gSeen;
}

TEST_F(WindowTest, LoopThreadDispatchesPostedMessagesAndEndsOnQuit) {
  gSeen.clear();
  WNDCLASSEXW wc = RecordingClass(u"LoopClass");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  {
    LoopThread loop(u"LoopClass");
    ASSERT_NE(loop.window.load(), nullptr);
    EXPECT_TRUE(PostMessageW(loop.window, WM_USER, 5, 6));
    auto seen = WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wParam, 5u);
    EXPECT_EQ(seen[0].lParam, 6);
    // WM_QUIT posted to the thread ends GetMessageW just as PostQuitMessage would, and its wParam
    // 9 becomes quitCode.
    EXPECT_TRUE(PostThreadMessageW(loop.threadId, WM_QUIT, 9, 0));
    loop.thread.join();
    EXPECT_EQ(loop.quitCode, 9);
    EXPECT_FALSE(IsWindow(loop.window));
  }
  // Outside the block, because a class cannot be unregistered while a window of it exists.
  EXPECT_TRUE(UnregisterClassW(u"LoopClass", nullptr));
}

TEST_F(WindowTest, BadHandlesAndClassesAreRefused) {
  HWND bogus = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234567));
  EXPECT_FALSE(PostMessageW(bogus, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(bogus));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // 0 is also a legitimate stored value, so the last error is what marks this as a failure.
  EXPECT_EQ(GetWindowLongPtrW(bogus, GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, bogus, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(DispatchMessageW(nullptr), 0);

  EXPECT_EQ(
      CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_FALSE(UnregisterClassW(u"NoSuchClass", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_EQ(RegisterClassExW(nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  WNDCLASSEXW wc = RecordingClass(u"TwiceClass");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // The lower-case spelling finds TwiceClass: class names match regardless of case.
  HWND window =
      CreateWindowExW(0, u"twiceclass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Apart from the spelling of the class, only the parent handle differs from the successful call
  // above, so that is what gets refused.
  EXPECT_EQ(
      CreateWindowExW(0, u"TwiceClass", u"", 0, 0, 0, 0, 0, window, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
  // Refused while the window lives; the same call succeeds below once the window is destroyed.
  EXPECT_FALSE(UnregisterClassW(u"TwiceClass", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(UnregisterClassW(u"TwiceClass", nullptr));
}

TEST_F(WindowTest, PeekWithoutRemoveLeavesTheMessage) {
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 2));
  // A range of 0 to 0 means no filter. PM_NOREMOVE leaves the message for the next call, and the
  // third call finds the queue empty.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  PostQuitMessage(4);
  // The return value 0 announces WM_QUIT, yet msg is still filled in and carries the exit code.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 4u);
}

// Only an exit code crosses back to the parent: 0 when the broadcast reached at least one window.
TOLM_TEST_CHILD(BroadcastEndSessionOne) {
  return win32::window::BroadcastEndSession(1) >= 1 ? 0 : 1;
}

TOLM_TEST_CHILD(BroadcastPowerResume) {
  return win32::window::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC, 0) >= 1 ? 0 : 1;
}

TEST_F(WindowTest, BroadcastsFromAnotherProcessReachTheSessionsWindows) {
  gSeen.clear();
  ::setenv("TOLM_SESSION_ID", "1", 1);
  WNDCLASSEXW wc = RecordingClass(u"BroadcastClass");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  {
    LoopThread loop(u"BroadcastClass");
    // An ordinary account may not end another account's session or fake its power events.
    win32::testing::ChildOptions stranger{.uid = 65534, .gid = 65534};
    // The strangers' exit codes are left unchecked; what counts is that neither broadcast shows up
    // in gSeen below.
    win32::testing::WaitChild(win32::testing::SpawnChild("BroadcastEndSessionOne", {}, stranger));
    win32::testing::WaitChild(win32::testing::SpawnChild("BroadcastPowerResume", {}, stranger));
    // The power event goes first, since the end of the session makes the loop quit.
    EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("BroadcastPowerResume", {})), 0);
    EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("BroadcastEndSessionOne", {})),
              0);
    loop.thread.join();
    EXPECT_EQ(loop.quitCode, 3);
    std::lock_guard lock(gSeenMutex);
    // One power event, the query and the end make 3; anything let through from the stranger would
    // add to that.
    ASSERT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(gSeen[0].message, WM_POWERBROADCAST);
    EXPECT_EQ(gSeen[0].wParam, PBT_APMRESUMEAUTOMATIC);
    ExpectEndOfSessionAt(1);
  }
  ::unsetenv("TOLM_SESSION_ID");
  EXPECT_TRUE(UnregisterClassW(u"BroadcastClass", nullptr));
  // Another session hears nothing of this one's end.
  EXPECT_EQ(win32::window::BroadcastEndSession(2), 0);
}

// An ordinary account plants the record of an ended logon in session 5's shared folder.
TOLM_TEST_CHILD(PlantEndedRecordFive) {
  std::string path = win32::machine::Root().string() + "/objects/windows/5/logon-ended";
  // O_EXCL fails if the record already exists, so exit code 0 proves that this account created the
  // file and owns it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
}

// A process of this test's session 7 announces its first window and posts itself WM_USER: 10 when
// it heard the end of its session first, 20 when WM_USER came first.
TOLM_TEST_CHILD(FirstWindowInSessionSeven) {
  WNDCLASSEXW wc = RecordingClass(u"SevenClass");
  if (RegisterClassExW(&wc) == 0) return 1;
  LoopThread loop(u"SevenClass");
  PostMessageW(loop.window, WM_USER, 0, 0);
  std::vector<Seen> seen = WaitSeen(1);
  // The first message seen decides. The process then leaves through _exit, because a normal return
  // would run ~LoopThread, which joins a loop that gets no WM_QUIT in the 20 case.
  const int code = seen.empty()                            ? 1
                   : seen[0].message == WM_QUERYENDSESSION ? 10
                   : seen[0].message == WM_USER            ? 20
                                                           : 30;
  ::_exit(code);
}

TEST_F(WindowTest, AProcessOfAnEndedLogonHearsTheEndAtItsFirstWindowAfterAnotherAccountLoggedOn) {
  // Session 7's logon of one account ends and another account logs on to it (which takes the
  // record of the end away) before the first account's process announces a window.
  DWORD assigned = 0;
  ASSERT_EQ(win32::wts::Logon(65534, 7, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(win32::wts::Logoff(7), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(win32::window::MarkSessionEnded(7, true));
  ASSERT_EQ(win32::wts::Logon(65533, 7, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(win32::window::MarkSessionEnded(7, false));
  // Both accounts start a process in session 7 after the record was cleared, yet only the first
  // must hear the end. The answer thus has to depend on the account as well as on the session.
  const struct {
    uid_t account;
    int code;
  } cases[] = {{65534, 10}, {65533, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    win32::testing::ChildOptions options{
        .uid = c.account, .gid = c.account, .extraEnv = {"TOLM_SESSION_ID=7"}};
    EXPECT_EQ(win32::testing::WaitChild(
                  win32::testing::SpawnChild("FirstWindowInSessionSeven", {}, options)),
              c.code);
  }
}

TEST_F(WindowTest, AProcessWhoseFirstWindowComesAfterTheLogoffHearsTheEndOfItsSession) {
  WNDCLASSEXW wc = RecordingClass(u"LateClass");
  ASSERT_NE(RegisterClassExW(&wc), 0);
  // Session 4's logon ended before this process announced a window: the broadcast missed it.
  gSeen.clear();
  ::setenv("TOLM_SESSION_ID", "4", 1);
  ASSERT_TRUE(win32::window::MarkSessionEnded(4, true));
  EXPECT_EQ(win32::window::BroadcastEndSession(4), 0);
  {
    // Nobody posts or broadcasts anything here: the loop can end only because announcing the
    // window brings the missed messages.
    LoopThread loop(u"LateClass");
    loop.thread.join();
    EXPECT_EQ(loop.quitCode, 3);
    std::lock_guard lock(gSeenMutex);
    EXPECT_EQ(gSeen.size(), 2u);
    ExpectEndOfSessionAt(0);
  }
  // A new logon clears the record; one that another account planted counts for nothing.
  gSeen.clear();
  ::setenv("TOLM_SESSION_ID", "5", 1);
  ASSERT_TRUE(win32::window::MarkSessionEnded(5, false));
  win32::testing::ChildOptions stranger{.uid = 65534, .gid = 65534};
  ASSERT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("PlantEndedRecordFive", {}, stranger)),
      0);
  {
    LoopThread loop(u"LateClass");
    ASSERT_TRUE(PostMessageW(loop.window, WM_USER, 0, 0));
    // Waits for WM_USER before the real broadcast, which fixes the order. With WM_USER first in
    // gSeen, the planted record has caused no end of session.
    ASSERT_EQ(WaitSeen(1).size(), 1u);
    EXPECT_EQ(win32::window::BroadcastEndSession(5), 1);
    loop.thread.join();
    std::lock_guard lock(gSeenMutex);
    ASSERT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(gSeen[0].message, static_cast<UINT>(WM_USER));
    ExpectEndOfSessionAt(1);
  }
  ::unsetenv("TOLM_SESSION_ID");
  EXPECT_TRUE(UnregisterClassW(u"LateClass", nullptr));
  // Only root records the end of a logon.
  EXPECT_FALSE(win32::window::MarkSessionEnded(0, true));
}

}  // namespace
