// SIDs in their text form and the machine's account names: ConvertStringSidToSidW and
// ConvertSidToStringSidW (the "S-1-..." form and the two-letter aliases of the security-descriptor
// language), and LookupAccountSidW / LookupAccountNameW for the well-known accounts and groups and
// for the machine's users (the operating system's accounts, mapped as win32/identity.h says).
// The binary SID calls (IsValidSid, GetLengthSid, AllocateAndInitializeSid, ...) are in
// win32/security.h. Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"
#include "win32/security.h"

using PSID_NAME_USE = int*;
enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
};

// Text → SID. Accepts "S-1-<authority>-<sub>..." (up to 15 sub-authorities) and the two-letter
// aliases ("SY", "BA", "WD", ...). The SID is allocated for LocalFree. FALSE with
// ERROR_INVALID_PARAMETER for null arguments, ERROR_INVALID_SID for any other text.
BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid);
// SID → "S-1-..." text, allocated for LocalFree. FALSE with ERROR_INVALID_SID for an invalid SID,
// ERROR_INVALID_PARAMETER for a null out-pointer.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);

// The account a SID names. systemName must be null or empty (this machine). Sizes in characters:
// on success the lengths without NUL; when a buffer is too small, FALSE with
// ERROR_INSUFFICIENT_BUFFER and both sizes set to what is needed with the NUL. ERROR_NONE_MAPPED
// for a SID that names no account of this machine.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameChars,
                       LPWSTR domainName, LPDWORD domainChars, SID_NAME_USE* use);
// The SID of an account name ("user", "DOMAIN\user", "NT AUTHORITY\SYSTEM", "BUILTIN\Users",
// "Everyone"), compared without regard to case. *sidBytes in bytes, *domainChars in characters, as
// LookupAccountSidW reports sizes. ERROR_NONE_MAPPED for an unknown name.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes,
                        LPWSTR domainName, LPDWORD domainChars, SID_NAME_USE* use);

namespace win32::security {

// The SID text an SDDL alias stands for ("BA" → "S-1-5-32-544"); empty for an unknown alias.
std::u16string SidStringForAlias(std::u16string_view alias);
// The alias of a SID text, if it has one ("S-1-5-18" → "SY").
std::u16string AliasForSidString(std::u16string_view sid);
// "S-1-..." text or an alias, as a binary SID; empty for anything else.
std::vector<BYTE> ParseSidOrAlias(std::u16string_view text);

// An account as the machine names it.
struct AccountInfo {
  std::u16string name;
  std::u16string domain;
  SID_NAME_USE use = SidTypeUnknown;
};
std::optional<AccountInfo> AccountForSidString(std::u16string_view sid);
// The SID text of an account name; empty when unknown.
std::u16string SidStringForAccountName(std::u16string_view accountName);

// The machine's NetBIOS name (upper case, at most 15 characters): the domain of its local accounts.
std::u16string ComputerNetbiosName();

// The SIDs a token of this account holds: the user, Everyone, Authenticated Users, Interactive or
// Service, Users, Administrators for administrators, Local System for uid 0.
std::vector<std::u16string> TokenSidStringsForUid(uid_t uid);

}  // namespace win32::security
