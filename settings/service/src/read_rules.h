// The parts of the machine's documents that only administrators read: a value whose stored form
// another account could attack offline (the uninstallation password's hash) is neither answered
// nor notified to it, alone or inside an object that holds it. Thread-safe (fixed rules).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "zendra/zendra_path.h"

namespace zendra {

// True when `path` of a document of `hive` lies at or below a part that only administrators read.
bool IsHiddenFromOthers(const std::u16string& hive, const ZendraPath& path);

// Removes from `value`, the node at `path` of a document of `hive`, every part below it that only
// administrators read.
void HideFromOthers(const std::u16string& hive, const ZendraPath& path, nlohmann::json& value);

}  // namespace zendra
