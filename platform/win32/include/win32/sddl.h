// Security descriptors: the security-descriptor definition language (SDDL) parsed into the
// self-relative binary form Windows uses, the descriptor and ACL accessors, access checks of a
// descriptor against an account, and security applied to files: SetNamedSecurityInfoW keeps the
// descriptor with the file (an extended attribute, so tests and later reads see the exact ACL)
// and maps it onto the file's POSIX owner, group and mode where it maps. Thread-safe.
//
// SDDL accepted: "O:<sid>", "G:<sid>", "D:<flags>(<ace>)...", "S:<flags>(<ace>)..." in any order,
// each at most once; flags P, AI, AR and NO_ACCESS_CONTROL (a null DACL); ACEs
// "type;flags;rights;;;sid" with type A (allow) or D (deny) in a DACL and AU (audit) or ML
// (mandatory label) in a SACL; flags OI CI NP IO ID SA FA; rights as a number (0x.. hex,
// 0.. octal or decimal) or concatenated two-letter rights (GA GR GW GX RC SD WD WO FA FR FW FX KA
// KR KW KX NR NW NX and the directory-service rights); SIDs as "S-1-..." or two-letter aliases.
// Object ACEs (OA, OD, ...) and conditional ACEs are refused with ERROR_INVALID_PARAMETER.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"
#include "win32/security.h"

using PSECURITY_DESCRIPTOR = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR_CONTROL = WORD*;
using SECURITY_INFORMATION = DWORD;
using PULONG = ULONG*;

constexpr DWORD SDDL_REVISION_1 = 1;
constexpr BYTE SECURITY_DESCRIPTOR_REVISION = 1;
constexpr BYTE ACL_REVISION = 2;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_RM_CONTROL_VALID = 0x4000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
constexpr SECURITY_INFORMATION LABEL_SECURITY_INFORMATION = 0x00000010;
constexpr SECURITY_INFORMATION UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
constexpr SECURITY_INFORMATION PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// ACE types and flags.
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x2;
constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

// Generic rights (also declared by the file interface with the same values).
constexpr DWORD kGenericReadRight = 0x80000000;
constexpr DWORD kGenericWriteRight = 0x40000000;
constexpr DWORD kGenericExecuteRight = 0x20000000;
constexpr DWORD kGenericAllRight = 0x10000000;
constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;

// The self-relative layout: offsets from the start of the descriptor, 0 for a part not present.
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
  SE_WINDOW_OBJECT,
};

constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_INVALID_OWNER = 1307;

// SDDL → a self-relative descriptor allocated for LocalFree; *size (may be null) its length in
// bytes. FALSE with ERROR_INVALID_PARAMETER for null arguments or text that is not SDDL,
// ERROR_UNKNOWN_REVISION for a revision other than 1, ERROR_INVALID_SID for a SID that is not
// one, ERROR_INVALID_ACL for an access list that outgrows 64 KiB.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor,
                                                          DWORD revision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize);
// Descriptor → SDDL (the parts that securityInformation names), allocated for LocalFree.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR securityDescriptor,
                                                          DWORD revision,
                                                          SECURITY_INFORMATION securityInformation,
                                                          LPWSTR* stringSecurityDescriptor,
                                                          PULONG stringLength);

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR securityDescriptor);
// *dacl points into the descriptor (null for a null DACL); *present FALSE when it has none.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, LPBOOL daclPresent,
                               PACL* dacl, LPBOOL daclDefaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR securityDescriptor, PSID* owner,
                                LPBOOL ownerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR securityDescriptor, PSID* group,
                                LPBOOL groupDefaulted);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR securityDescriptor,
                                  PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision);
// Only the inheritance bits (SE_DACL_AUTO_INHERIT_REQ, SE_DACL_AUTO_INHERITED, SE_DACL_PROTECTED,
// their SACL forms and SE_RM_CONTROL_VALID) may be changed; others give ERROR_INVALID_PARAMETER.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR securityDescriptor,
                                  SECURITY_DESCRIPTOR_CONTROL controlBitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL controlBitsToSet);
BOOL IsValidAcl(PACL acl);
// The ACE at index, pointing into the ACL.
BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID* ace);

// Writes owner, group and/or DACL onto a file or folder (SE_FILE_OBJECT; other object types give
// ERROR_INVALID_PARAMETER). DACL with PROTECTED_DACL_SECURITY_INFORMATION is stored protected;
// without it, the inheritable entries of the parent folder's stored DACL follow the object's own.
// Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (the
// caller may not change the file: not its owner and not SYSTEM), ERROR_INVALID_ACL,
// ERROR_INVALID_OWNER (an owner other than the caller, set by a caller other than SYSTEM),
// ERROR_PRIVILEGE_NOT_HELD (a SACL, set by a caller other than SYSTEM).
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID owner, PSID group, PACL dacl,
                            PACL sacl);
// The descriptor of a file or folder: the one stored with it, or one made from its POSIX owner and
// mode when none is. *securityDescriptor is allocated for LocalFree; the other pointers (each may
// be null) point into it.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl,
                            PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);

namespace win32::security {

// One entry of an access list; the SID in its "S-1-..." text form.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::u16string sid;
  bool operator==(const Ace&) const = default;
};

// A descriptor in parsed form. An absent DACL (daclPresent false) or a present null DACL
// (daclNull) allows everything; a present empty DACL allows nothing.
struct SecurityDescriptor {
  std::optional<std::u16string> owner;
  std::optional<std::u16string> group;
  SECURITY_DESCRIPTOR_CONTROL control = SE_SELF_RELATIVE;
  bool daclPresent = false;
  bool daclNull = false;
  std::vector<Ace> dacl;
  bool saclPresent = false;
  std::vector<Ace> sacl;
};

// The SDDL parser (error: the Windows error code when it returns nothing).
std::optional<SecurityDescriptor> ParseSddl(std::u16string_view sddl, DWORD* error = nullptr);
std::u16string ToSddl(const SecurityDescriptor& descriptor,
                      SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION |
                                                   GROUP_SECURITY_INFORMATION |
                                                   DACL_SECURITY_INFORMATION |
                                                   SACL_SECURITY_INFORMATION);
// Binary (self-relative or not checked beyond its bounds) ↔ parsed. FromBinary refuses a
// descriptor whose offsets or sizes leave maxBytes (when given) or the 64 KiB an ACL can span.
std::optional<SecurityDescriptor> FromBinary(const void* descriptor, size_t maxBytes = 0);
std::vector<BYTE> ToBinary(const SecurityDescriptor& descriptor);
std::optional<std::vector<Ace>> AclFromBinary(const ACL* acl);
std::vector<BYTE> AclToBinary(const std::vector<Ace>& aces);

// What the generic rights mean for a kind of object.
struct GenericMapping {
  DWORD read;
  DWORD write;
  DWORD execute;
  DWORD all;
};
extern const GenericMapping kFileGenericMapping;
extern const GenericMapping kKeyGenericMapping;
extern const GenericMapping kEventGenericMapping;
extern const GenericMapping kMutexGenericMapping;
DWORD MapGenericRights(DWORD access, const GenericMapping& mapping);

// The rights the descriptor's DACL grants an account (entries in order: a deny entry takes away
// what no earlier entry granted; inherit-only entries do not apply to the object itself). The
// owner is always granted READ_CONTROL and WRITE_DAC.
DWORD GrantedAccess(const SecurityDescriptor& descriptor, uid_t uid, const GenericMapping& mapping);
// True when every right of desiredAccess (generic rights mapped; MAXIMUM_ALLOWED asks for
// whatever is granted, at least one right) is granted. The hook kernel objects and registry keys
// call with the descriptor they keep.
bool AccessAllowed(const SecurityDescriptor& descriptor, uid_t uid, DWORD desiredAccess,
                   const GenericMapping& mapping);

// The POSIX form of a descriptor: the owner when it names an account of this machine, the group
// (the administrators' group when administrators are granted rights and that group exists) and
// the permission bits for owner, administrators and everybody else. Rights no POSIX bit can carry
// (a deny of Guests, anonymous or network logons) live only in the kept descriptor.
struct PosixSecurity {
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  mode_t mode = 0;
};
PosixSecurity PosixSecurityFor(const SecurityDescriptor& descriptor, bool directory,
                               uid_t fileOwner);

// Gives a POSIX file or folder the descriptor: stores it and applies PosixSecurityFor. The hook for
// CreateDirectoryW and CreateFileW with security attributes (call it on the new object before it
// is handed out) and for named objects kept as files. Returns a Windows error code.
DWORD ApplyToPosixPath(const std::filesystem::path& path, const SecurityDescriptor& descriptor);
// The hook for CreateDirectoryW, CreateFileW and named objects kept as files: gives the new
// object the descriptor of its security attributes (with the parent folder's inheritable entries
// unless the DACL is protected). Null attributes or a null descriptor change nothing
// (ERROR_SUCCESS); ERROR_INVALID_SECURITY_DESCR for a descriptor that is not one.
DWORD ApplyAttributesToNewObject(const std::filesystem::path& path,
                                 const SECURITY_ATTRIBUTES* attributes);
// The same for a file just created and open as fd: applied to the open file, which another
// process may already have renamed (a rotated log), never to whatever the path names by then.
// The path gives the folder whose entries are inherited.
DWORD ApplyAttributesToNewFile(int fd, const std::filesystem::path& path,
                               const SECURITY_ATTRIBUTES* attributes);
// The same for a file open as fd that may have been made before (a log file kept for reuse): true
// in *changed unless its owner, group, mode and kept descriptor already were what the attributes
// make them (also true for null attributes, which change nothing).
DWORD ApplyAttributesToOpenFile(int fd, const std::filesystem::path& path,
                                const SECURITY_ATTRIBUTES* attributes, bool* changed);
// The entries a folder's stored DACL passes down to a new or unprotected object below it, marked
// inherited.
std::vector<Ace> InheritedFromParent(const std::filesystem::path& object, bool directory);
// The descriptor stored with a POSIX file or folder, if any.
std::optional<SecurityDescriptor> StoredDescriptor(const std::filesystem::path& path);
// The descriptor of a file: the stored one, or one made from its POSIX owner and mode.
std::optional<SecurityDescriptor> EffectiveDescriptor(const std::filesystem::path& path);

}  // namespace win32::security
