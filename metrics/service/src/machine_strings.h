// Registry strings of the local machine that the envelope reads. Thread-safe (no state).
#pragma once

#include <string>

#include "win32/registry.h"

namespace dulvane {

// Reads a string value of HKEY_LOCAL_MACHINE in a view (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY; 0
// is the process's own); false with the registry's error in *error.
bool ReadMachineString(const std::u16string& key, const std::u16string& value, REGSAM view,
                       std::u16string& out, int* error);

// The same for the process's own view, with a warning line naming the value on failure; empty
// then.
std::u16string GetStringFromRegistry(const std::u16string& key, const std::u16string& value);

}  // namespace dulvane
