// Fuzz target for DragQueryFileW: the input is the global memory block of a CF_HDROP medium as a
// damaged data object may hand it over. Every name must be read within the block, with lengths
// that agree between the size query and the copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win32/menu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HGLOBAL block = GlobalAlloc(GHND, size);
  if (block == nullptr) return 0;
  if (size > 0) {
    std::memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
  }
  UINT count = DragQueryFileW(block, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count && i < 64; ++i) {
    UINT length = DragQueryFileW(block, i, nullptr, 0);
    std::vector<char16_t> name(length + 1);
    if (DragQueryFileW(block, i, name.data(), length + 1) != length) std::abort();
    char16_t small[4];
    if (DragQueryFileW(block, i, small, 4) > 3) std::abort();
  }
  if (DragQueryFileW(block, count, nullptr, 0) != 0) std::abort();
  GlobalFree(block);
  return 0;
}
