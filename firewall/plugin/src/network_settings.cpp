#include "network_settings.h"

bool NetworkSettings::refresh() { return false; }
std::u16string NetworkSettings::getDefaultGateway() { return {}; }
std::u16string NetworkSettings::getPrimaryWinsServer() { return {}; }
std::u16string NetworkSettings::getSecondaryWinsServer() { return {}; }
std::vector<std::u16string> NetworkSettings::getDnsServers() { return {}; }
std::vector<std::u16string> NetworkSettings::getDhcpServers() { return {}; }
std::vector<std::u16string> NetworkSettings::getMyNetworks() { return {}; }
