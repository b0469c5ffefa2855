// What the event log's parts share inside the stand-in.
#pragma once

#include "win32/eventlog.h"

namespace win32::eventlog {

// The declaration of an event id, or null.
const EventDeclaration* FindEvent(const ProviderDeclaration& provider, USHORT id);

}  // namespace win32::eventlog
