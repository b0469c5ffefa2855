/*
 * Matches paths in the machine account's documents against one fixed list, in two directions: at
 * or below an entry, and above one.
 */
#include "read_rules.h"

#include <vector>

namespace zendra {
namespace {

constexpr char16_t kMachineAccount[] = u"S-1-5-18";

const std::vector<ZendraPath>& AdministratorsOnly() {
  static const std::vector<ZendraPath> paths = {
      ZendraPath::FromText("windows.general_settings.uninstallation_password")};
  return paths;
}

}  // namespace

bool IsHiddenFromOthers(const std::u16string& hive, const ZendraPath& path) {
  if (hive != kMachineAccount) return false;
  for (const ZendraPath& hidden : AdministratorsOnly())
    if (path.StartsWith(hidden)) return true;
  return false;
}

void HideFromOthers(const std::u16string& hive, const ZendraPath& path, nlohmann::json& value) {
  if (hive != kMachineAccount) return;
  for (const ZendraPath& hidden : AdministratorsOnly()) {
    // A value at or below the hidden path passes unchanged here; only IsHiddenFromOthers catches
    // it.
    if (hidden.size() <= path.size() || !hidden.StartsWith(path)) continue;
    // Erase needs the path relative to value: for a node at windows, that is
    // general_settings.uninstallation_password.
    hidden.SubPath(path.size(), hidden.size() - path.size()).Erase(value);
  }
}

}  // namespace zendra
