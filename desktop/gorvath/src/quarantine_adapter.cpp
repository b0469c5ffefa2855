#include "quarantine_adapter.h"

#include "win32/sync.h"

namespace gorvath {

QuarantineApiModern::QuarantineApiModern(HANDLE cancelEvent,
                                         std::weak_ptr<SettingsController> settings)
    : cancelEvent_(cancelEvent),
      weakSettings_(std::move(settings)),
      wrapper_(std::make_unique<ScanApiWrapper>()) {}

QuarantineApiModern::~QuarantineApiModern() {
  // The wrapper goes first: once its context is uninitialised no engine callback can reach what
  // follows.
  wrapper_.reset();
  if (cancelEvent_ != nullptr) CloseHandle(cancelEvent_);
}

bool QuarantineApiModern::Initialize() {
  settings_ = weakSettings_.lock();
  return settings_ != nullptr && cancelEvent_ != nullptr && wrapper_->Initialize();
}

void QuarantineApiModern::CancelWait() {
  if (cancelEvent_ != nullptr) SetEvent(cancelEvent_);
}

}  // namespace gorvath
