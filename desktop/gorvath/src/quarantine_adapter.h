// The quarantine adapter as far as the helper's start needs it: it holds the settings controller,
// the engine wrapper and the event on which a pending engine wait is cancelled. Thread-safe:
// CancelWait may be called from any thread.
#pragma once

#include <memory>

#include "scan_api_wrapper.h"
#include "win32/base.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/roots.h"

namespace gorvath {

using SettingsController = ZendraSettings::Controller<VarnSettings>;

class QuarantineApiModern {
 public:
  // cancelEvent: manual-reset, unsignalled; owned from here on.
  QuarantineApiModern(HANDLE cancelEvent, std::weak_ptr<SettingsController> settings);
  QuarantineApiModern(const QuarantineApiModern&) = delete;
  QuarantineApiModern& operator=(const QuarantineApiModern&) = delete;
  ~QuarantineApiModern();

  // False when the settings controller is gone, its event could not be made or the engine
  // wrapper cannot initialise (the engine platform library is missing).
  bool Initialize();
  // Ends a pending wait for the engine.
  void CancelWait();
  ScanApiWrapper* wrapper() { return wrapper_.get(); }

 private:
  HANDLE cancelEvent_;
  std::shared_ptr<SettingsController> settings_;
  std::weak_ptr<SettingsController> weakSettings_;
  std::unique_ptr<ScanApiWrapper> wrapper_;
};

}  // namespace gorvath
