// A plug-in whose main function crashes with an access violation once it has logged that it is
// about to ("CrashInMain" 1), so that the host's crash handling can be seen at work; otherwise it
// waits for its stop like any other plug-in.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "norv/plugin_base.h"
#include "plugin_support.h"

namespace {

// A null write the optimiser keeps and the undefined-behaviour sanitizer lets happen, so that the
// fault reaches the host's crash handling.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  static volatile uintptr_t nowhere = 0;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

class CrashPlugin : public HosterPlugin {
 public:
  bool PluginInitialize() override {
    key_ = host_test::ConfigurationPath(GetHostCallbacks(), GetIdentity());
    host_test::OpenLog(key_);
    return true;
  }

  bool PluginMain() override {
    if (host_test::ReadSetting(key_, u"CrashInMain", 0) != 0) {
      host_test::Line(u"CrashPlugin: Crashing");
      WriteThroughNull();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return stop_; });
    return true;
  }

  void PluginStop() override {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
    condition_.notify_all();
  }

 private:
  std::u16string key_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool stop_ = false;
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(CrashPlugin)
