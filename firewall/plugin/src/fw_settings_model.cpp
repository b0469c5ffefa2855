/*
 * Builds the isolation defaults, which differ from the member initialisers only in refusing
 * unknown outbound traffic; excluded_interfaces stays empty.
 */
#include "fw_settings_model.h"

DefaultNetworkSettings DefaultNetworkSettings::ForIsolation() {
  DefaultNetworkSettings settings;
  settings.fw_enabled = true;
  settings.block_all_inbound = false;
  settings.allow_unknown_inbound = false;
  settings.allow_unknown_outbound = false;
  settings.allow_interactive_notifications = true;
  settings.allow_unicast_responses_to_multicast = true;
  return settings;
}
