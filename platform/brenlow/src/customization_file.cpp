/*
 * Turns the bytes of a customization file into lookup maps, nested ones for the sections and a
 * flat one for the styles. ParseCustomization walks the text once, line by line: a section line
 * picks the map that the key lines after it write into. Names pass through FoldName before they
 * become map keys, so a lookup has to fold its names too. The first malformed line ends the parse,
 * and no partial result is returned.
 */
#include "customization_file.h"

#include "win32/utf.h"

namespace brenlow {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // With CRLF line ends a '\r' stays behind once the text is split at '\n', so it is dropped here
  // with the blanks.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::u16string FoldName(std::u16string_view name) {
  std::u16string folded(name);
  for (auto& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

std::optional<Customization> ParseCustomization(std::string_view text, std::string* error) {
  if (text.size() > kMaxFileBytes) {
    *error = "larger than 1 MiB";
    return std::nullopt;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Customization result;
  std::map<std::u16string, std::u16string>* current = nullptr;
  size_t number = 0;
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(number) + ": " + what;
    return std::nullopt;
  };
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a section name without its closing ']'");
      std::u16string name = win32::Utf8ToUtf16Strict(Trim(line.substr(1, line.size() - 2)));
      if (name.empty() || name.size() > kMaxNameChars)
        return fail("an empty, overlong or invalid section name");
      // Map nodes stay in place while others are inserted, so the pointer remains valid; a section
      // named twice goes on filling the same map.
      current = name == u"@Style" || FoldName(name) == u"@style" ? &result.styles
                                                                 : &result.sections[FoldName(name)];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("neither a section, a key nor a comment");
    if (current == nullptr) return fail("a key before the first section");
    // For "Content+=b" eq is 8 and line[7] is '+', so the key is the first 7 characters; after
    // "Content=a" the stored text becomes a, line feed, b.
    bool append = eq > 0 && line[eq - 1] == '+';
    std::string_view keyText = Trim(line.substr(0, append ? eq - 1 : eq));
    std::u16string key = win32::Utf8ToUtf16Strict(keyText);
    if (key.empty() || key.size() > kMaxNameChars)
      return fail("an empty, overlong or invalid key name");
    std::string_view valueText = line.substr(eq + 1);
    while (!valueText.empty() && (valueText.front() == ' ' || valueText.front() == '\t'))
      valueText.remove_prefix(1);
    std::u16string value = win32::Utf8ToUtf16Strict(valueText);
    // An empty result from a text that has bytes marks a failed conversion; a key with no text at
    // all is accepted.
    if (value.empty() && !valueText.empty()) return fail("a text that is not UTF-8");
    std::u16string& stored = (*current)[FoldName(key)];
    if (append) {
      stored += u'\n';
      stored += value;
    } else {
      stored = value;
    }
  }
  return result;
}

}  // namespace brenlow
