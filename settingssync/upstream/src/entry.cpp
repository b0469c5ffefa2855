// The settings upstream plug-in library's one export.
#include "camberl.h"
#include "norv/logging/log.h"

namespace {
__attribute__((destructor)) void CloseCamberlLog() { NorvTolmLog_Close(); }
}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(camberl::Camberl)
