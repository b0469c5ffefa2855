// The C runtime hooks the crash dumper builds on: handler swapping, invalid-parameter reports that
// return to the caller, the error mode, and alternate signal stacks.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "norv/crash_dumper.h"
#include "win32/crt.h"

namespace {

// The handlers are plain function pointers and cannot carry state, so the recording one reports
// through these globals.
std::u16string seenExpression;
std::u16string seenFunction;
unsigned seenLine = 0;

void RecordingHandler(const char16_t* expression, const char16_t* function, const char16_t*,
                      unsigned int line, uintptr_t) {
  // A null text is stored as an empty string, because assigning a null pointer to a string is
  // undefined; the second report below relies on it.
  seenExpression = expression ? expression : u"";
  seenFunction = function ? function : u"";
  seenLine = line;
}

TEST(CrashRuntimeTest, InvalidParameterReachesTheInstalledHandlerAndReturnsToTheCaller) {
  const _invalid_parameter_handler before = _set_invalid_parameter_handler(RecordingHandler);
  EXPECT_EQ(_get_invalid_parameter_handler(), RecordingHandler);
  win32::crt::RaiseInvalidParameter(u"count <= size", u"memcpy_s", u"file.cpp", 7);
  EXPECT_EQ(seenExpression, u"count <= size");
  EXPECT_EQ(seenFunction, u"memcpy_s");
  EXPECT_EQ(seenLine, 7u);
  win32::crt::RaiseInvalidParameter(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(seenExpression, u"");
  // Setting a handler returns the one it replaces, so this line restores the earlier handler and
  // checks that ours was still installed.
  EXPECT_EQ(_set_invalid_parameter_handler(before), RecordingHandler);
}

TEST(CrashRuntimeTest, PureCallHandlerSwapReturnsThePreviousOne) {
  auto handler = [] {};
  const _purecall_handler before = _set_purecall_handler(handler);
  EXPECT_EQ(_get_purecall_handler(), static_cast<_purecall_handler>(handler));
  EXPECT_EQ(_set_purecall_handler(before), static_cast<_purecall_handler>(handler));
}

TEST(CrashRuntimeTest, ErrorModeKeepsTheBitsAndCriticalErrorDialogsAreTurnedOff) {
  const UINT before = SetErrorMode(SEM_NOGPFAULTERRORBOX);
  DisableCriticalErrorDialogs();
  // The first bit was set beforehand and must survive: 0x2 with 0x1 added gives 0x3.
  EXPECT_EQ(GetErrorMode(), SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
  SetErrorMode(before);
}

TEST(CrashRuntimeTest, AlternateSignalStackIsSetUpOncePerThread) {
  // An alternate signal stack belongs to one thread, so a new thread keeps the check apart from
  // the main thread's state. A failed ASSERT inside leaves only this lambda.
  std::thread([] {
    ASSERT_TRUE(win32::crt::EnsureAlternateSignalStack());
    stack_t first{};
    ASSERT_EQ(sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GT(first.ss_size, 0u);  // ours (64 KiB) or one the thread had already
    ASSERT_TRUE(win32::crt::EnsureAlternateSignalStack());
    stack_t second{};
    ASSERT_EQ(sigaltstack(nullptr, &second), 0);
    // The same base address means that the second call kept the stack and did not install another.
    EXPECT_EQ(first.ss_sp, second.ss_sp);
  }).join();
}

}  // namespace
