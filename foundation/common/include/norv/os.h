// NorvOs: questions about the operating system the process runs on (server or workstation,
// version, User Account Control, whether the caller is an administrator). Thread-safe.
#pragma once

namespace NorvOs {

// True unless the machine is a workstation; any failure of the test also gives true.
bool IsWindowsServer();
// Version 6.0 (service pack 0) or later.
bool IsWindowsVistaOrGreater();
// Version 6.2 with the given service-pack major (callers pass 0) or later.
bool IsWindows8OrGreater(unsigned short servicePackMajor);
// True only when HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System holds
// "EnableLUA" as a non-zero REG_DWORD.
bool IsUacEnabled();
// True when the caller's effective identity is a member of BUILTIN\Administrators.
bool IsUserAdmin();
// Whether the caller's token is the limited half of an administrator's split token: always
// false, since this machine gives every account one token (administrators run elevated).
bool HasSplitAdminToken();
// Keeps later library loads of the process from the current folder and other folders an account
// could plant a library in. The machine's loader already searches only the executable's folder
// and the system folder (and the callers' maps name full paths), so this only says so: true.
bool RestrictDllSearchPath();

}  // namespace NorvOs
