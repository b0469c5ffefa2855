/*
 * Wraps a benchmark's body in the store's lifetime: the host is up before `before` runs, and the
 * handle is closed before the host is stopped.
 */
#include "support/store_handle.h"

#include <cstdio>

#include "support/machine_root.h"
#include "support/store_host.h"

namespace bench {

int RunOnStoreHandle(const char* program, const std::string& garrowPath, const char16_t* owner,
                     const std::function<bool()>& before,
                     const std::function<int(TolmZendraHandle)>& body) {
  pid_t store = StartStore(garrowPath);
  if (store < 0) {
    std::fprintf(stderr, "%s: the store did not start\n", program);
    return 1;
  }
  // Stays 1 unless the body runs, so a refused `before` and a failed open both fall through to
  // StopProcess.
  int status = 1;
  if (!before || before()) {
    int error = -1;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", owner, &error);
    if (handle == nullptr)
      std::fprintf(stderr, "%s: no handle on the store: %d\n", program, error);
    else
      status = body(handle);
    TolmZendra_CloseHandle(handle);
  }
  StopProcess(store);
  return status;
}

}  // namespace bench
