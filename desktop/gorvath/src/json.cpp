#include "json.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "claimed_jobs.h"
#include "imports.h"

namespace gorvath {

using namespace gorvath_imports;

namespace {

// A list result as the engine writes it: its members up to the list, the list's elements, and
// the list's and the object's ends.
constexpr std::string_view kListKey = R"("quartool":[)";
constexpr std::string_view kListTail = "]}";

// Wider than what json-c skips between tokens, so that a comma next to any of them is seen.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the elements of the top-level object's first "quartool" list begin (past its bracket);
// 0 when the text does not open with an object or has no such list, or when before it there is
// a comment or a single-quoted string, which json-c reads and this scan does not.
size_t FindListHead(std::string_view text) {
  if (text.empty() || text[0] != '{') return 0;
  size_t depth = 0;
  char previous = 0;  // the last character outside strings that is not blank
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '"':
        if (depth == 1 && (previous == '{' || previous == ',') &&
            text.compare(i, kListKey.size(), kListKey) == 0)
          return i + kListKey.size();
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        if (i >= text.size()) return 0;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return 0;
        --depth;
        break;
      case '\'':
      case '/':
        return 0;
      default:
        break;
    }
    if (!IsBlank(c)) previous = c;
  }
  return 0;
}

// The offset of the quote that closes a string whose text starts at `from`, or `size`: the first
// quote after an even number of backslashes (a backslash takes the character after it along).
// Most of a list's text is in its strings, which memchr passes faster than a loop of characters.
size_t ClosingQuote(const char* data, size_t from, size_t size) {
  for (size_t at = from; at < size;) {
    const void* found = std::memchr(data + at, '"', size - at);
    if (found == nullptr) return size;
    size_t quote = static_cast<size_t>(static_cast<const char*>(found) - data);
    size_t backslashes = 0;
    while (quote - backslashes > from && data[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return size;
}

// The offsets in `body` (the text between the list's brackets) of the commas between elements
// that cut it into `parts` runs of about equal length. False when the brackets outside strings
// do not stay open until the body's end (the list would end before the text's tail, or the
// result would have other members), when the body holds a comment or a single-quoted string
// (json-c reads both; this scan does not), or when it cannot be cut at all.
bool FindCuts(std::string_view body, size_t parts, std::vector<size_t>* cuts) {
  const char* data = body.data();
  const size_t size = body.size();
  size_t depth = 0;
  size_t next = size / parts;  // where the next cut is looked for from
  for (size_t i = 0; i < size; ++i) {
    switch (data[i]) {
      case '"':
        i = ClosingQuote(data, i + 1, size);
        if (i >= size) return false;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return false;
        --depth;
        break;
      case '\'':
      case '/':
        return false;
      case ',':
        if (depth == 0 && cuts->size() + 1 < parts && i >= next) {
          cuts->push_back(i);
          next = size / parts * (cuts->size() + 1);
        }
        break;
      default:
        break;
    }
  }
  return depth == 0 && !cuts->empty();
}

struct Run {
  size_t begin;
  size_t end;
};

// The runs between the cuts, when each parses alone as it does within the whole list: it holds
// something, and neither starts nor ends with a comma. json-c takes a comma before a closing
// bracket, so a run "1," would parse alone although the list's "1,,2" does not.
bool CutIntoRuns(std::string_view body, const std::vector<size_t>& cuts, std::vector<Run>* runs) {
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t begin = k == 0 ? 0 : cuts[k - 1] + 1;
    size_t end = k == cuts.size() ? body.size() : cuts[k];
    size_t first = begin;
    while (first < end && IsBlank(body[first])) ++first;
    size_t last = end;
    while (last > first && IsBlank(body[last - 1])) --last;
    if (first == last || body[first] == ',' || body[last - 1] == ',') return false;
    runs->push_back({begin, end});
  }
  return true;
}

// A run of elements between the same head and tail as the whole list, so that it is read in the
// same place and at the same depth.
json_object* ParseRun(std::string_view head, std::string_view body, Run run) {
  std::string text;
  text.reserve(head.size() + (run.end - run.begin) + kListTail.size());
  text.append(head).append(body.substr(run.begin, run.end - run.begin)).append(kListTail);
  return json_tokener_parse(text.c_str());
}

json_object* ListOf(json_object* root) {
  json_object* list = nullptr;
  if (root == nullptr || !json_object_object_get_ex(root, "quartool", &list) ||
      !json_object_is_type(list, jsonc::kTypeArray))
    return nullptr;
  return list;
}

// The runs' roots joined into the first: the later runs' elements move to its list in order.
bool JoinRuns(const std::vector<json_object*>& roots) {
  json_object* joined = ListOf(roots[0]);
  if (joined == nullptr) return false;
  for (size_t k = 1; k < roots.size(); ++k) {
    json_object* list = ListOf(roots[k]);
    if (list == nullptr) return false;
    size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(list, i);
      json_object_get(element);
      if (json_object_array_add(joined, element) != 0) {
        json_object_put(element);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string GetStringMember(json_object* object, const char* key) {
  json_object* member = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, key, &member) ||
      !json_object_is_type(member, jsonc::kTypeString))
    return {};
  const char* text = json_object_get_string(member);
  return text == nullptr ? std::string() : std::string(text);
}

json_object* GetItemsArray(json_object* object, size_t* count) {
  json_object* items = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, "items", &items)) return nullptr;
  if (count != nullptr && json_object_is_type(items, jsonc::kTypeArray))
    *count = json_object_array_length(items);
  return items;
}

json_object* ParseJson(const std::string& text) { return json_tokener_parse(text.c_str()); }

json_object* ParseTaskResult(const char* text, size_t splitFrom, size_t parts) {
  if (text == nullptr) return nullptr;
  std::string_view whole(text);
  if (parts < 2 || whole.size() < splitFrom) return json_tokener_parse(text);
  size_t headSize = FindListHead(whole);
  if (headSize == 0 || whole.size() < headSize + kListTail.size() ||
      whole.substr(whole.size() - kListTail.size()) != kListTail)
    return json_tokener_parse(text);
  std::string_view head = whole.substr(0, headSize);
  std::string_view body = whole.substr(headSize, whole.size() - headSize - kListTail.size());
  std::vector<size_t> cuts;
  std::vector<Run> runs;
  if (!FindCuts(body, parts, &cuts) || !CutIntoRuns(body, cuts, &runs))
    return json_tokener_parse(text);
  // json-c reads one list of many thousand elements slower than the engine writes it; its runs
  // are independent of each other.
  std::vector<json_object*> roots(runs.size(), nullptr);
  RunClaimedJobs(runs.size(), [&](size_t k) {
    try {
      roots[k] = ParseRun(head, body, runs[k]);
    } catch (const std::bad_alloc&) {
      // Left null: the whole text is parsed instead.
    }
  });
  bool joined = JoinRuns(roots);
  for (size_t k = 1; k < roots.size(); ++k) ReleaseJson(roots[k]);
  if (joined) return roots[0];
  // A run that did not parse: the whole text gives json-c's own answer (null or otherwise).
  ReleaseJson(roots[0]);
  return json_tokener_parse(text);
}

void ReleaseJson(json_object* object) {
  if (object != nullptr) json_object_put(object);
}

std::string TextWithoutKey(const std::string& text) {
  json_object* copy = ParseJson(text);
  std::string result;
  if (copy != nullptr && json_object_is_type(copy, jsonc::kTypeObject)) {
    json_object_object_del(copy, "key");
    result = json_object_to_json_string(copy);
  }
  ReleaseJson(copy);
  return result;
}

}  // namespace gorvath
