#include "sqlite_wal.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace win32::detail {

bool UseWriteAheadLog(sqlite3* db, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    sqlite3_stmt* stmt = nullptr;
    int step = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
    if (step == SQLITE_OK) step = sqlite3_step(stmt);
    const auto* mode =
        step == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : nullptr;
    bool done = mode != nullptr && std::strcmp(mode, "wal") == 0;
    sqlite3_finalize(stmt);
    if (done) return true;
    if ((step != SQLITE_ROW && step != SQLITE_BUSY) || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace win32::detail
