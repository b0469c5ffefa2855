// The decision of the host-manager plug-in for one controlled plug-in: from the results of reading
// its activation setting and its activation status, whether to enable it, disable it or leave it
// as it is. No state; any thread.
#pragma once

namespace fostrel {

enum class Activation { kLeaveAlone, kEnable, kDisable };

// A read: its result code (0 success) and the value read (the default false on failure).
struct BoolRead {
  int error;
  bool value;
};

// A failed setting read leaves the plug-in alone; a status read that cannot reach the store
// (ServerUnreachable) too, while any other failure of it takes the setting's value as the status.
// Either true enables; both false disable.
Activation DecideActivation(BoolRead setting, BoolRead status);

}  // namespace fostrel
