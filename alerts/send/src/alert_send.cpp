// The alert send: validates an alert, builds its id and record and stores the record under
// `windows.alerts.pending` of the machine's settings with one store call. Built into the alert
// client library Amberlin (64-bit, with its own log) and into the alert plug-in (32-bit, which
// logs to the plug-in's log). Thread-safe: calls share only the constant empty object.
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "amberlin/alert_api.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "norv/zendra_ptr.h"
#include "win32/rpc.h"
#include "win32/time.h"

namespace {

using nlohmann::json;
using norv::logging::LogMessage;

constexpr const char16_t* kSendFunction = u"NorvAlertApi_SendAlert";
constexpr const char16_t* kUuidFunction = u"`anonymous-namespace'::createUuid";
constexpr size_t kMaxTypeBytes = 512;
constexpr char16_t kClientName[] = u"TOLM Alert Sender API";
constexpr char16_t kPendingPath[] = u"windows.alerts.pending";

#if defined(TOLM_ALERT_API_LIBRARY) && TOLM_ALERT_API_LIBRARY
std::once_flag g_logOnce;
void EnsureLog() {
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"AlertAPI", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }
#else
void EnsureLog() {}  // the plug-in's own log is open
#endif

const json& EmptyObject() {
  static const json empty = json::object();  // built once; the first use is guarded
  return empty;
}

// The text of a fresh UUID without its dashes: 32 lower-case hexadecimal digits.
std::string createUuid() {
  UUID uuid{};
  RPC_STATUS status = UuidCreate(&uuid);
  if (status != RPC_S_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kUuidFunction)
        << "Failed to generate UUID, status: " << static_cast<long>(status);
    throw std::runtime_error("Cannot generate UUID");
  }
  RPC_CSTR text = nullptr;
  status = UuidToStringA(&uuid, &text);
  if (status != RPC_S_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kUuidFunction)
        << "Failed to convert UUID to string, status: " << static_cast<long>(status);
    throw std::runtime_error("Cannot convert UUID to string");
  }
  std::string result;
  for (const unsigned char* c = text; *c != 0; ++c) {
    if (*c != '-') result.push_back(static_cast<char>(*c));
  }
  status = RpcStringFreeA(&text);
  if (status != RPC_S_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kUuidFunction)
        << "Failed to free UUID string, status: " << static_cast<long>(status);
  }
  return result;
}

// The process's monotonic clock in nanoseconds, from the performance counter.
int64_t MonotonicNanoseconds() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  if (frequency.QuadPart <= 0) return count.QuadPart;
  int64_t seconds = count.QuadPart / frequency.QuadPart;
  int64_t remainder = count.QuadPart % frequency.QuadPart;
  return seconds * 1000000000 + remainder * 1000000000 / frequency.QuadPart;
}

// Milliseconds since 1970 from the system clock's 100-nanosecond units.
int64_t ClientDate() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t since1601 = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970
  int64_t since1970 = static_cast<int64_t>(since1601 - kEpochDifference);
  return since1970 / 10000;
}

int MapSettingsCode(int32_t code) {
  switch (code) {
    case 0:
      return NORV_ALERT_SUCCESS;
    case 2:
    case 11:
      return NORV_ALERT_INVALID_PARAMETER;
    case 3:
      return NORV_ALERT_SERVER_UNREACHABLE;
    case 5:
    case 12:
      return NORV_ALERT_ACCESS_DENIED;
    case 13:
      return NORV_ALERT_TOO_MUCH_DATA;
    default:
      return NORV_ALERT_FAILED;
  }
}

int SendAlert(const char* alertType, const char* alertData) {
  if (alertType == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction) << "Null pointer passed as alertType";
    return NORV_ALERT_INVALID_PARAMETER;
  }
  if (*alertType == 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction) << "Alert type string is empty";
    return NORV_ALERT_INVALID_PARAMETER;
  }
  if (::strnlen(alertType, kMaxTypeBytes + 1) > kMaxTypeBytes) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction) << "Alert type string is too long";
    return NORV_ALERT_INVALID_PARAMETER;
  }
  LogMessage(NORV_TOLM_LOG_INFO, kSendFunction) << "Sending alert with type: " << alertType;
  norv::ZendraPtr zendra;  // closed on every way out
  try {
    json details =
        (alertData == nullptr || *alertData == 0) ? EmptyObject() : json::parse(alertData);
    int64_t clientDate = ClientDate();
    json::object_t data = details.get<json::object_t>();
    // A settings client that cannot be found fails the call here, before any store call.
    std::string library;
    if (int code = norv::LoadSettingsClient(&library); code != 0) {
      LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction)
          << "Failed to load " << library << ": " << code;
      return NORV_ALERT_FAILED;
    }
    zendra.open(kClientName);
    std::string uuid = createUuid();
    std::string id = "alert_" + std::to_string(MonotonicNanoseconds()) + "_" + uuid;
    json record = {{"alertType", alertType}, {"clientDate", clientDate}, {"alertData", data}};
    zendra.storeObject(std::u16string(kPendingPath) + u"." + NorvString::Utf8ToWide(id), record);
    LogMessage(NORV_TOLM_LOG_INFO, kSendFunction) << "Alert has been stored. type: " << alertType;
    return NORV_ALERT_SUCCESS;
  } catch (const norv::zendra_error& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction) << "zendra_error exception: " << error.what();
    return MapSettingsCode(error.code());
  } catch (const json::parse_error& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction) << "parse_error exception: " << error.what();
    return NORV_ALERT_INVALID_PARAMETER;
  } catch (const std::invalid_argument& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction)
        << "invalid_argument exception: " << error.what();
    return NORV_ALERT_INVALID_PARAMETER;
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kSendFunction) << "Exception: " << error.what();
    return NORV_ALERT_FAILED;
  }
}

}  // namespace

extern "C" {

int NorvAlertApi_SendAlert(const char* alertType, const char* alertData) {
  EnsureLog();
  try {
    return SendAlert(alertType, alertData);
  } catch (...) {
    return NORV_ALERT_FAILED;  // a failure while logging one
  }
}

const char16_t* NorvAlertApi_ErrorAsString(int code) {
  switch (code) {
    case NORV_ALERT_SUCCESS:
      return u"Success";
    case NORV_ALERT_FAILED:
      return u"Failed";
    case NORV_ALERT_INVALID_PARAMETER:
      return u"InvalidParameter";
    case NORV_ALERT_SERVER_UNREACHABLE:
      return u"ServerUnreachable";
    case NORV_ALERT_ACCESS_DENIED:
      return u"AccessDenied";
    case NORV_ALERT_TOO_MUCH_DATA:
      return u"TooMuchData";
    default:
      return u"Unknown";
  }
}

void NorvAlertApi_DelayLoadInitialize(void) {}

}  // extern "C"
