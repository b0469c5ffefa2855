#include <gmock/gmock.h>

#include "win32_testing.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  // A child started by a test shares the machine root its parent test gave it.
  if (win32::testing::RunChildIfRequested(argc, argv, &exitCode)) return exitCode;
  win32::testing::StartLeftoverGuard();
  win32::testing::UseFreshProcessRoot();
  win32::testing::UseOwnFontConfiguration();
  ::testing::InitGoogleMock(&argc, argv);
  win32::testing::CollectSanitizerReports();
  int result = RUN_ALL_TESTS();
  win32::testing::KillLeftoverDescendants();
  if (!win32::testing::NoLateSanitizerReports() && result == 0) result = 1;
  return result;
}
