// Latebound: where an installation's late-bound content keeps the base document that a product's
// machine document starts from. Thread-safe (reads the registry and the file system only).
#pragma once

#include <string>

namespace Latebound {

// "<LateboundPath>\100\settings\<product>.zendra" when that file exists (a folder does not
// count) and it is trusted as the machine's own: a regular file, no link, that no account but
// root and the administrators owns or may change, in folders of which the same holds. Empty, with
// a log line, when the root is not configured, the file is missing or it was refused.
std::u16string GetLateboundBaseFile(const std::u16string& product);

}  // namespace Latebound
