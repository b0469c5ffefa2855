// The engine service's core: the settings (persisted below <root>/kavo/data, written through
// before a change is acknowledged), the callers' connections with their sessions and topics, the
// tasks and the task methods that serve them, the command log and the scripted faults. Every
// request is answered on its connection's reading thread; tasks run on threads of their own, at
// most a few of each account that is no administrator at once (its later tasks wait without a
// thread, in launch order, and an administrator's never wait behind them); each connection has a
// writing thread with a bounded queue of events. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavo::engine {

class Connection;

// A running task as its method sees it.
class TaskRun {
 public:
  virtual ~TaskRun() = default;
  virtual uint32_t id() const = 0;
  virtual const std::string& session() const = 0;
  virtual const std::string& method() const = 0;
  virtual const nlohmann::json& parameters() const = 0;
  // The whole launch command, for members that callers put beside "methd".
  virtual const nlohmann::json& command() const = 0;
  // Whether the caller that launched the task is an administrator.
  virtual bool administrator() const = 0;
  // Sends a task event (0 task event, 1 progress, 2 error) with its meta text.
  virtual void Event(uint32_t type, const std::string& meta) = 0;
  // Waits up to `duration` (forever when empty); true once the task is cancelled.
  virtual bool WaitCancelled(std::optional<std::chrono::milliseconds> duration) = 0;
  virtual bool cancelled() const = 0;
  // The caller's account, and whether it is an administrator.
  virtual uid_t uid() const = 0;
  virtual bool admin() const = 0;
};

// A task method: runs the task on its own thread and returns its completion text, whose
// "status" is the completion's status. A long completion may be returned already written, as a
// JSON string holding the object's text, which must open with {"status":N (the engine adds the
// task's "sess" and "tskid"). A cancelled task completes with "status" 2 whatever it returns.
using TaskMethod = std::function<nlohmann::json(TaskRun&)>;

// A request of the kavo tool's channel (every one needs an administrator): the request object in,
// the answer {"r": status, ...} out. Runs on the tool connection's reading thread.
using ToolRequest = std::function<nlohmann::json(const nlohmann::json&)>;

struct Bounds {
  size_t connectionsPerAccount = 64;
  size_t connections = 512;  // of which the last 64 are kept for administrators
  size_t sessionsPerConnection = 64;
  size_t tasksPerConnection = 256;
  // Tasks of one account that is no administrator running at once; its later ones are queued.
  size_t runningTasksPerAccount = 4;
  size_t topicsPerConnection = 256;
  size_t queuedEventBytes = 8u << 20;  // per connection; later events are dropped
};

class Engine {
 public:
  explicit Engine(Bounds bounds = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers the method that serves tasks of that name; before Start.
  void RegisterMethod(const std::string& name, TaskMethod method);
  // Registers a request of the tool's channel by its "op"; before Start.
  void RegisterToolRequest(const std::string& op, ToolRequest request);
  // A setting's value, or empty.
  std::optional<nlohmann::json> SettingValue(const std::string& key) { return Setting(key); }

  // Prepares the folders and settings and listens; false (with a line on stderr) when it cannot.
  bool Start();
  // Serves until Stop; then ends every connection and task.
  void Serve();
  void Stop();

  // Sends an event of `topic` with `text` to every context subscribed to it (as the tool's
  // "publish" does); any thread.
  void Announce(const std::string& topic, const std::string& text) { Publish(topic, text, 1); }

  // Settings for the task methods: the value, or empty; a change is written to disk and notified
  // (its status). Watchers, added before Start, hear of every change after it was written; they
  // run on the changing thread and must not change settings themselves.
  std::optional<nlohmann::json> Setting(const std::string& key);
  uint32_t ChangeSetting(const std::string& key, const nlohmann::json& value);
  // Reads, changes and writes a setting as one step among the updates that go through here.
  uint32_t UpdateSetting(
      const std::string& key,
      const std::function<nlohmann::json(std::optional<nlohmann::json>)>& change);
  void WatchSettings(std::function<void(const std::string& key)> watcher);

 private:
  friend class Connection;
  struct Task;
  struct Fault;
  class Run;

  // Whether a test has opened the gate of a scripted task.
  bool GateOpen(const std::string& gate);

  // Requests, answered with {"r": status, ...}.
  nlohmann::json Handle(Connection& connection, const nlohmann::json& request);
  nlohmann::json HandleCommand(Connection& connection, const nlohmann::json& request,
                               const std::optional<Fault>& fault);
  nlohmann::json HandleTool(Connection& connection, const std::string& op,
                            const nlohmann::json& request);
  nlohmann::json Launch(Connection& connection, const std::string& text,
                        const std::optional<Fault>& fault, const nlohmann::json& requestId);
  nlohmann::json Cancel(Connection& connection, const std::string& text,
                        const nlohmann::json& requestId);
  nlohmann::json GetTyped(const std::string& call, const std::string& key);
  nlohmann::json SetTyped(Connection& connection, const std::string& call, const std::string& key,
                          const nlohmann::json& value);
  // Whether the task may start now; counts it among its account's running ones if so.
  bool ClaimRunLocked(Task& task);
  void RunTask(const std::shared_ptr<Task>& task);
  // Marks the task cancelled; a queued one leaves its queue and is added to `dequeued`, whose
  // tasks the caller completes (EndTask) once it holds no lock.
  void CancelLocked(const std::shared_ptr<Task>& task,
                    std::vector<std::shared_ptr<Task>>* dequeued);
  std::shared_ptr<Connection> Shared(Connection& connection);
  // Completes the task; a running one's place goes to its account's next waiting task unless
  // `startNext` is false.
  void EndTask(const std::shared_ptr<Task>& task, nlohmann::json completion, bool startNext = true);

  void Notify(const std::string& key, const nlohmann::json& value);
  // Sends the event `copies` times to every context subscribed to its topic.
  void Publish(const std::string& topic, const std::optional<std::string>& text, int64_t copies);
  bool SaveSettingsLocked();
  void LoadSettings();
  void SeedSettings();

  // The first fault that matches a call (a launch: its method and parameters), used up once.
  std::optional<Fault> TakeFault(const std::string& call, std::optional<uint32_t> control,
                                 const std::string& method, const nlohmann::json& parameters);
  void DropAll(std::chrono::milliseconds duration);
  void LogCall(const Connection& connection, const std::string& call, const nlohmann::json& request,
               uint32_t status);

  void Accept(int fd);
  void Forget(Connection* connection);

  const Bounds bounds_;
  std::map<std::string, TaskMethod> methods_;
  std::map<std::string, ToolRequest> toolRequests_;
  std::vector<std::function<void(const std::string&)>> watchers_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  std::mutex updateMutex_;    // serialises the read-modify-write updates of settings
  std::mutex settingsMutex_;  // guards settings_ and the settings file
  std::map<std::string, nlohmann::json> settings_;

  // guards connections_, tasks_, running_, queued_, lastTaskId_, dropUntil_ and each task's
  // `running`
  std::mutex connectionsMutex_;
  std::condition_variable tasksEnded_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::map<uint32_t, std::shared_ptr<Task>> tasks_;
  std::map<uid_t, size_t> running_;  // the running tasks of accounts that are no administrators
  std::map<uid_t, std::deque<std::shared_ptr<Task>>> queued_;  // their tasks waiting to run
  uint32_t lastTaskId_ = 0;
  std::chrono::steady_clock::time_point dropUntil_{};

  std::mutex faultsMutex_;  // guards faults_, openGates_
  std::vector<Fault> faults_;
  std::set<std::string> openGates_;  // the gates of scripted tasks that tests have opened

  std::mutex logMutex_;  // guards log_ and the log file
  std::deque<std::string> log_;
  int logFd_ = -1;
  nlohmann::json channel_;
};

}  // namespace kavo::engine
