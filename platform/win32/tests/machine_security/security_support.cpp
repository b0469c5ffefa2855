#include "security_support.h"

#include <cstdio>

namespace security_test {

std::filesystem::path ToolsFolder() { return TOLM_TOOLS_DIR; }

int RunTool(const std::string& name, const std::vector<std::string>& args, std::string* output,
            int timeoutMs) {
  win32::testing::ProgramRun run =
      win32::testing::RunProgram((ToolsFolder() / name).string(), args, {}, {}, timeoutMs);
  if (output != nullptr) *output = run.out;
  // What the tool said on standard error stays in the test's log.
  std::fputs(run.err.c_str(), stderr);
  return run.exitCode;
}

void RootPreparedMachine::SetUp() {
  MachineTest::SetUp();
  std::string output;
  ASSERT_EQ(RunTool("machine", {"check"}, &output), 0) << output;
}

int RootPreparedMachine::RunAsOther(const std::string& child, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  win32::testing::ChildOptions options{.uid = kOther, .gid = kOther, .extraEnv = env};
  return win32::testing::WaitChild(win32::testing::SpawnChild(child, args, options));
}

}  // namespace security_test
