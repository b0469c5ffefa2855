/*
 * Runs iproute2's ip to build two joined network namespaces, and deletes them with the object. The
 * constructor stops at the first failing step, with the reason in error_ and ready_ false; a
 * namespace is recorded once it exists, so the destructor also clears a half-made network.
 * Children enter through a hook that SpawnChild runs between fork and exec. The name server is a
 * thread on a socket made inside B, ended through a pipe.
 */
#include "test_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace win32::testing {

namespace fs = std::filesystem;

namespace {

// Names look like tolmnet4321-1a: prefix, maker's process number, dash, network number, letter.
// RemoveLeftovers parses the process number back out of them.
constexpr char kPrefix[] = "tolmnet";
constexpr char kNetnsFolder[] = "/run/netns";

std::string FindIp() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

int NextNetworkNumber() {
  static int number = 0;
  return ++number;
}

}  // namespace

std::string TestNetwork::Unavailable() {
  if (::geteuid() != 0) return "the test network needs root (network namespaces)";
  if (FindIp().empty()) return "the test network needs iproute2's ip (scripts/install-deps)";
  return {};
}

TestNetwork::TestNetwork(const fs::path& files) : files_(files), ip_(FindIp()) {
  error_ = Unavailable();
  if (!error_.empty()) return;
  RemoveLeftovers();
  std::error_code ec;
  fs::create_directories(files_, ec);
  if (!fs::exists(hostsFile())) Rewrite(hostsFile(), "127.0.0.1 localhost\n");
  if (!fs::exists(resolvConfFile()))
    Rewrite(resolvConfFile(), std::string("nameserver ") + kAddressB + "\n");

  const int number = NextNetworkNumber();
  const std::string base = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(number);
  namespaceA_ = base + "a";
  namespaceB_ = base + "b";
  // Interface names live in the namespaces but are made in this one first: unique here too.
  const std::string interfaceBase = "t" + std::to_string(::getpid()) + "n" + std::to_string(number);
  interfaceA_ = interfaceBase + "a";
  interfaceB_ = interfaceBase + "b";
  for (const std::string& ns : {namespaceA_, namespaceB_}) {
    ProgramRun run = RunProgram(ip_, {"netns", "add", ns});
    if (run.exitCode != 0) {
      error_ = "ip netns add " + ns + ": " + run.err;
      return;
    }
    namespaces_.push_back(ns);
  }
  ProgramRun link = RunProgram(ip_, {"link", "add", interfaceA_, "netns", namespaceA_, "type",
                                     "veth", "peer", "name", interfaceB_, "netns", namespaceB_});
  if (link.exitCode != 0) {
    error_ = "ip link add: " + link.err;
    return;
  }
  // The route comes last: the kernel refuses a gateway it cannot reach, so A needs its address and
  // a raised interface first. The first failure ends the chain.
  ready_ = Ip(namespaceA_, {"link", "set", "lo", "up"}, &error_) &&
           Ip(namespaceB_, {"link", "set", "lo", "up"}, &error_) &&
           Ip(namespaceA_, {"addr", "add", std::string(kAddressA) + "/24", "dev", interfaceA_},
              &error_) &&
           Ip(namespaceB_, {"addr", "add", std::string(kAddressB) + "/24", "dev", interfaceB_},
              &error_) &&
           Ip(namespaceA_, {"link", "set", interfaceA_, "up"}, &error_) &&
           Ip(namespaceB_, {"link", "set", interfaceB_, "up"}, &error_) &&
           Ip(namespaceA_, {"route", "add", "default", "via", kAddressB}, &error_);
}

TestNetwork::~TestNetwork() {
  // The thread must be joined before its descriptors are closed, and destroying a std::thread that
  // is still joinable would end the process.
  if (nameServer_.joinable()) {
    char stop = 1;
    if (::write(stopPipe_[1], &stop, 1) < 0) ::close(stopPipe_[1]);
    nameServer_.join();
  }
  for (int fd : {nameSocket_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
  // Removing a namespace removes its interfaces, and a veth pair goes with either end.
  for (auto ns = namespaces_.rbegin(); ns != namespaces_.rend(); ++ns) {
    ProgramRun run = RunProgram(ip_, {"netns", "delete", *ns});
    if (run.exitCode != 0) ADD_FAILURE() << "ip netns delete " << *ns << ": " << run.err;
  }
}

void TestNetwork::RemoveLeftovers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atol stops at the dash, so tolmnet4321-1a gives 4321; without digits it gives 0, which kill
    // would take as this process's own group.
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. Just ESRCH shows that the owner is gone;
    // another error, such as EPERM, leaves the namespace alone.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    RunProgram(ip_, {"netns", "delete", name});
  }
}

bool TestNetwork::Ip(const std::string& ns, const std::vector<std::string>& args,
                     std::string* error) {
  std::vector<std::string> arguments = {"-n", ns};
  arguments.insert(arguments.end(), args.begin(), args.end());
  ProgramRun run = RunProgram(ip_, arguments);
  if (run.exitCode != 0 && error != nullptr) {
    *error = "ip";
    for (const auto& argument : arguments) *error += " " + argument;
    *error += ": " + run.err;
  }
  return run.exitCode == 0;
}

// Swaps A's final letter for l and the count of namespaces so far: with two made, tolmnet4321-1a
// gives tolmnet4321-1l2. RemoveLeftovers therefore recognises these names too.
std::string TestNetwork::AddLoopbackOnlyNamespace() {
  const std::string ns =
      namespaceA_.substr(0, namespaceA_.size() - 1) + "l" + std::to_string(namespaces_.size());
  ProgramRun run = RunProgram(ip_, {"netns", "add", ns});
  if (run.exitCode != 0) {
    ADD_FAILURE() << "ip netns add " << ns << ": " << run.err;
    return ns;
  }
  namespaces_.push_back(ns);
  EXPECT_TRUE(Ip(ns, {"link", "set", "lo", "up"}));
  return ns;
}

ChildOptions TestNetwork::InNamespace(const std::string& ns) const {
  struct Paths {
    std::string netns, hosts, resolvConf;
  };
  // The strings are built here, before the fork: the hook then runs in the child without
  // allocating, and it does not refer to this object.
  auto paths = std::make_shared<Paths>(
      Paths{std::string(kNetnsFolder) + "/" + (ns.empty() ? namespaceA_ : ns), hostsFile().string(),
            resolvConfFile().string()});
  ChildOptions options;
  // As `ip netns exec` does: the namespace, then a mount namespace of the child's own whose
  // changes do not travel back, with the files bound over the system's.
  options.beforeExec = [paths] {
    // SpawnChild calls this before it changes group and user, as these steps need root. False
    // makes the child exit with 124.
    int fd = ::open(paths->netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
    ::close(fd);
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // The copied mounts can still share propagation with the originals; as slaves they pass
    // nothing back. Before the unshare this would alter the machine's own mount tree, so the order
    // matters.
    if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return false;
    return ::mount(paths->hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(paths->resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  };
  return options;
}

bool TestNetwork::Rewrite(const fs::path& file, const std::string& text) {
  // Truncating keeps the inode, which is what a bind mount holds on to.
  std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!out) out.open(file, std::ios::binary | std::ios::out | std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

bool TestNetwork::StartNameServer() {
  if (!ready_ || nameServer_.joinable()) return nameServer_.joinable();
  // The socket belongs to the namespace its maker is in: this thread goes to B for the moment.
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int b = ::open((std::string(kNetnsFolder) + "/" + namespaceB_).c_str(), O_RDONLY | O_CLOEXEC);
  bool made = false;
  if (own >= 0 && b >= 0 && ::setns(b, CLONE_NEWNET) == 0) {
    nameSocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, kAddressB, &address.sin_addr);
    made = nameSocket_ >= 0 &&
           ::bind(nameSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The socket stays in B after the switch back; a thread left there would make the test's later
    // sockets in B.
    if (::setns(own, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot return to the test's namespace";
  }
  for (int fd : {own, b})
    if (fd >= 0) ::close(fd);
  if (!made || ::pipe2(stopPipe_, O_CLOEXEC) != 0) return false;
  nameServer_ = std::thread([this] { ServeNames(); });
  return true;
}

void TestNetwork::ServeNames() {
  for (;;) {
    pollfd fds[2] = {{nameSocket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    unsigned char query[512];
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    ssize_t n = ::recvfrom(nameSocket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer),
                           &peerLength);
    if (n < 12) continue;
    // The header and the first question, answered "no such name" (rcode 3), nothing else.
    size_t end = 12;
    while (end < static_cast<size_t>(n) && query[end] != 0) end += query[end] + 1u;
    // Each label is a length byte and its text: for a.example, end goes from 12 to 14 to 22, the
    // zero byte, and becomes 27.
    end += 5;  // the root label, type and class
    if (end > static_cast<size_t>(n)) continue;
    // 0x79 keeps the opcode and RD and clears AA and TC: 0x01 becomes 0x81. The query's ID in
    // bytes 0 and 1 stays, by which the asker matches the answer.
    query[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x79));  // response, opcode, RD
    query[3] = 0x83;                                                  // RA, NXDOMAIN
    // One question is echoed whatever count the query gave; the other three counts become 0, as
    // the reply is cut at end.
    query[4] = 0;
    query[5] = 1;
    std::memset(query + 6, 0, 6);
    ::sendto(nameSocket_, query, end, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
  }
}

}  // namespace win32::testing
