// The texts the end-user terms plug-in takes from outside: the version document it downloads and
// the acceptance message the action center sends, and the JSON texts it builds around a version
// (the Accept button's parameters, the data of its usage reports). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nostrin {

// The version document is read up to this size; a longer one counts as no document.
inline constexpr size_t kMaxVersionDocument = 64 * 1024;
// The acceptance message carries at most this many bytes of UTF-16.
inline constexpr size_t kMaxAcceptanceBytes = 127;

// The JSON text {"version": version}, compact, with the version escaped as JSON needs.
std::string VersionObjectText(const std::string& version);

// The offered version of a document body (UTF-8 text): its string member "version". Nothing, with
// the reason in `warning`, for a body that is no JSON object, has no string "version", or whose
// version could never be accepted (a control character, or too long for an acceptance message);
// an empty version is nothing without a warning.
std::optional<std::string> ReadVersionDocument(const std::string& body, std::string* warning);

// The version of an acceptance message: message id 1 with 1 to 127 bytes of UTF-16 holding a JSON
// object with a string member "version". Nothing for any other message, with `error` set only when
// the data was of the right shape but no JSON object.
std::optional<std::string> ReadAcceptance(unsigned messageId, const void* data, size_t size,
                                          std::string* error);

}  // namespace nostrin
