// Where the scanner's removals put what they take away. QuarantineFile is the one call a scan or a
// removal makes to quarantine a file; this simple store keeps a neutralised copy of the bytes in
// <root>/kavo/scan-quarantine (root's, 0700) with a line per item in items.jsonl, and removes the
// original only once the copy is synced and only when its entry still names the same file.
// Thread-safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace kavo::scan {

// Quarantines the regular file at `path` (its folders walked without following links) with its
// infection name and type ("virus", "spyware", "riskware"); false when the file stays.
bool QuarantineFile(const std::filesystem::path& path, const std::string& infectionName,
                    const std::string& infectionType);

// The store's folder and its items, for the tool and tests.
std::filesystem::path QuarantineFolder();
nlohmann::json QuarantinedItems();

}  // namespace kavo::scan
