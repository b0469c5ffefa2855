/*
 * Holds one process-wide, replaceable opener for elevated handles; storing null brings back the
 * client's own.
 */
#include "zendra_settings/scoped_settings.h"

#include <atomic>

namespace ZendraSettings {
namespace {

std::atomic<OpenHandleFunction> g_elevatedOpen{nullptr};

}  // namespace

OpenHandleFunction ElevatedOpen() {
  // Loaded once, so the check and the returned value agree.
  OpenHandleFunction open = g_elevatedOpen.load();
  return open != nullptr ? open : &TolmZendra_OpenElevatedHandle;
}

void SetElevatedOpenForTesting(OpenHandleFunction open) { g_elevatedOpen.store(open); }

}  // namespace ZendraSettings
