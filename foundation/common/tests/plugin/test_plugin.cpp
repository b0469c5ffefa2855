// A plug-in for the tests of the plug-in glue. Its behaviour is chosen by the name in its identity
// ("<family>\<name>"):
//   FailInit   PluginInitialize returns false
//   Restart    PluginMain ends cleanly but asks for a restart (result override 2)
//   MainFails  PluginMain returns false
//   Throws     PluginMain throws
//   anything else: PluginMain waits until PluginStop, which may come first.
// It keeps its journal through the test host's IsPluginStarted callback, asking about
// "<identity>|<event>", so that the library needs no export beyond the entry.
// PluginInitialize first reads its configuration path, which lets the test host hold it there.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "norv/plugin_base.h"

namespace {

class TestPlugin : public HosterPlugin {
 public:
  ~TestPlugin() override { Note("destroyed"); }

  bool PluginInitialize() override {
    char path[256];
    if (GetHostCallbacks()->GetPluginConfigurationPath)
      GetHostCallbacks()->GetPluginConfigurationPath(GetIdentity(), path, sizeof(path));
    Note("PluginInitialize");
    return !Is("FailInit");
  }

  bool PluginMain() override {
    Note("PluginMain");
    if (Is("Restart")) {
      SetResultOverride(2);
      return true;
    }
    if (Is("MainFails")) return false;
    if (Is("Throws")) throw std::runtime_error("main failed");
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stopRequested; });
    Note("PluginMain returns");
    return true;
  }

  void PluginUninitialize() override { Note("PluginUninitialize"); }

  void PluginStop() override {
    Note("PluginStop");
    {
      std::lock_guard lock(mutex);
      stopRequested = true;
    }
    stopped.notify_all();
  }

  void PluginPowerEvent(int event, int data) override {
    Note("PluginPowerEvent " + std::to_string(event) + " " + std::to_string(data));
  }

  void PluginSessionChangeEvent(int event, int data) override {
    Note("PluginSessionChangeEvent " + std::to_string(event) + " " + std::to_string(data));
  }

 private:
  bool Is(const char* name) const {
    const char* identity = GetIdentity();
    const char* slash = identity ? std::strrchr(identity, '\\') : nullptr;
    return slash && std::strcmp(slash + 1, name) == 0;
  }

  void Note(const std::string& event) const {
    const HosterCallbacks* host = GetHostCallbacks();
    if (!host || !host->IsPluginStarted) return;
    const std::string text = std::string(GetIdentity() ? GetIdentity() : "") + "|" + event;
    host->IsPluginStarted(text.c_str());
  }

  std::mutex mutex;  // guards stopRequested
  std::condition_variable stopped;
  bool stopRequested = false;
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(TestPlugin)
