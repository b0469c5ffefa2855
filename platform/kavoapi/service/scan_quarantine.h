// Where the scanner's removals put what they take away: the engine's quarantine, handed to the
// scanner by the service once its store is made. QuarantineFile is the one call a scan or a
// removal makes to quarantine a file. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kavo::scan {

// Quarantines the regular file at the path with its infection name and type ("virus", "spyware",
// "riskware"); true when the file went into the quarantine (and is gone from its place).
using Quarantine = std::function<bool(const std::string& path, const std::string& infectionName,
                                      const std::string& infectionType)>;

// Names the quarantine the removals use; set before the scanner serves. Without one, a removal
// that would quarantine leaves the file where it is and fails.
void UseQuarantine(Quarantine quarantine);

// Quarantines the regular file at `path`; false when the file stays.
bool QuarantineFile(const std::filesystem::path& path, const std::string& infectionName,
                    const std::string& infectionType);

}  // namespace kavo::scan
