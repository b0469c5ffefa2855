/*
 * Pulls typed fields out of parsed JSON answers, testing that a member exists and has the right
 * type before reading it, so a malformed answer gives a default instead of an exception.
 * FilterChanges walks the list under "value" and fills each entry through Number and Text, so a
 * record object that lacks members still yields an entry, with zeros and an empty key. No state is
 * kept between calls.
 */
#include "fwpm_answers.h"

#include <cmath>
#include <limits>

namespace winfw::answers {

using nlohmann::json;

bool Succeeded(const json& answer) {
  if (!answer.is_object()) return false;
  auto hr = answer.find("hr");
  return hr != answer.end() && hr->is_number_integer() && hr->get<int64_t>() == 0;
}

uint64_t Number(const json& record, const char* field, uint64_t max) {
  if (!record.is_object()) return 0;
  auto found = record.find(field);
  if (found == record.end() || !found->is_number()) return 0;
  // Unsigned must be tested first: is_number_integer is true for unsigned values too, and reading
  // 18446744073709551615 as int64_t would turn it negative and lose it.
  if (found->is_number_unsigned()) {
    uint64_t value = found->get<uint64_t>();
    return value <= max ? value : 0;
  }
  if (found->is_number_integer()) {
    int64_t value = found->get<int64_t>();
    return value >= 0 && static_cast<uint64_t>(value) <= max ? static_cast<uint64_t>(value) : 0;
  }
  // A whole number written as a float ("id": 5.0) is that number; any other is no such field.
  double value = found->get<double>();
  // The 2^64 bound comes before the cast, because converting a double that large to uint64_t is
  // undefined. With a max of 4294967295, 5.0 gives 5, while 5.5 and 4294967296.0 give 0.
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) ||
      value >= 18446744073709551616.0 || static_cast<uint64_t>(value) > max)
    return 0;
  return static_cast<uint64_t>(value);
}

std::string Text(const json& record, const char* field) {
  if (!record.is_object()) return std::string();
  auto found = record.find(field);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool FilterChanges(const json& answer, std::vector<FilterChange>* changes) {
  changes->clear();
  if (!answer.is_object()) return false;
  auto value = answer.find("value");
  if (value == answer.end() || !value->is_object()) return false;
  auto records = value->find("records");
  if (records == value->end() || !records->is_array()) return false;
  for (const json& record : *records) {
    if (!record.is_object()) continue;
    FilterChange change;
    change.changeType =
        static_cast<uint32_t>(Number(record, "change", std::numeric_limits<uint32_t>::max()));
    change.filterId = Number(record, "id", std::numeric_limits<uint64_t>::max());
    change.key = Text(record, "key");
    changes->push_back(std::move(change));
  }
  return true;
}

}  // namespace winfw::answers
