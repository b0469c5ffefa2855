// Test support of the remote-action plug-in's library: a fresh machine with the settings store
// Zorvel in a real Garrow, the settings client (and, unless a test leaves it out, the
// data-pipeline client) in the delay-load map, a recording server on the metrics channel, the
// plug-in object run in the test process on its own thread with actions that tests script, and a
// client of the test's own through which it writes what the back end's synchronisation would.
// Not thread-safe, except the scripted actions and the recording server.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin_store_fixture.h"
#include "remoteactions/remote_action_plugin.h"

namespace remoteactions_test {

using nlohmann::json;

std::string Narrow(const std::u16string& text);

// A pending member's value: {"<action>": {"trigger", "command_id"[, "params"]}}.
json Request(const std::string& action, int64_t trigger, int64_t command);
json Request(const std::string& action, int64_t trigger, int64_t command, const json& params);

// Waits up to a minute, as a loaded machine needs.
bool WaitUntil(const std::function<bool()>& condition);

// The metrics service's channel, recording the status messages (their "details" document).
class StatusRecorder {
 public:
  StatusRecorder();
  ~StatusRecorder();
  std::vector<json> Statuses();
  // The status message of a command id, or null.
  json StatusOf(int64_t command);
  size_t CountOf(int64_t command);

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context);
  HANDLE server_ = nullptr;
  std::mutex lock_;  // guards statuses_
  std::vector<json> statuses_;
};

// What the actions do, by action name: the state they return, and whether they stay until
// released (or until the plug-in's stop event). Records every run. Thread-safe.
class ScriptedActions {
 public:
  struct Run {
    std::u16string action;
    int32_t kind;
    std::u16string queue;
    int64_t trigger;
    int64_t commandId;
    std::u16string params;
    bool stopped = false;  // ended by the stop event
  };

  void SetState(const std::u16string& action, const std::u16string& state);
  void Hold(const std::u16string& action);
  void Release(const std::u16string& action);
  std::vector<Run> Runs();
  std::vector<Run> RunsOf(const std::u16string& action);
  // Runs that have started (held ones included).
  bool WaitForRuns(size_t count);
  bool WaitForRunsOf(const std::u16string& action, size_t count);
  // The most actions of one queue that ran at the same time.
  int MostAtOnce(const std::u16string& queue);
  int Running(const std::u16string& queue);
  remoteactions::ActionExecutorFactory Factory();

  std::u16string Execute(const remoteactions::ActionExecutionRequest& request, HANDLE stopEvent);

 private:
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::u16string, std::u16string> states_;
  std::set<std::u16string> held_;
  std::vector<Run> runs_;
  std::map<std::u16string, int> running_;
  std::map<std::u16string, int> most_;
};

class RemoteActionsTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether the data-pipeline client is in the delay-load map (SetUp reads it).
  virtual bool MapOstrel() const { return true; }
  // The executors the plug-in runs its actions with (the scripted actions unless a test says).
  virtual remoteactions::ActionExecutorFactory ExecutorFactory() { return actions.Factory(); }

  // Constructs the plug-in and runs its main function on a thread of its own.
  void StartPlugin();
  // Stops it, waits for its main function and destroys it; what the main function returned.
  bool StopPlugin();
  remoteactions::RemoteActionHandlerPlugin* plugin() { return plugin_.get(); }
  // The test's own handle on the machine's settings.
  TolmZendraHandle writer() const { return writer_; }

  // The store's "last successful update" stamp, so that a start runs a pass.
  void MarkSynchronised();
  void WriteJson(const std::u16string& path, const json& value);
  // The store's result of the write.
  int TryWriteJson(const std::u16string& path, const json& value);
  void WriteInt(const std::u16string& path, int64_t value);
  void WriteBool(const std::u16string& path, bool value);
  int Delete(const std::u16string& path);
  // The stored value as JSON; null when nothing is stored.
  json Read(const std::u16string& path);
  // The stored integer; `fallback` when none.
  int64_t ReadInt(const std::u16string& path, int64_t fallback = -1);

  json Pending() { return Read(remoteactions::kPendingTablePath); }
  json Done() { return Read(remoteactions::kDoneTablePath); }
  json Record(const std::u16string& action) { return Read(u"windows.remote_actions." + action); }
  bool WaitForDone(const std::string& id);

  // The plug-in's log as UTF-8 (all of the test's lines), and how often a text occurs in it.
  static std::string Log();
  static size_t CountInLog(const std::string& text);
  static bool WaitForLog(const std::string& text, size_t count = 1);

  ScriptedActions actions;
  std::unique_ptr<StatusRecorder> recorder;

 private:
  pid_t store_ = 0;
  TolmZendraHandle writer_ = nullptr;
  std::unique_ptr<remoteactions::RemoteActionHandlerPlugin> plugin_;
  std::thread main_;
  bool mainResult_ = false;
};

}  // namespace remoteactions_test
