#include "scanner/engine/scan_api_adapter.h"

#include "kavo_api/kavoapi_imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"

ScanApiAdapter::ScanApiAdapter(IDataPeer* dataPeer,
                               const std::shared_ptr<Exclusions::Controller>& controller)
    : DataPeerUser(dataPeer), Logger("ModernApi"), Exclusions(controller) {}

ScanApiAdapter::~ScanApiAdapter() { loader_.AbortAndWaitUntilDone(); }

bool ScanApiAdapter::LoadApiDll(int family) {
  constexpr const char* kTag = "ScanApiAdapter::LoadApiDll";
  DelayLoadErrorInfo error{};
  int result = DelayLoadLibrary(family, kavo_api::imports::NORVKAVO_DelayLoadInitialize, &error);
  if (result == 0) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Loaded KAVO API for family %d",
                             kTag, family);
    return true;
  }
  NorvTolmLog_LoggerPrintA(
      logger_, NORV_TOLM_LOG_DEBUG,
      "%s: Loading KAVO API for family %d failed: delay load error %d, dll='%s', proc='%s'", kTag,
      family, static_cast<int>(error.code), error.library, error.procedure);
  return false;
}

bool ScanApiAdapter::InitializeFennick() {
  // The platform context and the event subscription come with the adapter's context handling;
  // until then there is nothing the loader could wait for.
  return false;
}

void ScanApiAdapter::SignalConnected() { loader_.SignalConnected(); }

void ScanApiAdapter::SetProtectionTurnedOn(bool on) { loader_.SetProtectionTurnedOn(on); }
