/*
 * Converts text between UTF-16 and UTF-8 with the Windows conversion calls and puts those
 * conversions behind readers and writers for JSON values. Each conversion asks for the size first,
 * allocates exactly that much, then converts and checks the count again. The JSON readers test the
 * value's kind themselves, so a wrongly typed member reaches callers as the JSON library's own
 * exception.
 */
#include "trabo/json_text.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "win32/text.h"

namespace norv::trabo::common {

std::string utf16ToUtf8(std::u16string_view text) {
  // The Windows calls fail for a count of zero, so without this return an empty text would be
  // reported as a conversion error.
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF16 to UTF8");
  const auto* units = reinterpret_cast<LPCWSTR>(text.data());
  const int count = static_cast<int>(text.size());
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate converts to U+FFFD, so a text of any
  // shape gives a record instead of a failed one.
  const int size = WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF16 to UTF8");
  // The count is passed explicitly, so no terminating NUL is counted or written. One unit U+00E9
  // gives a size of 2.
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, units, count, out.data(), size, nullptr, nullptr) != size)
    throw std::runtime_error("Cannot convert string from UTF16 to UTF8");
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF8 to UTF16");
  const int count = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), count, nullptr, 0);
  if (size <= 0)
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF8 to UTF16");
  std::u16string out(static_cast<size_t>(size), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), count, reinterpret_cast<LPWSTR>(out.data()),
                          size) != size)
    throw std::runtime_error("Cannot convert string from UTF8 to UTF16");
  return out;
}

nlohmann::json toJsonText(std::u16string_view text) {
  if (text.empty()) return nlohmann::json(std::string());
  return nlohmann::json(utf16ToUtf8(text));
}

std::u16string fromJsonText(const nlohmann::json& value) {
  if (!value.is_string())
    throw nlohmann::json::type_error::create(
        302, std::string("type must be string, but is ") + value.type_name(), &value);
  // Borrows the string inside the value instead of copying it; the reference is good only while
  // the value lives.
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return {};
  return utf8ToUtf16(text);
}

int64_t readJsonInteger(const nlohmann::json& value, const char* member) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      // 18446744073709551615 comes back as -1.
      return static_cast<int64_t>(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      // -2.7 becomes -2 here. NaN fails both comparisons below, so the negated test sends it to
      // the range error along with the infinities.
      const double number = std::trunc(value.get<double>());
      // The cast is defined only inside the signed range; 2^63 itself is outside.
      if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        throw nlohmann::json::out_of_range::create(
            406, std::string("number out of range in member \"") + member + "\"", &value);
      return static_cast<int64_t>(number);
    }
    // Null, booleans and strings end here; a string such as "5" is not converted.
    default:
      throw nlohmann::json::type_error::create(
          302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
}

}  // namespace norv::trabo::common
