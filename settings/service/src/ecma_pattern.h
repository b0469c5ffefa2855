// Reads a schema pattern in the ECMAScript regular-expression grammar (default options: case
// sensitive, no multi-line, '.' stops at line ends) and writes the PCRE2 pattern that matches the
// same byte strings, so that a schema's patterns keep the dialect their authors wrote them in
// while PCRE2's matcher keeps its match and depth limits. A text PCRE2 would read as one of its
// own extensions (inline options, atomic groups, possessive quantifiers, \A, \z, POSIX classes,
// ...) is not ECMAScript and is refused. Thread-safe: pure functions.
#pragma once

#include <string>

namespace Schema {

// The PCRE2 pattern of an ECMAScript pattern whose units are bytes (matched against UTF-8 text
// as bytes); false, with *pcre unspecified, when the text is not an ECMAScript pattern or uses a
// character escape above U+00FF, which has no single byte to match.
bool TranslateEcmaPattern(const std::string& pattern, std::string* pcre);

}  // namespace Schema
