// Fuzz target of the colours of the customization texts (NorvUI::ParseColor): the input is the
// text as UTF-16 (two bytes a character, little-endian). Every text gives a colour of red, green
// and blue only; a text shorter than six characters gives the default colour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvui/norvui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const NorvUI::COLORREF colour = NorvUI::ParseColor(text);
  if ((colour & 0xFF000000u) != 0) std::abort();
  if (text.size() < 6 && colour != NorvUI::RGB(203, 86, 195)) std::abort();
  return 0;
}
