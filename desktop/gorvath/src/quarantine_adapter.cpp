#include "quarantine_adapter.h"

#include "win32/sync.h"

namespace gorvath {

QuarantineApiModern::QuarantineApiModern(HANDLE cancelEvent,
                                         std::weak_ptr<SettingsController> settings)
    : cancelEvent_(cancelEvent),
      weakSettings_(std::move(settings)),
      wrapper_(std::make_unique<ScanApiWrapper>()) {}

QuarantineApiModern::~QuarantineApiModern() {
  if (cancelEvent_ != nullptr) CloseHandle(cancelEvent_);
  wrapper_.reset();
}

bool QuarantineApiModern::Initialize() {
  settings_ = weakSettings_.lock();
  return settings_ != nullptr && cancelEvent_ != nullptr && wrapper_->Initialize();
}

void QuarantineApiModern::CancelWait() {
  if (cancelEvent_ != nullptr) SetEvent(cancelEvent_);
}

}  // namespace gorvath
