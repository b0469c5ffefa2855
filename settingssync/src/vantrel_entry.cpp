// The plug-in entry of Vantrel. The tests' build (VANTREL_FOR_TESTING) takes the delay of the
// product-information retries from VANTREL_PRODUCT_INFO_RETRY_MS_FOR_TESTING, so that a test sees
// several retries without waiting a minute for each.
#include "settings_converter_plugin.h"

#if defined(VANTREL_FOR_TESTING) && VANTREL_FOR_TESTING
#include <cstdlib>
#include <memory>

#include "settingssync/system_settings_converter.h"

namespace {

class SettingsConverterPluginForTesting : public SettingsConverterPlugin {
 protected:
  std::unique_ptr<SystemSettingsConverter> createSystemConverter() override {
    std::unique_ptr<SystemSettingsConverter> converter =
        SettingsConverterPlugin::createSystemConverter();
    if (const char* delay = std::getenv("VANTREL_PRODUCT_INFO_RETRY_MS_FOR_TESTING"))
      converter->setProductInfoRetryMsForTesting(std::strtoll(delay, nullptr, 10));
    return converter;
  }
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(SettingsConverterPluginForTesting)
#else
NORV_HOSTER_PLUGIN_ENTRY(SettingsConverterPlugin)
#endif
