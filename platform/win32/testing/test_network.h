// A network of a test's own, for tests that need real interfaces and routes (root only): two
// network namespaces joined by one veth pair, 198.18.0.2/24 in A and 198.18.0.1/24 in B, A's
// default route through B. Children started in A get a mount namespace of their own in which the
// hosts and resolv.conf files of the given folder (in the test's machine root) are bound over
// /etc/hosts and /etc/resolv.conf, so nothing outside the root is written. Names are unique per
// test process; everything is removed by the destructor (so also after a failed assertion), and
// namespaces that a test process left behind when it was killed are removed by the next network.
// Traffic never leaves these links. Not thread-safe; used from the test's main thread.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "win32_testing.h"

namespace win32::testing {

class TestNetwork {
 public:
  static constexpr char kAddressA[] = "198.18.0.2";
  static constexpr char kAddressB[] = "198.18.0.1";

  // Why no test network can be made here ("needs root", "needs iproute2's ip"); empty when it
  // can. Tests skip with this message.
  static std::string Unavailable();

  // Makes the network; `files` holds the files bound in A's children ("hosts" and
  // "resolv.conf", written with "127.0.0.1 localhost" and "nameserver 198.18.0.1" when missing).
  explicit TestNetwork(const std::filesystem::path& files);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // False (with the reason in error()) when the network could not be made.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  const std::string& namespaceA() const { return namespaceA_; }
  const std::string& namespaceB() const { return namespaceB_; }
  const std::string& interfaceA() const { return interfaceA_; }
  const std::string& interfaceB() const { return interfaceB_; }
  std::filesystem::path hostsFile() const { return files_ / "hosts"; }
  std::filesystem::path resolvConfFile() const { return files_ / "resolv.conf"; }

  // Runs `ip -n NAMESPACE ARGS...`; true when it ends with 0 (else its error output in *error).
  bool Ip(const std::string& ns, const std::vector<std::string>& args,
          std::string* error = nullptr);

  // One more namespace of the network, with its loopback interface up and nothing else; its name.
  std::string AddLoopbackOnlyNamespace();

  // Options that start a child (SpawnChild, RunProgram) in namespace `ns` (A when empty) with
  // the files bound.
  ChildOptions InNamespace(const std::string& ns = {}) const;

  // Serves UDP port 53 of B's address: every query gets the answer "no such name", so that a
  // lookup of a name the hosts file lacks ends at once with "host not found". False when the
  // socket cannot be made. Ends with the network.
  bool StartNameServer();

  // Replaces a bound file's contents in place: a binding follows the file, so a new file renamed
  // over the name would not be seen in A.
  static bool Rewrite(const std::filesystem::path& file, const std::string& text);

 private:
  void RemoveLeftovers();
  void ServeNames();

  std::filesystem::path files_;
  std::string ip_;
  std::string namespaceA_, namespaceB_, interfaceA_, interfaceB_;
  std::vector<std::string> namespaces_;  // every namespace made, removed at the end
  bool ready_ = false;
  std::string error_;
  int nameSocket_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread nameServer_;
};

}  // namespace win32::testing
