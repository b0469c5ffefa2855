// The metrics plug-in's cache folder (spool, intake journal, counters file): made by the service
// with its final owner and mode, and checked before anything in it is used. Thread-safe (no
// state); called once at the plug-in's initialisation.
#pragma once

#include <string>

namespace dulvane {

// True when the (Windows) folder is the service's own: a folder owned by an administrator and
// writable by no other account, made (with its missing parents, each mode 0700 whatever the
// umask) when missing. False (logged) for a link, a file, a folder of another account or one that
// others may write, or a folder that cannot be made.
bool PrepareCacheFolder(const std::u16string& folder);

}  // namespace dulvane
