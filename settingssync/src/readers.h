// The converter's readers of outside texts, free of both client libraries: the changed-names walk
// of an engine notification, the store's exclusion lists and content-type rules, the process list
// and the host part of a proxy text, and the compact JSON the converter writes. Every reader
// refuses a text nested deeper than kMaxJsonDepth before parsing it, so that no text can exhaust
// the stack. Thread-safe: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace settingssync {

constexpr int kMaxJsonDepth = 64;

// The dotted names an engine notification reports, shortest first: from the root, while the node
// is a non-empty object, its first member (ascending key order) extends the path. False with a
// description when the text is not JSON; a root that is not an object gives no names.
bool ChangedNames(const std::string& json, std::vector<std::string>& names, std::string& error);

// The elements of a store array: the elements themselves (no member name; each a string) or
// their member of that name (missing: empty) for the elements whose filterKey is true (when
// given; missing counts as false) and whose compareKey equals `expected` (when given; missing
// counts as false). False with a description after a JSON error (not JSON, not an array, an
// element or member of another kind); `items` then holds what was read before it.
bool ReadStringList(const std::string& json, const std::string& member,
                    const std::string& filterKey, const std::string& compareKey, bool expected,
                    std::vector<std::string>& items, std::string& error);

// The active content-type rules of a store array: ("content_type", "filenameorextensions") of
// each element whose "active" is true, when both are non-empty. False with a description after a
// JSON error, `rules` holding what was read before it.
bool ReadContentTypeRules(const std::string& json,
                          std::vector<std::pair<std::string, std::string>>& rules,
                          std::string& error);

// The non-empty lines of a process list, carriage returns removed, in order.
std::vector<std::u16string> SplitProcessList(const std::u16string& text);

// What follows the first "//" (the whole text without one), cut before the next ":".
std::u16string ProxyHost(const std::u16string& proxy);

// Compact JSON: an array of strings; an array of two-string arrays; [{"object": item}, ...].
std::string StringArrayJson(const std::vector<std::string>& items);
std::string PairArrayJson(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string ObjectArrayJson(const std::vector<std::string>& items);

// The strings of a JSON array (elements of other kinds are skipped). False on a JSON error.
bool ReadEngineStringArray(const std::string& json, std::vector<std::string>& items,
                           std::string& error);

// Whether brackets nest deeper than `limit` outside strings.
bool NestedDeeperThan(const std::string& json, int limit);

}  // namespace settingssync
