// The engine's messages as a context's connection thread reads them, and the answers of the
// typed-settings calls: any bytes give a message with every member read, or a refusal, never an
// exception.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "kavoapi/kavoapi.h"
#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  json message = json::parse(data, data + size, nullptr, false);
  if (message.is_discarded()) return 0;
  std::string why;
  if (auto in = kavo::messages::Read(message, &why)) {
    // What the library's handlers and its callers then read of it.
    (void)in->status.value_or(NORVKAVO_FAILED);
    (void)in->taskId.value_or(0);
    (void)in->text.value_or(std::string()).size();
    if (in->kind == kavo::messages::Incoming::Kind::kAnswer) {
      (void)message.value("r", NORVKAVO_CONNECTION_ERROR);
      (void)message.value("result", std::string());
      (void)message.value("value", json());
    }
  }
  kavo::messages::SettingAnswer answer =
      kavo::messages::ReadSettingAnswer(message, NORVKAVO_CONNECTION_ERROR);
  (void)answer.value.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
