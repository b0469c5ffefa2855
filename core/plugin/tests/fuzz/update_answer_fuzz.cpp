// Fuzz target of an update service answer as the plug-in reads it after a check: the
// configuration it validates (operator, product, version, provisioning group), the offered
// product version it compares with the installed one, the series it subscribes to and the pack
// URLs of an upgrade. Any answer text reads as values or defaults, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norv/version.h"
#include "update_handler.h"
#include "upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corlith::SpiUpdate response(u"en");
  corlith::SpiUpdate::Impl& impl = response.impl();
  impl.Parse(std::string(reinterpret_cast<const char*>(data), size));
  for (const char* pointer : {"/config/operator", "/config/product", "/config/version",
                              "/upgrades/win32/mossel2_version"})
    impl.GetUInt(pointer);
  if (impl.document.is_object() && impl.document.contains("config") &&
      impl.document["config"].contains("provisioning_group"))
    impl.GetWString("/config/provisioning_group");
  Version available;
  if (!available.Parse(impl.GetString("/upgrades/win32/version"))) available = Version();
  available.SetRevision(0);
  impl.GetString("/upgrades/win32/mossel2_series");
  impl.GetString("/upgrades/win32/mossel2_cookie");
  for (const corlith::PackType& type : corlith::kPackTypes) {
    if (impl.GetUrl(type.pointer).find(u"%LANG%") != std::u16string::npos) std::abort();
  }
  return 0;
}
