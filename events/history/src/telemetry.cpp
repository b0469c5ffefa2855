// The reports go out through the client's own channel to the metrics plug-in; a report that cannot
// go out is logged and never fails the caller.
#include "telemetry.h"

#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "ostrel/dp_api.h"

namespace telemetry_imports {
NORV_DELAY_LOAD_LIBRARY(kOstrel, "Ostrel_32.dll", DelayUnload::kNotSupported);
// This function is what Initialize hands to DelayLoadLibrary to load the library. The three report
// functions below are called only after that has succeeded.
NORV_DELAY_IMPORT(kOstrel, void(), TolmDpApi_DelayLoadInitialize);
NORV_DELAY_IMPORT(kOstrel,
                  DpApiResult(const char16_t*, const char16_t*, const DpApiError*, uint32_t),
                  TolmDpApi_UserInteractionView);
NORV_DELAY_IMPORT(kOstrel,
                  DpApiResult(const char16_t*, const char16_t*, const char16_t*, const DpApiError*,
                              uint32_t),
                  TolmDpApi_UserInteractionClick);
NORV_DELAY_IMPORT(kOstrel,
                  DpApiResult(const char16_t*, const char16_t*, const DpApiError*, uint32_t),
                  TolmDpApi_ApplicationAction);
}  // namespace telemetry_imports

namespace Telemetry {
namespace {

constexpr int kDelayLoadFamily = 100;
constexpr char16_t kView[] = u"event_history";

// Touched only from the one thread that reports (see the header).
bool g_loaded = false;

}  // namespace

// Only success is remembered. After a failure g_loaded stays false, so the next report tries to
// load again and logs again if that fails too.
bool Initialize() {
  if (g_loaded) return true;
  DelayLoadErrorInfo error{};
  const int code =
      DelayLoadLibrary(kDelayLoadFamily, telemetry_imports::TolmDpApi_DelayLoadInitialize, &error);
  if (code != 0) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to load '%hs': %d", u"Telemetry::Initialize",
                       error.library, static_cast<int>(error.code));
    return false;
  }
  g_loaded = true;
  return true;
}

// Returns without a message of its own when the library is unavailable, because Initialize has
// already logged the reason. The caller gets no result in either case.
void TrackShow() {
  if (!Initialize()) return;
  const DpApiResult result =
      telemetry_imports::TolmDpApi_UserInteractionView(kView, nullptr, nullptr, 0);
  if (result != 0)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to track user interaction: %d",
                       u"Telemetry::TrackShow", static_cast<int>(result));
}

// Differs from the view report by one more name: kView says where the click happened and
// "clear_all" says which element was clicked.
void TrackClickClearAll() {
  if (!Initialize()) return;
  const DpApiResult result =
      telemetry_imports::TolmDpApi_UserInteractionClick(kView, u"clear_all", nullptr, nullptr, 0);
  if (result != 0)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to track click: %d",
                       u"Telemetry::TrackClickClearAll", static_cast<int>(result));
}

// Takes its name from the caller and, unlike the other two reports, sends no view name. The text
// is passed as a zero-terminated pointer, so an id containing a zero would be read only up to it.
void TrackApplicationAction(const std::u16string& actionId) {
  if (!Initialize()) return;
  const DpApiResult result =
      telemetry_imports::TolmDpApi_ApplicationAction(actionId.c_str(), nullptr, nullptr, 0);
  if (result != 0)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to track application action: %d",
                       u"Telemetry::TrackApplicationAction", static_cast<int>(result));
}

}  // namespace Telemetry
