// Fuzz target of the sinks' off and flood filters, whose objects come from the settings store:
// the first byte picks the filter, the next eight the clock's start and the step between alerts,
// the rest is the object's text. Any text loads or leaves the filter as it was, and the filter
// then answers for alerts at any time without a crash or overflow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "norv/string.h"
#include "sink_filters.h"

namespace {

int64_t g_clock = 0;

class FuzzOff : public norv::alerts::SinkFilterOff {
 public:
  FuzzOff() : SinkFilterOff(u"windows.alerts.fuzz.off") {}
};

class FuzzFlood : public norv::alerts::SinkFilterFlood {
 public:
  FuzzFlood() : SinkFilterFlood(u"windows.alerts.fuzz.flood") {}
  int64_t now() override { return g_clock; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  // Made once: a filter binds the settings client on its first construction.
  static FuzzOff* const off = new FuzzOff();
  static FuzzFlood* const flood = new FuzzFlood();
  norv::alerts::SinkFilterBase* filter = data[0] % 2 == 0
                                             ? static_cast<norv::alerts::SinkFilterBase*>(off)
                                             : static_cast<norv::alerts::SinkFilterBase*>(flood);
  uint32_t start = 0;
  uint32_t step = 0;
  std::memcpy(&start, data + 1, 4);
  std::memcpy(&step, data + 5, 4);
  // The process's monotonic clock: from zero up to far beyond any uptime.
  g_clock = static_cast<int64_t>(start) << 24;
  filter->loadText(
      NorvString::Utf8ToWide(std::string(reinterpret_cast<const char*>(data + 9), size - 9)));
  norv::alerts::IFilter* asked = filter;
  for (const char* type : {"", "a", "av", "av.detection", "status.engine", "av.detection"}) {
    asked->isAllowed(type);
    g_clock += step;
  }
  asked->undoLastPass("av.detection");
  asked->isAllowed("av.detection");
  filter->loadText(u"");
  return 0;
}
