// Idle connections of another account to the service manager never keep root's requests out.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "security_support.h"
#include "win32/machine.h"
#include "win32/service.h"

namespace security_test {
namespace {

namespace fs = std::filesystem;

// Holds many silent connections to the service manager from another account and checks that root's
// status request is still answered. Manager and flood each run as a child process, and the ready
// file tells the test that the flood has finished connecting. The manager has to be up before the
// flood starts, and the flood is killed and reaped before the manager is shut down.
constexpr int kIdleConnections = 1000;

fs::path ReadyFile() { return win32::machine::Root() / "drive_c/Windows/Temp/flood-ready"; }

TOLM_TEST_CHILD(SecurityScmManager) { return win32::scm::RunManager(); }

// As the other account: opens many connections to the manager, sends nothing, and keeps them
// until killed.
TOLM_TEST_CHILD(FloodManager) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A process without privileges may raise its soft limit as far as the hard one, which makes room
  // for the sockets where the soft limit is low.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::string path = win32::scm::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      // A connection that fails is given up and the loop goes on, so fewer than kIdleConnections
      // may be held.
      continue;
    }
    idle.push_back(fd);
  }
  // Written after the loop, so the file's existence means that the connecting is over.
  std::ofstream(ReadyFile()) << idle.size();
  for (;;) ::pause();
}

using ServiceFloodTest = RootPreparedMachine;

TEST_F(ServiceFloodTest, IdleConnectionsOfAnotherAccountLeaveRootsStatusAnswered) {
  pid_t manager = win32::testing::SpawnChild("SecurityScmManager");
  ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
  pid_t flood = win32::testing::SpawnChild("FloodManager", {}, {.uid = kOther, .gid = kOther});
  ASSERT_TRUE(win32::testing::WaitFor([] { return fs::exists(ReadyFile()); }, 30000));

  // What `scm status` asks, and the tool itself.
  bool running = false;
  win32::scm::ListServices(&running);
  EXPECT_TRUE(running);
  std::string output;
  EXPECT_EQ(RunTool("scm", {"status"}, &output), 0);
  EXPECT_EQ(output.find("not running"), std::string::npos) << output;

  ::kill(flood, SIGKILL);
  win32::testing::WaitChild(flood);
  EXPECT_EQ(win32::scm::ShutdownManager(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(win32::testing::WaitChild(manager), 0);
}

}  // namespace
}  // namespace security_test
