// testnet: the test network of the tests' fixture (test_network.h) for runs by hand: two network
// namespaces NAME-a and NAME-b joined by one veth pair, 198.18.0.2/24 in A and 198.18.0.1/24 in
// B, A's default route through B. "up" makes it (removing a network of the name first), "down"
// removes it, "listen" serves TCP ports on every address of the namespace it runs in (started in
// B with `ip netns exec NAME-b`), the kernel completing the handshakes. Root only for up and down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kAddressA[] = "198.18.0.2";
constexpr char kAddressB[] = "198.18.0.1";
constexpr char kDefaultName[] = "tolmrun";

const char kUsage[] =
    "Usage: testnet COMMAND [ARGUMENTS]\n"
    "A network of two namespaces for runs by hand (root only for up and down):\n"
    "  up [NAME]                   makes NAME-a (198.18.0.2/24, default route through B) and\n"
    "                              NAME-b (198.18.0.1/24), joined by a veth pair; NAME defaults\n"
    "                              to tolmrun, at most 10 lower-case letters and digits\n"
    "  down [NAME]                 removes both namespaces (and so the veth pair)\n"
    "  listen [--ready FILE] PORT...  listens on the TCP ports in the namespace it runs in until\n"
    "                              it is ended; FILE is made once every port listens\n"
    "Exit codes: 0 done, 1 failed (the reason on stderr), 2 wrong usage.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "testnet: %s\n%s", message.c_str(), kUsage);
  return 2;
}

std::string FindIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// Runs ip with the arguments (no shell); its exit code, -1 when it could not run.
int Ip(const std::string& ip, const std::vector<std::string>& args, bool quiet = false) {
  // Made before the fork: the child of a process with threads only makes async-signal-safe
  // calls (an allocation there can wait forever on a lock that another thread held at the fork).
  std::vector<char*> argv;
  std::string program = ip;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

int Down(const std::string& ip, const std::string& name) {
  for (const char* side : {"-a", "-b"}) Ip(ip, {"netns", "delete", name + side}, true);
  return 0;
}

int Up(const std::string& ip, const std::string& name) {
  Down(ip, name);
  const std::string a = name + "-a", b = name + "-b";
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", a},
      {"netns", "add", b},
      {"link", "add", a, "netns", a, "type", "veth", "peer", "name", b, "netns", b},
      {"-n", a, "link", "set", "lo", "up"},
      {"-n", b, "link", "set", "lo", "up"},
      {"-n", a, "addr", "add", std::string(kAddressA) + "/24", "dev", a},
      {"-n", b, "addr", "add", std::string(kAddressB) + "/24", "dev", b},
      {"-n", a, "link", "set", a, "up"},
      {"-n", b, "link", "set", b, "up"},
      {"-n", a, "route", "add", "default", "via", kAddressB}};
  for (const auto& step : steps) {
    if (Ip(ip, step) != 0) {
      std::string text;
      for (const auto& arg : step) text += " " + arg;
      std::fprintf(stderr, "testnet: ip%s failed\n", text.c_str());
      Down(ip, name);
      return 1;
    }
  }
  std::printf("Test network up: namespace %s (%s, default route through %s) and %s (%s)\n",
              a.c_str(), kAddressA, kAddressB, b.c_str(), kAddressB);
  return 0;
}

int Listen(const std::vector<std::string>& args) {
  std::string ready;
  std::vector<int> ports;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ready" && i + 1 < args.size()) {
      ready = args[++i];
      continue;
    }
    char* end = nullptr;
    long port = std::strtol(args[i].c_str(), &end, 10);
    if (args[i].empty() || *end != '\0' || port < 1 || port > 65535)
      return Usage("\"" + args[i] + "\" is no port");
    ports.push_back(static_cast<int>(port));
  }
  if (ports.empty()) return Usage("listen needs a port");
  std::vector<int> sockets;
  for (int port : ports) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
      std::fprintf(stderr, "testnet: cannot listen on port %d: %s\n", port, std::strerror(errno));
      return 1;
    }
    sockets.push_back(fd);
  }
  if (!ready.empty()) std::ofstream(ready) << "ready";
  std::printf("Listening on TCP ports");
  for (int port : ports) std::printf(" %d", port);
  std::printf("\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("a command is needed");
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "listen") return Listen({args.begin() + 1, args.end()});
  if (args[0] != "up" && args[0] != "down") return Usage("unknown command \"" + args[0] + "\"");
  if (args.size() > 2) return Usage(args[0] + " takes at most a name");
  const std::string name = args.size() == 2 ? args[1] : kDefaultName;
  if (!ValidName(name)) return Usage("\"" + name + "\" is no network name");
  if (::geteuid() != 0) {
    std::fprintf(stderr, "testnet: network namespaces need root\n");
    return 1;
  }
  const std::string ip = FindIp();
  if (ip.empty()) {
    std::fprintf(stderr, "testnet: iproute2's ip is needed (scripts/install-deps)\n");
    return 1;
  }
  return args[0] == "up" ? Up(ip, name) : Down(ip, name);
}
