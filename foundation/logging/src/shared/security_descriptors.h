// Security descriptors of the log folders, files and mutex from their SDDL text. Internal to the
// logging library. Thread-safe.
#pragma once

namespace NorvTolmLogging::detail {

// Access lists of an administrator's log folders and files: readable by authenticated users,
// and restricted to LocalSystem and Administrators (also the mutex).
inline constexpr char kLogSddlReadable[] = "D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGX;;;AU)";
inline constexpr char kLogSddlRestricted[] = "D:(A;;GA;;;SY)(A;;GA;;;BA)";

// A security descriptor for the SDDL text, or null (default security) when it cannot be
// converted. Freed with FreeSecurityDescriptor.
void* SecurityDescriptorFromSddl(const char* sddl);
void FreeSecurityDescriptor(void* descriptor);

}  // namespace NorvTolmLogging::detail
