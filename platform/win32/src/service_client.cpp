// The client calls of service control: handles are entries of a process-wide table (so a stale or
// made-up handle is refused, never dereferenced), queries and requests go to the manager over its
// socket. The manager checks every request again from the peer's credentials; the checks here only
// give the caller the error that the original platform gives at open time.
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "service_protocol.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/utf.h"

namespace {

using win32::scm::detail::Call;
using win32::scm::detail::Fields;
using win32::scm::detail::Num;
using win32::scm::detail::ParseDword;

// One open handle of either kind. A manager entry has no name and keeps the access as requested; a
// service entry keeps it with the generic rights already mapped.
struct ScEntry {
  bool manager = false;
  // Fixed at open time: later calls test these bits and do not look at the caller's identity
  // again.
  DWORD access = 0;
  std::u16string name;  // the service as registered
};

std::mutex tableMutex;  // guards table and nextHandle
std::map<uintptr_t, ScEntry> table;
uintptr_t nextHandle = 0x5C000;

SC_HANDLE Insert(ScEntry entry) {
  std::lock_guard lock(tableMutex);
  // Counted up before use, so the first handle is 0x5C004. A closed number is not given out again
  // while the counter runs on, which is why a stale handle finds no entry.
  uintptr_t id = (nextHandle += 4);
  table[id] = std::move(entry);
  return reinterpret_cast<SC_HANDLE>(id);
}

// A handle of the wrong kind is refused like an unknown one. The entry is returned as a copy, so
// the caller can wait for the manager without holding the lock, even if another thread closes the
// handle meanwhile.
std::optional<ScEntry> Lookup(SC_HANDLE handle, bool manager) {
  std::lock_guard lock(tableMutex);
  auto it = table.find(reinterpret_cast<uintptr_t>(handle));
  if (it == table.end() || it->second.manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return it->second;
}

// Lets a check fail in a single return statement. It takes no lock, so CloseServiceHandle may call
// it while holding tableMutex.
BOOL FailClient(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Replaces generic rights by the service rights they stand for. The generic bits are removed at
// the end, because OpenServiceW compares the result with kOpenServiceRights, which has none of
// them: GENERIC_READ left in place would be denied to ordinary users.
DWORD MapServiceAccess(DWORD access) {
  if (access & GENERIC_READ)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  if (access & GENERIC_EXECUTE)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// What a caller who is no administrator may ask of the manager. GENERIC_READ is listed because
// OpenSCManagerW does not map generic rights.
constexpr DWORD kOpenManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                     SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL | GENERIC_READ;
// The same for a service, after mapping. All that GENERIC_READ maps to is in here, whereas
// GENERIC_EXECUTE brings SERVICE_START and so needs an administrator.
constexpr DWORD kOpenServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL | SYNCHRONIZE;

// Reads nine decimal fields from position at, in the order of the structure's members. With at =
// 1, as in a query reply, at least ten fields must be there. On failure *status is not touched.
bool DecodeStatus(const Fields& f, size_t at, SERVICE_STATUS_PROCESS* status) {
  if (f.size() < at + 9) return false;
  DWORD v[9];
  for (size_t i = 0; i < 9; ++i) {
    auto n = ParseDword(f[at + i]);
    if (!n) return false;
    v[i] = *n;
  }
  *status = SERVICE_STATUS_PROCESS{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
  return true;
}

// The fallback covers a missing key, a missing value and a value of another type.
DWORD RegistryDword(const std::u16string& service, const char16_t* value, DWORD fallback) {
  std::u16string key = std::u16string(win32::scm::detail::kServicesKey) + u"\\" + service;
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data,
                   &size) != ERROR_SUCCESS)
    return fallback;
  return data;
}

// The status of a service: from the manager, or stopped when no manager runs (nothing of the
// product runs as a service then). False with the error set when the service is gone.
bool FetchStatus(const std::u16string& name, SERVICE_STATUS_PROCESS* status) {
  // The first field of a reply is read as the result code without a test, so Call has to supply a
  // number there even when no manager answers.
  Fields reply = Call({"query", win32::Utf16ToUtf8(name)});
  DWORD code = *ParseDword(reply[0]);
  if (code == RPC_S_SERVER_UNAVAILABLE) {
    // With no manager to ask, the registry decides whether the service exists; otherwise a made-up
    // name would be reported as stopped.
    if (!win32::scm::detail::RegisteredName(name)) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return false;
    }
    *status = SERVICE_STATUS_PROCESS{};
    status->dwServiceType = RegistryDword(name, u"Type", SERVICE_WIN32_OWN_PROCESS);
    status->dwCurrentState = SERVICE_STOPPED;
    return true;
  }
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return false;
  }
  // A reply that claims success but holds no readable status is treated as if the manager could
  // not be reached.
  if (!DecodeStatus(reply, 1, status)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  return true;
}

// The right a client needs for a control, and whether a client may send it at all.
std::optional<DWORD> RightForControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      // The range for user-defined controls. Anything else not listed, such as the shutdown
      // control, gives no right at all, and ControlServiceExW refuses it with
      // ERROR_INVALID_PARAMETER.
      if (control >= 128 && control <= 255) return SERVICE_USER_DEFINED_CONTROL;
      return std::nullopt;
  }
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  // Only the local machine is served, named by null or an empty string.
  if (machineName != nullptr && machineName[0] != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Null stands for the one database there is; a given name is compared after folding both sides.
  if (databaseName != nullptr &&
      win32::registry::FoldName(databaseName) != win32::registry::FoldName(u"ServicesActive")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Any right beyond the open set needs an administrator, judged by the effective uid. Contacting
  // the manager is not part of opening, so this succeeds even when none runs.
  if ((desiredAccess & ~kOpenManagerRights) != 0 &&
      !win32::identity::IsAdministratorUid(::geteuid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return Insert(ScEntry{true, desiredAccess, {}});
}

// The order of the checks decides the error: a service that is not registered is reported as such
// before rights are looked at.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  if (!Lookup(manager, true)) return nullptr;
  if (serviceName == nullptr || !win32::scm::detail::ValidServiceName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  auto name = win32::scm::detail::RegisteredName(serviceName);
  if (!name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  DWORD access = MapServiceAccess(desiredAccess);
  if ((access & ~kOpenServiceRights) != 0 && !win32::identity::IsAdministratorUid(::geteuid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Keeps the registered name rather than the caller's spelling, so later requests use the form
  // the registry has.
  return Insert(ScEntry{false, access, *name});
}

// Closes either kind; a second close finds nothing and fails. Service entries do not refer to
// their manager entry, so they stay usable after the manager handle is closed.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard lock(tableMutex);
  if (table.erase(reinterpret_cast<uintptr_t>(handle)) == 0)
    return FailClient(ERROR_INVALID_HANDLE);
  return TRUE;
}

// The size is reported before the buffer is checked, so a call with a null buffer learns it
// without a request to the manager.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufferSize, LPDWORD bytesNeeded) {
  auto entry = Lookup(service, false);
  if (!entry) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return FailClient(ERROR_INVALID_LEVEL);
  if ((entry->access & SERVICE_QUERY_STATUS) == 0) return FailClient(ERROR_ACCESS_DENIED);
  if (bytesNeeded == nullptr) return FailClient(ERROR_INVALID_PARAMETER);
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS))
    return FailClient(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS status{};
  if (!FetchStatus(entry->name, &status)) return FALSE;
  std::memcpy(buffer, &status, sizeof status);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  auto entry = Lookup(service, false);
  if (!entry) return FALSE;
  if (status == nullptr) return FailClient(ERROR_INVALID_PARAMETER);
  if ((entry->access & SERVICE_QUERY_STATUS) == 0) return FailClient(ERROR_ACCESS_DENIED);
  SERVICE_STATUS_PROCESS full{};
  if (!FetchStatus(entry->name, &full)) return FALSE;
  // SERVICE_STATUS has the same seven leading members as SERVICE_STATUS_PROCESS, so copying its
  // size drops just the process id and the flags.
  std::memcpy(status, &full, sizeof *status);
  return TRUE;
}

// Returns the manager's result code as the last error. The handle needs SERVICE_START, which
// OpenServiceW grants to administrators only.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  auto entry = Lookup(service, false);
  if (!entry) return FALSE;
  if ((entry->access & SERVICE_START) == 0) return FailClient(ERROR_ACCESS_DENIED);
  if (argc > 0 && argv == nullptr) return FailClient(ERROR_INVALID_PARAMETER);
  if (argc > 256) return FailClient(ERROR_INVALID_PARAMETER);
  Fields request{"start", win32::Utf16ToUtf8(entry->name)};
  // Each argument becomes a field of its own behind the service name. A null one ends the call
  // before anything is sent.
  for (DWORD i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return FailClient(ERROR_INVALID_PARAMETER);
    request.push_back(win32::Utf16ToUtf8(argv[i]));
  }
  Fields reply = Call(request, 120000);
  DWORD code = *ParseDword(reply[0]);
  if (code != ERROR_SUCCESS) return FailClient(code);
  return TRUE;
}

// The level and the parameters are checked before the control, and the control before the access,
// since the control determines which right is needed.
BOOL ControlServiceExW(SC_HANDLE service, DWORD control, DWORD infoLevel, PVOID controlParams) {
  auto entry = Lookup(service, false);
  if (!entry) return FALSE;
  if (infoLevel != SERVICE_CONTROL_STATUS_REASON_INFO) return FailClient(ERROR_INVALID_LEVEL);
  if (controlParams == nullptr) return FailClient(ERROR_INVALID_PARAMETER);
  auto right = RightForControl(control);
  if (!right) return FailClient(ERROR_INVALID_PARAMETER);
  if ((entry->access & *right) == 0) return FailClient(ERROR_ACCESS_DENIED);
  auto* params = static_cast<SERVICE_CONTROL_STATUS_REASON_PARAMSW*>(controlParams);
  // Writes straight into the caller's structure, and may do so even when the control fails, if the
  // reply carries a status.
  DWORD rc = win32::scm::SendControl(entry->name, control, 0, {}, false, &params->ServiceStatus);
  if (rc != ERROR_SUCCESS) return FailClient(rc);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  if (status == nullptr) return FailClient(ERROR_INVALID_PARAMETER);
  // Zeroed, so that the caller's status is all zeros, not leftover memory, when the call fails
  // before a status arrives.
  SERVICE_CONTROL_STATUS_REASON_PARAMSW params{};
  BOOL ok = ControlServiceExW(service, control, SERVICE_CONTROL_STATUS_REASON_INFO, &params);
  // Kept across the copy so that the caller sees the error of the control itself.
  DWORD error = GetLastError();
  std::memcpy(status, &params.ServiceStatus, sizeof *status);
  if (!ok) SetLastError(error);
  return ok;
}

namespace win32::scm {

// Checks no rights; ControlServiceExW does that for handle-based callers. The result is returned
// as a code and the last error is not set here.
DWORD SendControl(std::u16string_view serviceName, DWORD control, DWORD eventType,
                  const std::vector<uint8_t>& eventData, bool force,
                  SERVICE_STATUS_PROCESS* status) {
  // The event data goes as raw bytes in the last field; the string is built from iterators, so
  // zero bytes inside it are kept.
  Fields reply = detail::Call(
      {"control", win32::Utf16ToUtf8(serviceName), detail::Num(control), detail::Num(eventType),
       force ? "1" : "0", std::string(eventData.begin(), eventData.end())},
      120000);
  DWORD code = *detail::ParseDword(reply[0]);
  // The status is decoded whatever the code says, and *status changes only if all nine fields can
  // be read.
  if (status != nullptr) {
    SERVICE_STATUS_PROCESS got{};
    if (DecodeStatus(reply, 1, &got)) *status = got;
  }
  return code;
}

// Names no service: the request carries just the event and the session, and the manager's code
// comes back unchanged.
DWORD NotifySessionChange(DWORD eventType, DWORD sessionId) {
  Fields reply = detail::Call({"session", detail::Num(eventType), detail::Num(sessionId)}, 120000);
  return *detail::ParseDword(reply[0]);
}

// As with SendControl, the data is passed as raw bytes and may be empty.
DWORD BroadcastPowerEvent(DWORD eventType, const std::vector<uint8_t>& data) {
  Fields reply = detail::Call(
      {"power", detail::Num(eventType), std::string(data.begin(), data.end())}, 120000);
  return *detail::ParseDword(reply[0]);
}

// Gives RPC_S_SERVER_UNAVAILABLE when no manager runs, which a caller may want to tell from a
// refused shutdown.
DWORD ShutdownManager() {
  Fields reply = detail::Call({"shutdown"}, 600000);
  return *detail::ParseDword(reply[0]);
}

// Prefers the manager's live list. Without one it goes through the registry's services and adds
// the states from the status file, so a service known only to that file is not listed.
// managerRunning may be null.
std::vector<ServiceEntry> ListServices(bool* managerRunning) {
  std::vector<ServiceEntry> out;
  Fields reply = detail::Call({"list"});
  // Any code but "0" leads to the registry and reports the manager as not running.
  if (reply[0] == "0") {
    if (managerRunning) *managerRunning = true;
    constexpr size_t kPer = detail::kListFieldsPerService;
    // Field 0 is the result code, then come records of kPer fields: name, start type, nine status
    // fields and, last, the restart delay. An incomplete record at the end is ignored.
    for (size_t at = 1; at + kPer <= reply.size(); at += kPer) {
      ServiceEntry e;
      e.name = win32::Utf8ToUtf16(reply[at]);
      // A field that does not parse falls back to a default instead of dropping the service from
      // the list.
      e.startType = detail::ParseDword(reply[at + 1]).value_or(SERVICE_DEMAND_START);
      DecodeStatus(reply, at + 2, &e.status);
      const std::string& due = reply[at + kPer - 1];
      // Digits only and fewer than twelve of them, so stoll can neither throw nor overflow;
      // otherwise restartInMs keeps its initial value.
      if (!due.empty() && due.find_first_not_of("0123456789") == std::string::npos &&
          due.size() < 12)
        e.restartInMs = std::stoll(due);
      out.push_back(std::move(e));
    }
    return out;
  }
  if (managerRunning) *managerRunning = false;
  // The registry's services with the states the manager recorded last.
  std::map<std::u16string, SERVICE_STATUS_PROCESS> recorded;
  // Without a status file the map stays empty and each registered service is listed as stopped.
  if (FILE* f = std::fopen(StatusFilePath().c_str(), "re")) {
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      Fields parts;
      size_t start = 0;
      // Splits at tabs and keeps empty fields, so a missing value does not shift the ones behind
      // it.
      for (;;) {
        size_t tab = text.find('\t', start);
        parts.push_back(text.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      SERVICE_STATUS_PROCESS s{};
      // A name and nine status fields make ten; a line with any other count is skipped. If a name
      // occurs twice, the later line wins.
      if (parts.size() == 10 && DecodeStatus(parts, 1, &s))
        recorded[win32::registry::FoldName(win32::Utf8ToUtf16(parts[0]))] = s;
    }
    std::fclose(f);
  }
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kServicesKey, 0, KEY_READ, &services) !=
      ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; ++i) {
    char16_t buffer[MAX_KEY_NAME_CHARS + 1];
    // Set anew in each round, because the call replaces the capacity with the length of the name
    // it found.
    DWORD chars = MAX_KEY_NAME_CHARS + 1;
    if (RegEnumKeyExW(services, i, buffer, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    ServiceEntry e;
    e.name.assign(buffer, chars);
    e.startType = RegistryDword(e.name, u"Start", SERVICE_DEMAND_START);
    // Both sides are folded, so a difference in case between the file and the registry does not
    // lose the recorded state.
    auto it = recorded.find(win32::registry::FoldName(e.name));
    if (it != recorded.end()) {
      e.status = it->second;
    } else {
      e.status.dwServiceType = RegistryDword(e.name, u"Type", SERVICE_WIN32_OWN_PROCESS);
      e.status.dwCurrentState = SERVICE_STOPPED;
    }
    out.push_back(std::move(e));
  }
  RegCloseKey(services);
  return out;
}

}  // namespace win32::scm
