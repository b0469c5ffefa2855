/*
 * Converts between UTF-8 and UTF-16, statelessly. One pair of functions decodes and encodes by
 * hand; the strict and replacing variants share a helper that calls MultiByteToWideChar twice,
 * first to measure and then to fill.
 */
#include "win32/utf.h"

#include "win32/text.h"

namespace win32 {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
      size_t k = 1;
      for (; k < need && i + k < text.size(); ++k) {
        auto cb = static_cast<unsigned char>(text[i + k]);
        if ((cb & 0xC0) != 0x80) break;
        v = (v << 6) | (cb & 0x3F);
      }
      // Rejects truncated, overlong and too large values: E0 80 80 decodes to 0, F4 90 80 80 to
      // 0x110000.
      if (k == need && !(need == 3 && v < 0x800) && !(need == 4 && (v < 0x10000 || v > 0x10FFFF))) {
        c = v;
        len = need;
      } else {
        // Skips only the bytes accepted so far, at least the lead, so E2 82 41 gives U+FFFD and
        // then 'A'.
        len = k;
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

namespace {

// One MultiByteToWideChar conversion of the whole text after `reserved` zero units; empty when it
// fails or converts to nothing.
std::u16string ConvertUtf8(std::string_view text, DWORD flags, size_t reserved) {
  // The system call counts in int; a longer text cannot be converted in one call.
  if (text.empty() || text.size() > 0x7FFFFFFF) return std::u16string();
  const int length = static_cast<int>(text.size());
  // With an explicit length, no terminator is counted or written.
  const int count = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
  if (count <= 0) return std::u16string();
  std::u16string result(reserved + static_cast<size_t>(count), u'\0');
  const int written =
      MultiByteToWideChar(CP_UTF8, flags, text.data(), length, result.data() + reserved, count);
  if (written <= 0) return std::u16string();
  result.resize(reserved + static_cast<size_t>(written));
  return result;
}

}  // namespace

// Malformed input fails the call, so it returns the same empty string as empty input.
std::u16string Utf8ToUtf16Strict(std::string_view text) {
  return ConvertUtf8(text, MB_ERR_INVALID_CHARS, 0);
}

// Callers must check for an empty result before filling the reserved units, which are then absent
// too.
std::u16string Utf8ToUtf16Replacing(std::string_view text, size_t reserved) {
  return ConvertUtf8(text, 0, reserved);
}

// Counts code units, so a surrogate pair is two; a non-null text must end in a zero unit.
size_t U16Length(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace win32
