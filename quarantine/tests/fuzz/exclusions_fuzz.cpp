// libFuzzer target for the reader of the exclusion lists that restored items join: the first byte
// picks the list (even: files by "path", odd: applications by "name"), the rest is the list's
// text as the store holds it. A list that reads is written back in its kept form, which must read
// again to the same entries (tolm_fuzz; run it with scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "norv/quarantine/quarantine_table.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* key = (data[0] % 2 == 0) ? "path" : "name";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<norv::fennick::ExclusionEntry> list;
  try {
    list = norv::fennick::parseExclusionList(text, key);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string written = norv::fennick::exclusionListText(list, key);
  const auto again = norv::fennick::parseExclusionList(written, key);
  Check(again.size() == list.size());
  Check(norv::fennick::exclusionListText(again, key) == written);
  return 0;
}
