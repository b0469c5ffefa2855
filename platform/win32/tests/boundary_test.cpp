// The module edge: codes for the exceptions that reach an exported function or a thread's entry.
#include "win32/boundary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(BoundaryTest, AnExceptionAtAThreadEntryEndsThereWithItsCode) {
  struct Case {
    void (*thrower)();
    DWORD code;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
      {[] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       ERROR_NOT_ENOUGH_MEMORY},
      {[] { throw std::runtime_error("x"); }, ERROR_INTERNAL_ERROR},
      {[] { throw 42; }, ERROR_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    DWORD reported = 0;
    // On a thread of its own: an exception crossing the entry would end the test process.
    std::thread([&] {
      win32::AtThreadEntry(c.thrower, [&](DWORD code) { reported = code; });
    }).join();
    EXPECT_EQ(reported, c.code);
  }
}

TEST(BoundaryTest, AThreadEntryWithoutExceptionReportsNothingAndAThrowingReportIsContained) {
  bool ran = false, reported = false;
  win32::AtThreadEntry([&] { ran = true; }, [&](DWORD) { reported = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reported);
  std::thread([] {
    win32::AtThreadEntry([] { throw 1; }, [](DWORD) { throw std::runtime_error("report"); });
  }).join();
}

TEST(BoundaryTest, AnExportedFunctionAnswersTheExceptionsCode) {
  EXPECT_EQ(win32::AtBoundary<DWORD>([]() -> DWORD { throw std::bad_alloc(); }),
            ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(win32::AtBoundary(-1, []() -> int { throw std::logic_error("x"); }), -1);
  EXPECT_EQ(GetLastError(), ERROR_INTERNAL_ERROR);
  EXPECT_EQ(win32::AtBoundary<DWORD>([]() -> DWORD { return 7; }), 7u);
}

}  // namespace
