// Fuzz target of the pack URLs taken from an update service answer: any answer text gives each
// pack type a URL or none, without a crash, and only a URL with the HTTPS scheme passes the check
// that comes before a download. Built with libFuzzer (tolm_fuzz); the corpus replays in ctest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "latebound_packages.h"
#include "update_handler.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  corlith::SpiUpdate response(u"de");
  response.impl().Parse(std::string(reinterpret_cast<const char*>(data), size));
  for (const char16_t* type : corlith::LateboundPackages::kTypes) {
    std::u16string url = corlith::LateboundPackages::PackUrl(response, type);
    if (url.find(u"%LANG%") != std::u16string::npos) std::abort();
    if (corlith::LateboundPackages::IsHttpsUrl(url)) {
      std::u16string scheme = url.substr(0, 8);
      for (char16_t& c : scheme)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (scheme != u"https://") std::abort();
    }
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif
