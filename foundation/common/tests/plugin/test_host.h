// A small plug-in host for tests: loads a plug-in library, offers it a callback table that keeps
// a journal of every call, and drives one operations table per plug-in, with Main on a thread of
// its own, as the service host does. Callbacks may come from any thread; the rest is used from
// the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norv/plugin_contract.h"

namespace plugin_testing {

// The callback table and its journal are one per process, as the callbacks carry no context.
class TestHost {
 public:
  static TestHost& Instance();

  const HosterCallbacks* Callbacks() const { return &callbacks_; }

  // Journal entries: "status|<identity>|<running>", "config|<identity>" and the plug-in's own
  // notes "<identity>|<event>".
  std::vector<std::string> Journal() const;
  bool Contains(const std::string& entry) const;
  size_t Count(const std::string& entry) const;
  // Waits (up to timeout) until the entry is in the journal.
  bool WaitFor(const std::string& entry,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void ClearJournal();

  // While held, GetPluginConfigurationPath blocks (it journals "config|<identity>" first).
  void HoldConfigurationPath();
  void ReleaseConfigurationPath();

 private:
  TestHost();
  static void ReportPluginStatus(const char* identity, int running);
  static int IsPluginStarted(const char* identity);
  static void GetPluginConfigurationPath(const char* identity, char* buffer, int bufferSize);
  static int IsShuttingDown();
  void Add(std::string entry);

  HosterCallbacks callbacks_;
  mutable std::mutex mutex_;  // guards journal_ and holdConfiguration_
  std::condition_variable changed_;
  std::vector<std::string> journal_;
  bool holdConfiguration_ = false;
};

// The plug-in library, loaded for the test's life.
class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return module_ != nullptr; }
  PluginEntryFunction entry() const { return entry_; }
  const std::string& error() const { return error_; }

 private:
  void* module_ = nullptr;
  PluginEntryFunction entry_ = nullptr;
  std::string error_;
};

// One hosted plug-in: its operations table and the thread that runs Main.
class HostedPlugin {
 public:
  // Fills the table with `unfilled` in every pointer field, then sets Size.
  HostedPlugin(uint32_t size, uintptr_t unfilled = 0);
  ~HostedPlugin();

  PluginOperations& table() { return table_; }
  int Initialize(PluginEntryFunction entry, const char* identity,
                 const HosterCallbacks* callbacks = TestHost::Instance().Callbacks());

  void StartMain();
  // Main's result once it has returned within the time-out.
  std::optional<int> WaitMain(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Stop on a thread of its own; true when it returned within the time-out.
  void StartStop();
  bool WaitStop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  PluginOperations table_;
  std::thread mainThread_;
  std::future<int> mainResult_;
  std::thread stopThread_;
  std::future<int> stopResult_;
};

}  // namespace plugin_testing
