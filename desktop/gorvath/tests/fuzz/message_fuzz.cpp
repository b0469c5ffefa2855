// Feeds arbitrary bytes to the pump's message checks and the JSON parse behind them, as a client
// sends them (the first byte picks the message kind), with a handler that records each request.
// json-c is bound from its built file, without a machine's delay-load map.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imports.h"
#include "json.h"
#include "message_pump.h"
#include "win32/module.h"
#include "win32/utf.h"

namespace {

class Recorder : public gorvath::MessageHandler {
 public:
  void OnStartMessagePump(gorvath::MessagePump*) override {}
  void OnMessage(gorvath::MessagePump*, json_object* request) override {
    if (request == nullptr) std::abort();
    last = gorvath::GetStringMember(request, "command");
    size_t count = 0;
    gorvath::GetItemsArray(request, &count);
    gorvath::ReleaseJson(request);
    ++received;
  }
  std::string last;
  size_t received = 0;
};

class FedPump : public gorvath::MessagePump {
 public:
  int RunServer(HANDLE*, const char*, unsigned,
                int (*)(unsigned, const void*, size_t, HANDLE, void*), void*, int) override {
    return 0;
  }
  int StopServer(HANDLE) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool bound = [] {
    gorvath_imports::kJsonC.module.store(LoadLibraryW(win32::Utf8ToUtf16(JSONC_PATH).c_str()));
    return gorvath_imports::kJsonC.module.load() != nullptr;
  }();
  if (!bound) std::abort();
  static Recorder recorder;
  static FedPump pump;
  static bool started = pump.Start(&recorder, "NORVQuarantine", 0);
  if (!started || size == 0) return 0;
  pump.OnMessage(data[0] == 1 ? 1 : 2, data + 1, size - 1);
  return 0;
}
