// Test support of the quarantine plug-in's way to the engine: a fresh machine root with the
// engine service running (kavo_test::EngineProcess) and kavoapi32 bound through the delay-load
// map as the plug-in binds it, the plug-in's log (product "Tessaline", component "Morvik.u") at
// the verbose level, the kavo tool, scripted faults, and recorders of quarantine events and of
// callbacks that tests wait on. A recording double of the shared context serves the cases in
// which the platform's own order of callbacks must be broken.
// Not thread-safe except where said; used from the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_process.h"
#include "kavo_api/kavo_shared_context.h"
#include "norv/quarantine/engine_quarantine.h"
#include "win32_testing.h"

namespace engine_test {

// Collects items handed over on other threads; the test waits for a count. Thread-safe.
template <class T>
class Collector {
 public:
  void Add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // False when the count was not reached within a generous bound.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return items_.size() >= count; });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

// The quarantine events an operation's handler received, as parsed JSON of their texts.
class EventRecorder : public Collector<nlohmann::json> {
 public:
  norv::kavo_api::QuarantineEventHandler Handler() {
    return [this](const norv::json_structs::QuarantineEvent& event) {
      Add(nlohmann::json::parse(event.text));
    };
  }
};

// The session name of this process, as the quarantine worker makes it.
std::string SessionName();

class EngineTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One request of the tool's channel; its result code.
  uint32_t Tool(const nlohmann::json& request);
  // Scripts a fault (the tool's "fault" request); its result code.
  uint32_t Fault(const nlohmann::json& fault);
  // Runs the kavo tool.
  win32::testing::ProgramRun Kavo(const std::vector<std::string>& arguments);
  // Quarantines a new file of the given name with the tool; the item's qrid, or 0.
  int64_t AddItem(const std::string& name, const std::string& content = "quarantined bytes");
  // The lines of this process in the engine's command log, of the given call.
  std::vector<nlohmann::json> Calls(const std::string& call);
  // The launch (control 0) and cancel (control 6) texts of this process, parsed, in log order.
  std::vector<nlohmann::json> CommandTexts(uint32_t control);

  // The messages logged so far (the text after each line's header, indentation kept).
  std::vector<std::string> LogLines();
  // The number of logged messages that contain text.
  size_t Logged(const std::string& text);
  // Waits until at least count messages contain text.
  bool WaitLogged(const std::string& text, size_t count = 1);

  kavo_test::EngineProcess engine_;
  std::filesystem::path files_;
};

// A shared context whose commands are recorded and answered with scripted statuses, and whose
// signals the test emits itself. Thread-safe.
class RecordingContext : public norv::kavo_api::impl::IKavoSharedContext {
 public:
  struct Command {
    uint32_t control;
    nlohmann::json text;
    uintptr_t userData;
    uint32_t size;
  };

  const std::string& sessionName() const override { return name_; }
  norv::kavo_api::impl::KavoSignals& signals() override { return signals_; }
  void freeMemory(void*) override {}
  NORVKAVO_Status executeCommandImpl(uint32_t controlId, void* data, uint32_t size) override;

  // The statuses of the next commands, in order; 0 once they are used up.
  void Answer(std::vector<NORVKAVO_Status> statuses);
  std::vector<Command> Commands();

 private:
  std::string name_ = "recordedSession";
  norv::kavo_api::impl::KavoSignals signals_;
  std::mutex mutex_;
  std::deque<NORVKAVO_Status> statuses_;
  std::vector<Command> commands_;
};

}  // namespace engine_test
