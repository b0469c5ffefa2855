// Test support of the older utility generations: a fixture with a fresh machine whose
// process-wide logger is opened for the test and closed afterwards, and the log's messages read
// back. Not thread-safe; used from the test's main thread.
#pragma once

#include <string>
#include <vector>

#include "win32_testing.h"

namespace legacy_test {

std::string Narrow(const std::u16string& text);

class LogTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the process-wide logger at this level under the test's own component name.
  void OpenLog(int level);
  // The messages (text after each line's header) of the test's log, in UTF-8; closes the logger
  // first so that everything is on disk.
  std::vector<std::string> Messages();
  // Messages without the logger's own banners ("***" lines).
  std::vector<std::string> Lines();

  std::u16string component;
};

}  // namespace legacy_test
