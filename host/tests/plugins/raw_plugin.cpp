// A plug-in that fills the operations table itself, every field included, so that the tests see
// exactly what the host passes and calls: the table size, Resume beside PowerEvent, the entry's
// result ("EntryResult"), a table without Stop ("LeaveStopEmpty"), and the answers of the host
// callbacks.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "plugin_support.h"

namespace {

// The entry point fills the host's table with the functions below and hangs one RawPlugin on its
// Context, through which they find their state again. Main blocks on the condition until Stop,
// called on another thread, sets the flag under the mutex. Uninitialize frees the state, so it
// must come after Main and Stop have returned. The callbacks pointer is kept without copying what
// it points to, so the host's structure must outlive the plug-in.
struct RawPlugin {
  std::string identity;
  const HosterCallbacks* callbacks;
  std::u16string key;
  std::mutex mutex;
  std::condition_variable condition;
  bool stop = false;
};

RawPlugin* Of(PluginOperations* table) { return static_cast<RawPlugin*>(table->Context); }

// The callbacks' answers, written once the plug-in runs.
void ReportCallbackAnswers(RawPlugin* plugin) {
  std::string path = NorvString::WideToAnsi(plugin->key);
  char exact[1024];
  std::memset(exact, 'x', sizeof(exact));
  // The size passed is the path's length without its terminator: a 40-character path is offered 40
  // bytes where 41 are needed. The log then shows how the host fills a buffer that is one byte
  // short.
  plugin->callbacks->GetPluginConfigurationPath(plugin->identity.c_str(), exact,
                                                static_cast<int>(path.size()));
  // Terminated beforehand, so it logs as xxx if the callback leaves a zero-sized buffer alone.
  char untouched[4] = {'x', 'x', 'x', 0};
  plugin->callbacks->GetPluginConfigurationPath(plugin->identity.c_str(), untouched, 0);
  host_test::Line(u"RawPlugin: ExactBuffer '%hs' ZeroBuffer '%hs'", exact, untouched);
  std::u16string other = host_test::ReadText(plugin->key, u"OtherPlugin", u"");
  if (!other.empty()) {
    std::string narrow = NorvString::WideToAnsi(other);
    host_test::Line(u"RawPlugin: IsPluginStarted(%hs)=%d", narrow.c_str(),
                    plugin->callbacks->IsPluginStarted(narrow.c_str()));
  }
  host_test::Line(u"RawPlugin: IsPluginStarted(self)=%d IsShuttingDown=%d",
                  plugin->callbacks->IsPluginStarted(plugin->identity.c_str()),
                  plugin->callbacks->IsShuttingDown());
}

int Main(PluginOperations* table) {
  RawPlugin* plugin = Of(table);
  host_test::Line(u"RawPlugin: Main");
  plugin->callbacks->ReportPluginStatus(plugin->identity.c_str(), 1);
  ReportCallbackAnswers(plugin);
  std::unique_lock<std::mutex> lock(plugin->mutex);
  // The flag is tested before sleeping, so a Stop that comes before Main gets here is not lost.
  plugin->condition.wait(lock, [plugin] { return plugin->stop; });
  // Released first, so that the host is not called while holding the mutex that Stop needs.
  lock.unlock();
  plugin->callbacks->ReportPluginStatus(plugin->identity.c_str(), 0);
  return 0;
}

int Stop(PluginOperations* table) {
  RawPlugin* plugin = Of(table);
  host_test::Line(u"RawPlugin: Stop");
  std::lock_guard<std::mutex> guard(plugin->mutex);
  plugin->stop = true;
  plugin->condition.notify_all();
  return 0;
}

int Resume(PluginOperations* table) {
  host_test::Line(u"RawPlugin: Resume");
  return 0;
}

int Uninitialize(PluginOperations* table) {
  host_test::Line(u"RawPlugin: Uninitialize");
  delete Of(table);
  table->Context = nullptr;
  return 0;
}

int PowerEvent(PluginOperations* table, uint32_t type, uint32_t data) {
  host_test::Line(u"RawPlugin: PowerEvent %lu %lu", type, data);
  return 0;
}

int SessionChange(PluginOperations* table, uint32_t type, uint32_t data) {
  host_test::Line(u"RawPlugin: SessionChange %lu %lu", type, data);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TOLMPluginInitialize(
    const char* identity, const HosterCallbacks* callbacks, PluginOperations* table) {
  std::u16string key = host_test::ConfigurationPath(callbacks, identity);
  host_test::OpenLog(key);
  host_test::Line(u"RawPlugin: Entry %hs size %lu callbacks %lu", identity, table->Size,
                  callbacks->Size);
  int result = static_cast<int>(host_test::ReadSetting(key, u"EntryResult", 0));
  // Leaves before anything is allocated or entered in the table, so a refused start has nothing to
  // free.
  if (result != 0) return result;
  auto* plugin = new RawPlugin{identity, callbacks, key, {}, {}, false};
  table->Entry = &TOLMPluginInitialize;
  table->Main = &Main;
  // Only Stop sets the flag, so Main would wait for ever if a host ran the table without it.
  table->Stop = host_test::ReadSetting(key, u"LeaveStopEmpty", 0) != 0 ? nullptr : &Stop;
  table->Context = plugin;
  table->Resume = &Resume;
  table->Uninitialize = &Uninitialize;
  table->PowerEvent = &PowerEvent;
  table->SessionChange = &SessionChange;
  return 0;
}
