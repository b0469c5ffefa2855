// The firewall's test fixture.
#include "winfw_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "install.h"
#include "server.h"
#include "win32/registry.h"
#include "win32/service.h"

TOLM_TEST_CHILD(WinfwServiceManager) { return win32::scm::RunManager(); }

namespace winfw_test {
namespace {

using nlohmann::json;

SERVICE_STATUS_PROCESS Status() {
  SERVICE_STATUS_PROCESS status{};
  for (const auto& entry : win32::scm::ListServices())
    if (entry.name == winfw::install::kServiceName) status = entry.status;
  return status;
}

}  // namespace

std::string ProgramFolder() { return WINFW_PROGRAM_FOLDER; }

void WinfwTest::SetUp() {
  MachineTest::SetUp();
  ASSERT_EQ(winfw::install::Install(ProgramFolder()), 0u);
  manager_ = win32::testing::SpawnChild("WinfwServiceManager");
  ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
  ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitUntilAnswering());
}

void WinfwTest::TearDown() {
  if (manager_ > 0) {
    win32::scm::ShutdownManager();
    EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
  }
  MachineTest::TearDown();
}

unsigned long WinfwTest::ServiceState() { return Status().dwCurrentState; }

bool WinfwTest::WaitForServiceState(unsigned long state, int timeoutMs) {
  return win32::testing::WaitFor([&] { return ServiceState() == state; }, timeoutMs);
}

void WinfwTest::StopService() {
  EXPECT_EQ(
      win32::scm::SendControl(winfw::install::kServiceName, SERVICE_CONTROL_STOP, 0, {}, false),
      0u);
  EXPECT_TRUE(WaitForServiceState(SERVICE_STOPPED));
}

void WinfwTest::StartService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, winfw::install::kServiceName, SERVICE_START);
  EXPECT_TRUE(StartServiceW(service, 0, nullptr));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_TRUE(WaitForServiceState(SERVICE_RUNNING));
  EXPECT_TRUE(WaitUntilAnswering());
}

pid_t WinfwTest::ServicePid() { return static_cast<pid_t>(Status().dwProcessId); }

void WinfwTest::KillService() {
  pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ServicePid() != pid; }, 20000));
}

bool WinfwTest::WaitUntilAnswering(int timeoutMs) {
  return win32::testing::WaitFor(
      [] {
        json answer = Ask({{"op", "hello"}});
        return Hr(answer) == 0;
      },
      timeoutMs);
}

json WinfwTest::Ask(const json& request) {
  std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return json();
  json answer;
  std::string body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      winfw::wire::WriteFrame(fd, request.dump()) &&
      winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &body) ==
          winfw::wire::ReadResult::kFrame)
    answer = json::parse(body, nullptr, false);
  ::close(fd);
  return answer;
}

Channel::Channel() {
  std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    Close();
}

Channel::~Channel() { Close(); }

long Channel::Ask(const json& request) {
  std::string body;
  if (fd_ < 0 || !winfw::wire::WriteFrame(fd_, request.dump()) ||
      winfw::wire::ReadFrame(fd_, winfw::wire::kMaxAnswerBytes, &body) !=
          winfw::wire::ReadResult::kFrame)
    return -1;
  return Hr(json::parse(body, nullptr, false));
}

void Channel::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

unsigned long WinfwTest::Counter() {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, winfw::service::kPolicyKey, winfw::service::kCounterValue,
                   RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

unsigned long WinfwTest::SettledCounter() {
  unsigned long counter = 0;
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    json state = Ask({{"op", "state"}});
    if (Hr(state) != 0) return false;
    const json& value = state["value"];
    if (value["generation"] != value["published"]) return false;
    counter = value["counter"].get<unsigned long>();
    return true;
  }));
  EXPECT_EQ(Counter(), counter);
  return counter;
}

}  // namespace winfw_test
