// What the filtering engine's session calls read of the service's answers: whether one succeeded,
// the filter changes of a subscriber's wait and the members of a filter's record. Members of
// another type than these read as absent, and a number out of its field's range as 0, so that no
// answer can end the process that loaded the library. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace winfw::answers {

// True when the answer is an object whose "hr" is the integer 0.
bool Succeeded(const nlohmann::json& answer);

// The member `field` of an object as a number of the field's width; 0 when absent, of another
// type or out of range.
uint64_t Number(const nlohmann::json& record, const char* field, uint64_t max);
// The member `field` of an object as text; empty when absent or of another type.
std::string Text(const nlohmann::json& record, const char* field);

struct FilterChange {
  uint32_t changeType = 0;
  uint64_t filterId = 0;
  std::string key;
};
// The changes of a subscriber's wait ({"value": {"records": [...]}}); false when the answer holds
// no such list. Records that are not objects are left out.
bool FilterChanges(const nlohmann::json& answer, std::vector<FilterChange>* changes);

}  // namespace winfw::answers
