// Support for the tests of what another account can do to a root-prepared machine: the fixture
// prepares the machine as the README's run command does (the machine tool as root), and runs the
// stand-in's tools. Used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win32_testing.h"

namespace security_test {

// The uid of the other account the tests act as.
constexpr uid_t kOther = 65534;

// The programs' folder (the stand-in's tools, and Garrow when it is built).
std::filesystem::path ToolsFolder();

// Runs a program of the tools' folder with the arguments; its output goes to *output when given.
// Returns its exit code, or -1 when it did not end within timeoutMs (it is then killed).
int RunTool(const std::string& name, const std::vector<std::string>& args,
            std::string* output = nullptr, int timeoutMs = 30000);

class RootPreparedMachine : public win32::testing::MachineTest {
 protected:
  // `machine check` as root, which makes the stand-in's folders.
  void SetUp() override;
  // Runs a test child as the other account and returns its exit code.
  int RunAsOther(const std::string& child, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& env = {});
};

}  // namespace security_test
