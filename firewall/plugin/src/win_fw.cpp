#include "win_fw.h"

void WinFW::onFWSettingChanged(const std::u16string&) {}

bool WinFW::start(std::shared_ptr<FWSettings>) { return true; }

void WinFW::stop() {}
