/*
 * Switches one named privilege on in the calling thread's token and later puts its earlier state
 * back. The constructor keeps the record that AdjustTokenPrivileges gives of what it changed, and
 * the destructor opens the token afresh and applies that record.
 */
#include "norv_privilege.h"

#include "win32/base.h"
#include "win32/security.h"
#include "win32/thread.h"

namespace {

bool OpenOwnThreadToken(HANDLE* token) {
  constexpr DWORD kAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
  if (OpenThreadToken(GetCurrentThread(), kAccess, FALSE, token)) return true;
  // Just the lack of a thread token leads to impersonation; after any other error the caller gets
  // false.
  if (GetLastError() != ERROR_NO_TOKEN || !ImpersonateSelf(SecurityImpersonation)) return false;
  return OpenThreadToken(GetCurrentThread(), kAccess, FALSE, token) != FALSE;
}

}  // namespace

NorvPrivilege::NorvPrivilege(const char16_t* name) {
  HANDLE token = nullptr;
  if (!OpenOwnThreadToken(&token)) return;
  TOKEN_PRIVILEGES wanted{};
  if (LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) {
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD length = 0;
    if (AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous_, &previous_, &length)) {
      // A privilege the account does not hold is reported through the last error alone.
      enabled_ = GetLastError() == ERROR_SUCCESS;
      hasPrevious_ = previous_.PrivilegeCount > 0;
    }
  }
  CloseHandle(token);
}

NorvPrivilege::~NorvPrivilege() {
  // An empty record means nothing was changed, for example because the privilege was already
  // enabled.
  if (!hasPrevious_) return;
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE, &token))
    return;
  AdjustTokenPrivileges(token, FALSE, &previous_, 0, nullptr, nullptr);
  CloseHandle(token);
}
