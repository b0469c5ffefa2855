/*
 * Keeps track of which privileges are enabled for the process and for impersonating threads,
 * decides which ones an account may hold, and carries out restarts that depend on the shutdown
 * privilege. ImpersonateSelf gives the calling thread a PrivilegeStates of its own; token handles
 * lead back to that or to the process's shared one, and AdjustTokenPrivileges edits whichever it
 * finds. ExitWindowsEx checks the calling thread's effective states before a restart goes ahead.
 * An enabled mark counts only while the account also holds the privilege.
 */
#include "win32/privilege.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "handles.h"
#include "service_protocol.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/service.h"
#include "win32/text.h"
#include "win32/thread.h"
#include "win32/utf.h"

namespace win32::privilege {
namespace {

struct PrivilegeName {
  const char16_t* name;
  DWORD luid;
};
// The LUIDs are the platform's well-known values.
constexpr PrivilegeName kPrivileges[] = {
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeSystemtimePrivilege", 12},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeImpersonatePrivilege", 29},
};
// Both constants must match their entries in the table above, because HoldsLuid compares them with
// the numbers that FindByName and callers' LUIDs supply.
constexpr DWORD kShutdownLuid = 19;
constexpr DWORD kChangeNotifyLuid = 23;

std::u16string Fold(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

const PrivilegeName* FindByName(std::u16string_view name) {
  const std::u16string folded = Fold(name);
  for (const PrivilegeName& p : kPrivileges)
    if (Fold(p.name) == folded) return &p;
  return nullptr;
}

bool KnownLuid(const LUID& luid) {
  if (luid.HighPart != 0) return false;
  for (const PrivilegeName& p : kPrivileges)
    if (p.luid == luid.LowPart) return true;
  return false;
}

// The accounts the machine's configuration denies the shutdown right.
bool ShutdownDenied(uid_t uid) {
  // Read anew on each call, so an edit takes effect at the next check. A missing file yields no
  // lines and denies nobody.
  std::ifstream in(machine::Root() / "machine/accounts");
  std::string line;
  const std::string name = Utf16ToUtf8(identity::AccountNameForUid(uid));
  const std::string number = std::to_string(uid);
  constexpr char kKey[] = "shutdown_denied=";
  while (std::getline(in, line)) {
    if (line.rfind(kKey, 0) != 0) continue;
    // sizeof counts the terminating zero, so the value starts after the 16 characters of the key;
    // shutdown_denied=1000 compares 1000 with both the account name and the decimal uid.
    std::string value = line.substr(sizeof kKey - 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.pop_back();
    if (!value.empty() && (value == name || value == number)) return true;
  }
  return false;
}

// Change-notify is held by all accounts. Administrators pass even when listed as denied, since the
// deny list is consulted last and only for shutdown.
bool HoldsLuid(uid_t uid, DWORD luid) {
  if (luid == kChangeNotifyLuid) return true;
  if (identity::IsAdministratorUid(uid)) return true;
  return luid == kShutdownLuid && !ShutdownDenied(uid);
}

// The enabled privileges of one token.
struct PrivilegeStates {
  std::mutex lock;
  // A privilege without an entry counts as disabled.
  std::map<DWORD, bool> enabled;  // by LUID low part
};

PrivilegeStates& ProcessStates() {
  static auto* states = new PrivilegeStates;
  return *states;
}

// Null while the thread does not impersonate. Shared ownership lets an open thread token keep its
// states after RevertToSelf drops this reference.
thread_local std::shared_ptr<PrivilegeStates> t_impersonation;

class ThreadToken : public detail::KernelObject {
 public:
  explicit ThreadToken(std::shared_ptr<PrivilegeStates> states) : states_(std::move(states)) {}
  PrivilegeStates& states() { return *states_; }

 private:
  std::shared_ptr<PrivilegeStates> states_;
};

// The states behind a token handle: a thread token's own, or the process's for a process token.
PrivilegeStates* StatesForHandle(HANDLE token, std::shared_ptr<ThreadToken>* keep) {
  // keep holds the token object alive, so the returned raw pointer stays valid even if another
  // thread closes the handle meanwhile.
  if (auto thread = detail::LookupHandleAs<ThreadToken>(token)) {
    *keep = thread;
    return &thread->states();
  }
  DWORD session = 0;
  DWORD length = 0;
  if (GetTokenInformation(token, TokenSessionId, &session, sizeof session, &length))
    return &ProcessStates();
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool EffectiveShutdownEnabled() {
  // A thread's own states replace the process's rather than adding to them, so a privilege enabled
  // only for the process does not count while impersonating.
  PrivilegeStates& states = t_impersonation ? *t_impersonation : ProcessStates();
  std::lock_guard lock(states.lock);
  auto it = states.enabled.find(kShutdownLuid);
  // Holding is checked again here, so a denial added after the privilege was enabled still counts.
  return it != states.enabled.end() && it->second && HoldsLuid(::getuid(), kShutdownLuid);
}

std::filesystem::path RestartsPath() { return machine::Root() / "machine/restarts"; }

// Appends one line of four tab-separated fields: account, session, reason as 0x with eight hex
// digits, and boot generation. Tabs and line ends in the account become spaces, otherwise
// ListRestarts would split the record wrongly.
bool AppendRecord(uid_t uid, DWORD session, DWORD reason) {
  std::ostringstream line;
  std::string account = Utf16ToUtf8(identity::AccountNameForUid(uid));
  for (char& c : account)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(reason));
  line << account << '\t' << session << '\t' << hex << '\t' << machine::BootGeneration() << '\n';
  // A file created here gets mode 0644 at most; the mask belongs to the whole process and is put
  // back at once.
  const ::mode_t old = ::umask(022);
  std::ofstream out(RestartsPath(), std::ios::app);
  ::umask(old);
  out << line.str();
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

bool AccountHolds(uid_t uid, std::u16string_view privilege) {
  const PrivilegeName* p = FindByName(privilege);
  return p != nullptr && HoldsLuid(uid, p->luid);
}

std::vector<RestartRecord> ListRestarts() {
  std::vector<RestartRecord> out;
  std::ifstream in(RestartsPath());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::stringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '\t')) parts.push_back(part);
    // Lines with another field count, or with text left over after a number, are skipped and the
    // remaining ones still returned.
    if (parts.size() != 4) continue;
    RestartRecord r;
    r.account = parts[0];
    char* end = nullptr;
    r.session = static_cast<DWORD>(std::strtoul(parts[1].c_str(), &end, 10));
    if (*end != 0) continue;
    r.reason = static_cast<DWORD>(std::strtoul(parts[2].c_str(), &end, 16));
    if (*end != 0) continue;
    r.boot = std::strtoull(parts[3].c_str(), &end, 10);
    if (*end != 0) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// The record comes first, so it takes the boot generation as it stands before Restart, and a
// failed write means no restart.
bool RecordRestart(uid_t uid, DWORD session, DWORD reason) {
  if (!AppendRecord(uid, session, reason)) return false;
  machine::Restart();
  return true;
}

}  // namespace win32::privilege

using win32::privilege::PrivilegeStates;

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token) {
  (void)desiredAccess;
  (void)openAsSelf;
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!win32::privilege::t_impersonation) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = win32::detail::InsertHandle(
      std::make_shared<win32::privilege::ThreadToken>(win32::privilege::t_impersonation));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (level == SecurityAnonymous) {
    SetLastError(ERROR_CANT_OPEN_ANONYMOUS);
    return FALSE;
  }
  // Starts with nothing enabled instead of copying the process's states; a repeated call replaces
  // the thread's earlier set.
  win32::privilege::t_impersonation = std::make_shared<PrivilegeStates>();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RevertToSelf() {
  win32::privilege::t_impersonation.reset();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, PLUID luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (systemName != nullptr && systemName[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto* p = win32::privilege::FindByName(name);
  if (p == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  luid->LowPart = p->luid;
  luid->HighPart = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Succeeds with ERROR_NOT_ALL_ASSIGNED when some entries were unknown or not held, so a caller
// must look at the last error even after TRUE. The lock spans reading and writing, and nothing is
// applied until the previous state has been stored.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           DWORD* returnLength) {
  if (!disableAll && newState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<win32::privilege::ThreadToken> keep;
  PrivilegeStates* states = win32::privilege::StatesForHandle(token, &keep);
  if (states == nullptr) return FALSE;
  const uid_t uid = ::getuid();
  std::lock_guard lock(states->lock);
  // The changes: {luid, enable}.
  std::vector<std::pair<DWORD, bool>> changes;
  bool notAll = false;
  if (disableAll) {
    for (const auto& [luid, on] : states->enabled)
      if (on) changes.emplace_back(luid, false);
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
      if (!win32::privilege::KnownLuid(entry.Luid) ||
          !win32::privilege::HoldsLuid(uid, entry.Luid.LowPart)) {
        notAll = true;
        continue;
      }
      changes.emplace_back(entry.Luid.LowPart, (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
  }
  // The earlier states of the privileges whose state changes.
  std::vector<LUID_AND_ATTRIBUTES> previous;
  for (const auto& [luid, on] : changes) {
    const bool was = states->enabled.count(luid) != 0 && states->enabled[luid];
    // Only real changes are listed, each with its earlier setting, so passing the result back as
    // newState undoes this call.
    if (was != on) previous.push_back({{luid, 0}, was ? SE_PRIVILEGE_ENABLED : 0u});
  }
  if (previousState != nullptr) {
    // Room for at least one entry is required even when nothing changed; three changes need the
    // offset plus three entries.
    const DWORD needed =
        static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                           std::max<size_t>(1, previous.size()) * sizeof(LUID_AND_ATTRIBUTES));
    if (returnLength != nullptr) *returnLength = needed;
    if (bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previousState->PrivilegeCount = static_cast<DWORD>(previous.size());
    auto* entries = reinterpret_cast<LUID_AND_ATTRIBUTES*>(reinterpret_cast<BYTE*>(previousState) +
                                                           offsetof(TOKEN_PRIVILEGES, Privileges));
    for (size_t i = 0; i < previous.size(); ++i)
      std::memcpy(&entries[i], &previous[i], sizeof previous[i]);
  }
  for (const auto& [luid, on] : changes) states->enabled[luid] = on;
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  // The two force flags are masked out and change nothing here; requests other than a reboot, such
  // as a logoff, are refused.
  if ((flags & ~(EWX_FORCE | EWX_FORCEIFHUNG)) != EWX_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!win32::privilege::EffectiveShutdownEnabled()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  const DWORD session = win32::machine::CurrentSessionId();
  // Root restarts the machine from this process; other callers send a reboot request to the
  // service manager and return its code.
  if (::getuid() == 0) {
    // The services end as a shutdown ends them, then the new boot begins.
    if (win32::scm::IsManagerRunning()) win32::scm::ShutdownManager();
    if (!win32::privilege::RecordRestart(0, session, reason)) {
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  namespace detail = win32::scm::detail;
  const detail::Fields reply =
      detail::Call({"reboot", detail::Num(session), detail::Num(reason)}, 600000);
  const DWORD code = detail::ParseDword(reply[0]).value_or(RPC_S_SERVER_UNAVAILABLE);
  SetLastError(code);
  return code == ERROR_SUCCESS ? TRUE : FALSE;
}
