#include "norv/plugin_base.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "win32/sync.h"

namespace {

namespace contract = norv::plugin_contract;

// The one place the glue writes a diagnostic line. The glue only reports faults of the plug-in
// code it calls (an exception escaping into the host's tables, a call without an object); it never
// changes the caller's last error.
void LogPluginError(const char* function, const char* format, ...) {
  PreserveLastError keep;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::fprintf(stderr, "%s: %s\n", function, text);
}

// Calls plug-in code, turning an escaping exception into `fallback`, since nothing but result
// codes may cross the host's tables.
template <typename Call>
bool Guarded(const char* function, const HosterPlugin* plugin, bool fallback, Call&& call) {
  try {
    return call();
  } catch (const std::exception& error) {
    LogPluginError(function, "[%s] exception: %s",
                   plugin->GetIdentity() ? plugin->GetIdentity() : "", error.what());
  } catch (...) {
    LogPluginError(function, "[%s] unknown exception",
                   plugin->GetIdentity() ? plugin->GetIdentity() : "");
  }
  return fallback;
}

// The host reads and clears Context from other threads than the one that fills it.
std::atomic_ref<void*> ContextOf(PluginOperations* table) {
  return std::atomic_ref<void*>(table->Context);
}

bool IsSmallTable(const PluginOperations* table) {
  return table->Size < contract::kPluginOperationsSizeWithUninitialize;
}

bool AcquiredMutex(DWORD wait) { return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED; }

// The module's one unnamed mutex that serialises the trampolines of tables under 32 bytes. Made
// on the first call (the language guards concurrent first calls), closed when the module ends;
// null when it cannot be created.
struct PluginGlobalMutex {
  HANDLE handle = CreateMutexW(nullptr, FALSE, nullptr);
  ~PluginGlobalMutex() {
    if (handle) CloseHandle(handle);
  }
};

HANDLE& GetPluginGlobalMutex() {
  static PluginGlobalMutex mutex;
  return mutex.handle;
}

HANDLE CreateStartedEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Holds the module's process-wide mutex for a small table; does nothing for the others.
class SmallTableLock {
 public:
  explicit SmallTableLock(const PluginOperations* table) {
    if (!IsSmallTable(table)) {
      held_ = true;
      return;
    }
    mutex_ = GetPluginGlobalMutex();
    held_ = AcquiredMutex(WaitForSingleObject(mutex_, INFINITE));
    if (!held_) mutex_ = nullptr;
  }
  ~SmallTableLock() {
    if (mutex_) ReleaseMutex(mutex_);
  }
  SmallTableLock(const SmallTableLock&) = delete;
  SmallTableLock& operator=(const SmallTableLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace

// The trampolines: the host's table entries, each reaching the object through the table.
struct HosterPluginGlue {
  static HosterPlugin* PluginOf(PluginOperations* table) {
    return table ? static_cast<HosterPlugin*>(ContextOf(table).load()) : nullptr;
  }

  static void ReportStatus(HosterPlugin* plugin, int running) {
    if (plugin->hostCallbacks->ReportPluginStatus)
      plugin->hostCallbacks->ReportPluginStatus(plugin->identity, running);
  }

  static int PluginRunCallback(PluginOperations* table) {
    HosterPlugin* plugin = PluginOf(table);
    if (!plugin) {
      // A small table's object is gone after its first run; a second run has nothing to run.
      LogPluginError("PluginRunCallback", "no plug-in object");
      return contract::kPluginMainFailed;
    }
    ResetEvent(plugin->startedEvent);
    ResetEvent(plugin->runEndedEvent);
    plugin->resultOverride.store(-1);
    int outcome = contract::kPluginMainFailed;

    if (Guarded("PluginInitialize", plugin, false, [&] { return plugin->PluginInitialize(); })) {
      ReportStatus(plugin, 1);
      SetEvent(plugin->startedEvent);
      bool clean = Guarded("PluginMain", plugin, false, [&] { return plugin->PluginMain(); });
      SetEvent(plugin->runEndedEvent);
      ReportStatus(plugin, 0);
      outcome = clean ? contract::kPluginMainDone : contract::kPluginMainFailed;
    } else {
      // A stop waiting for the started event must not wait for an event that is never set.
      SetEvent(plugin->runEndedEvent);
    }
    Guarded("PluginUninitialize", plugin, true, [&] {
      plugin->PluginUninitialize();
      return true;
    });
    int32_t override = plugin->resultOverride.load();
    if (override != -1) outcome = override;

    if (IsSmallTable(table)) {
      // No Uninitialize entry in this table: the object ends with its run.
      SmallTableLock lock(table);
      if (lock.held()) {
        ContextOf(table).store(nullptr);
        delete plugin;
      }
    }
    return outcome;
  }

  static int PluginStopCallback(PluginOperations* table) {
    if (!table) return 0;
    SmallTableLock lock(table);
    if (!lock.held()) return 0;
    HosterPlugin* plugin = PluginOf(table);
    if (!plugin) return 0;
    // Stop only a plug-in that has started; a run whose initialisation failed releases the wait.
    const HANDLE events[] = {plugin->startedEvent, plugin->runEndedEvent};
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0) {
      Guarded("PluginStop", plugin, true, [&] {
        plugin->PluginStop();
        return true;
      });
    }
    return 0;
  }

  static int PluginDestroyCallback(PluginOperations* table) {
    if (!table) return 0;
    delete static_cast<HosterPlugin*>(ContextOf(table).exchange(nullptr));
    return 0;
  }

  static void DeliverPowerEvent(PluginOperations* table, int event, int data) {
    HosterPlugin* plugin = PluginOf(table);
    if (!plugin) return;
    Guarded("PluginPowerEvent", plugin, true, [&] {
      plugin->PluginPowerEvent(event, data);
      return true;
    });
  }

  static int PluginPowerEventCallback(PluginOperations* table, uint32_t event, uint32_t data) {
    DeliverPowerEvent(table, static_cast<int>(event), static_cast<int>(data));
    return 0;
  }

  static int PluginResumeCallback(PluginOperations* table) {
    if (!table) return 0;
    // Only small tables carry this entry; their object may be deleted by the end of its run.
    SmallTableLock lock(table);
    if (lock.held())
      DeliverPowerEvent(table, static_cast<int>(contract::kPowerEventResumeAutomatic), 0);
    return 0;
  }

  static int PluginSessionChangeCallback(PluginOperations* table, uint32_t event, uint32_t data) {
    HosterPlugin* plugin = PluginOf(table);
    if (!plugin) return 0;
    Guarded("PluginSessionChangeEvent", plugin, true, [&] {
      plugin->PluginSessionChangeEvent(static_cast<int>(event), static_cast<int>(data));
      return true;
    });
    return 0;
  }

  static int Initialize(const char* identity, const HosterCallbacks* callbacks,
                        PluginOperations* table, norv::plugin::PluginFactory factory,
                        PluginEntryFunction entry) {
    if (!table || !factory) return 1;
    const uint32_t size = table->Size;
    if (size < contract::kPluginOperationsSizeWithUninitialize && !GetPluginGlobalMutex()) return 1;

    HosterPlugin* plugin = nullptr;
    try {
      plugin = factory();
    } catch (const std::exception& error) {
      LogPluginError("TOLMPluginInitialize", "[%s] cannot create the plug-in: %s",
                     identity ? identity : "", error.what());
      return 1;
    } catch (...) {
      LogPluginError("TOLMPluginInitialize", "[%s] cannot create the plug-in",
                     identity ? identity : "");
      return 1;
    }
    if (!plugin) return 1;
    plugin->identity = identity ? strdup(identity) : nullptr;
    plugin->hostCallbacks = callbacks;
    if (!plugin->identity || !plugin->hostCallbacks || !plugin->startedEvent ||
        !plugin->runEndedEvent) {
      delete plugin;
      return 1;
    }

    table->Entry = entry;
    table->Main = &PluginRunCallback;
    table->Stop = &PluginStopCallback;
    ContextOf(table).store(plugin);
    if (size == contract::kPluginOperationsSizeResumeOnly || size == 0)
      table->Resume = &PluginResumeCallback;
    if (size >= contract::kPluginOperationsSizeNoSessionChange) {
      table->Uninitialize = &PluginDestroyCallback;
      table->PowerEvent = &PluginPowerEventCallback;
    }
    if (size >= contract::kPluginOperationsSize)
      table->SessionChange = &PluginSessionChangeCallback;
    return 0;
  }
};

HosterPlugin::HosterPlugin()
    : identity(nullptr),
      hostCallbacks(nullptr),
      resultOverride(-1),
      startedEvent(CreateStartedEvent()),
      runEndedEvent(CreateStartedEvent()) {}

HosterPlugin::~HosterPlugin() {
  if (startedEvent) CloseHandle(startedEvent);
  if (runEndedEvent) CloseHandle(runEndedEvent);
  std::free(identity);
}

bool HosterPlugin::PluginInitialize() { return true; }
void HosterPlugin::PluginUninitialize() {}
void HosterPlugin::PluginPowerEvent(int event, int data) {}
void HosterPlugin::PluginSessionChangeEvent(int event, int data) {}

namespace norv::plugin {

int InitializePlugin(const char* identity, const HosterCallbacks* callbacks,
                     PluginOperations* operations, PluginFactory factory,
                     PluginEntryFunction entry) {
  return HosterPluginGlue::Initialize(identity, callbacks, operations, factory, entry);
}

}  // namespace norv::plugin
