// The text conversions between the status handler's UTF-16 texts and the UTF-8 strings of its
// JSON, and the reading of JSON numbers into the handler's fixed-width members.
// Free functions without state; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace norv::trabo::common {

// A JSON string holding the UTF-8 form of the text; an unpaired surrogate becomes U+FFFD.
nlohmann::json toJsonText(std::u16string_view text);
// The UTF-16 form of a JSON string; invalid UTF-8 becomes U+FFFD. A value that is no string is
// the JSON library's type error 302 "type must be string, but is ...".
std::u16string fromJsonText(const nlohmann::json& value);

// UTF-16 to UTF-8 and back with the same replacement rules; throw std::runtime_error only for a
// text beyond the conversion's 2^31 units.
std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);

// A JSON number (integer, unsigned or floating, a floating value truncated toward zero) as a
// signed 64-bit value; an unsigned value above the signed range keeps its bits. Anything else is
// type error 302 "type must be number, but is ...", and a floating value outside the 64-bit range
// is the JSON library's out-of-range error 406 naming `member`.
int64_t readJsonInteger(const nlohmann::json& value, const char* member);

}  // namespace norv::trabo::common
