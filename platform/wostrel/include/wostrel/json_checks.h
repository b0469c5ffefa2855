// The check that a JSON text is one value whose objects name each member once, for every reader of
// outside JSON text that hands it to Qt: readers disagree on which value a repeated member means,
// and Qt's reader loses memory on one; the walk sees the whole text, since a member repeated after
// a first value or after a character the walk cannot read reaches Qt's reader too.
// Thread-safe: no state beyond the call.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace wostrel {

namespace json_checks_detail {

// Walks the text's events and stops at the first object that names one member twice.
class DuplicateKeyFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.empty() && !keys_.back().insert(name).second) found = true;
    return !found;
  }
  bool end_object() override {
    if (!keys_.empty()) keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;  // the members named so far in each open object
};

}  // namespace json_checks_detail

// True when an object of the UTF-8 text names a member twice, or when the text is not one JSON
// value from end to end.
inline bool NamesAMemberTwiceOrIsNoValue(const char* data, std::size_t size) {
  json_checks_detail::DuplicateKeyFinder finder;
  bool whole = nlohmann::json::sax_parse(data, data + size, &finder,
                                         nlohmann::json::input_format_t::json, true);
  return finder.found || !whole;
}

}  // namespace wostrel
