#include <gmock/gmock.h>

#include "win32_testing.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (win32::testing::RunChildIfRequested(argc, argv, &exitCode)) return exitCode;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
