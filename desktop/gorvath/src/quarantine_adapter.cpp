#include "quarantine_adapter.h"

#include "win32/sync.h"

namespace gorvath {

QuarantineApiModern::QuarantineApiModern(HANDLE cancelEvent,
                                         std::weak_ptr<SettingsController> settings)
    : cancelEvent_(cancelEvent), weakSettings_(std::move(settings)) {}

QuarantineApiModern::~QuarantineApiModern() {
  if (cancelEvent_ != nullptr) CloseHandle(cancelEvent_);
}

bool QuarantineApiModern::Initialize() {
  settings_ = weakSettings_.lock();
  return settings_ != nullptr && cancelEvent_ != nullptr;
}

void QuarantineApiModern::CancelWait() {
  if (cancelEvent_ != nullptr) SetEvent(cancelEvent_);
}

}  // namespace gorvath
