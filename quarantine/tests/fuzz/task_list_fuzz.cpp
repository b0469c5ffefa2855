// libFuzzer target for the reader of the remote quarantine order's task list: the bytes are the
// text of the order's ".params". The reader either throws one of the JSON library's errors or
// gives tasks whose two action flags are always set (tolm_fuzz; run it with scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norv/quarantine/remote_action.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string params(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& task : norv::fennick::parseTaskList(params)) {
      Check(task.deleteFlag.has_value() && task.restoreFlag.has_value());
      Check(!(*task.deleteFlag && *task.restoreFlag));
    }
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
