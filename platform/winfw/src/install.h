// Registration of the firewall on the machine: the service "MpsSvc" (winfwd, LocalSystem,
// automatic start) and the in-process classes of FirewallAPI.so in both registry views.
// Administrators only (the registry refuses others). Thread-safe.
#pragma once

#include <filesystem>

#include "win32/base.h"

namespace winfw::install {

inline constexpr char16_t kServiceName[] = u"MpsSvc";

// Registers winfwd and FirewallAPI.so found in `programFolder`; ERROR_SUCCESS or the registry's
// error.
DWORD Install(const std::filesystem::path& programFolder);
// Removes what Install wrote; ERROR_SUCCESS also when nothing was registered.
DWORD Uninstall();

}  // namespace winfw::install
