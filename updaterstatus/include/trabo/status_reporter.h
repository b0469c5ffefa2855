// Sends the status events of the software updater's status calls to the status channel over the
// messaging library, which is loaded on the first send through the delay-load map (family 100).
// No state: report may run on any thread, several at once.
#pragma once

#include "trabo/status_record.h"

namespace norv::trabo::handler {

// The channel the status events go to, in the services' session.
inline constexpr char kStatusChannel[] = "grelvo\\IPC\\091FE86C-7D1C-401D-B5D0-2011993C6183";

class StatusReporter {
 public:
  virtual ~StatusReporter();

  // Logs the record's event text and sends it without its terminating NUL. True when the
  // messaging library accepted it; false, with an error line, when the send failed or the
  // library could not be loaded (the caller then keeps the record).
  virtual bool report(const common::StatusRecord& record);
};

}  // namespace norv::trabo::handler
