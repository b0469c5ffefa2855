// The metrics plug-in's cache folder (spool, intake journal, counters file): made by the service
// with its final owner and mode, and checked before anything in it is used. Thread-safe (no
// state); called once at the plug-in's initialisation.
#pragma once

#include <string>

namespace dulvane {

// True when the (Windows) folder is the service's own: a folder owned by an administrator and
// writable by no other account, made when missing. A link, a file, a folder of another account or
// one that others may write in its place is moved aside whole and the folder made anew (logged).
// False (logged) when a folder on its way is refused or the folder cannot be made.
bool PrepareCacheFolder(const std::u16string& folder);

}  // namespace dulvane
