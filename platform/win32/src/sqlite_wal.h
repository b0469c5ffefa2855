// Switching a database file that several processes open to SQLite's write-ahead log.
#pragma once

#include <sqlite3.h>

namespace win32::detail {

// Puts db into write-ahead-log mode; true once it is. While another process holds the file (one
// that makes the same new file at the same moment), SQLite refuses the switch at once, without
// its busy handler: BUSY, or the mode it keeps. This waits for that process up to timeoutMs, as
// a write would.
bool UseWriteAheadLog(sqlite3* db, int timeoutMs);

}  // namespace win32::detail
