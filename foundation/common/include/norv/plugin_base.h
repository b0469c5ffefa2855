// The plug-in side of the host contract: `HosterPlugin`, the base of every plug-in object, and the
// entry glue that creates the object and fills the host's operations table with trampolines that
// turn the host's calls into virtual calls. Each plug-in library defines its entry with
// NORV_HOSTER_PLUGIN_ENTRY(ItsPluginClass) in one of its sources.
// Threads: the host calls Main on the plug-in's own thread, Stop from its control thread and the
// event entries from its event threads; PluginStop must therefore be thread-safe against
// PluginMain, and it may come before PluginMain has started.
#pragma once

#include <atomic>
#include <cstdint>

#include "norv/plugin_contract.h"
#include "win32/base.h"

class HosterPlugin {
 public:
  HosterPlugin();
  virtual ~HosterPlugin();

  HosterPlugin(const HosterPlugin&) = delete;
  HosterPlugin& operator=(const HosterPlugin&) = delete;

  // Prepares the plug-in on its own thread before PluginMain; false ends the run with failure
  // (PluginMain is not called, PluginUninitialize still is).
  virtual bool PluginInitialize();
  // Runs for the whole life of the plug-in; returns true on a clean end.
  virtual bool PluginMain() = 0;
  // Called after every run, also when PluginInitialize failed.
  virtual void PluginUninitialize();
  // Must make PluginMain return, also when it arrives before PluginMain has started.
  virtual void PluginStop() = 0;
  // The host's power and session-change events, with the event code and data word as forwarded.
  virtual void PluginPowerEvent(int event, int data);
  virtual void PluginSessionChangeEvent(int event, int data);

  // The identity the host gave ("<family>\<name>"); null before the entry has stored it.
  const char* GetIdentity() const { return identity; }
  // The host's callback table (not owned); null before the entry has stored it.
  const HosterCallbacks* GetHostCallbacks() const { return hostCallbacks; }
  // Replaces the result of the current run (2 asks the host for a restart); -1 = none. Any thread.
  void SetResultOverride(int32_t result) { resultOverride.store(result); }
  int32_t GetResultOverride() const { return resultOverride.load(); }

 private:
  friend struct HosterPluginGlue;

  char* identity;                        // owned heap copy of the host's identity text
  const HosterCallbacks* hostCallbacks;  // not owned
  std::atomic<int32_t> resultOverride;   // -1 = none
  // Manual-reset; set once PluginInitialize succeeded and the host was told 'running'.
  HANDLE startedEvent;
  // Manual-reset; set once the run can no longer start the plug-in (PluginInitialize failed or
  // PluginMain returned), so that a stop waiting for the started event is released.
  HANDLE runEndedEvent;
};

namespace norv::plugin {

using PluginFactory = HosterPlugin* (*)();

// The body of every plug-in's entry: creates the object with `factory` and fills `operations`,
// setting its Entry field to `entry`. Returns 0, or 1 when the object cannot be made ready (it is
// deleted again) or when a table under 32 has no process-wide mutex.
int InitializePlugin(const char* identity, const HosterCallbacks* callbacks,
                     PluginOperations* operations, PluginFactory factory,
                     PluginEntryFunction entry);

template <typename PluginClass>
HosterPlugin* CreatePlugin() {
  return new PluginClass();
}

}  // namespace norv::plugin

// Defines the library's exported entry for its plug-in class. Use once per plug-in library.
#define NORV_HOSTER_PLUGIN_ENTRY(PluginClass)                                                 \
  extern "C" __attribute__((visibility("default"))) int TOLMPluginInitialize(                 \
      const char* identity, const HosterCallbacks* callbacks, PluginOperations* operations) { \
    return ::norv::plugin::InitializePlugin(identity, callbacks, operations,                  \
                                            &::norv::plugin::CreatePlugin<PluginClass>,       \
                                            &TOLMPluginInitialize);                           \
  }
