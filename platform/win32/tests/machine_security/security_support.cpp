#include "security_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace security_test {

std::filesystem::path ToolsFolder() { return TOLM_TOOLS_DIR; }

int RunTool(const std::string& name, const std::vector<std::string>& args, std::string* output,
            int timeoutMs) {
  std::filesystem::path program = ToolsFolder() / name;
  char outName[] = "/tmp/tolm-tool-out-XXXXXX";
  int out = ::mkstemp(outName);
  if (out < 0) return -1;
  ::unlink(outName);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int code = pid < 0 ? -1 : win32::testing::WaitChild(pid, timeoutMs);
  if (output != nullptr) {
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::pread(out, buffer, sizeof buffer, static_cast<off_t>(output->size()))) > 0)
      output->append(buffer, static_cast<size_t>(n));
  }
  ::close(out);
  return code;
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
