// Latebound: where an installation's late-bound content keeps the base document that a product's
// machine document starts from. Thread-safe (reads the registry and the file system only).
#pragma once

#include <string>

namespace Latebound {

// "<LateboundPath>\100\settings\<product>.zendra" when that file exists (a folder does not
// count); empty, with a log line, when the root is not configured or the file is missing.
std::u16string GetLateboundBaseFile(const std::u16string& product);

}  // namespace Latebound
