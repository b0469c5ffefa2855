// The firewall service's server: listens on winfw/winfw.sock, answers each connection's requests
// on a thread of its own, judges each request by the peer's kernel credentials (reads for every
// account, changes for administrators), and publishes each burst of committed changes as one
// increment of the change counter in the registry. Start and Stop from one thread; the rest is
// thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "enforcer.h"
#include "events.h"
#include "generation.h"
#include "policy_store.h"
#include "wire.h"

namespace winfw::service {

// Where the change counter lives: the firewall's own policy key, which watchers of the
// firewall's configuration follow.
inline constexpr char16_t kPolicyKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
inline constexpr char16_t kCounterValue[] = u"ChangeCount";

// Makes winfw/ of the machine root (this account's, 0755, never a link); false with the reason.
bool EnsureServiceFolder(std::string* error);

class Server {
 public:
  // `enforcer`, when given, is told of every committed change and of clients' bursts.
  explicit Server(PolicyStore& store, Enforcer* enforcer = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket and starts the counter's publisher; false with the reason.
  bool Start(std::string* error);
  // Accepts connections until Stop.
  void Serve();
  // From now on every request is answered "shutting down".
  void BeginStop();
  // Makes Serve return; safe from any thread (the service's control handler).
  void RequestStop();
  // Ends Serve, closes every connection, publishes what is left of the counter. On the thread
  // that ran Serve (or after it returned).
  void Stop();

  // One request of an account; the answer. `inPass` when the connection it came on has a
  // writer's pass open. Public for the decoder's tests and the fuzz target.
  nlohmann::json Handle(const wire::Request& request, uid_t uid, bool administrator,
                        bool inPass = false);

  const std::string& instance() const { return instance_; }
  // The filtering engine's filters and subscribers.
  EventHub& events() { return events_; }

  // Connections: an ordinary account may hold this many at once, all ordinary accounts together
  // kOrdinaryTotal; administrators have kAdministrators of their own.
  static constexpr int kPerAccount = 8;
  static constexpr int kOrdinaryTotal = 32;
  static constexpr int kAdministrators = 64;
  // How long one read of a request that has begun may wait for more of it.
  static constexpr int kPartTimeoutSeconds = 5;
  // The changes of a writer's pass are one burst: while a pass is open the counter waits for its
  // end, but no longer than this after the first change it is to cover.
  static constexpr std::chrono::milliseconds kPassPublishAtMost{1000};

 private:
  void ServeConnection(int fd, uid_t uid, bool administrator);
  void NoteChange();
  void PublishLoop();
  // The least time between two writes of the change counter.
  static constexpr std::chrono::milliseconds kPublishGap{20};
  // A connection opened its first pass or closed its last.
  void NotePassOpen(bool open);
  bool Admit(uid_t uid, bool administrator);
  void Leave(uid_t uid, bool administrator);

  // A subscription's requests, which belong to its connection; the answer's body: JSON, or a
  // batch of network events for their subscriber's wait.
  std::string HandleSubscription(const wire::Request& request, bool administrator,
                                 long* subscriber);
  // A writer's pass opened by a change on a connection, and ended on it; *inPass is the
  // connection's.
  void OpenPass(bool* inPass);
  nlohmann::json EndPass(bool administrator, bool* inPass);

  PolicyStore& store_;
  Enforcer* enforcer_;
  EventHub events_;
  std::string instance_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ending_{false};
  std::mutex stopMutex_;  // one Stop at a time

  std::mutex connectionsMutex_;
  std::map<int, std::thread> connections_;  // by descriptor; guarded by connectionsMutex_
  std::map<uid_t, int> perAccount_;         // guarded by connectionsMutex_
  int ordinary_ = 0;                        // guarded by connectionsMutex_
  int administrators_ = 0;                  // guarded by connectionsMutex_
  std::vector<std::thread> finished_;       // guarded by connectionsMutex_

  std::mutex counterMutex_;
  std::condition_variable counterChanged_;
  unsigned long long generation_ = 0;  // committed changes; guarded by counterMutex_
  unsigned long long published_ = 0;   // changes the counter covers; guarded by counterMutex_
  DWORD counter_ = 0;                  // the registry value; guarded by counterMutex_
  bool publisherEnds_ = false;         // guarded by counterMutex_
  int openPasses_ = 0;  // connections with a writer's pass open; guarded by counterMutex_
  // When the first change that the counter does not cover yet was committed; guarded by
  // counterMutex_.
  std::chrono::steady_clock::time_point unpublishedSince_;
  std::thread publisher_;
  generation::Publisher generationPage_;  // raised before a change or a stop is answered
};

}  // namespace winfw::service
