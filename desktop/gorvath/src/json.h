// The helper's JSON accessors over json-c (bound by ordinal, imports.h). Neither accessor takes
// ownership of the object it reads. Thread-safe for objects that no other thread changes.
#pragma once

#include <cstddef>
#include <string>

struct json_object;

namespace gorvath {

// The member's string value; empty when the object is null, lacks the member or the member is
// not a JSON string.
std::string GetStringMember(json_object* object, const char* key);
// The member "items" (null when the object is null or has none). *count is written only when the
// member is an array and count is not null, so a member of another type leaves the caller's 0.
json_object* GetItemsArray(json_object* object, size_t* count);
// A parsed text, or null when it is not JSON. The caller releases it with ReleaseJson.
json_object* ParseJson(const std::string& text);
// An engine task's result text, parsed as json_tokener_parse parses it (null when it is not
// JSON). A long list as the engine writes it, an object that ends with its "quartool" list, is
// parsed in up to `parts` runs of the list's elements at once, each run on a thread of its own,
// and joined in order; any text of another shape, or one whose runs would not parse alike on
// their own, is parsed whole. The caller releases the result with ReleaseJson.
json_object* ParseTaskResult(const char* text, size_t splitFrom = 256 * 1024, size_t parts = 4);
void ReleaseJson(json_object* object);
// The serialisation of the text's JSON with its top-level "key" member left out, for the log;
// empty when the text is not a JSON object.
std::string TextWithoutKey(const std::string& text);

}  // namespace gorvath
