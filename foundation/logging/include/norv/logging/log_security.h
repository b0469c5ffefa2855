// The access lists and the named mutex of the log files, where both logging generations treat
// them alike: the security attributes made from the two access lists, and the named mutex of one
// file (the generations name it differently; writers now serialise on the file's own locks
// instead, see file_system.h). Thread-safe.
#pragma once

#include <string>

#include "win32/base.h"

namespace NorvTolmLogging {

// The bounded wait of a log writer: once for the exclusive lock of a rotation, which a reader of
// another account can keep away (the line is written all the same); it was the named mutex's.
constexpr DWORD kLogMutexWaitMs = 500;

// Frees security attributes made by CreateLogFolderSecurity; nothing for null.
void FreeLogFolderSecurity(SECURITY_ATTRIBUTES* security);

namespace detail {

// Heap security attributes (handle not inheritable) with the access list that lets authenticated
// users read, or (false) the one restricted to LocalSystem and Administrators. The descriptor is
// null (default security) when it cannot be made. Freed with FreeLogFolderSecurity.
SECURITY_ATTRIBUTES* NewLogSecurity(bool readableByAuthenticatedUsers);

// The mutex created not owned (restricted to LocalSystem and Administrators unless
// defaultSecurity) or, when creating it is denied, opened for SYNCHRONIZE. Null on failure, with
// the last error of the failing call.
HANDLE CreateNamedLogMutex(const std::u16string& name, bool defaultSecurity);

}  // namespace detail
}  // namespace NorvTolmLogging
