// A plug-in on the plug-in base whose behaviour its registration sets: how often Main asks for a
// restart ("RestartCount"), whether its stop never returns ("StopHangs") or how long it takes
// ("StopDelayMs"), how long Main takes to return once stopped ("MainExitDelayMs"), whether its
// initialisation fails ("InitializeFails"), how long a power event
// keeps it busy ("PowerEventSleepMs"), and the log it writes to ("LogComponent"). A power-setting
// change is answered with the record read through the event's data word; with
// "SendToOwnHostOnStop" naming its host's channel, its stop sends a request there first. With
// "TeardownMarker" naming a file, it leaves a thread running that nothing stops, as plug-ins may,
// and that thread creates the file should it see this library's static objects destroyed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norv/plugin_base.h"
#include "plugin_support.h"

namespace {

constexpr uint32_t kPowerSettingChange = 0x8013;

// Plain atomics stay readable after the static objects' teardown; the witness is one of those
// objects. Its destructor gives a thread that watches a moment to see it.
std::atomic<bool> gTornDown{false};
std::atomic<bool> gWatched{false};
struct TeardownWitness {
  ~TeardownWitness() {
    gTornDown.store(true);
    if (gWatched.load()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
} gWitness;

void WatchTeardown(const std::string& marker) {
  gWatched.store(true);
  std::thread([marker] {
    while (!gTornDown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }).detach();
}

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
    std::u16string marker = host_test::ReadText(key_, u"TeardownMarker", u"");
    if (!marker.empty() && !gWatched.load()) WatchTeardown(NorvString::WideToUtf8(marker));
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
    std::u16string own = host_test::ReadText(key_, u"SendToOwnHostOnStop", u"");
    if (!own.empty()) SendToOwnHost(NorvString::WideToUtf8(own));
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
    if (static_cast<uint32_t>(event) == kPowerSettingChange) ReportPowerSetting(data);
    host_test::Line(u"TestPlugin: PowerEvent %d %d begins", event, data);
    uint32_t sleep = host_test::ReadSetting(key_, u"PowerEventSleepMs", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    host_test::Line(u"TestPlugin: PowerEvent %d %d ends", event, data);
  }

  void PluginSessionChangeEvent(int event, int data) override {
    host_test::Line(u"TestPlugin: SessionChange %d %d", event, data);
  }

  ~TestPlugin() override { host_test::Line(u"TestPlugin: Destroyed"); }

  // Asks its own host's channel about itself while the host waits for this stop, with the
  // messaging library's default time-out: the send result is logged.
  static void SendToOwnHost(const std::string& channel) {
    using Send = int (*)(const char*, int, unsigned, const void*, size_t, void*, const void*);
    void* library = ::dlopen(HOST_TEST_BEXLO_PATH, RTLD_NOW | RTLD_NOLOAD);
    auto send =
        library != nullptr ? reinterpret_cast<Send>(::dlsym(library, "BexloSend")) : nullptr;
    const uint8_t name[] = {0, 0, 0, 0};  // an empty name: a bad request, answered at once
    int result =
        send != nullptr ? send(channel.c_str(), 0, 4, name, sizeof(name), nullptr, nullptr) : -1;
    host_test::Line(u"TestPlugin: Sent to own host: %d", result);
    if (library != nullptr) ::dlclose(library);
  }

  // A power-setting change carries the address of its record (GUID, u32 DataLength, data) in the
  // data word: the record as read through it, or that it cannot be read there.
  static void ReportPowerSetting(int data) {
    auto address = static_cast<uintptr_t>(static_cast<uint32_t>(data));
    uint8_t header[20];
    if (!ReadOwnMemory(address, header, sizeof(header))) {
      host_test::Line(u"TestPlugin: PowerSetting unreadable");
      return;
    }
    uint32_t length = 0;
    std::memcpy(&length, header + 16, 4);
    std::vector<uint8_t> bytes(std::min<uint32_t>(length, 64));
    if (!ReadOwnMemory(address + 20, bytes.data(), bytes.size())) {
      host_test::Line(u"TestPlugin: PowerSetting unreadable");
      return;
    }
    host_test::Line(u"TestPlugin: PowerSetting %hs %lu %hs", Hex(header, 16).c_str(),
                    static_cast<unsigned long>(length), Hex(bytes.data(), bytes.size()).c_str());
  }

  // Reads memory of this process without faulting when the address is not mapped.
  static bool ReadOwnMemory(uintptr_t address, void* out, size_t size) {
    if (size == 0) return true;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }

  static std::string Hex(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
      text.push_back(kDigits[bytes[i] >> 4]);
      text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
  }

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
