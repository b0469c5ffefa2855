// Feeds arbitrary text, as the engine's completion of a list task, to the parse in runs (which
// must give what the whole parse gives), the list processing (with the parse of every element
// and its time), and the text itself to the time reader. json-c is
// bound from its built file, without a machine's delay-load map.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imports.h"
#include "json.h"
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
  bool ok = false;
  gorvath::QuarantineListTask::ParseTime(text, &ok);
  json_object* result = gorvath_imports::json_tokener_parse(text.c_str());
  json_object* inRuns = gorvath::ParseTaskResult(text.c_str(), 1, 3);
  if ((result == nullptr) != (inRuns == nullptr)) std::abort();
  if (result != nullptr) {
    std::string whole = gorvath_imports::json_object_to_json_string(result);
    if (whole != gorvath_imports::json_object_to_json_string(inRuns)) std::abort();
    gorvath_imports::json_object_put(inRuns);
  }
  gorvath::QuarantineListTask task;
  bool processed = task.ProcessEndTaskResult(result);
  // A list is only as long as the result's array, and a failed one is never a success.
  if (processed != task.IsSuccess()) std::abort();
  if (result == nullptr && (processed || !task.items().empty())) std::abort();
  if (task.items().size() > size) std::abort();
  if (result != nullptr) gorvath_imports::json_object_put(result);
  return 0;
}
