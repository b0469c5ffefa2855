/*
 * Converts rule names between UTF-16 strings and JSON text in UTF-8, with parse failures turned
 * into a message.
 */
#include "rule_name_list.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "norv/json_bounds.h"
#include "norv/string.h"

namespace rule_name_list {

bool Parse(std::string_view text, std::vector<std::u16string>& names, std::string& error) {
  names.clear();
  try {
    nlohmann::json value = NorvJson::ParseOrThrow(text);
    // get throws when the value is not an array or an element is not a string, so the catch below
    // covers syntax and type errors alike.
    std::vector<std::string> items = value.get<std::vector<std::string>>();
    names.reserve(items.size());
    for (const std::string& item : items) names.push_back(NorvString::Utf8ToWide(item));
    return true;
  } catch (const std::exception& exception) {
    names.clear();
    error = exception.what();
    return false;
  }
}

std::string Serialize(const std::vector<std::u16string>& names) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::u16string& name : names) array.push_back(NorvString::WideToUtf8(name));
  // Indent -1 keeps the text on one line; replace writes U+FFFD for invalid UTF-8, where the
  // default handler would throw.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace rule_name_list
