// The customization file of a product family: C:\Program Files\Norvane\Customization\<family>.txt
// below the machine root, UTF-8 text in lines:
//   # a comment
//   [Localization\UpdateFlyer]        a section (backslashes separate its levels)
//   Title=Product updated             a key of the section and its text
//   Content+=a further line           appends a line feed and the text to the key's text
//   [@Style]                          the style constants, one "NAME=value" a line
//   UPDATE_MESSAGE=C:\Program Files\Norvane\Customization\update.html
// Blanks around names and before a text are dropped; a text is the rest of the line after the
// first '='. Names are compared
// without regard to ASCII case; a later line of a key replaces an earlier one. Not thread-safe;
// a parsed customization is read-only and may then be shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// Names are kept folded to lower case (ASCII) for the lookup.
struct Customization {
  std::map<std::u16string, std::map<std::u16string, std::u16string>> sections;
  std::map<std::u16string, std::u16string> styles;
};

constexpr size_t kMaxFileBytes = 1024 * 1024;
constexpr size_t kMaxNameChars = 256;

// The customization of a file's text; none with *error (and its line) when it is malformed.
std::optional<Customization> ParseCustomization(std::string_view text, std::string* error);

std::u16string FoldName(std::u16string_view name);

}  // namespace brenlow
