// The test main's collection of the sanitizer reports of the processes that tests start: a child
// that writes to freed memory, leaks or runs into undefined behaviour fails the test that started
// it, though the test itself sees nothing wrong. Runs in a build with the address sanitizer.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "win32_testing.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kFaultVariable = "TOLM_TEST_SANITIZER_FAULT";

}  // namespace

// Does what the sanitizers report, as its argument names, and ends as if all were well.
TOLM_TEST_CHILD(SanitizerFault) {
  win32::testing::CommitSanitizerFault(args.empty() ? std::string() : args[0]);
  return 0;
}

// Started only by the test below, in a test process of its own: waits for the faulty child and
// checks nothing of it.
TEST(SanitizerReportsChild, DISABLED_StartsAFaultyChild) {
  const char* fault = std::getenv(kFaultVariable);
  pid_t pid = win32::testing::SpawnChild("SanitizerFault", {fault != nullptr ? fault : ""});
  ASSERT_GT(pid, 0);
  win32::testing::WaitChild(pid);
}

TEST(SanitizerReportsTest, AChildsReportFailsTheTestThatStartedIt) {
  if (!kSanitized) GTEST_SKIP() << "needs a build with the address sanitizer";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    const char* fault;
    const char* report;  // empty: the child does nothing wrong and the test passes
  };
  for (const Case& c :
       {Case{"use-after-free", "heap-use-after-free"}, Case{"leak", "detected memory leaks"},
        Case{"undefined", "signed integer overflow"}, Case{"none", ""}}) {
    SCOPED_TRACE(c.fault);
    win32::testing::ChildOptions options;
    options.extraEnv.push_back(std::string(kFaultVariable) + "=" + c.fault);
    const auto run = win32::testing::RunProgram(
        self,
        {"--gtest_filter=SanitizerReportsChild.DISABLED_StartsAFaultyChild",
         "--gtest_also_run_disabled_tests"},
        options, {}, 120000);
    if (*c.report == 0) {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_THAT(run.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << run.out;
      continue;
    }
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("[  FAILED  ] "
                                              "SanitizerReportsChild.DISABLED_StartsAFaultyChild"))
        << run.out;
    EXPECT_THAT(run.out, ::testing::HasSubstr(c.report)) << run.out;
    EXPECT_THAT(run.out, ::testing::HasSubstr("reported to the sanitizer")) << run.out;
  }
}
