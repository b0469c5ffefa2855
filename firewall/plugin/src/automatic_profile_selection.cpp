#include "automatic_profile_selection.h"

#include <utility>

AutomaticProfileSelection::AutomaticProfileSelection(
    std::shared_ptr<IFWSettingsProvider> provider, std::shared_ptr<NetworkSettings> networkSettings)
    : provider(std::move(provider)), networkSettings(std::move(networkSettings)) {}

void AutomaticProfileSelection::onFWSettingChanged(const std::u16string&) {}

void AutomaticProfileSelection::start() {}

void AutomaticProfileSelection::stop() {}
