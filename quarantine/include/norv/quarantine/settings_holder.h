// The quarantine plug-in's one settings-store handle: product "vessa", account "S-1-5-18",
// client "NORV Quarantine Handler Settings", opened at construction. A failed open is not
// reported here; it shows as failing settings calls. Shared by everything of the plug-in that
// reads or writes settings.
// Threads: as TolmZendraSettings; the last error is that of the latest call on any thread.
#pragma once

#include "norv/zendra_settings.h"

namespace norv::quarantine_handler {

class TolmZendraSettingsHolder : public TolmZendraSettings {
 public:
  TolmZendraSettingsHolder();
};

}  // namespace norv::quarantine_handler
