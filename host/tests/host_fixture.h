// Test support of the host's tests: a fresh machine with the messaging library registered for the
// host's family, plug-in registrations, real Garrow processes, a scripted control-channel client
// and the log files read back. Not thread-safe; used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "norv/win32_registry.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace host_test {

// One registration below SOFTWARE\Norvane\TOLM\DLLHoster\<family>\Plugins\<key>.
struct Registration {
  std::u16string key;
  std::u16string name;
  std::u16string dllName;  // empty: the test plug-in
  uint32_t hosterId = 0;
  std::map<std::u16string, uint32_t> dwords;
  std::map<std::u16string, std::u16string> strings;
  std::vector<std::u16string> dependOnModules;
};

class HostTest : public win32::testing::MachineTest {
 public:
  // One message to the channel (scope 0: session 0, then the sender's own session; 2 from session
  // 0: the user sessions); the return code, or -1000 - send result on failure.
  static int Send(const std::string& channel, unsigned messageId,
                  const std::vector<uint8_t>& payload, std::vector<uint8_t>* response = nullptr,
                  int scope = 0);
  static std::vector<uint8_t> NamePayload(const std::u16string& name);

 protected:
  void SetUp() override;
  void TearDown() override;

  // The Windows path of a POSIX file outside the machine.
  static std::u16string WindowsPath(const std::string& posixPath);
  static std::u16string TestPluginPath();
  static std::u16string RawPluginPath();

  // Writes the registration in the 32-bit view (the host's) or, with view64, the 64-bit one.
  void Register(int32_t family, const Registration& registration, bool view64 = false);
  void SetHostDword(int32_t family, const std::u16string& name, uint32_t value);
  void SetPluginDword(int32_t family, const std::u16string& key, const std::u16string& name,
                      uint32_t value);
  void CreateHostSubkey(int32_t family, const std::u16string& name);

  // Starts Garrow with the arguments (the machine's root in its environment); killed at tear-down
  // when still running.
  // extraEnv holds NAME=VALUE entries (TOLM_SESSION_ID=2 runs it in session 2, to which an
  // ordinary account given as uid is logged on first).
  pid_t StartGarrow(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1),
                    const std::vector<std::string>& extraEnv = {});
  // Garrow's exit code; -1 when it did not end in time (it is killed then).
  int WaitGarrow(pid_t pid, int timeoutMs = 10000);
  // Runs Garrow to its end and returns its exit code.
  int RunGarrow(const std::vector<std::string>& args, int timeoutMs = 10000);

  // Waits until a server of that name runs; false after timeoutMs.
  // These waits return as soon as the condition holds; the limits leave room for a loaded
  // machine and the sanitizer build.
  static bool WaitForChannel(const std::string& channel, int timeoutMs = 30000, int scope = 0);
  // Polls QueryPlugin until the answer is expected; the last answer.
  static int WaitForQuery(const std::string& channel, const std::u16string& name, int expected,
                          int timeoutMs = 5000, int scope = 0);

  // The text of C:\ProgramData\Norvane\Log\TOLM\<component>.log as UTF-8 (empty when missing).
  static std::string ReadLog(const std::u16string& component);
  static bool LogContains(const std::u16string& component, const std::string& text);
  // Waits until the log holds the text.
  static bool WaitForLog(const std::u16string& component, const std::string& text,
                         int timeoutMs = 30000);
  static size_t CountInLog(const std::u16string& component, const std::string& text);

 protected:
  // The host program StartGarrow runs when not empty, in place of the build's: a copy a test
  // installs elsewhere, so that only the delay-load map, not the build's folder, offers the
  // libraries.
  std::string garrowProgram_;

 private:
  std::vector<pid_t> started_;
};

}  // namespace host_test
