/*
 * Wraps Windows security identifiers and descriptors for the rest of the program. A Sid keeps its
 * own byte copy, so the system buffer it was read from can be freed straight away, and system
 * failures are stored in its error field. ProcessIdentity uses that to hold the current process's
 * user and session. SecurityAttributes turns SDDL text into a heap block that owns its descriptor.
 * One of its setters has to succeed before ApplyToObject has a DACL to write to a path.
 */
#include "norv/security.h"

#include <cstdlib>
#include <cstring>

#include "win32/sddl.h"
#include "win32/sid.h"
#include "win32/thread.h"

namespace {
constexpr uint32_t kInvalidParameter = 87;
constexpr DWORD kDaclSecurityInformation = 0x00000004;
constexpr DWORD kProtectedDacl = 0x80000000;
constexpr SECURITY_DESCRIPTOR_CONTROL kProtectedDaclBit = 0x1000;
}  // namespace

// ---- Sid ---------------------------------------------------------------------------------------

Sid::Sid(PSID sid) {
  if (sid == nullptr) return;
  if (!IsValidSid(sid)) {
    error = kInvalidParameter;
    return;
  }
  const auto* p = static_cast<const uint8_t*>(sid);
  // The length comes from the SID's own header: 8 bytes plus 4 for each sub-authority, so S-1-5-18
  // takes 12.
  bytes.assign(p, p + GetLengthSid(sid));
}

// Null empties the object, whereas an invalid SID keeps the old bytes and records only the error.
// Success does not reset an earlier error.
void Sid::Assign(PSID sid) {
  if (sid == nullptr) {
    bytes.clear();
    return;
  }
  if (!IsValidSid(sid)) {
    error = kInvalidParameter;
    return;
  }
  const auto* p = static_cast<const uint8_t*>(sid);
  bytes.assign(p, p + GetLengthSid(sid));
}

void Sid::Swap(Sid& other) {
  bytes.swap(other.bytes);
  std::swap(error, other.error);
}

// The pointer refers to this object's own storage and goes stale once the bytes are reassigned or
// swapped.
PSID Sid::Get() const { return bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data()); }

std::u16string Sid::ToString() {
  if (bytes.empty()) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(Get(), &text)) {
    error = GetLastError();
    return {};
  }
  std::u16string result(text);
  // The converter allocated the text with LocalAlloc, so it is released here after the copy.
  LocalFree(text);
  return result;
}

Sid Sid::FromString(const std::u16string& text) {
  Sid result;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) {
    result.error = GetLastError();
    return result;
  }
  result.Assign(sid);
  LocalFree(sid);
  return result;
}

Sid Sid::FromProcessToken(HANDLE process) {
  Sid result;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    result.error = GetLastError();
    return result;
  }
  DWORD size = 0;
  // This sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER and to store the required
  // byte count in size.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  DWORD sizeError = GetLastError();
  if (sizeError == ERROR_INSUFFICIENT_BUFFER && size != 0) {
    std::vector<uint8_t> buffer(size, 0);
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      result.error = 0;
      // User.Sid points into buffer, so the bytes must be copied before buffer goes out of scope.
      result.Assign(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    } else {
      result.error = GetLastError();
    }
  } else {
    result.error = sizeError;
  }
  CloseHandle(token);
  return result;
}

// ---- ProcessIdentity ------------------------------------------------------------------------

std::unique_ptr<ProcessIdentity> ProcessIdentity::Create() {
  // The object is returned even if Initialize fails; callers learn of missing data from the false
  // results of the getters.
  std::unique_ptr<ProcessIdentity> identity(new ProcessIdentity());
  identity->Initialize();
  return identity;
}

bool ProcessIdentity::Initialize() {
  Sid user = Sid::FromProcessToken(GetCurrentProcess());
  // Swapping carries over the error together with the bytes, so a failed lookup stays recorded in
  // userSid.
  userSid.Swap(user);
  if (!userSid.IsValid()) return false;
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) sessionId = session;
  return true;
}

bool ProcessIdentity::GetSessionId(uint32_t& out) const {
  // All bits set marks an unknown session; out is then left untouched.
  if (sessionId == 0xFFFFFFFF) return false;
  out = sessionId;
  return true;
}

bool ProcessIdentity::GetUserSidString(std::u16string& out) {
  if (!userSid.IsValid()) return false;
  out = userSid.ToString();
  return true;
}

// ---- SecurityAttributes ---------------------------------------------------------------------

const char16_t SecurityAttributes::kAdminsOnlySddl[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)(A;OICI;GA;"
    u";;SY)";
// Users may signal (EVENT_MODIFY_STATE) and wait (SYNCHRONIZE); Guests get nothing.
const char16_t SecurityAttributes::kUsersReadWriteSddl[] =
    u"D:(D;OICI;GA;;;AN)(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)(A;OICI;GA;;;SY)(A;OICI;0x100002;;;AU)"
    u"(A;OICI;0x100002;;;BU)";
// Windows walks a DACL in order, so the deny entries stand first: a network logon is refused here
// even for an administrator, whose allow entry comes later.
const char16_t SecurityAttributes::kUsersReadExecuteSddl[] =
    u"D:(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(D;OICI;GA;;;LS)(A;OICI;0x1200a9;;;BG)(A;OICI;0x1200a9;;;"
    u"BU)"
    u"(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)(A;OICI;GA;;;SY)";

SecurityAttributes::~SecurityAttributes() { Release(); }

// Descriptor and block come from different allocators, LocalAlloc and calloc, and each needs its
// matching free. Clearing the pointer makes a second call harmless.
void SecurityAttributes::Release() {
  if (attributes == nullptr) return;
  if (attributes->lpSecurityDescriptor != nullptr) LocalFree(attributes->lpSecurityDescriptor);
  std::free(attributes);
  attributes = nullptr;
}

void SecurityAttributes::Allocate() {
  Release();
  auto* block = static_cast<SECURITY_ATTRIBUTES*>(std::calloc(1, sizeof(SECURITY_ATTRIBUTES)));
  if (block == nullptr) return;
  block->nLength = sizeof(SECURITY_ATTRIBUTES);
  block->bInheritHandle = FALSE;
  block->lpSecurityDescriptor = nullptr;
  attributes = block;
}

// Allocate drops the previous block first, so a failed build leaves attributes null instead of
// keeping the old descriptor.
bool SecurityAttributes::Build(const char16_t* sddl) {
  Allocate();
  if (attributes == nullptr) return false;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, SDDL_REVISION_1, &attributes->lpSecurityDescriptor, nullptr)) {
    Release();
    return false;
  }
  return true;
}

void SecurityAttributes::SetAdminsOnly() { SetFromSddl(kAdminsOnlySddl, false); }

void SecurityAttributes::SetUsersReadWrite() { Build(kUsersReadWriteSddl); }

void SecurityAttributes::SetUsersReadExecute() { SetFromSddl(kUsersReadExecuteSddl, false); }

bool SecurityAttributes::SetFromSddl(const char16_t* sddl, bool inherit) {
  if (!Build(sddl)) return false;
  if (inherit) return true;
  // The same bit is passed as mask and value, which sets it and leaves the other control bits
  // alone. It keeps inheritable entries of a parent out of this DACL.
  return SetSecurityDescriptorControl(attributes->lpSecurityDescriptor, kProtectedDaclBit,
                                      kProtectedDaclBit) != FALSE;
}

bool SecurityAttributes::ApplyToObject(const char16_t* path, bool inherit) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr || path == nullptr)
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  // This will point into the descriptor, so it must not be freed separately.
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted) ||
      !present)
    return false;
  std::u16string name(path);
  // With inherit the value is 0x00000004, otherwise 0x80000004, which also cuts off entries
  // inherited from the parent folder. Owner and group are not selected and stay as they are.
  DWORD info = inherit ? kDaclSecurityInformation : (kDaclSecurityInformation | kProtectedDacl);
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, nullptr, nullptr, dacl,
                               nullptr) == ERROR_SUCCESS;
}
