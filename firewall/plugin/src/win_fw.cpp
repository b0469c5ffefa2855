#include "win_fw.h"

WinFW::~WinFW() {
  if (mFWPolicy != nullptr) mFWPolicy->Release();
  mFWPolicy = nullptr;
}

void WinFW::onFWSettingChanged(const std::u16string&) {}

bool WinFW::start(std::shared_ptr<FWSettings> settings) {
  mSettings = std::move(settings);
  return true;
}

void WinFW::stop() { mStopRequested = true; }
