// Process identity: the access token of the current process (its user, integrity level and
// elevation), membership checks against well-known groups, SIDs in their binary form, and the
// session a process runs in. The identity is the operating system's: the process's real uid,
// mapped to accounts as win32/identity.h says. Thread-safe: tokens are immutable once opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"

using PBOOL = BOOL*;

// ---- SIDs ------------------------------------------------------------------------------------
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];  // SubAuthorityCount entries
};
using PSID = void*;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY = {
    {0, 0, 0, 0, 0, 16}};

constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;

constexpr DWORD SECURITY_MANDATORY_UNTRUSTED_RID = 0x0000;
constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;

// Builds a SID of up to eight sub-authorities (the unused ones are ignored); free it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);

// ---- Tokens ----------------------------------------------------------------------------------
constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
  TokenRestrictedSids,
  TokenSessionId,
  TokenGroupsAndPrivileges,
  TokenSessionReference,
  TokenSandBoxInert,
  TokenAuditPolicy,
  TokenOrigin,
  TokenElevationType,
  TokenLinkedToken,
  TokenElevation,
  TokenHasRestrictions,
  TokenAccessInformation,
  TokenVirtualizationAllowed,
  TokenVirtualizationEnabled,
  TokenIntegrityLevel,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
enum TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull,
  TokenElevationTypeLimited
};
using PTOKEN_USER = TOKEN_USER*;
using PTOKEN_MANDATORY_LABEL = TOKEN_MANDATORY_LABEL*;
using PTOKEN_ELEVATION = TOKEN_ELEVATION*;

constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;

// The pseudo-handle of the current process, as GetCurrentProcess returns it.
inline HANDLE const CURRENT_PROCESS_PSEUDO_HANDLE =
    reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Opens the token of a process: only the current process (its pseudo-handle) on this machine.
// ERROR_INVALID_HANDLE for another handle, ERROR_INVALID_PARAMETER for a null out-pointer.
// Close the token with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

// Two-call size query: with a buffer too small, FALSE with ERROR_INSUFFICIENT_BUFFER and
// *returnLength set to the size needed. Classes: TokenUser, TokenSessionId, TokenElevationType,
// TokenElevation, TokenIntegrityLevel (System for SYSTEM, High for administrators, Medium
// otherwise); others give ERROR_INVALID_PARAMETER. The SIDs that TokenUser and TokenIntegrityLevel
// point to lie inside the caller's buffer.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         LPDWORD returnLength);

// Whether the token's identity (null: the calling process) is in the group or is the account the
// SID names: Everyone, Authenticated Users, Interactive, Users, Administrators (administrators
// only), Local System (SYSTEM only), or the user's own SID.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);

// The session a process runs in: the current process's from its environment (TOLM_SESSION_ID);
// another process's from its environment when this process may read it (ERROR_ACCESS_DENIED
// otherwise); ERROR_INVALID_PARAMETER for a process that does not exist.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

namespace win32::security {

// The text form of a SID ("S-1-5-18"); empty for an invalid SID.
std::u16string SidToString(PSID sid);
// The binary form of a SID text; empty for text that is not a SID.
std::vector<BYTE> SidFromString(std::u16string_view text);

}  // namespace win32::security
