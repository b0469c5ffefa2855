// A plug-in on the plug-in base whose behaviour its registration sets: how often Main asks for a
// restart ("RestartCount"), whether its stop never returns ("StopHangs") or how long it takes
// ("StopDelayMs"), how long Main takes to return once stopped ("MainExitDelayMs"), whether its
// initialisation fails ("InitializeFails"), how long a power event
// keeps it busy ("PowerEventSleepMs"), and the log it writes to ("LogComponent").
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "norv/plugin_base.h"
#include "plugin_support.h"

namespace {

class TestPlugin : public HosterPlugin {
 public:
  bool PluginInitialize() override {
    key_ = host_test::ConfigurationPath(GetHostCallbacks(), GetIdentity());
    host_test::OpenLog(key_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = false;
    }
    host_test::Line(u"TestPlugin: Initialize %hs", GetIdentity());
    return host_test::ReadSetting(key_, u"InitializeFails", 0) == 0;
  }

  bool PluginMain() override {
    host_test::Line(u"TestPlugin: Main %lu", static_cast<unsigned long>(++mains_));
    if (restarts_ < host_test::ReadSetting(key_, u"RestartCount", 0)) {
      ++restarts_;
      SetResultOverride(2);
      return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return stop_; });
    lock.unlock();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(host_test::ReadSetting(key_, u"MainExitDelayMs", 0)));
    host_test::Line(u"TestPlugin: Main returns");
    return true;
  }

  void PluginStop() override {
    host_test::Line(u"TestPlugin: Stop");
    if (host_test::ReadSetting(key_, u"StopHangs", 0) != 0) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(host_test::ReadSetting(key_, u"StopDelayMs", 0)));
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
    condition_.notify_all();
  }

  void PluginPowerEvent(int event, int data) override {
    host_test::Line(u"TestPlugin: PowerEvent %d %d begins", event, data);
    uint32_t sleep = host_test::ReadSetting(key_, u"PowerEventSleepMs", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    host_test::Line(u"TestPlugin: PowerEvent %d %d ends", event, data);
  }

  void PluginSessionChangeEvent(int event, int data) override {
    host_test::Line(u"TestPlugin: SessionChange %d %d", event, data);
  }

  ~TestPlugin() override { host_test::Line(u"TestPlugin: Destroyed"); }

 private:
  std::u16string key_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool stop_ = false;
  uint32_t mains_ = 0;
  uint32_t restarts_ = 0;
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(TestPlugin)
