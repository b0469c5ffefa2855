// The scanner's link to the engine platform kavoapi32: it binds the library (on its loader thread,
// FennickInitializer), owns the platform context of the process and adds detections to the
// exclusions. One per scanner process, owned by the application state; its log is the module log
// "ModernApi".
// Thread-safety: LoadApiDll and InitializeFennick run on the loader thread; SignalConnected on a
// platform callback thread; SetProtectionTurnedOn on the thread that delivers the status; the
// rest on the owner's thread.
#pragma once

#include <memory>

#include "scanner/engine/fennick_initializer.h"
#include "scanner/infections/exclusions.h"
#include "scanner/ui/data_peer.h"
#include "scanner/ui/logger.h"

class ScanApiAdapter : public DataPeerUser, public Logger, public Exclusions {
  Q_OBJECT

 public:
  ScanApiAdapter(IDataPeer* dataPeer, const std::shared_ptr<Exclusions::Controller>& controller);
  ~ScanApiAdapter() override;

  void Initialize() override {}

  // Binds the platform library through the delay-load map of `family`; false (logged with the
  // resolver's code and names) when it cannot be bound.
  virtual bool LoadApiDll(int family);
  // Opens the platform context and subscribes to the engine's events; false while it cannot.
  virtual bool InitializeFennick();
  // The platform's connected callback: ends the loader's wait for the connection.
  virtual void SignalConnected();
  virtual void SetProtectionTurnedOn(bool on);

  FennickInitializer& loader() { return loader_; }

 private:
  FennickInitializer loader_;
};
