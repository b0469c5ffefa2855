// The settings client wrapper against the real store: Zorvel hosted by a real Garrow on a test
// machine, the client library Keltra_32 bound through the delay-load map. Reads with defaults,
// writes, result names, a failed open, subscriptions and their ends, and listeners destroyed
// while a notification is being delivered to them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norv/zendra_settings.h"
#include "plugin_store_fixture.h"
#include "win32_testing.h"

namespace {

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kHive[] = u"S-1-5-18";
constexpr char16_t kClient[] = u"settings_upstream";

// Calls of the client library the wrapper does not offer, taken from the library the wrapper
// bound (the same loaded object).
struct RawClient {
  using Open = void* (*)(const char16_t*, const char16_t*, const char16_t*, int*);
  using Close = void (*)(void*);
  using Delete = int (*)(void*, const char16_t*);
  using Constraints = int (*)(void*, const char16_t*, int);

  RawClient() {
    library = ::dlopen(KELTRA_32_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    auto open = reinterpret_cast<Open>(::dlsym(library, "TolmZendra_OpenHandle"));
    close = reinterpret_cast<Close>(::dlsym(library, "TolmZendra_CloseHandle"));
    deleteValue = reinterpret_cast<Delete>(::dlsym(library, "TolmZendra_DeleteValue"));
    setConstraints = reinterpret_cast<Constraints>(::dlsym(library, "TolmZendra_SetConstraints"));
    int error = -1;
    if (open != nullptr) handle = open(kProduct, kHive, u"raw", &error);
  }
  ~RawClient() {
    if (handle != nullptr) close(handle);
    if (library != nullptr) ::dlclose(library);
  }
  void* library = nullptr;
  void* handle = nullptr;
  Close close = nullptr;
  Delete deleteValue = nullptr;
  Constraints setConstraints = nullptr;
};

struct Event {
  bool removed;
  std::u16string path;
  int type;
  int64_t number;
  std::u16string text;
};

// Keeps what one listener was told; the events outlive the listener.
class EventLog {
 public:
  void Add(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> Get() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t Size() { return Get().size(); }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class Recorder : public TolmZendraSettingsListener {
 public:
  explicit Recorder(EventLog& log) : log_(log) {}
  void OnSettingChanged(const std::u16string& path, int type, const void* value) override {
    Event event{false, path, type, 0, {}};
    if (type == 4) event.number = *static_cast<const int64_t*>(value);
    if (type == 3 || type == 1) event.text = static_cast<const char16_t*>(value);
    log_.Add(std::move(event));
  }
  void OnSettingRemoved(const std::u16string& path) override {
    log_.Add(Event{true, path, 0, 0, {}});
  }

 private:
  EventLog& log_;
};

// A one-way gate a thread can wait at.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What outlives a HeldSubscriber: whether its destructor has returned, and calls after that.
struct HeldState {
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
};

// A subscriber that unsubscribes in its destructor; its first call either runs onFirstCall or
// holds until released.
class HeldSubscriber : public TolmZendraSettingsListener {
 public:
  HeldSubscriber(TolmZendraSettings& settings, std::u16string path, HeldState& state)
      : settings_(settings), path_(std::move(path)), state_(state) {}
  ~HeldSubscriber() override {
    inDestructor.store(true);
    settings_.Unsubscribe(path_, this);
    state_.destroyed.store(true);
  }
  void OnSettingChanged(const std::u16string& path, int type, const void* value) override {
    if (state_.destroyed.load()) state_.late.fetch_add(1);
    if (inside.exchange(true)) return;
    if (onFirstCall) {
      // The call may destroy this object, the function included.
      auto call = onFirstCall;
      call(this);
      return;
    }
    release.Wait();
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> inDestructor{false};
  Gate release;
  std::function<void(HeldSubscriber*)> onFirstCall;

 private:
  TolmZendraSettings& settings_;
  std::u16string path_;
  HeldState& state_;
};

// Binds the client library once its file is in the delay-load map; used by a child process so
// that the library's process-wide binding starts unbound.
TOLM_TEST_CHILD(SettingsBindRetry) {
  const char* nowhere = "/nonexistent/Keltra_32.so";
  int failures = 0;
  // The machine's map points nowhere at first: not bound, and tried again on the next call.
  if (!win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", nowhere)) ++failures;
  if (TolmZendraSettings::DelayLoadInitialize()) failures += 2;
  if (TolmZendraSettings::DelayLoadInitialize()) failures += 4;
  if (!win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH)) ++failures;
  if (!TolmZendraSettings::DelayLoadInitialize()) failures += 8;
  // Bound: a map that points nowhere again is not looked at any more.
  if (!win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", nowhere)) ++failures;
  if (!TolmZendraSettings::DelayLoadInitialize()) failures += 16;
  TolmZendraSettings settings(u"", kHive, kClient);
  if (settings.LastError() != 2) failures += 32;
  return failures;
}

class SettingsWrapperTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterStore();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(TolmZendraSettings::DelayLoadInitialize());
  }
  void TearDown() override {
    if (store_ > 0) StopStore(store_);
    StoreTest::TearDown();
  }
  void Start() { store_ = StartStore(); }
  // Writes through a handle without subscriptions, so that the store notifies the others.
  void WriteInt(const std::u16string& path, int64_t value) {
    TolmZendraSettings writer(kProduct, kHive, u"writer");
    ASSERT_EQ(writer.SetInt64(path, value), 0) << StoreLog();
  }
  pid_t store_ = 0;
};

TEST_F(SettingsWrapperTest, AFailedOpenReportsAtOnceAndEveryCallGivesInvalidParameters) {
  struct Case {
    const char* name;
    std::u16string product;
  };
  // The store is not running for the second case: the client's own answer of the open.
  for (const Case& c : {Case{"empty product", u""}, Case{"store down", kProduct}}) {
    SCOPED_TRACE(c.name);
    TolmZendraSettings settings(c.product, kHive, kClient);
    EXPECT_NE(settings.LastError(), 0);
    std::u16string text = u"kept";
    EXPECT_EQ(settings.GetString(u"norv.a", text), 2);
    EXPECT_EQ(text, u"kept");
    EXPECT_EQ(settings.GetObjectAsString(u"norv.a", text), 2);
    EXPECT_EQ(text, u"kept");
    int64_t interval = 86400;
    EXPECT_EQ(settings.GetInt64(u"norv.a", interval), 2);
    EXPECT_EQ(interval, 86400);
    int32_t small = -5;
    EXPECT_EQ(settings.GetInt32(u"norv.a", small), 2);
    EXPECT_EQ(small, -5);
    bool flag = true;
    EXPECT_EQ(settings.GetBool(u"norv.a", flag), 2);
    EXPECT_TRUE(flag);
    int constraints = 7;
    EXPECT_EQ(settings.GetConstraints(u"norv.a", constraints), 2);
    EXPECT_EQ(constraints, 0);
    // The reads with the constraints: the same failure, the same kept values, flags 0.
    constraints = 7;
    EXPECT_EQ(settings.GetString(u"norv.a", text, constraints), 2);
    EXPECT_EQ(text, u"kept");
    EXPECT_EQ(constraints, 0);
    constraints = 7;
    EXPECT_EQ(settings.GetObjectAsString(u"norv.a", text, constraints), 2);
    EXPECT_EQ(text, u"kept");
    EXPECT_EQ(constraints, 0);
    constraints = 7;
    EXPECT_EQ(settings.GetInt32(u"norv.a", small, constraints), 2);
    EXPECT_EQ(small, -5);
    EXPECT_EQ(constraints, 0);
    constraints = 7;
    EXPECT_EQ(settings.GetBool(u"norv.a", flag, constraints), 2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(constraints, 0);
    EXPECT_EQ(settings.SetBool(u"norv.a", true), 2);
    EXPECT_EQ(settings.SetInt64(u"norv.a", 1), 2);
    EXPECT_EQ(settings.SetString(u"norv.a", u"x"), 2);
    EXPECT_EQ(settings.SetObjectFromString(u"norv.a", u"{}"), 2);
    EventLog log;
    Recorder recorder(log);
    EXPECT_EQ(settings.Subscribe(u"norv.a", &recorder), 2);
    EXPECT_EQ(settings.Unsubscribe(u"norv.a", &recorder), 2);
    EXPECT_EQ(settings.LastError(), 2);
    EXPECT_EQ(settings.LastErrorAsString(), u"InvalidParameters");
  }
}

TEST_F(SettingsWrapperTest, TheElevatedVariantWithoutItsRelayFailsToOpenAndRefusesEverything) {
  Start();
  TolmZendraElevatedSettings settings(kProduct, kHive, kClient);
  EXPECT_NE(settings.LastError(), 0);
  EventLog log;
  Recorder recorder(log);
  EXPECT_NE(settings.Subscribe(u"norv.a", &recorder), 0);
  TolmZendraSettings* base = &settings;
  EXPECT_NE(dynamic_cast<TolmZendraElevatedSettings*>(base), nullptr);
}

TEST_F(SettingsWrapperTest, TypedReadsAndWritesThroughTheStore) {
  Start();
  TolmZendraSettings settings(kProduct, kHive, kClient);
  ASSERT_EQ(settings.LastError(), 0) << StoreLog();
  EXPECT_EQ(settings.LastErrorAsString(), u"Success");

  ASSERT_EQ(settings.SetInt64(u"norv.wrap.interval", 3600), 0);
  int64_t interval = 86400;
  EXPECT_EQ(settings.GetInt64(u"norv.wrap.interval", interval), 0);
  EXPECT_EQ(interval, 3600);
  int32_t small = 0;
  EXPECT_EQ(settings.GetInt32(u"norv.wrap.interval", small), 0);
  EXPECT_EQ(small, 3600);
  ASSERT_EQ(settings.SetInt64(u"norv.wrap.big", int64_t{1} << 40), 0);
  small = 9;
  EXPECT_EQ(settings.GetInt32(u"norv.wrap.big", small), 11);
  EXPECT_EQ(small, 9);

  ASSERT_EQ(settings.SetBool(u"norv.wrap.enabled", true), 0);
  bool enabled = false;
  EXPECT_EQ(settings.GetBool(u"norv.wrap.enabled", enabled), 0);
  EXPECT_TRUE(enabled);
  enabled = false;
  EXPECT_EQ(settings.GetBool(u"norv.wrap.interval", enabled), 11);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(settings.LastErrorAsString(), u"InvalidType");

  const std::u16string name = u"na\u00efve \U0001F600";
  ASSERT_EQ(settings.SetString(u"norv.wrap.name", name), 0);
  std::u16string text;
  EXPECT_EQ(settings.GetString(u"norv.wrap.name", text), 0);
  EXPECT_EQ(text, name);

  ASSERT_EQ(settings.SetObjectFromString(u"norv.wrap.rule", uR"({"a":[1,2]})"), 0);
  std::u16string json;
  EXPECT_EQ(settings.GetObjectAsString(u"norv.wrap.rule", json), 0);
  EXPECT_EQ(json, uR"({"a":[1,2]})");
  EXPECT_NE(settings.SetObjectFromString(u"norv.wrap.rule", u"{not json"), 0);

  // A missing path: 10, and the outputs as the failure rules say.
  text = u"kept";
  EXPECT_EQ(settings.GetString(u"norv.wrap.missing", text), 10);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(settings.LastErrorAsString(), u"NotFound");
  json = u"kept";
  EXPECT_EQ(settings.GetObjectAsString(u"norv.wrap.missing", json), 10);
  EXPECT_EQ(json, u"kept");
  interval = 86400;
  EXPECT_EQ(settings.GetInt64(u"norv.wrap.missing", interval), 10);
  EXPECT_EQ(interval, 86400);
  int constraints = 7;
  EXPECT_NE(settings.GetConstraints(u"norv.wrap.missing", constraints), 0);
  EXPECT_EQ(constraints, 0);

  // The reads with the constraints give what the plain reads give, and the flags with them.
  constraints = 7;
  small = 0;
  EXPECT_EQ(settings.GetInt32(u"norv.wrap.interval", small, constraints), 0);
  EXPECT_EQ(small, 3600);
  EXPECT_EQ(constraints, 0);
  constraints = 7;
  small = 9;
  EXPECT_EQ(settings.GetInt32(u"norv.wrap.big", small, constraints), 11);
  EXPECT_EQ(small, 9);
  EXPECT_EQ(constraints, 0);
  constraints = 7;
  enabled = false;
  EXPECT_EQ(settings.GetBool(u"norv.wrap.enabled", enabled, constraints), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(constraints, 0);
  constraints = 7;
  text.clear();
  EXPECT_EQ(settings.GetString(u"norv.wrap.name", text, constraints), 0);
  EXPECT_EQ(text, name);
  EXPECT_EQ(constraints, 0);
  constraints = 7;
  json.clear();
  EXPECT_EQ(settings.GetObjectAsString(u"norv.wrap.rule", json, constraints), 0);
  EXPECT_EQ(json, uR"({"a":[1,2]})");
  EXPECT_EQ(constraints, 0);
  constraints = 7;
  json = u"kept";
  EXPECT_EQ(settings.GetObjectAsString(u"norv.wrap.missing", json, constraints), 10);
  EXPECT_EQ(json, u"kept");
  EXPECT_EQ(constraints, 0);
  EXPECT_EQ(settings.LastErrorAsString(), u"NotFound");
}

// Threads that share one wrapper (a plug-in's one handle) each get their own call's result,
// whatever the others' calls give at the same time.
TEST_F(SettingsWrapperTest, EachCallGivesItsOwnResultWhileOtherThreadsCallTheSameWrapper) {
  Start();
  TolmZendraSettings settings(kProduct, kHive, kClient);
  ASSERT_EQ(settings.LastError(), 0) << StoreLog();
  ASSERT_EQ(settings.SetInt64(u"norv.wrap.present", 7), 0);
  constexpr int kCalls = 2000;
  std::atomic<int> wrong{0};
  auto reads = [&](const char16_t* path, int expected) {
    for (int i = 0; i < kCalls; ++i) {
      int64_t value = 0;
      if (settings.GetInt64(path, value) != expected) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(reads, u"norv.wrap.present", 0);
    threads.emplace_back(reads, u"norv.wrap.absent", 10);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SettingsWrapperTest, ANullListenerGivesInvalidParametersWithoutAClientCall) {
  Start();
  TolmZendraSettings settings(kProduct, kHive, kClient);
  ASSERT_EQ(settings.LastError(), 0);
  EXPECT_EQ(settings.Subscribe(u"norv.wrap", nullptr), 2);
  EXPECT_EQ(settings.LastError(), 2);
  EXPECT_EQ(settings.Unsubscribe(u"norv.wrap", nullptr), 2);
  EXPECT_EQ(settings.LastError(), 2);
  // Nothing was subscribed: a write notifies nobody and unsubscribing a real listener finds none.
  EventLog log;
  Recorder recorder(log);
  EXPECT_EQ(settings.Unsubscribe(u"norv.wrap", &recorder), 10);
}

TEST_F(SettingsWrapperTest, AListenerIsToldOfChangesDeletionsAndConstraintChanges) {
  Start();
  TolmZendraSettings settings(kProduct, kHive, kClient);
  ASSERT_EQ(settings.LastError(), 0);
  EventLog log;
  Recorder recorder(log);
  ASSERT_EQ(settings.Subscribe(u"norv.watch", &recorder), 0);

  WriteInt(u"norv.watch.count", 42);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return log.Size() >= 1; }, 15000)) << StoreLog();
  {
    TolmZendraSettings writer(kProduct, kHive, u"writer");
    ASSERT_EQ(writer.SetString(u"norv.watch.name", u"x\u00e9"), 0);
  }
  ASSERT_TRUE(win32::testing::WaitFor([&] { return log.Size() >= 2; }, 15000));
  RawClient raw;
  ASSERT_NE(raw.handle, nullptr);
  ASSERT_EQ(raw.deleteValue(raw.handle, u"norv.watch.count"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return log.Size() >= 3; }, 15000));
  ASSERT_EQ(raw.setConstraints(raw.handle, u"norv.watch.name", 2), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return log.Size() >= 4; }, 15000));

  std::vector<Event> events = log.Get();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].removed);
  EXPECT_EQ(events[0].path, u"norv.watch.count");
  EXPECT_EQ(events[0].type, 4);
  EXPECT_EQ(events[0].number, 42);
  EXPECT_FALSE(events[1].removed);
  EXPECT_EQ(events[1].type, 3);
  EXPECT_EQ(events[1].text, u"x\u00e9");
  EXPECT_TRUE(events[2].removed);
  EXPECT_EQ(events[2].path, u"norv.watch.count");
  EXPECT_TRUE(events[3].removed);
  EXPECT_EQ(events[3].path, u"norv.watch.name");

  // Unsubscribed: the next change reaches only a listener still subscribed.
  ASSERT_EQ(settings.Unsubscribe(u"norv.watch", &recorder), 0);
  EventLog probeLog;
  Recorder probe(probeLog);
  ASSERT_EQ(settings.Subscribe(u"norv.watch", &probe), 0);
  WriteInt(u"norv.watch.count", 7);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return probeLog.Size() >= 1; }, 15000));
  EXPECT_EQ(log.Size(), 4u);
  ASSERT_EQ(settings.Unsubscribe(u"norv.watch", &probe), 0);
}

TEST_F(SettingsWrapperTest, DestroyingTheWrapperEndsItsSubscriptions) {
  Start();
  EventLog log;
  Recorder recorder(log);
  {
    TolmZendraSettings settings(kProduct, kHive, kClient);
    ASSERT_EQ(settings.Subscribe(u"norv.end", &recorder), 0);
  }
  TolmZendraSettings other(kProduct, kHive, u"other");
  EventLog probeLog;
  Recorder probe(probeLog);
  ASSERT_EQ(other.Subscribe(u"norv.end", &probe), 0);
  WriteInt(u"norv.end.value", 1);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return probeLog.Size() >= 1; }, 15000));
  EXPECT_EQ(log.Size(), 0u);
  other.Unsubscribe(u"norv.end", &probe);
}

// A listener's exception ends that one delivery; it never reaches the client's thread, and the
// next notification is delivered as usual.
TEST_F(SettingsWrapperTest, AListenersExceptionStaysInsideTheDelivery) {
  Start();
  class Throwing : public TolmZendraSettingsListener {
   public:
    void OnSettingChanged(const std::u16string&, int, const void*) override {
      calls.fetch_add(1);
      throw std::runtime_error("listener failure");
    }
    std::atomic<int> calls{0};
  } throwing;
  TolmZendraSettings settings(kProduct, kHive, kClient);
  ASSERT_EQ(settings.Subscribe(u"norv.throw", &throwing), 0);
  WriteInt(u"norv.throw.a", 1);
  WriteInt(u"norv.throw.b", 2);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return throwing.calls.load() >= 2; }, 15000));
  EXPECT_EQ(settings.Unsubscribe(u"norv.throw", &throwing), 0);
}

// Two ways a subscriber goes away while its call is being delivered: destroyed by another thread
// (its destructor's unsubscription waits for the call), or by itself inside the call.
TEST_F(SettingsWrapperTest, ASubscriberDestroyedDuringItsCallIsNeverCalledAfterItsDestructor) {
  Start();
  for (bool selfDelete : {false, true}) {
    SCOPED_TRACE(selfDelete ? "deleted inside its call" : "deleted by another thread");
    const std::u16string path = selfDelete ? u"norv.held.self" : u"norv.held.other";
    TolmZendraSettings settings(kProduct, kHive, kClient);
    ASSERT_EQ(settings.LastError(), 0);
    HeldState state;
    auto* subscriber = new HeldSubscriber(settings, path, state);
    if (selfDelete) subscriber->onFirstCall = [](HeldSubscriber* self) { delete self; };
    // A second listener on the same path shows when later notifications have been delivered.
    EventLog probeLog;
    Recorder probe(probeLog);
    ASSERT_EQ(settings.Subscribe(path, subscriber), 0);
    ASSERT_EQ(settings.Subscribe(path, &probe), 0);
    WriteInt(path + u".a", 1);
    if (selfDelete) {
      ASSERT_TRUE(win32::testing::WaitFor([&] { return state.destroyed.load(); }, 15000));
    } else {
      ASSERT_TRUE(win32::testing::WaitFor([&] { return subscriber->inside.load(); }, 15000));
      std::thread destroyer([&] { delete subscriber; });
      ASSERT_TRUE(win32::testing::WaitFor([&] { return subscriber->inDestructor.load(); }));
      subscriber->release.Open();
      destroyer.join();
    }
    size_t before = probeLog.Size();
    WriteInt(path + u".b", 2);
    WriteInt(path + u".c", 3);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return probeLog.Size() >= before + 2; }, 15000));
    EXPECT_TRUE(state.destroyed.load());
    EXPECT_EQ(state.late.load(), 0);
    ASSERT_EQ(settings.Unsubscribe(path, &probe), 0);
  }
}

TEST_F(SettingsWrapperTest, BindingFailsUntilTheLibraryIsMappedAndIsNotRepeatedOnceBound) {
  pid_t child = win32::testing::SpawnChild("SettingsBindRetry");
  EXPECT_EQ(win32::testing::WaitChild(child, 30000), 0);
}

}  // namespace
