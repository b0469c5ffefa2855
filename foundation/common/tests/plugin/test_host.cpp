/*
 * Plays the plug-in host in tests. Callbacks made by a plug-in turn into text entries in one
 * process-wide journal, which tests read or wait on; one mutex and one condition variable serve
 * both the journal and the hold on the configuration path. A hosted plug-in has its table filled
 * by the library's entry, then Main and Stop can each run on a thread that reports through a
 * future. Initialize has to succeed before either is started, and each wait needs its start call
 * first.
 */
#include "test_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace plugin_testing {

TestHost& TestHost::Instance() {
  static TestHost host;
  return host;
}

TestHost::TestHost()
    : callbacks_{norv::plugin_contract::kHosterCallbacksSize, &ReportPluginStatus, &IsPluginStarted,
                 &GetPluginConfigurationPath, &IsShuttingDown} {}

// The lock is released before notifying, so a woken waiter does not run straight into a held
// mutex.
void TestHost::Add(std::string entry) {
  {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<std::string> TestHost::Journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

bool TestHost::Contains(const std::string& entry) const { return Count(entry) > 0; }

size_t TestHost::Count(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count(journal_.begin(), journal_.end(), entry));
}

// The predicate is tested before sleeping, so an entry journaled before this call is found at
// once.
bool TestHost::WaitFor(const std::string& entry, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::find(journal_.begin(), journal_.end(), entry) != journal_.end();
  });
}

void TestHost::ClearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

void TestHost::HoldConfigurationPath() {
  std::lock_guard lock(mutex_);
  holdConfiguration_ = true;
}

void TestHost::ReleaseConfigurationPath() {
  {
    std::lock_guard lock(mutex_);
    holdConfiguration_ = false;
  }
  changed_.notify_all();
}

void TestHost::ReportPluginStatus(const char* identity, int running) {
  Instance().Add(std::string("status|") + (identity ? identity : "") + "|" +
                 std::to_string(running));
}

int TestHost::IsPluginStarted(const char* identity) {
  Instance().Add(identity ? identity : "");
  return 0;
}

// The entry is journaled before blocking, so a test can wait for it and then know the plug-in is
// held here. Add locks mutex_ itself, so it must run before this function takes the lock. The path
// handed back is empty.
void TestHost::GetPluginConfigurationPath(const char* identity, char* buffer, int bufferSize) {
  if (bufferSize > 0) buffer[0] = 0;
  auto& host = Instance();
  host.Add(std::string("config|") + (identity ? identity : ""));
  std::unique_lock lock(host.mutex_);
  host.changed_.wait(lock, [&] { return !host.holdConfiguration_; });
}

int TestHost::IsShuttingDown() { return 0; }

PluginLibrary::PluginLibrary(const std::string& path) {
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    error_ = dlerror();
    return;
  }
  // Looked up as the host does: the plain name first, then the decorated one.
  void* symbol = dlsym(module_, norv::plugin_contract::kPluginEntryName);
  if (!symbol) symbol = dlsym(module_, norv::plugin_contract::kPluginEntryDecoratedName);
  // The library stays loaded in this case, so loaded() is true while entry() is null.
  if (!symbol) error_ = "no entry";
  entry_ = reinterpret_cast<PluginEntryFunction>(symbol);
}

PluginLibrary::~PluginLibrary() {
  if (module_) dlclose(module_);
}

HostedPlugin::HostedPlugin(uint32_t size, uintptr_t unfilled) {
  std::memset(&table_, 0, sizeof(table_));
  if (unfilled) {
    // Every pointer field starts as `unfilled`, to show which ones the plug-in leaves alone.
    auto* fields = reinterpret_cast<uintptr_t*>(reinterpret_cast<char*>(&table_) +
                                                offsetof(PluginOperations, Entry));
    const size_t count = (sizeof(table_) - offsetof(PluginOperations, Entry)) / sizeof(uintptr_t);
    std::fill(fields, fields + count, unfilled);
  }
  table_.Size = size;
}

namespace {

// A thread stuck in the plug-in (the failure a test reports) is left behind instead of hanging
// the test executable.
void Finish(std::thread& thread, const std::future<int>& result) {
  // A thread already joined by WaitMain or WaitStop, or never started, needs nothing more.
  if (!thread.joinable()) return;
  if (result.valid() && result.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
    thread.join();
  else
    thread.detach();
}

}  // namespace

HostedPlugin::~HostedPlugin() {
  Finish(mainThread_, mainResult_);
  Finish(stopThread_, stopResult_);
}

int HostedPlugin::Initialize(PluginEntryFunction entry, const char* identity,
                             const HosterCallbacks* callbacks) {
  return entry(identity, callbacks, &table_);
}

void HostedPlugin::StartMain() {
  // The packaged task carries an exception from Main into the future; in a bare thread it would
  // terminate the process.
  std::packaged_task<int()> run([this] { return table_.Main(&table_); });
  mainResult_ = run.get_future();
  mainThread_ = std::thread(std::move(run));
}

std::optional<int> HostedPlugin::WaitMain(std::chrono::milliseconds timeout) {
  // A time-out leaves the thread and the future as they are, so the wait can be repeated. After a
  // result, get() has emptied the future, and Main must be started again before another wait.
  if (mainResult_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  mainThread_.join();
  return mainResult_.get();
}

void HostedPlugin::StartStop() {
  std::packaged_task<int()> stop([this] { return table_.Stop(&table_); });
  stopResult_ = stop.get_future();
  stopThread_ = std::thread(std::move(stop));
}

bool HostedPlugin::WaitStop(std::chrono::milliseconds timeout) {
  if (stopResult_.wait_for(timeout) != std::future_status::ready) return false;
  stopThread_.join();
  return true;
}

}  // namespace plugin_testing
