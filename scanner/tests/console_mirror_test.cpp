// The console mirror over a stream of the test: what reaches the console unchanged, and which
// lines reach the log. The control handler's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "norv/logging/log.h"
#include "scanner/ctrl_handler.h"
#include "scanner/intercept_stream.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

using tavrel_test::Count;
using tavrel_test::ReadLogs;

class ConsoleMirrorTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    NorvTolmLog_OpenA("Varnek\\NORVGUI", "TavrelMirrorTest", NORV_TOLM_LOG_VERBOSE, 0);
  }
  // The log is closed before the base class takes down the machine that holds its files.
  void TearDown() override {
    NorvTolmLog_Close();
    MachineTest::TearDown();
  }
  // Flushes first, so that lines still waiting in the logger are part of the text that is read
  // back.
  static std::string Log() {
    NorvTolmLog_Flush();
    return ReadLogs("TavrelMirrorTest");
  }
};

TEST_F(ConsoleMirrorTest, CompletedLinesAreLoggedAndTheConsoleGetsEverything) {
  std::ostringstream console;
  std::string longText(2049, 'x');
  {
    // The block destroys the mirror before the checks, which shows that an unfinished last line is
    // not logged at the end either.
    InterceptStream mirror(console);
    console << "Progress: "
            << "\n";
    console << "\n";
    console << "first line\nsecond line\n";
    // A carriage return does not complete a line, so both updates are gathered and logged as one
    // entry when std::endl arrives.
    console << "\rProgress: 10%"
            << "\rProgress: 20%" << std::endl;
    console << longText;
    console << "after the cap\n";
    // Single characters must join into one line just as whole strings do.
    console << 'c' << 'h' << 'a' << 'r' << '\n';
    console << "no line end yet";
  }
  EXPECT_EQ(console.str(),
            "Progress: \n\nfirst line\nsecond line\n\rProgress: 10%\rProgress: 20%\n" + longText +
                "after the cap\nchar\nno line end yet");
  // The mirror is gone: this reaches the stream's own buffer alone.
  console << "unmirrored\n";
  std::string log = Log();
  // The log's line end in the pattern picks out the bare line: in the two percentage updates a
  // digit follows the space instead.
  EXPECT_EQ(Count(log, "Progress: \r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "first line"), 1u) << log;
  EXPECT_EQ(Count(log, "second line"), 1u) << log;
  EXPECT_EQ(Count(log, "\rProgress: 10%\rProgress: 20%"), 1u) << log;
  // 2049 characters without a line end are dropped; the next line is logged alone.
  EXPECT_EQ(Count(log, "xxxxxxxx"), 0u);
  EXPECT_EQ(Count(log, "I: after the cap"), 1u) << log;
  EXPECT_EQ(Count(log, "char"), 1u);
  EXPECT_EQ(Count(log, "no line end yet"), 0u);
  EXPECT_EQ(Count(log, "unmirrored"), 0u);
}

class RecordingState : public ScanCanceller {
 public:
  void CancelScan() override { ++cancels; }
  int cancels = 0;
};

// The handler answers TRUE for each event tried. Cancelling and the console message need both
// Ctrl+C or Ctrl+Break and a published state, so the last case, Ctrl+C with none, counts no cancel
// and prints nothing.
TEST_F(ConsoleMirrorTest, CtrlCAndCtrlBreakCancelThePublishedStateOtherEventsOnlyLog) {
  RecordingState state;
  const struct {
    DWORD event;
    bool published;
    int cancels;
  } cases[] = {
      {CTRL_C_EVENT, true, 1},      {CTRL_BREAK_EVENT, true, 1},    {CTRL_CLOSE_EVENT, true, 0},
      {CTRL_LOGOFF_EVENT, true, 0}, {CTRL_SHUTDOWN_EVENT, true, 0}, {CTRL_C_EVENT, false, 0},
  };
  for (const auto& c : cases) {
    state.cancels = 0;
    CtrlCHandler::Publish(c.published ? &state : nullptr);
    std::ostringstream console;
    // The handler writes to std::cout, which gets its own buffer back before the local console
    // stream is destroyed at the end of the round.
    std::streambuf* previous = std::cout.rdbuf(console.rdbuf());
    EXPECT_EQ(CtrlCHandler::HandlerRoutine(c.event), TRUE);
    std::cout.rdbuf(previous);
    EXPECT_EQ(state.cancels, c.cancels) << c.event;
    EXPECT_EQ(console.str(), c.cancels ? "\nShutdown from Ctrl+C or Ctrl+Break.\n" : "");
  }
  CtrlCHandler::Publish(nullptr);
  // The cases contain the close event, 0x2, once, so exactly one such entry is expected.
  EXPECT_EQ(Count(Log(),
                  "CtrlCHandler::HandlerRoutine: * In Ctr handler, ctrl type: 0x2 "
                  "(CTRL_BREAK_EVENT: 0x1, CTRL_C_EVENT: 0x0,CTRL_CLOSE_EVENT: 0x2, "
                  "CTRL_LOGOFF_EVENT: 0x5, CTRL_SHUTDOWN_EVENT: 0x6)"),
            1u)
      << Log();
}

// A state whose cancel holds until the test lets it go.
class HeldState : public ScanCanceller {
 public:
  // Setting entered tells the test that the handler is inside the call. The wait releases the
  // mutex, which lets the test set released, and its predicate keeps a spurious wake-up from
  // ending the hold.
  void CancelScan() override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

// One thread is held inside CancelScan while a second clears the published state. The clearing can
// finish only after the first is let go, which is what allows the program's entry to destroy its
// state right after Publish(nullptr).
TEST_F(ConsoleMirrorTest, ClearingTheStateWaitsForAHandlerThatIsCancellingIt) {
  HeldState state;
  CtrlCHandler::Publish(&state);
  std::thread handler([] { CtrlCHandler::HandlerRoutine(CTRL_C_EVENT); });
  {
    // Without this wait the clearing thread could run before the handler has picked up the state,
    // and there would be nothing to wait for.
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.entered; });
  }
  std::atomic<bool> cleared{false};
  std::thread clearing([&] {
    CtrlCHandler::Publish(nullptr);
    cleared.store(true);
  });
  // The state is still in use: the entry may not destroy it yet.
  EXPECT_FALSE(cleared.load());
  {
    std::lock_guard lock(state.mutex);
    state.released = true;
  }
  state.changed.notify_all();
  // Both threads are joined before the local state goes out of scope, since the handler uses its
  // mutex until CancelScan returns.
  handler.join();
  clearing.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(CtrlCHandler::Published(), nullptr);
}

}  // namespace
