// A CONNECT proxy for the tests: accepts "CONNECT host:port" on 127.0.0.1 and tunnels every
// connection to one fixed port on 127.0.0.1, whatever host and port were asked for; it counts
// the tunnels it made. Thread-safe; runs threads of its own until destroyed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace download_test {

class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  int Tunnels() const { return tunnels_.load(); }
  // The CONNECT targets asked for, in order.
  std::vector<std::string> Targets();

 private:
  void Accept();
  void Tunnel(int client);

  int listener_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards workers_, sockets_, targets_
  std::vector<std::thread> workers_;
  std::vector<int> sockets_;
  std::vector<std::string> targets_;
};

// A port on 127.0.0.1 that refuses connections while this object lives (bound, not listening).
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  int Port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace download_test
