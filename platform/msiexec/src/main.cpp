// msiexec: the Windows Installer's stand-in, as far as the product's removal needs it. It removes
// a product that an installation record of the machine names
// (C:\Windows\Installer\Products\<product code>.json: the files and registry keys it owns below
// the machine root and its closing command), after checking the UNINSTALLATION_PASSWORD property
// against the stored "UninstallationPassword" as the product's package does; it runs the closing
// command, writes the log that /L*v names and records the call (the password left out) in
// C:\Windows\Installer\calls.jsonl. Administrators only. The password arrives on the command line,
// which every account may read: it is overwritten in this process's argument memory first thing.
// Only the system account can change the machine's files and keys: another administrator's
// msiexec hands its arguments to the installer service "msiserver" (msiexec /V, run by the service
// manager as the system account), which carries out the removal for that caller, one at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "command_line.h"
#include "msiexec/stored_password.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/service.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSuccess = 0;
constexpr int kInvalidCommandLine = 1639;
constexpr int kUnknownProduct = 1605;
constexpr int kFatal = 1603;
constexpr int kForbidden = 1625;
constexpr size_t kLongestRecord = 1 << 20;
constexpr DWORD kClosingWaitMs = 120000;

// The password property's value, copied out of the argument memory, which is then overwritten
// so that no other account reads it from /proc.
std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr || argv[i][0] == '/' || argv[i][0] == '-') continue;
    std::string name(argv[i], equals);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.find("PASSWORD") != std::string::npos)
      std::memset(equals + 1, '*', std::strlen(equals + 1));
  }
  return arguments;
}

// A file of root's that no other account may change: what an administrator wrote.
bool IsRootsOwn(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & 022) == 0;
}

// The folders on the way, each made with mode 0755 whatever the process's umask.
void MakeFolders(const fs::path& folder) {
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) ::chmod(made.c_str(), 0755);
  }
}

class Log {
 public:
  explicit Log(const std::string& windowsPath) {
    if (windowsPath.empty()) return;
    auto path = win32::ToPosixPath(win32::Utf8ToUtf16(windowsPath));
    if (!path) return;
    MakeFolders(path->parent_path());
    struct stat folder {};
    // Never into a folder that another account may change (the administrators' group may),
    // never through a link.
    const auto admins = win32::identity::AdministratorsGroupId();
    if (::lstat(path->parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        (folder.st_uid != 0 && folder.st_uid != ::geteuid()) || (folder.st_mode & 002) != 0)
      return;
    if ((folder.st_mode & 020) != 0 && (!admins || folder.st_gid != *admins)) return;
    fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                 0644);
    // Only a plain file of its own account's, never another name of some other file.
    struct stat file {};
    if (fd_ >= 0 && (::fstat(fd_, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1 ||
                     file.st_uid != ::geteuid())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Log() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Line(const std::string& text) {
    if (fd_ < 0) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    const std::string line = std::string("MSI (s) [") + stamp + "]: " + text + "\n";
    if (::write(fd_, line.data(), line.size()) < 0) return;
  }

 private:
  int fd_ = -1;
};

// One line per call in the machine's record; the password is never in it.
void Record(const std::vector<std::string>& arguments, const std::string& outcome, int code,
            uid_t caller) {
  auto folder = win32::ToPosixPath(u"C:\\Windows\\Installer");
  if (!folder) return;
  MakeFolders(*folder);
  json shown = json::array();
  for (const std::string& argument : arguments) {
    const size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (equals != std::string::npos && name.find("PASSWORD") != std::string::npos)
      shown.push_back(argument.substr(0, equals) + "=<hidden>");
    else
      shown.push_back(argument);
  }
  const json line = {
      {"uid", caller}, {"arguments", shown}, {"outcome", outcome}, {"exit_code", code}};
  const fs::path file = *folder / "calls.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

LSTATUS ReadStoredText(const char16_t* key, std::u16string* value) {
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
  DWORD size = 0;
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key, stored_password::kValueName, kFlags,
                                nullptr, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  if (size > 64 * 1024) return ERROR_MORE_DATA;
  value->assign(size / 2 + 1, u'\0');
  DWORD bytes = static_cast<DWORD>(value->size() * 2);
  status = RegGetValueW(HKEY_LOCAL_MACHINE, key, stored_password::kValueName, kFlags, nullptr,
                        value->data(), &bytes);
  if (status != ERROR_SUCCESS) return status;
  value->resize(bytes / 2);
  while (!value->empty() && value->back() == u'\0') value->pop_back();
  return ERROR_SUCCESS;
}

// The stored form: from the administrators' key, or from where earlier versions kept it while
// that key holds none.
std::string StoredPassword(bool* readable) {
  std::u16string value;
  LSTATUS status = ReadStoredText(stored_password::kKey, &value);
  if (status == ERROR_FILE_NOT_FOUND) status = ReadStoredText(stored_password::kLegacyKey, &value);
  *readable = status == ERROR_SUCCESS;
  return *readable ? win32::Utf16ToUtf8(value) : std::string();
}

// A path of the record below the machine root: a drive path, never one named outside it.
std::optional<fs::path> OwnedPath(const std::string& windowsPath) {
  if (windowsPath.size() < 3 || !std::isalpha(static_cast<unsigned char>(windowsPath[0])) ||
      windowsPath[1] != ':' || windowsPath[2] != '\\' ||
      windowsPath.find("\\..") != std::string::npos)
    return std::nullopt;
  return win32::ToPosixPath(win32::Utf8ToUtf16(windowsPath));
}

bool DeleteKey(const std::string& name, int view) {
  std::string sub = name;
  for (const char* root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"})
    if (sub.rfind(root, 0) == 0) {
      sub = sub.substr(std::strlen(root));
      const REGSAM sam = view == 64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
      const std::u16string wide = win32::Utf8ToUtf16(sub);
      HKEY key = nullptr;
      LSTATUS status =
          RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_ALL_ACCESS | sam, &key);
      if (status == ERROR_FILE_NOT_FOUND) return true;
      if (status != ERROR_SUCCESS) return false;
      status = RegDeleteTreeW(key, nullptr);
      RegCloseKey(key);
      if (status != ERROR_SUCCESS) return false;
      status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), sam, 0);
      return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
  return false;
}

int Help() {
  std::printf(
      "msiexec: the Windows Installer's stand-in for removing the product.\n"
      "\n"
      "usage: msiexec /X{PRODUCT-CODE} [/qb-!] [/quiet] [/L*v LOGFILE] [NAME=value ...]\n"
      "       msiexec /V      (the installer service msiserver, run by the service manager)\n"
      "       msiexec --help\n"
      "\n"
      "Administrators only. It finds the product in the machine's installation record\n"
      "C:\\Windows\\Installer\\Products\\{PRODUCT-CODE}.json (root's, not writable by others):\n"
      "  {\"files\": [\"C:\\\\...\"], \"keys\": [{\"key\": \"HKLM\\\\SOFTWARE\\\\...\", \"view\": "
      "32}],\n"
      "   \"closing_command\": \"\\\"C:\\\\...\\\\Ravost.exe\\\" finalize\"}\n"
      "When the stored password is set (\"UninstallationPassword\" of the administrators' key\n"
      "HKLM\\SOFTWARE\\Norvane\\Halvrin\\Uninstallation, else of its parent; 32-bit view) and\n"
      "the caller is not the system account, UNINSTALLATION_PASSWORD must match it; then it\n"
      "removes the files and keys (below the machine root only), runs the closing command and\n"
      "logs to LOGFILE. A wrong password changes nothing and is logged as refused. Every call is\n"
      "recorded in C:\\Windows\\Installer\\calls.jsonl, the password left out.\n"
      "An administrator other than the system account hands the removal to the installer\n"
      "service msiserver (started on demand), which removes the product as the system account.\n"
      "exit status: 0 removed; 1603 refused or failed; 1605 unknown product; 1625 not an\n"
      "administrator; 1639 bad command line\n");
  return 0;
}

// The removal itself, as the system account, for `caller` (root when it runs there).
int Remove(const msiexec::CommandLine* line, const std::vector<std::string>& arguments,
           uid_t caller, Log& log) {
  log.Line("Removal of " + line->productCode + " started");
  std::string code = line->productCode;
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto products = win32::ToPosixPath(u"C:\\Windows\\Installer\\Products");
  const fs::path recordPath = products.value_or("") / (code + ".json");
  json record;
  try {
    if (!products || !IsRootsOwn(recordPath)) throw std::runtime_error("no installation record");
    std::ifstream in(recordPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > kLongestRecord) throw std::runtime_error("record too long");
    record = json::parse(text);
    if (!record.is_object()) throw std::runtime_error("record is no object");
  } catch (const std::exception& failure) {
    log.Line(std::string("Product: ") + line->productCode + " -- unknown product (" +
             failure.what() + ")");
    Record(arguments, "unknown product", kUnknownProduct, caller);
    return kUnknownProduct;
  }
  // The package's check: a password that is given must match; only the system account may
  // remove the product without one.
  bool readable = false;
  const std::string stored = StoredPassword(&readable);
  auto given = line->properties.find("UNINSTALLATION_PASSWORD");
  if ((caller != 0 || given != line->properties.end()) && readable && !stored.empty()) {
    const std::string password = given == line->properties.end() ? "" : given->second;
    const auto verdict = stored_password::Check(password, stored);
    if (verdict.form != stored_password::Form::kMalformed && !verdict.matches) {
      log.Line("Product: " + line->productCode +
               " -- Removal refused: the uninstallation password is wrong.");
      Record(arguments, "wrong password", kFatal, caller);
      return kFatal;
    }
  }
  try {
    for (const json& file : record.value("files", json::array())) {
      auto path = OwnedPath(file.get<std::string>());
      if (!path) throw std::runtime_error("not below the machine root: " + file.get<std::string>());
      std::error_code failed;
      fs::remove_all(*path, failed);
      if (failed)
        throw std::runtime_error("cannot remove " + file.get<std::string>() + ": " +
                                 failed.message());
      log.Line("Removed " + file.get<std::string>());
    }
    for (const json& key : record.value("keys", json::array())) {
      const std::string name =
          key.is_string() ? key.get<std::string>() : key.at("key").get<std::string>();
      const int view = key.is_object() ? key.value("view", 32) : 32;
      if (!DeleteKey(name, view)) throw std::runtime_error("cannot remove the key " + name);
      log.Line("Removed " + name);
    }
  } catch (const std::exception& failure) {
    log.Line("Product: " + line->productCode + " -- Removal failed: " + failure.what());
    Record(arguments, "failed", kFatal, caller);
    return kFatal;
  }
  const std::string closing = record.value("closing_command", std::string());
  if (!closing.empty()) {
    std::u16string command = win32::Utf8ToUtf16(closing);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &process)) {
      WaitForSingleObject(process.hProcess, kClosingWaitMs);
      DWORD exitCode = 0;
      GetExitCodeProcess(process.hProcess, &exitCode);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
      log.Line("Closing command ended with " + std::to_string(exitCode));
    } else {
      log.Line("Closing command could not be started: " + std::to_string(GetLastError()));
    }
  }
  log.Line("Product: " + line->productCode + " -- Removal completed successfully.");
  Record(arguments, "removed", kSuccess, caller);
  return kSuccess;
}

constexpr char kServiceChannel[] = "MsiServer";
constexpr char16_t kServiceName[] = u"msiserver";
constexpr DWORD kServiceWaitMs = 30000;
constexpr DWORD kRemovalWaitMs = kClosingWaitMs + 60000;
// How soon an administrator's installer asks the service manager again for the service while the
// service's channel has not appeared: after a start request that was not taken, and after one
// that was.
constexpr int kStartRefusedRetryMs = 250;
constexpr int kStartTakenRetryMs = 5000;

// --- The installer service ("msiserver", msiexec /V as the system account) ----------------------

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::mutex gStopLock;
std::condition_variable gStopped;
bool gStop = false;
std::mutex gRemovalLock;  // one removal at a time

void Report(DWORD state) {
  gStatus.dwCurrentState = state;
  gStatus.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (gStatusHandle != nullptr) SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD ServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)
    return ERROR_CALL_NOT_IMPLEMENTED;
  Report(SERVICE_STOP_PENDING);
  std::lock_guard<std::mutex> guard(gStopLock);
  gStop = true;
  gStopped.notify_all();
  return NO_ERROR;
}

// An administrator's removal: the caller is whoever the messaging library says sent it, never
// what the request claims; the password is checked for it as for any account but the system's.
int OnServiceRequest(unsigned, const void* data, size_t length, HANDLE message, void*) {
  if (BexloMessageIsClientAdmin(message) != 1) return kForbidden;
  std::optional<uid_t> caller;
  if (PSID sid = BexloMessageGetClientSID(message)) {
    caller = win32::identity::UidForSidString(win32::security::SidToString(sid));
    BexloMessageFreeSID(sid);
  }
  if (!caller) return kForbidden;
  std::string error;
  const auto arguments = msiexec::DecodeServiceRequest(data, length, &error);
  const auto line = arguments ? msiexec::ParseCommandLine(*arguments, &error) : std::nullopt;
  if (!line) return kInvalidCommandLine;
  // The log is written as the system account, into a folder that only it and the
  // administrators may change (see Log).
  Log log(line->logPath);
  int code = kFatal;
  {
    std::lock_guard<std::mutex> guard(gRemovalLock);
    log.Line("Removal of " + line->productCode + " started by the installer service for uid " +
             std::to_string(*caller));
    code = Remove(&*line, *arguments, *caller, log);
  }
  const std::string response = json{{"exit_code", code}}.dump();
  BexloMessageSetResponse(message, response.data(), response.size());
  return 0;
}

void ServiceMain(DWORD, LPWSTR*) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceControl, nullptr);
  if (gStatusHandle == nullptr) return;
  HANDLE server = nullptr;
  if (BexloRunServer(&server, kServiceChannel, 0, &OnServiceRequest, nullptr, 0) != 0) {
    gStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    Report(SERVICE_STOPPED);
    return;
  }
  Report(SERVICE_RUNNING);
  {
    std::unique_lock<std::mutex> guard(gStopLock);
    gStopped.wait(guard, [] { return gStop; });
  }
  BexloStopServer(server);
  Report(SERVICE_STOPPED);
}

int RunService() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "msiexec: /V runs only as the service msiserver\n");
    return 1;
  }
  return 0;
}

// --- An administrator's msiexec: the removal through the service ---------------------------------

// Asks the service manager to start the installer service (administrators may); true when the
// service was started or already runs, false when the request was not taken (no service manager
// yet, the service not registered yet, a start refused).
bool StartInstallerService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  bool taken = false;
  if (SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_START)) {
    taken = StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return taken;
}

// The service's exit code of the removal; 1603 when no service answers.
int RemoveThroughService(const std::vector<std::string>& arguments) {
  const std::string request = msiexec::EncodeServiceRequest(arguments);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceWaitMs);
  // The moment to ask the service manager (again) for the service; a time point in the past
  // asks at the next turn.
  auto askAt = std::chrono::steady_clock::time_point::min();
  for (;;) {
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    BexloSendOptions options{
        sizeof(BexloSendOptions), kRemovalWaitMs, nullptr, nullptr, nullptr, 0};
    const int sent = BexloSend(kServiceChannel, BEXLO_SCOPE_SERVICES, 1, request.data(),
                               request.size(), reply, &options);
    if (sent == 0) {
      const int code = BexloMessageGetReturnCode(reply);
      size_t length = 0;
      const auto* bytes = static_cast<const char*>(BexloMessageGetResponse(reply, &length));
      const json answer =
          bytes != nullptr ? json::parse(bytes, bytes + length, nullptr, false) : json();
      BexloDeleteMessage(reply);
      if (code != 0) return code;
      if (!answer.is_object() || !answer.contains("exit_code") ||
          !answer["exit_code"].is_number_integer())
        return kFatal;
      return answer["exit_code"].get<int>();
    }
    BexloDeleteMessage(reply);
    if (sent != BEXLO_NO_SUCH_SERVER || std::chrono::steady_clock::now() > deadline) {
      // Recorded as any other outcome, so that a removal that never reached the service shows.
      std::fprintf(stderr, "msiexec: the installer service msiserver does not answer (%d)\n", sent);
      Record(arguments, "installer service not reached (" + std::to_string(sent) + ")", kFatal,
             ::getuid());
      return kFatal;
    }
    // A start request that was not taken is asked again while the time lasts: at the machine's
    // start the service manager (and the service's registration) may come up after this
    // installer, and a single request would leave the removal waiting for a service that nobody
    // starts. A start that was taken is asked again too, more rarely, in case the service ended
    // before its channel came up.
    const auto now = std::chrono::steady_clock::now();
    if (now >= askAt) {
      askAt = now + std::chrono::milliseconds(StartInstallerService() ? kStartTakenRetryMs
                                                                      : kStartRefusedRetryMs);
    } else {
      // The service is coming up: its channel appears shortly.
      Sleep(50);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = TakeArguments(argc, argv);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "/?")) return Help();
  if (arguments.size() == 1 && (arguments[0] == "/V" || arguments[0] == "/v")) return RunService();
  std::string error;
  const auto line = msiexec::ParseCommandLine(arguments, &error);
  if (!line) {
    std::fprintf(stderr, "msiexec: %s (msiexec --help shows the usage)\n", error.c_str());
    Record(arguments, "bad command line", kInvalidCommandLine, ::getuid());
    return kInvalidCommandLine;
  }
  if (!win32::identity::IsAdministratorUid(::geteuid())) {
    std::fprintf(stderr, "msiexec: only administrators may remove a product\n");
    return kForbidden;
  }
  // The system account removes the product itself; another administrator cannot change the
  // system's files and keys and hands the removal to the installer service, as the platform's
  // installer does.
  if (::geteuid() != 0) return RemoveThroughService(arguments);
  Log log(line->logPath);
  log.Line("Removal of " + line->productCode + " started");
  return Remove(&*line, arguments, 0, log);
}
