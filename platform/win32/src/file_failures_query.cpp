// The test-only failure table asked by callers that reach a file without the file calls (the
// log files open and write their descriptors themselves), so that an injected failure reaches
// them as it reaches CreateFileW and WriteFile.
#include "file_internal.h"
#include "win32/file_for_testing.h"
#include "win32/path.h"

namespace win32::testing_hooks {

DWORD InjectedFileFailureForTesting(std::u16string_view windowsPath, FileOperation operation) {
  if (!detail::AnyFileFailureInjected()) return 0;
  PreserveLastError keep;
  auto full = FullWindowsPath(windowsPath);
  if (!full) return 0;
  return detail::InjectedFileFailure(*full, operation);
}

}  // namespace win32::testing_hooks
