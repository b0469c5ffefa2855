// Feeds arbitrary text, as the engine's completion of a restore or delete task, to their result
// processing and its unpacking of "status" and "err1". json-c is bound from its built file,
// without a machine's delay-load map.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imports.h"
#include "quarantine_tasks.h"
#include "win32/module.h"
#include "win32/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool bound = [] {
    gorvath_imports::kJsonC.module.store(LoadLibraryW(win32::Utf8ToUtf16(JSONC_PATH).c_str()));
    return gorvath_imports::kJsonC.module.load() != nullptr;
  }();
  if (!bound) std::abort();
  std::string text(reinterpret_cast<const char*>(data), size);
  json_object* result = gorvath_imports::json_tokener_parse(text.c_str());
  gorvath::QuarantineRestoreTask restore(1, 3);
  gorvath::QuarantineDeleteTask remove(1);
  bool restored = restore.ProcessEndTaskResult(result);
  bool removed = remove.ProcessEndTaskResult(result);
  // Both read the same result alike; success needs an unpacked status 0 and no error.
  if (restored != removed || restore.IsSuccess() != remove.IsSuccess()) std::abort();
  if (restore.IsSuccess() && (!restored || restore.status() != 0 || restore.error() != 0))
    std::abort();
  if (result == nullptr && (restored || restore.status() != -1)) std::abort();
  if (result != nullptr) gorvath_imports::json_object_put(result);
  return 0;
}
