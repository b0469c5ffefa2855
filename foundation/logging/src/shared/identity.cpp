// The identity questions of the log files, through the process token.
#include <memory>
#include <vector>

#include "norv/logging/log_registry.h"
#include "win32/security.h"
#include "win32/thread.h"

namespace NorvTolmLogging {
namespace {

// The process token's information of one class; empty on failure.
std::vector<BYTE> TokenInformation(TOKEN_INFORMATION_CLASS infoClass) {
  // Returns an empty buffer whenever a step fails, so callers test the size instead of an error
  // code. The structures it returns hold pointers into this same buffer, which must therefore
  // outlive any use of them.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> buffer;
  DWORD needed = 0;
  // The first call passes no buffer and is expected to fail, yielding the size; any other error,
  // or a size above 4096 bytes, leaves the result empty.
  if (!GetTokenInformation(token, infoClass, nullptr, 0, &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0 && needed <= 4096) {
    buffer.resize(needed);
    if (!GetTokenInformation(token, infoClass, buffer.data(), needed, &needed)) buffer.clear();
  }
  CloseHandle(token);
  return buffer;
}

}  // namespace

bool IsAdministrator() {
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  // The null token means the caller's own token is checked; a failed check counts as not being a
  // member.
  if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
  FreeSid(administrators);
  return member != FALSE;
}

bool IsLowIntegrityProcess() {
  std::vector<BYTE> info = TokenInformation(TokenIntegrityLevel);
  // An unknown level answers false, the same as a normal one.
  if (info.size() < sizeof(TOKEN_MANDATORY_LABEL)) return false;
  const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(info.data());
  const auto* sid = static_cast<const SID*>(label->Label.Sid);
  if (sid == nullptr || !IsValidSid(label->Label.Sid) || sid->SubAuthorityCount == 0) return false;
  // The integrity level is the last subauthority of the label's SID, hence the count test before
  // indexing with count - 1.
  return sid->SubAuthority[sid->SubAuthorityCount - 1] == SECURITY_MANDATORY_LOW_RID;
}

std::u16string GetProcessUserSid() {
  std::vector<BYTE> info = TokenInformation(TokenUser);
  if (info.size() < sizeof(TOKEN_USER)) return std::u16string();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
  return win32::security::SidToString(user->User.Sid);
}

}  // namespace NorvTolmLogging
