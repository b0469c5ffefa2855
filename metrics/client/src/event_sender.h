// The data-pipeline client's message builders: each export's arguments become one compact JSON
// body of the metrics channel, handed to SendIpc. Stateless; every function may be called from
// any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/dp_api.h"

namespace ostrel {

class EventSender {
 public:
  // Each returns a DpApiResult: 2 (one log line) when the arguments are refused, else SendIpc's.
  static DpApiResult SendMinorEvent(int32_t familyId, const char16_t* name);
  static DpApiResult SendTelemetry(const char16_t* name, const char16_t* version,
                                   const char16_t* details);
  // Type 2, or type 5 with "sid" when `sid` is not null.
  static DpApiResult SendApplicationAction(const char16_t* actionId, const char16_t* data,
                                           const DpApiError* error, uint32_t flags,
                                           const char16_t* sid);
  // `click` false: a view (the element id is not used).
  static DpApiResult SendUserInteraction(bool click, const char16_t* viewId,
                                         const char16_t* elementId, const char16_t* data,
                                         const DpApiError* error, uint32_t flags);
  static DpApiResult SendUninstall(const DpApiError* error, uint32_t flags);

  // Sends the body as one message of the type: 0 delivered, 1 the messaging library could not
  // be loaded, 3 not delivered. Defined by the library (over the messaging library) and by the
  // fuzz target.
  static DpApiResult SendIpc(unsigned type, const std::string& body);
};

}  // namespace ostrel
