// Wide (UTF-16) text to and from the UTF-8 of JSON strings, with the system's UTF-8 conversion,
// and the JSON member form of wide text. Thread-safe: no state.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "norv/quarantine/json_structs.h"

namespace norv::json_structs {

// UTF-16 to UTF-8; "" for "". Unpaired surrogates become U+FFFD. Throws std::runtime_error
// ("Cannot get buffer size needed for conversion from UTF16 to UTF8", "Cannot convert string
// from UTF16 to UTF8") when the system conversion fails.
std::string toUtf8(const std::u16string& text);
// UTF-8 to UTF-16; "" for "". Invalid sequences become U+FFFD. Throws std::runtime_error
// ("Cannot get buffer size needed for conversion from UTF8 to UTF16", "Cannot convert string
// from UTF8 to UTF16") when the system conversion fails.
std::u16string toUtf16(const std::string& text);

// A wide text member is a JSON string holding its UTF-8 form.
template <>
struct JsonCodec<std::u16string> {
  static nlohmann::json write(const std::u16string& value) { return toUtf8(value); }
  static bool read(const nlohmann::json& json, std::u16string& value) {
    if (!json.is_string()) return false;
    value = toUtf16(json.get_ref<const std::string&>());
    return true;
  }
};

}  // namespace norv::json_structs
