// The event manifest: the providers an installation declares (names, GUIDs, channels, levels,
// keywords, field templates and events), as JSON text of this form:
//   {"providers": [{"name": "...", "guid": "{...}",
//     "channels": [{"value": 9, "name": "Application"}],
//     "levels": [{"value": 1, "name": "win:Critical"}],
//     "keywords": [{"mask": "0x8000000000000000", "name": "Alert"}],
//     "templates": {"alert": [{"name": "message", "type": "win:UnicodeString"}]},
//     "events": [{"id": 1, "version": 0, "channel": 9, "level": 1, "opcode": 0, "task": 0,
//                 "keywords": "0x8000000000000000", "template": "alert", "message": "..."}]}]}
// Not thread-safe; plain functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/eventlog.h"

namespace eventlog_tool {

// The providers of a manifest; *error says what is wrong (and where) when it gives none.
bool ReadManifest(std::string_view text, std::vector<win32::eventlog::ProviderDeclaration>* out,
                  std::string* error);

}  // namespace eventlog_tool
