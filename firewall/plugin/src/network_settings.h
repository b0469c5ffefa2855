// NetworkSettings, the facts of the computer's networks (default gateway, WINS, DNS and DHCP
// servers, own networks) that the automatic profile selection matches. This build holds the frame
// only: no facts are gathered, every list is empty. Thread-safe.
#pragma once

#include <string>
#include <vector>

class NetworkSettings {
 public:
  virtual ~NetworkSettings() = default;

  // Gathers the facts again; true when any of them changed.
  virtual bool refresh();
  virtual std::u16string getDefaultGateway();
  virtual std::u16string getPrimaryWinsServer();
  virtual std::u16string getSecondaryWinsServer();
  virtual std::vector<std::u16string> getDnsServers();
  virtual std::vector<std::u16string> getDhcpServers();
  // Each entry: first address, a blank, last address; or a single address.
  virtual std::vector<std::u16string> getMyNetworks();
};
