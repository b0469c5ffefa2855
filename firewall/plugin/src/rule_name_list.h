// The text form of a rule-name list in the store: a JSON array of strings (UTF-8). The store's
// text is outside input: anything else is refused with a reason, never trusted. Pure functions;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rule_name_list {

// The names of the text, in order; false with `error` set (the reason) when the text is not a
// JSON array of strings, `names` then being empty.
bool Parse(std::string_view text, std::vector<std::u16string>& names, std::string& error);

// The names as a compact JSON array, in order.
std::string Serialize(const std::vector<std::u16string>& names);

}  // namespace rule_name_list
