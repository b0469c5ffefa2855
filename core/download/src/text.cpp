// Error texts, result names and the mapping of errors to results; times.
#include <mutex>

#include "internal.h"
#include "win32/format.h"
#include "win32/registry.h"

namespace TolmDownload {
namespace {

// Turns Win32 and WinHTTP error codes into log text and into the library's results, and supplies a
// few helpers for dates, the log and the machine's proxy setting. ResultOfError decides what a
// failure means to the job, and ResultName gives the text for that result. The functions keep no
// state between calls, apart from the once-flag in EnsureLog.
constexpr DWORD kSecurityBufferTooSmall = 0x80090321;
constexpr size_t kMaxErrorText = 1024;
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

// Indexed by the result's numeric value, so the order has to follow the enumeration.
const char16_t* const kResultNames[] = {
    u"Success",        u"UnknownError",       u"InvalidUrl",
    u"FileAccess",     u"DiskFull",           u"HttpForbidden",
    u"HttpNotFound",   u"HttpRetryableError", u"HttpPermanentError",
    u"NetworkTimeout", u"NetworkReset",       u"NetworkInvalidCertificate",
    u"NetworkError",   u"Cancelled",
};

}  // namespace

std::u16string FormatError(DWORD error) {
  char16_t buffer[kMaxErrorText + 1];
  int n = _snwprintf_s(buffer, kMaxErrorText + 1, _TRUNCATE, u"[%lu] ", error);
  std::u16string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  char16_t message[kMaxErrorText];
  // IGNORE_INSERTS is needed because no arguments are passed for placeholders in system messages.
  // For an unknown code the length is 0 and the text is just the number, as in "[5] ".
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, message, kMaxErrorText, nullptr);
  text.append(message, length);
  for (char16_t& c : text)
    if (c == u'\r' || c == u'\n') c = u' ';
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

int64_t SystemTimeToUnix(const SYSTEMTIME& time) {
  if (time.wYear == 0) return 0;
  FILETIME fileTime{};
  if (!SystemTimeToFileTime(&time, &fileTime)) return 0;
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) |
                                       fileTime.dwLowDateTime);
  // FILETIME counts 100 ns steps from 1601. One second past the start of 1970 leaves 10000000
  // steps after the subtraction, which gives 1. A missing or unusable date gives 0.
  return (ticks - kUnixEpochAsFileTime) / 10000000;
}

TolmDownloadResult ResultOfError(DWORD error) {
  switch (error) {
    case 0:
      return TolmDownloadSuccess;
    case ERROR_INVALID_HANDLE:
      return TolmDownloadUnknownError;
    case ERROR_DISK_FULL:
      return TolmDownloadDiskFull;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return TolmDownloadInvalidUrl;
    case 12150:
    case 12152:
    case 12153:
    case 12154:
    case 12155:
    case kSecurityBufferTooSmall:
      return TolmDownloadHttpRetryableError;
    case ERROR_WINHTTP_TIMEOUT:
      return TolmDownloadNetworkTimeout;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return TolmDownloadNetworkReset;
    case ERROR_WINHTTP_SECURE_FAILURE:
      return TolmDownloadNetworkInvalidCertificate;
    // A shutdown counts as a cancel, which the job does not retry.
    case ERROR_WINHTTP_SHUTDOWN:
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return TolmDownloadCancelled;
    default:
      // Reached by codes without a case of their own: 12029 becomes NetworkError, while 5 becomes
      // FileAccess.
      if (error >= 12000 && error <= 12186) return TolmDownloadNetworkError;
      return TolmDownloadFileAccess;
  }
}

const char16_t* ResultName(int32_t code) {
  if (code < 0 || code > TolmDownloadCancelled) return kResultNames[TolmDownloadUnknownError];
  return kResultNames[code];
}

void EnsureLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    NorvTolmLog_OpenW(u"tolm", u"download", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

std::u16string MachineAutoProxy() {
  char16_t value[512];
  DWORD size = sizeof value;
  LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Network\\AutoProxy",
                   u"Proxy", RRF_RT_REG_SZ, nullptr, value, &size);
  // The size is in bytes and includes the terminator, so "pac:80" gives 14 and a length of 6.
  // Ruling out a size below one character keeps the subtraction from wrapping. A value too long
  // for the buffer fails the read and names no proxy.
  if (status != ERROR_SUCCESS || size < sizeof(char16_t)) return {};
  std::u16string proxy(value, size / sizeof(char16_t) - 1);
  // Only a plain "host:port" is a proxy address; anything else names none.
  for (char16_t c : proxy)
    if (c <= u' ' || c == 0x7F) return {};
  return proxy;
}

}  // namespace TolmDownload
