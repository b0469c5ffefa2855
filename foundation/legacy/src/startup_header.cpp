/*
 * Builds the lines that head a module's log and writes them when the log is opened. One line
 * describes the module's file with its version, size and times, the other the running process with
 * its ids. The module's path is found through an address inside the module and falls back to the
 * program's path. A missing version or file status becomes placeholder text, and standard
 * exceptions become a message, so trouble with the header does not keep the module from starting.
 */
#include "norv/legacy/startup_header.h"

#include <cstdio>
#include <exception>
#include <string>

#include "crt_file.h"
#include "norv/logging/log.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/text.h"
#include "win32/time.h"

namespace norv::logging::startup_header {
namespace {

// The length of -1 makes both calls count the terminating NUL, so "ab" measures 3 and is cut back
// to 2. If conversion fails, a marked fallback keeps the low byte of each unit, which leaves ASCII
// parts of the path readable.
std::string toUtf8(const std::u16string& path) {
  int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size > 0) {
    std::string buffer(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, buffer.data(), size, nullptr, nullptr) >
        0) {
      buffer.resize(static_cast<size_t>(size) - 1);  // the NUL
      return buffer;
    }
  }
  std::string fallback = "[UTF8_FAIL]";
  for (char16_t unit : path) fallback.push_back(static_cast<char>(unit & 0xFF));
  return fallback;
}

std::u16string programPath() {
  char16_t buffer[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A path that does not fit is cut and reported with a length of MAX_PATH. It gives an empty
  // string here, as a failure does, and not a shortened path.
  return std::u16string(buffer, length < MAX_PATH ? length : 0);
}

std::string formatTime(int64_t seconds) {
  // Seconds are taken as a signed 32-bit number, as the module's status record holds them.
  const int64_t units = static_cast<int64_t>(static_cast<int32_t>(seconds)) * 10000000 +
                        static_cast<int64_t>(win32::kFileTimeUnixEpoch);
  FILETIME fileTime = win32::Uint64ToFileTime(static_cast<ULONGLONG>(units));
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FileTimeToSystemTime(&fileTime, &utc);
  // If no local time can be worked out, the UTC time is shown instead.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  char text[64];
  std::snprintf(text, sizeof(text), "%4d-%02d-%02d %02d:%02d:%02d", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  return text;
}

// Windows process entries carry the parent's id, so the snapshot is searched for this process.
// Gives 0 when the snapshot fails or no entry matches.
DWORD parentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) return 0;
  DWORD parent = 0;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self && entry.th32ParentProcessID != 0) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

std::u16string getModulePath() {
  HMODULE module = nullptr;
  static const int anchor = 0;  // an address inside this module
  // Finds the module that contains this code, which may be a DLL and not the program. The
  // reference count is left unchanged, so the handle must not be freed.
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&anchor), &module)) {
    char16_t buffer[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH) return std::u16string(buffer, length);
  }
  return programPath();
}

// Returns an empty string if the file cannot be read or has no valid version block;
// getModuleFileInfo prints that as "<no version>".
std::string getModuleVersion() {
  const std::u16string path = getModulePath();
  if (path.empty() || _waccess(path.c_str(), kAccessRead) != 0) return std::string();
  VS_FIXEDFILEINFO info{};
  if (!norv::legacy::ReadFixedFileInfo(path.c_str(), &info) || info.dwSignature != 0xFEEF04BD)
    return std::string();
  char text[64];
  // Each DWORD packs two 16-bit parts, the higher one first: 0x00020005 prints as 2.5.
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", info.dwFileVersionMS >> 16,
                info.dwFileVersionMS & 0xFFFF, info.dwFileVersionLS >> 16,
                info.dwFileVersionLS & 0xFFFF);
  return text;
}

std::string getModuleFileInfo(const std::string& version) {
  try {
    const std::u16string path = getModulePath();
    std::string line = "Module  file: " + toUtf8(path) +
                       ", Version: " + (version.empty() ? std::string("<no version>") : version);
    struct _stat64 status {};
    // Path and version are still reported when the file's status cannot be read.
    if (_wstat64(path.c_str(), &status) != 0)
      return line + ", File size: <unknown>, Created: <unknown>, Modified: <unknown>";
    char size[32];
    std::snprintf(size, sizeof(size), "%lld", static_cast<long long>(status.size));
    line += ", File size: ";
    line += size;
    line += ", Created: " + formatTime(status.creationTime);
    line += ", Modified: " + formatTime(status.lastWriteTime);
    return line;
  } catch (const std::exception& error) {
    return std::string("An error occurred in norv::logging::startup_header::getModuleFileInfo: ") +
           error.what();
  }
}

std::string getStartProcessInfo() {
  try {
    char ids[80];
    // Ids are padded to at least four hex digits, so 26 prints as 0x001A; larger ids take more.
    std::snprintf(ids, sizeof(ids), ", Process Id: 0x%04X, Parent Process Id: 0x%04X",
                  static_cast<unsigned>(GetCurrentProcessId()),
                  static_cast<unsigned>(parentProcessId()));
    return "Process file: " + toUtf8(programPath()) + ids;
  } catch (const std::exception& error) {
    return std::string(
               "An error occurred in norv::logging::startup_header::getStartProcessInfo: ") +
           error.what();
  }
}

std::vector<std::string> getHeader() {
  std::vector<std::string> lines;
  lines.push_back(getModuleFileInfo(getModuleVersion()));
  lines.push_back(getStartProcessInfo());
  return lines;
}

}  // namespace norv::logging::startup_header

namespace norv::logging {

void openModuleLog(const char16_t* product, const char16_t* component) {
  // The log has to be open before the header lines below are printed.
  NorvTolmLog_OpenW(product, component, NORV_TOLM_LOG_INFO, 0);
  try {
    // Each line is passed as an argument and not as the format, so a percent sign in a path is
    // printed as it stands.
    for (const std::string& line : startup_header::getHeader())
      NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "* %s", line.c_str());
  } catch (const std::exception& error) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "!!! Failure to add additional headers: %s",
                       error.what());
  }
}

}  // namespace norv::logging
