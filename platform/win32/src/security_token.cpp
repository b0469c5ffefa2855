/*
 * Represents access tokens and SIDs on top of Unix user ids: a token is a uid, a session and an
 * administrator flag, and what is reported about it is derived from those. OpenProcessToken enters
 * a Token in the handle table, and the token queries get it back through TokenForHandle, which
 * also turns to the session layer for tokens it handed out. SIDs are flat byte blocks, converted
 * to and from text here, and membership is decided on the text. The session of another process is
 * read from /proc instead, without a token.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "handles.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace win32::security {
namespace {

// The identity a token stands for, fixed when it is opened.
class Token : public detail::KernelObject {
 public:
  // The administrator flag is computed once, so a later change of the account does not alter what
  // this token reports. CheckTokenMembership takes only the uid from the token and asks afresh.
  explicit Token(uid_t uid, DWORD session = machine::CurrentSessionId())
      : uid_(uid), session_(session), admin_(identity::IsAdministratorUid(uid)) {}
  uid_t uid() const { return uid_; }
  DWORD session() const { return session_; }
  bool admin() const { return admin_; }
  // Root is tested first: it gets the system level whatever the administrator flag says.
  DWORD integrityRid() const {
    if (uid_ == 0) return SECURITY_MANDATORY_SYSTEM_RID;
    return admin_ ? SECURITY_MANDATORY_HIGH_RID : SECURITY_MANDATORY_MEDIUM_RID;
  }

 private:
  uid_t uid_;
  DWORD session_;
  bool admin_;
};

// The token behind a handle: a process token from OpenProcessToken, or a session user's token
// that WTSQueryUserToken handed out. Null (ERROR_INVALID_HANDLE) for anything else.
std::shared_ptr<Token> TokenForHandle(HANDLE handle) {
  // The handle table comes first; only a handle that is no Token there is put to the session
  // layer.
  if (auto token = detail::LookupHandleAs<Token>(handle)) return token;
  // TokenAccount asks this file's token queries about tokens it does not know itself; the guard
  // keeps that from coming back here.
  static thread_local bool asking = false;
  // Reached when TokenAccount calls back on the same thread. The flag is per thread, so a lookup
  // on another thread is not refused by it.
  if (asking) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  asking = true;
  uid_t uid = 0;
  DWORD session = 0;
  bool known = wts::TokenAccount(handle, &uid, &session);
  asking = false;
  if (known) {
    // The nested lookup may have set ERROR_INVALID_HANDLE on the way, so success clears it. The
    // Token made here is not entered in the handle table; it lives as long as the caller holds it.
    SetLastError(ERROR_SUCCESS);
    return std::make_shared<Token>(uid, session);
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// Revision, count and six authority bytes make 8, then 4 for each sub-authority: S-1-5-32-544 has
// two and takes 16 bytes.
size_t SidBytes(BYTE subAuthorities) { return 8 + 4u * subAuthorities; }

// Checks the revision and the count only; the caller must make sure that the memory behind the
// pointer is as long as the count says.
const SID* AsSid(PSID sid) {
  const auto* s = static_cast<const SID*>(sid);
  if (s == nullptr || s->Revision != SID_REVISION || s->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES)
    return nullptr;
  return s;
}

// The six bytes are big-endian: 0 0 0 0 0 5 gives 5.
uint64_t Authority(const SID* sid) {
  uint64_t value = 0;
  for (BYTE b : sid->IdentifierAuthority.Value) value = (value << 8) | b;
  return value;
}

// Copied bytewise, so the block needs no alignment. The index is not checked and must be below
// SubAuthorityCount.
DWORD Sub(const SID* sid, int index) {
  DWORD value;
  std::memcpy(&value, reinterpret_cast<const BYTE*>(sid) + 8 + 4 * index, 4);
  return value;
}

}  // namespace

// Gives an empty string for a null or malformed SID. Authority 5 with the sub-authorities 32 and
// 544 gives "S-1-5-32-544".
std::u16string SidToString(PSID sid) {
  const SID* s = AsSid(sid);
  if (s == nullptr) return {};
  // Built without a stream: a server names the sender of nearly every message it handles.
  std::string out = "S-1-" + std::to_string(Authority(s));
  for (int i = 0; i < s->SubAuthorityCount; ++i) out += '-' + std::to_string(Sub(s, i));
  return Utf8ToUtf16(out);
}

// Parses the decimal form only and returns an empty vector for anything malformed, so callers can
// test for empty instead of catching an exception.
std::vector<BYTE> SidFromString(std::u16string_view text) {
  std::string narrow = Utf16ToUtf8(text);
  if (narrow.size() < 4 || (narrow[0] != 'S' && narrow[0] != 's') || narrow[1] != '-') return {};
  std::vector<uint64_t> parts;
  size_t pos = 2;
  // The bound includes the end of the text, so that a trailing dash yields one more, empty part
  // and is refused: "S-1-5-" fails, "S-1-5" does not.
  while (pos <= narrow.size()) {
    size_t dash = narrow.find('-', pos);
    std::string part =
        narrow.substr(pos, dash == std::string::npos ? std::string::npos : dash - pos);
    // At most twelve digits, 999999999999, always fit 64 bits, so stoull below cannot throw.
    if (part.empty() || part.size() > 12 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return {};
    parts.push_back(std::stoull(part));
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  // The first part is the revision, the second the authority, the rest sub-authorities. None of
  // the latter is needed: "S-1-5" gives an 8-byte SID.
  if (parts.size() < 2 || parts[0] != 1 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return {};
  if (parts[1] >= (1ull << 48)) return {};
  // Refused rather than cut to 32 bits: 4294967296 would otherwise turn into 0.
  for (size_t i = 2; i < parts.size(); ++i)
    if (parts[i] > 0xFFFFFFFFull) return {};
  std::vector<BYTE> bytes(SidBytes(static_cast<BYTE>(parts.size() - 2)));
  bytes[0] = SID_REVISION;
  bytes[1] = static_cast<BYTE>(parts.size() - 2);
  // Most significant byte first, as Authority reads it: authority 5 puts 5 in bytes[7] and zeros
  // before it.
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<BYTE>(parts[1] >> (8 * (5 - i)));
  for (size_t i = 2; i < parts.size(); ++i) {
    // Sub-authorities are stored in the machine's own byte order, which is how Sub reads them.
    DWORD value = static_cast<DWORD>(parts[i]);
    std::memcpy(bytes.data() + 8 + 4 * (i - 2), &value, 4);
  }
  return bytes;
}

}  // namespace win32::security

using win32::security::Token;

// Only the first subAuthorityCount values are used. The block comes from malloc and belongs to the
// caller, who releases it with FreeSid; on failure *sid is left as it was.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || subAuthorityCount == 0 || subAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  auto* bytes = static_cast<BYTE*>(std::malloc(8 + 4u * subAuthorityCount));
  if (bytes == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  bytes[0] = SID_REVISION;
  bytes[1] = subAuthorityCount;
  std::memcpy(bytes + 2, authority->Value, 6);
  std::memcpy(bytes + 8, subs, 4u * subAuthorityCount);
  *sid = bytes;
  return TRUE;
}

// Takes only blocks from AllocateAndInitializeSid, or null. A SID inside a GetTokenInformation
// buffer is part of that buffer and must not be passed.
PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) { return win32::security::AsSid(sid) != nullptr ? TRUE : FALSE; }

// Zero marks a null or malformed SID; EqualSid relies on that.
DWORD GetLengthSid(PSID sid) {
  const SID* s = win32::security::AsSid(sid);
  return s == nullptr ? 0 : static_cast<DWORD>(win32::security::SidBytes(s->SubAuthorityCount));
}

// Equal lengths are established first, which keeps memcmp within both blocks. FALSE with
// ERROR_SUCCESS stands for different SIDs and for malformed ones alike.
BOOL EqualSid(PSID a, PSID b) {
  DWORD length = GetLengthSid(a);
  if (length == 0 || length != GetLengthSid(b)) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return std::memcmp(a, b, length) == 0 ? TRUE : FALSE;
}

// Only the pseudo handle of the calling process is accepted. The token takes the real uid, not the
// effective one, and the default session.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  (void)desiredAccess;
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (process != CURRENT_PROCESS_PSEUDO_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = win32::detail::InsertHandle(std::make_shared<Token>(::getuid()));
  return TRUE;
}

// The answer is built in a local vector first, so its size is known before the caller's buffer is
// touched. A call with a null buffer fails with ERROR_INSUFFICIENT_BUFFER but still sets
// *returnLength for the second call.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         LPDWORD returnLength) {
  auto object = win32::security::TokenForHandle(token);
  if (!object) return FALSE;
  if (returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> out;
  // Lays out the entry with the SID right behind it. The pointer stays null here, since an address
  // inside the local vector would be dangling after the return.
  auto withSid = [&](size_t headerSize, const std::vector<BYTE>& sid, DWORD attributes) {
    out.resize(headerSize + sid.size());
    std::memcpy(out.data() + headerSize, sid.data(), sid.size());
    SID_AND_ATTRIBUTES entry{nullptr, attributes};
    std::memcpy(out.data(), &entry, sizeof entry);
  };
  switch (infoClass) {
    case TokenUser:
      withSid(sizeof(TOKEN_USER),
              win32::security::SidFromString(win32::identity::SidStringForUid(object->uid())), 0);
      break;
    case TokenIntegrityLevel: {
      // An integrity label is a SID of authority 16 whose single sub-authority is the level.
      std::u16string label =
          u"S-1-16-" + win32::Utf8ToUtf16(std::to_string(object->integrityRid()));
      withSid(sizeof(TOKEN_MANDATORY_LABEL), win32::security::SidFromString(label),
              SE_GROUP_INTEGRITY);
      break;
    }
    case TokenElevation: {
      TOKEN_ELEVATION elevation{object->admin() ? 1u : 0u};
      out.resize(sizeof elevation);
      std::memcpy(out.data(), &elevation, sizeof elevation);
      break;
    }
    case TokenElevationType: {
      DWORD type = TokenElevationTypeDefault;
      out.resize(sizeof type);
      std::memcpy(out.data(), &type, sizeof type);
      break;
    }
    case TokenSessionId: {
      DWORD session = object->session();
      out.resize(sizeof session);
      std::memcpy(out.data(), &session, sizeof session);
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  *returnLength = static_cast<DWORD>(out.size());
  if (info == nullptr || length < out.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(info, out.data(), out.size());
  // The SID of a user or label entry lies right behind the entry, in the caller's buffer.
  if (infoClass == TokenUser || infoClass == TokenIntegrityLevel) {
    // The pointer leads into this very buffer: after a bytewise copy to another place it still
    // refers to the first one.
    auto* entry = static_cast<SID_AND_ATTRIBUTES*>(info);
    entry->Sid = static_cast<BYTE*>(info) +
                 (infoClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_MANDATORY_LABEL));
  }
  return TRUE;
}

// A null token means the real uid of the calling process. An unknown SID is no error: the call
// succeeds with *isMember FALSE.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember) {
  if (isMember == nullptr || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t uid = ::getuid();
  if (token != nullptr) {
    auto object = win32::security::TokenForHandle(token);
    if (!object) return FALSE;
    uid = object->uid();
  }
  std::u16string text = win32::security::SidToString(sid);
  std::u16string own = win32::identity::SidStringForUid(uid);
  bool member = false;
  // Everyone, Authenticated Users, Interactive and Users hold for any uid, as does the account's
  // own SID. Administrators and the system account, tested after them, depend on the uid.
  if (text == u"S-1-1-0" || text == u"S-1-5-11" || text == u"S-1-5-4" || text == u"S-1-5-32-545" ||
      text == own)
    member = true;
  else if (text == u"S-1-5-32-544")
    member = win32::identity::IsAdministratorUid(uid);
  else if (text == u"S-1-5-18")
    member = uid == 0;
  *isMember = member ? TRUE : FALSE;
  return TRUE;
}

namespace {

// Whether the process of /proc/<pid> has not ended: its state (the field after the command name,
// which may itself hold spaces and parentheses) is neither zombie nor dead.
bool StillRuns(const std::string& proc) {
  // An unreadable or empty stat counts as ended.
  std::ifstream in(proc + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The last parenthesis ends the name: in "42 (a) b) S 1" it is the one before " S", and the
  // state stands two characters on.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

// Another process's session comes from its environment in /proc, which shows what it was started
// with; a process without the variable is reported in session 0.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (sessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (processId == static_cast<DWORD>(::getpid())) {
    *sessionId = win32::machine::CurrentSessionId();
    return TRUE;
  }
  std::string proc = "/proc/" + std::to_string(processId);
  if (::access(proc.c_str(), F_OK) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::ifstream in(proc + "/environ", std::ios::binary);
  // Opening fails for a foreign live process as well as for an ended one; the state tells which
  // error fits.
  if (!in) {
    SetLastError(StillRuns(proc) ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string entry;
  DWORD session = 0;
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind("TOLM_SESSION_ID=", 0) == 0) {
      char* end = nullptr;
      // The prefix is 16 characters long. "TOLM_SESSION_ID=3" gives 3, while "3x" stops at the x
      // and leaves the session as it was.
      unsigned long value = std::strtoul(entry.c_str() + 16, &end, 10);
      if (end != nullptr && *end == 0 && value <= 0xFFFFFFFFul) session = static_cast<DWORD>(value);
    }
  }
  // A process that has ended keeps its number until its parent reaps it, but no environment any
  // more: looked at after the environment was read, so that an ended process is never reported in
  // session 0. Its session is gone with it, as that of a process that is gone altogether.
  if (in.bad()) {
    SetLastError(StillRuns(proc) ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!StillRuns(proc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = session;
  return TRUE;
}
