// Dorrin: makes the per-user hosts reload the plug-in that shows the product's icon in the
// notification area ("TrayIcon" of host 1 in every user session), as after an update of that
// plug-in. Console program; arguments are ignored; the exit code is always 0.
#include <cstdio>
#include <cstring>

#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "win32/registry.h"

namespace dorrin_garvel {
NORV_DELAY_LOAD_LIBRARY(kGarvel, "Garvel.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kGarvel, void(), TOLMHosterDelayLoadStub);
NORV_DELAY_IMPORT(kGarvel, int32_t(int32_t, uint32_t, const char*), TOLMHosterRestartPlugin);
}  // namespace dorrin_garvel

namespace {

constexpr int kFamily = 100;

void Trigger() {
  DelayLoadErrorInfo error{};
  const int loaded = DelayLoadLibrary(kFamily, dorrin_garvel::TOLMHosterDelayLoadStub, &error);
  if (loaded != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%hs': %d", u"Update::Trigger",
                       error.library[0] != 0 ? error.library : "Garvel.dll", loaded);
    return;
  }
  // The library logs how many sessions restarted it; one request, no retry.
  dorrin_garvel::TOLMHosterRestartPlugin(kFamily, 1, "TrayIcon");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: Dorrin\n"
        "Restarts the notification-area plug-in \"TrayIcon\" of the per-user hosts (host 1) in\n"
        "every user session. Other arguments are ignored; the exit status is always 0.\n");
    return 0;
  }
  win32::registry::UseFlavourView();
  NorvTolmLog_OpenW(u"Halvrin", u"Dorrin", NORV_TOLM_LOG_INFO, 0);
  Trigger();
  NorvTolmLog_Close();
  return 0;
}
