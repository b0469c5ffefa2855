/*
 * Turns outside texts into plain lists of strings and writes such lists back as one-line JSON. The
 * JSON readers share one path: clear the output, run the depth scan and the parse, check the kind
 * of the root, then walk its elements. The member helpers treat a missing key as a default but a
 * value of the wrong kind as an error, which ends the read with a description. The process-list
 * and proxy functions work on plain UTF-16 text and cannot report failure.
 */
#include "readers.h"

#include <nlohmann/json.hpp>

namespace settingssync {

namespace {

using nlohmann::json;

// An indent of -1 keeps the output on one line. The replace handler matters because dump would
// otherwise throw on a string that is not valid UTF-8.
std::string Compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses a text of at most kMaxJsonDepth levels; false with a description otherwise.
bool ParseBounded(const std::string& text, json& value, std::string& error) {
  // The scan has to come before json::parse, as a check on the finished value would be too late to
  // bound the nesting.
  if (NestedDeeperThan(text, kMaxJsonDepth)) {
    error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    value = json::parse(text);
    return true;
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
}

// A member read for the lists: missing gives the fallback; another kind is a JSON error.
bool MemberBool(const json& element, const std::string& key, bool& value, std::string& error) {
  // Only an absent key takes the fallback. A key present with null is found here and fails the
  // kind check, so "active": null is an error and not false.
  auto it = element.find(key);
  if (it == element.end()) {
    value = false;
    return true;
  }
  if (!it->is_boolean()) {
    error = "member '" + key + "' is not a bool";
    return false;
  }
  value = it->get<bool>();
  return true;
}

bool MemberString(const json& element, const std::string& key, std::string& value,
                  std::string& error) {
  auto it = element.find(key);
  if (it == element.end()) {
    value.clear();
    return true;
  }
  if (!it->is_string()) {
    error = "member '" + key + "' is not a string";
    return false;
  }
  value = it->get<std::string>();
  return true;
}

}  // namespace

bool NestedDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that the quote in \" does not end the string and expose
      // later brackets to the count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket passes and the 65th returns true at once.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // Stopping at zero keeps stray closing brackets from lowering the count and so allowing
      // deeper nesting later. Bracket kinds are not matched here; the parser does that.
      if (depth > 0) --depth;
    }
  }
  return false;
}

bool ChangedNames(const std::string& text, std::vector<std::string>& names, std::string& error) {
  names.clear();
  json root;
  if (!ParseBounded(text, root, error)) return false;
  std::string path;
  const json* node = &root;
  // For {"a":{"b":1},"c":2} this gives "a", then "a.b", and stops at the number; "c" is never
  // visited. An array or an empty object also ends the walk. node points into root, so root must
  // not change during the loop.
  while (node->is_object() && !node->empty()) {
    auto first = node->begin();  // members are kept in ascending key order
    if (!path.empty()) path += '.';
    path += first.key();
    names.push_back(path);
    node = &first.value();
  }
  return true;
}

bool ReadStringList(const std::string& text, const std::string& member,
                    const std::string& filterKey, const std::string& compareKey, bool expected,
                    std::vector<std::string>& items, std::string& error) {
  items.clear();
  json root;
  if (!ParseBounded(text, root, error)) return false;
  if (!root.is_array()) {
    error = "not an array";
    return false;
  }
  for (const json& element : root) {
    if (member.empty()) {
      if (!element.is_string()) {
        error = "element is not a string";
        return false;
      }
      items.push_back(element.get<std::string>());
      continue;
    }
    if (!element.is_object()) {
      error = "element is not an object";
      return false;
    }
    bool pass = true;
    if (!filterKey.empty()) {
      bool filter = false;
      if (!MemberBool(element, filterKey, filter, error)) return false;
      pass = filter;
    }
    // The compare member is read even when the filter has already failed, so a wrong kind there
    // ends the whole read. The wanted member is read only for elements that pass. With expected
    // false, an element lacking compareKey passes.
    if (!compareKey.empty()) {
      bool compared = false;
      if (!MemberBool(element, compareKey, compared, error)) return false;
      pass = pass && compared == expected;
    }
    if (!pass) continue;
    std::string value;
    if (!MemberString(element, member, value, error)) return false;
    items.push_back(value);
  }
  return true;
}

bool ReadContentTypeRules(const std::string& text,
                          std::vector<std::pair<std::string, std::string>>& rules,
                          std::string& error) {
  rules.clear();
  json root;
  if (!ParseBounded(text, root, error)) return false;
  if (!root.is_array()) {
    error = "not an array";
    return false;
  }
  for (const json& element : root) {
    if (!element.is_object()) {
      error = "element is not an object";
      return false;
    }
    bool active = false;
    if (!MemberBool(element, "active", active, error)) return false;
    // Leaving before the two strings are read means that an inactive rule with members of another
    // kind does not fail the list.
    if (!active) continue;
    std::string type;
    std::string names;
    if (!MemberString(element, "content_type", type, error) ||
        !MemberString(element, "filenameorextensions", names, error))
      return false;
    if (!type.empty() && !names.empty()) rules.emplace_back(type, names);
  }
  return true;
}

std::vector<std::u16string> SplitProcessList(const std::u16string& text) {
  std::vector<std::u16string> names;
  size_t start = 0;
  // start may equal the size, after a final newline or for an empty text. That round finds an
  // empty line, drops it and moves start past the end, which stops the loop.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line;
    // Drops carriage returns anywhere in the line, so a line holding nothing else counts as empty.
    for (size_t i = start; i < end; ++i)
      if (text[i] != u'\r') line.push_back(text[i]);
    if (!line.empty()) names.push_back(std::move(line));
    start = end + 1;
  }
  return names;
}

std::u16string ProxyHost(const std::u16string& proxy) {
  size_t slashes = proxy.find(u"//");
  std::u16string host = slashes == std::u16string::npos ? proxy : proxy.substr(slashes + 2);
  size_t colon = host.find(u':');
  if (colon != std::u16string::npos) host.resize(colon);
  return host;
}

std::string StringArrayJson(const std::vector<std::string>& items) {
  json array = json::array();
  for (const std::string& item : items) array.push_back(item);
  return Compact(array);
}

std::string PairArrayJson(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json array = json::array();
  // The pair ("a", "b") is written as ["a","b"], and an empty list gives [].
  for (const auto& [first, second] : pairs) array.push_back(json::array({first, second}));
  return Compact(array);
}

std::string ObjectArrayJson(const std::vector<std::string>& items) {
  json array = json::array();
  // The inner braces form one key and value, so each item becomes an object of its own.
  for (const std::string& item : items) array.push_back({{"object", item}});
  return Compact(array);
}

bool ReadEngineStringArray(const std::string& text, std::vector<std::string>& items,
                           std::string& error) {
  items.clear();
  json root;
  if (!ParseBounded(text, root, error)) return false;
  if (!root.is_array()) {
    error = "not an array";
    return false;
  }
  // Unlike ReadStringList, an element of another kind does not end the read: ["a",1,"b"] gives "a"
  // and "b".
  for (const json& element : root)
    if (element.is_string()) items.push_back(element.get<std::string>());
  return true;
}

}  // namespace settingssync
