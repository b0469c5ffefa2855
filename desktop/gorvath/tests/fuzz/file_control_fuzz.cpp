// Feeds arbitrary bytes as a client's request through the pump's parse to FileControl::OnMessage,
// whose key check, command match, GetIds and GetPaths run on them; the commands it queues run on
// its worker against the recording adapter and editor (with empty lists, so nothing is deleted),
// and its replies are built and dropped. A fresh handler per input keeps the lists bounded.
// json-c is bound from its built file, without a machine's delay-load map.
#include <cstdint>
#include <cstdlib>

#include "file_control.h"
#include "imports.h"
#include "message_pump.h"
#include "recording_stand_ins.h"
#include "win32/module.h"
#include "win32/utf.h"

namespace {

class Unsent : public gorvath::FileControl {
 public:
  using FileControl::FileControl;
  ~Unsent() override { WaitUntilIdle(); }
  bool SendMessage(const std::string&, const char* text) override { return text != nullptr; }
};

class FedPump : public gorvath::MessagePump {
 public:
  int RunServer(HANDLE*, const char*, unsigned,
                int (*)(unsigned, const void*, size_t, HANDLE, void*), void*, int) override {
    return 0;
  }
  int StopServer(HANDLE) override { return 0; }
  void Quit() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool bound = [] {
    gorvath_imports::kJsonC.module.store(LoadLibraryW(win32::Utf8ToUtf16(JSONC_PATH).c_str()));
    return gorvath_imports::kJsonC.module.load() != nullptr;
  }();
  if (!bound) std::abort();
  static FedPump pump;
  gorvath::StandInScript script;
  gorvath::RecordingQuarantine adapter(script, nullptr);
  // The empty key: requests without one pass the check.
  Unsent control("Client", "", &adapter, std::make_unique<gorvath::RecordingEditor>(script));
  control.StartWorker();
  if (!pump.StartTolmIpcMessagePump(&control, "NORVQuarantine", 0)) std::abort();
  pump.OnMessage(1, data, size);
  return 0;
}
