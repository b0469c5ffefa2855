// The settings upstream plug-in library's one export. The tests' plug-in (CAMBERL_FOR_TESTING,
// CamberlForTesting.so) takes the first crawl's delay from FirstCrawlDelayMsForTesting of its
// registry configuration, so that a test sees a crawl without waiting for the product's delay;
// the product's plug-in has no such value to read.
#include "camberl.h"
#include "norv/logging/log.h"

namespace {
__attribute__((destructor)) void CloseCamberlLog() { NorvTolmLog_Close(); }
}  // namespace

#if defined(CAMBERL_FOR_TESTING) && CAMBERL_FOR_TESTING
#include "norv/string.h"
#include "norv/win32_registry.h"

namespace {

class CamberlForTesting : public camberl::Camberl {
 public:
  bool PluginInitialize() override {
    char path[260] = {0};
    const HosterCallbacks* callbacks = GetHostCallbacks();
    if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
      callbacks->GetPluginConfigurationPath(GetIdentity(), path, sizeof(path));
    path[sizeof(path) - 1] = '\0';
    Win32Registry registry;
    uint32_t delay = 0;
    if (path[0] != '\0' &&
        registry.ReadDword(NorvString::AnsiToWide(path), u"FirstCrawlDelayMsForTesting", &delay))
      SetFirstCrawlDelayMsForTesting(delay);
    return Camberl::PluginInitialize();
  }
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(CamberlForTesting)
#else
NORV_HOSTER_PLUGIN_ENTRY(camberl::Camberl)
#endif
