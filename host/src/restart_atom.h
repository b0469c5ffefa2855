// The host's restart marker: a name that, once added, is found by every later host of the same
// account until the machine restarts, as a global atom of the window station is. The machine
// has no atom table yet, so the marker is a small file of the machine's state folder tagged with
// the boot it belongs to. Thread-safe.
#pragma once

#include <string>

namespace garrow {

// True when the marker exists already in this boot; otherwise adds it and returns false.
bool FindOrAddRestartAtom(const std::u16string& name);

}  // namespace garrow
