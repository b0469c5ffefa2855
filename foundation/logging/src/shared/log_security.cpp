// Security attributes and the named mutex of the log files.
#include "norv/logging/log_security.h"

#include <new>

#include "security_descriptors.h"
#include "win32/sync.h"

namespace NorvTolmLogging {

// Null when memory runs out. The caller owns the result and hands it to FreeLogFolderSecurity,
// which releases the descriptor before the structure.
SECURITY_ATTRIBUTES* detail::NewLogSecurity(bool readableByAuthenticatedUsers) {
  auto* security = new (std::nothrow) SECURITY_ATTRIBUTES{};
  if (security == nullptr) return nullptr;
  security->nLength = sizeof(SECURITY_ATTRIBUTES);
  security->bInheritHandle = FALSE;
  security->lpSecurityDescriptor = detail::SecurityDescriptorFromSddl(
      readableByAuthenticatedUsers ? detail::kLogSddlReadable : detail::kLogSddlRestricted);
  return security;
}

void FreeLogFolderSecurity(SECURITY_ATTRIBUTES* security) {
  if (security == nullptr) return;
  detail::FreeSecurityDescriptor(security->lpSecurityDescriptor);
  delete security;
}

HANDLE detail::CreateNamedLogMutex(const std::u16string& name, bool defaultSecurity) {
  SECURITY_ATTRIBUTES* security = defaultSecurity ? nullptr : NewLogSecurity(false);
  HANDLE mutex = CreateMutexW(security, FALSE, name.c_str());
  // CreateMutexW asks for full access, which an existing mutex of another account may deny;
  // SYNCHRONIZE alone is enough to wait on it.
  if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  }
  // Saved before the cleanup, which may change the last error, and restored after it, so that the
  // caller can still tell why the call failed or that the mutex already existed.
  DWORD error = GetLastError();
  FreeLogFolderSecurity(security);
  SetLastError(error);
  return mutex;
}

}  // namespace NorvTolmLogging
