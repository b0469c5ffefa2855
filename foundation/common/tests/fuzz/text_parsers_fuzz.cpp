// libFuzzer target for the text parsers that read outside bytes: strict Base64 and Base64url
// decoding, version parsing (narrow and wide), command-line splitting, multi-string lists, UTF-8
// conversion and ISO time stamps. The first byte picks the parser; the rest is its input
// (tolm_fuzz; run it with scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "norv/base64.h"
#include "norv/iso_timestamp.h"
#include "norv/string.h"
#include "norv/version.h"

namespace {

std::u16string AsWide(const uint8_t* data, size_t size) {
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return wide;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  const std::string narrow(reinterpret_cast<const char*>(data), size);

  switch (selector % 7) {
    case 0: {
      int padding = -1;
      bool valid = NorvString::IsValidBase64(narrow, padding);
      std::vector<uint8_t> bytes = NorvString::Base64Decode(narrow);
      Check(valid || bytes.empty());
      Check(padding >= 0 && padding <= 2);
      if (valid) {
        Check(bytes.size() == narrow.size() / 4 * 3 - static_cast<size_t>(padding));
        // Encoding the bytes again gives a text that decodes to the same bytes.
        std::string again = NorvString::Base64Encode(bytes.data(), bytes.size());
        Check(NorvString::Base64Decode(again) == bytes);
      }
      break;
    }
    case 1:
      NorvString::Base64UrlDecode(narrow);
      break;
    case 2: {
      Version v(1, 2, 3, 4);
      if (!v.Parse(narrow)) Check(v == Version(1, 2, 3, 4));
      Version w(1, 2, 3, 4);
      w.Parse(AsWide(data, size));
      break;
    }
    case 3: {
      std::u16string line = AsWide(data, size);  // c_str() ends it at the first NUL unit
      std::vector<std::u16string> args;
      NorvString::SplitCommandLine(line.c_str(), args);
      for (const auto& a : args) Check(a.size() <= line.size());
      break;
    }
    case 4: {
      std::u16string list = AsWide(data, size);
      std::vector<std::u16string> items = NorvString::MultiSzToVector(list.data(), list.size());
      std::u16string out;
      Check(NorvString::VectorToMultiSz(items, out));
      Check(NorvString::MultiSzToVector(out.data(), out.size()) == items);
      break;
    }
    case 5: {
      std::u16string wide = NorvString::Utf8ToWide(narrow);
      if (!wide.empty()) Check(NorvString::WideToUtf8(wide) == narrow);
      break;
    }
    case 6:
      FormatIsoTimestamp(ParseIsoTimestamp(narrow));
      break;
  }
  return 0;
}
