// The account names of the security extensions: the SAM-compatible name of the calling account.
#include "win32/secext.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "win32/identity.h"
#include "win32/system.h"

namespace {

// The computer's NetBIOS name; empty when the machine names none.
std::u16string ComputerName() {
  char16_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return std::u16string();
  return std::u16string(name, size);
}

// The domain the machine belongs to, or the workgroup's name.
std::u16string DomainOrWorkgroup() {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (NetGetJoinInformation(nullptr, &name, &status) != NERR_Success || name == nullptr)
    return u"WORKGROUP";
  std::u16string text(name);
  NetApiBufferFree(name);
  return text;
}

}  // namespace

BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size) {
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (format != NameSamCompatible) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const std::u16string computer = ComputerName();
  if (computer.empty()) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const uid_t uid = ::geteuid();
  const std::u16string name = uid == 0 ? DomainOrWorkgroup() + u"\\" + computer + u"$"
                                       : computer + u"\\" + win32::identity::AccountNameForUid(uid);
  if (*size < name.size() + 1) {
    *size = static_cast<ULONG>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *size = static_cast<ULONG>(name.size());
  return TRUE;
}
