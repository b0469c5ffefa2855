// A machine root with the messaging library and json-c mapped and bound, and the helper's log
// open at level 5; a handler that records what the pump hands it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "json.h"
#include "message_pump.h"
#include "win32_testing.h"

namespace gorvath::testing {

// The helper's log under a machine root as written so far, as UTF-8.
std::string HelperLog(const std::filesystem::path& root);

class GorvathTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The helper's log as written so far (flushed first).
  std::string LogText();
};

// Records each request's serialisation and releases it.
class RecordingHandler : public MessageHandler {
 public:
  void OnStartMessagePump(MessagePump* pump) override;
  void OnMessage(MessagePump* pump, json_object* request) override;
  std::vector<std::string> Requests();
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  int starts_ = 0;
};

}  // namespace gorvath::testing
