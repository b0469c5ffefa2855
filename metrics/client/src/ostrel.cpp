// The data-pipeline client library's exports and its one send over the messaging library. The
// same source builds Ostrel_32 (Bexlo, the 24-byte send options, 20-byte error records) and
// Ostrel_64 (Bexlo64, the 40-byte send options, 40-byte error records). Shared state: the flag
// that the messaging library was loaded, and the log.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "bexlo/bexlo.h"
#include "event_sender.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "ostrel/dp_api.h"

namespace ostrel {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
#endif
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);

namespace {

constexpr int kDelayLoadFamily = 100;
constexpr char kMetricsChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
constexpr int kServicesScope = 1;
constexpr uint32_t kSendTimeoutMs = 3000;

std::once_flag g_logOnce;

void EnsureLog() {
  // Banners at level 5, the file made at the first line.
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Ostrel", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// Set once the messaging library was bound; a failed load is tried again by the next call.
std::atomic<bool> g_ipcLoaded{false};

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
BexloSendOptions SendOptions() {
  BexloSendOptions options{};
  options.Size = sizeof(options);
  options.TimeoutMs = kSendTimeoutMs;
  options.Post = 0;  // answered: the plug-in says whether it took the message
  return options;
}
static_assert(sizeof(BexloSendOptions) == 40);
#else
BexloSendOptions32 SendOptions() {
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  options.TimeoutMs = kSendTimeoutMs;
  options.Post = 0;  // answered: the plug-in says whether it took the message
  return options;
}
#endif

// The answer message of one send.
struct ReplyMessage {
  HANDLE handle = nullptr;
  ReplyMessage() {
    if (BexloCreateMessage(&handle) != 0) handle = nullptr;
  }
  ~ReplyMessage() {
    if (handle != nullptr) BexloDeleteMessage(handle);
  }
  ReplyMessage(const ReplyMessage&) = delete;
  ReplyMessage& operator=(const ReplyMessage&) = delete;
};

// Runs an export's body; nothing escapes to the caller.
template <typename F>
DpApiResult Guarded(const char16_t* function, F body) {
  EnsureLog();
  try {
    return body();
  } catch (const std::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Exception: %hs", function, error.what());
  } catch (...) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Unknown exception", function);
  }
  return DP_API_INVALID_ARGUMENTS;
}

}  // namespace

DpApiResult EventSender::SendIpc(unsigned type, const std::string& body) {
  constexpr const char16_t* kFunction = u"EventSender::SendIpc";
  if (!g_ipcLoaded.load(std::memory_order_acquire)) {
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, &error) != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load %hs: %d", kFunction,
                         error.library, static_cast<int>(error.code));
      return DP_API_LOAD_FAILED;
    }
    g_ipcLoaded.store(true, std::memory_order_release);
  }
  auto options = SendOptions();
  ReplyMessage reply;
  if (reply.handle == nullptr) return DP_API_NOT_DELIVERED;
  int sent = BexloSend(kMetricsChannel, kServicesScope, type, body.data(), body.size(),
                       reply.handle, &options);
  if (sent != BEXLO_OK) {
    // No server of that name is the ordinary state while the metrics service is off.
    if (sent != BEXLO_NO_SUCH_SERVER)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to send to '%hs': %d", kFunction,
                         kMetricsChannel, sent);
    return DP_API_NOT_DELIVERED;
  }
  // The plug-in's answer: taken, not taken now (its queue or this account's share of it full),
  // or never (the message is beyond the largest event it takes).
  int answer = BexloMessageGetReturnCode(reply.handle);
  if (answer == 0) return DP_API_OK;
  if (answer == BEXLO_MESSAGE_TOO_LARGE) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: The event of %Iu bytes is too large", kFunction,
                       body.size());
    return DP_API_INVALID_ARGUMENTS;
  }
  return DP_API_NOT_DELIVERED;
}

}  // namespace ostrel

using ostrel::EventSender;
using ostrel::Guarded;

extern "C" {

void TolmDpApi_DelayLoadInitialize(void) {}

DpApiResult TolmDpApi_MetricsRecordEvent(int32_t familyId, const char16_t* name) {
  return Guarded(u"TolmDpApi_MetricsRecordEvent",
                 [&] { return EventSender::SendMinorEvent(familyId, name); });
}

DpApiResult TolmDpApi_MetricsRecordMajorEvent(int32_t, const char16_t* actionId,
                                              const char16_t* data) {
  return TolmDpApi_ApplicationAction(actionId, data, nullptr, 0);
}

DpApiResult TolmDpApi_Telemetry(const char16_t* name, const char16_t* version,
                                const char16_t* details) {
  return Guarded(u"TolmDpApi_Telemetry",
                 [&] { return EventSender::SendTelemetry(name, version, details); });
}

DpApiResult TolmDpApi_TelemetrySendWithAgentID(const char16_t* name, const char16_t*,
                                               const char16_t* details) {
  return TolmDpApi_Telemetry(name, u"default_version", details);
}

DpApiResult TolmDpApi_TelemetrySendWithAgentIDAndToken(const char16_t* name,
                                                       const char16_t* version, const char16_t*,
                                                       const char16_t* details, const char16_t*) {
  return TolmDpApi_Telemetry(name, version, details);
}

DpApiResult TolmDpApi_ApplicationAction(const char16_t* actionId, const char16_t* data,
                                        const DpApiError* error, uint32_t flags) {
  return Guarded(u"TolmDpApi_ApplicationAction", [&] {
    return EventSender::SendApplicationAction(actionId, data, error, flags, nullptr);
  });
}

DpApiResult TolmDpApi_ApplicationActionAsUser(const char16_t* actionId, const char16_t* data,
                                              const DpApiError* error, uint32_t flags,
                                              const char16_t* sid) {
  if (sid == nullptr) return DP_API_INVALID_ARGUMENTS;
  return Guarded(u"TolmDpApi_ApplicationActionAsUser", [&] {
    return EventSender::SendApplicationAction(actionId, data, error, flags, sid);
  });
}

DpApiResult TolmDpApi_UserInteractionView(const char16_t* viewId, const char16_t* data,
                                          const DpApiError* error, uint32_t flags) {
  return Guarded(u"TolmDpApi_UserInteractionView", [&] {
    return EventSender::SendUserInteraction(false, viewId, nullptr, data, error, flags);
  });
}

DpApiResult TolmDpApi_UserInteractionClick(const char16_t* viewId, const char16_t* elementId,
                                           const char16_t* data, const DpApiError* error,
                                           uint32_t flags) {
  return Guarded(u"TolmDpApi_UserInteractionClick", [&] {
    return EventSender::SendUserInteraction(true, viewId, elementId, data, error, flags);
  });
}

DpApiResult TolmDpApi_Uninstall(const DpApiError* error, uint32_t flags) {
  return Guarded(u"TolmDpApi_Uninstall", [&] { return EventSender::SendUninstall(error, flags); });
}

DpApiResult TolmDpApi_TrackApplicationAction(const char16_t* actionId, const DpApiError* error,
                                             const char16_t* data) {
  return TolmDpApi_ApplicationAction(actionId, data, error, 0);
}

DpApiResult TolmDpApi_TrackUserInteractionView(const char16_t* viewId, const char16_t* data,
                                               const DpApiError* error) {
  return TolmDpApi_UserInteractionView(viewId, data, error, 0);
}

DpApiResult TolmDpApi_TrackUserInteractionClick(const char16_t* viewId, const char16_t* elementId,
                                                const char16_t* data, const DpApiError* error) {
  return TolmDpApi_UserInteractionClick(viewId, elementId, data, error, 0);
}

}  // extern "C"
