#include "norv/version.h"

#include <optional>
#include <tuple>
#include <vector>

#include "norv/string.h"

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One part as the C runtime's wide string-to-unsigned-long conversion reads it where unsigned long
// is 32 bits: white space, an optional sign, decimal digits, and nothing after them. A magnitude
// above 32 bits is out of range; a minus sign negates the value modulo 2^32, as that conversion
// does.
std::optional<uint32_t> ParseUnsignedPart(const std::u16string& part) {
  size_t i = 0;
  while (i < part.size() && IsSpace(part[i])) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == u'+' || part[i] == u'-')) {
    negative = part[i] == u'-';
    ++i;
  }
  if (i >= part.size() || !IsDigit(part[i])) return std::nullopt;
  uint64_t value = 0;
  for (; i < part.size() && IsDigit(part[i]); ++i) {
    value = value * 10 + static_cast<uint64_t>(part[i] - u'0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (i != part.size()) return std::nullopt;
  uint32_t result = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

}  // namespace

bool Version::Parse(const std::u16string& text) {
  std::vector<std::u16string> parts = NorvString::Split(text, u'.');
  if (parts.size() > 4) return false;
  uint32_t numbers[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<uint32_t> n = ParseUnsignedPart(parts[i]);
    if (!n) return false;
    numbers[i] = *n;
  }
  major_ = numbers[0];
  minor_ = numbers[1];
  build_ = numbers[2];
  revision_ = numbers[3];
  return true;
}

bool Version::Parse(const std::string& text) {
  // Text that is not UTF-8 converts to nothing and so fails as an empty text does.
  return Parse(NorvString::Utf8ToWide(text));
}

bool Version::operator==(const Version& other) const {
  return std::tie(major_, minor_, build_, revision_) ==
         std::tie(other.major_, other.minor_, other.build_, other.revision_);
}

bool Version::operator>(const Version& other) const {
  return std::tie(major_, minor_, build_, revision_) >
         std::tie(other.major_, other.minor_, other.build_, other.revision_);
}
