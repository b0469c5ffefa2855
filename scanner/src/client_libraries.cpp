/*
 * Loads the client libraries the scanner needs through their delay-load init functions, in a fixed
 * order, and reports whether they all loaded.
 */
#include "scanner/client_libraries.h"

#include "norv/logging/log.h"

namespace tavrel {
namespace imports {

NORV_DELAY_IMPORT(kBexlo, void(), TOLMIPCDelayLoadInitialize);
NORV_DELAY_IMPORT(kOstrel, void(), TolmDpApi_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);

}  // namespace imports

bool LoadClientLibraries() {
  for (void (*init)() :
       {imports::TOLMIPCDelayLoadInitialize, imports::TolmDpApi_DelayLoadInitialize,
        imports::TolmZendra_DelayLoadInitialize}) {
    // Fresh for each library, so the log names the one that failed. The first failure ends the
    // loop and later libraries are not tried.
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(kClientLibraryFamily, init, &error) != 0) {
      NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to delay load api %hs. Error: %d",
                         "DelayLoads", error.library, static_cast<int>(error.code));
      return false;
    }
  }
  return true;
}

}  // namespace tavrel
