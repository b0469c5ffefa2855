// The test-only failure table of the file calls.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "file_internal.h"
#include "win32/path.h"

namespace win32 {
namespace {

// Holds errors that tests attach to a pair of path and operation, for the file calls to ask about.
// Injection stores under the normalised full path and lookup builds the same key, while the atomic
// flag tells callers whether asking is worthwhile.
struct FailureTable {
  std::mutex mutex;  // guards failures
  std::map<std::pair<std::u16string, int>, DWORD> failures;
  std::atomic<bool> any{false};
};

FailureTable& Table() {
  static auto* table = new FailureTable;  // never destroyed: used during exit
  return *table;
}

// Makes equal paths compare equal: "c:\logs\" and "C:\Logs" both become "C:\LOGS". The length
// limit keeps the backslash of a root such as "C:\".
std::u16string Key(std::u16string_view fullPath) {
  std::u16string key(fullPath);
  for (char16_t& c : key) c = detail::FoldCase(c);
  while (key.size() > 3 && key.back() == u'\\') key.pop_back();
  return key;
}

}  // namespace

namespace testing_hooks {

void InjectFileFailureForTesting(std::u16string_view windowsPath, FileOperation operation,
                                 DWORD error) {
  PreserveLastError keep;
  auto full = FullWindowsPath(windowsPath);
  if (!full) return;
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  table.failures[{Key(*full), static_cast<int>(operation)}] = error;
  table.any = true;
}

void ClearFileFailuresForTesting() {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  table.failures.clear();
  table.any = false;
}

}  // namespace testing_hooks

namespace detail {

bool AnyFileFailureInjected() { return Table().any.load(std::memory_order_relaxed); }

DWORD InjectedFileFailure(std::u16string_view fullWindowsPath, testing_hooks::FileOperation op) {
  auto& table = Table();
  // Skips the lock and the key when nothing is injected. Relaxed order suffices because the map is
  // read only under the mutex.
  if (!table.any.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(table.mutex);
  auto it = table.failures.find({Key(fullWindowsPath), static_cast<int>(op)});
  return it == table.failures.end() ? 0 : it->second;
}

}  // namespace detail
}  // namespace win32
