/*
 * Answers questions about the Windows version and the rights of the caller. The version tests hand
 * VerifyVersionInfoW a wanted version and a condition mask, and the administrator test checks
 * group membership of the effective token.
 */
#include "norv/os.h"

#include "norv/win_api.h"
#include "win32/security.h"

namespace NorvOs {
namespace {

bool AtLeast(DWORD major, DWORD minor, WORD servicePackMajor) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = servicePackMajor;
  DWORDLONG mask = 0;
  // Each field needs its own condition, and the fields are compared in order of weight: 10.0 meets
  // 6.2 although its minor number is lower.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                            mask) != FALSE;
}

// CheckTokenMembership of the caller's own token (null) in BUILTIN\Administrators (S-1-5-32-544).
// Any failure of the check counts as not an administrator.
bool EffectiveTokenIsAdministrator() {
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembership(nullptr, administrators, &member);
  FreeSid(administrators);
  // The member flag counts only if the call itself succeeded.
  return ok && member;
}

}  // namespace

bool IsWindowsServer() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // The test is for a workstation and the result is inverted, so domain controllers count as
  // servers too.
  info.wProductType = VER_NT_WORKSTATION;
  DWORDLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  return VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask) == FALSE;
}

bool IsWindowsVistaOrGreater() { return AtLeast(6, 0, 0); }

bool IsWindows8OrGreater(unsigned short servicePackMajor) {
  return AtLeast(6, 2, servicePackMajor);
}

bool IsUserAdmin() { return EffectiveTokenIsAdministrator(); }

bool HasSplitAdminToken() { return false; }

bool RestrictDllSearchPath() { return true; }

}  // namespace NorvOs
