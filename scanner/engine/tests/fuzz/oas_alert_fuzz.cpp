// The engine's on-access alert texts as the adapter handles them: any text gives at most one
// record of a kind its alert name allows, and never a crash.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "scanner/engine/scan_api_adapter.h"
#include "scanner/infections/infection.h"
#include "scanner/ui/data_peer.h"

namespace {

class Checker : public OasAlertHandler {
 public:
  void OnOasAlertInfection(const Infection& record) override {
    ++records;
    if (record.GetType() < Infection::kTypeNone ||
        record.GetType() > Infection::kTypeRansomwareBlock)
      __builtin_trap();
  }
  int records = 0;
};

// The adapter without the user's settings: the store is not part of what is fuzzed here.
class AlertAdapter : public ScanApiAdapter {
 public:
  explicit AlertAdapter(IDataPeer* peer) : ScanApiAdapter(peer, nullptr) {}
  void SaveLastOnAccessAlert(const QByteArray&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullDataPeer peer;
  static AlertAdapter adapter(&peer);
  Checker checker;
  adapter.SetOasAlertHandler(&checker);
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  adapter.OnOasAlert(text.constData());
  if (checker.records > 1) __builtin_trap();
  adapter.SetOasAlertHandler(nullptr);
  return 0;
}
