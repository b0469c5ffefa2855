/*
 * Turns the host's command line into a map of options and answers lookups from it. Parse must run
 * first, since the getters only read what it stored. Names are lowered when stored but not when
 * looked up, so a lookup containing a capital letter finds nothing.
 */
#include "cmd_line_parser.h"

#include <vector>

#include "norv/logging/log.h"
#include "norv/string.h"

namespace garrow {

CmdLineParser& CmdLineParser::Instance() {
  static CmdLineParser instance;
  return instance;
}

bool CmdLineParser::Parse(const char16_t* commandLine) {
  // Cleared before the split, so a failed parse leaves no options from an earlier call.
  options_.clear();
  std::vector<std::u16string> tokens;
  if (commandLine == nullptr || !NorvString::SplitCommandLine(commandLine, tokens)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to tokenize command-line: %s",
                       u"CmdLineParser::Parse", commandLine != nullptr ? commandLine : u"");
    return false;
  }
  for (const std::u16string& token : tokens) {
    if (token.empty() || token[0] != u'-') {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Ignored '%s' in command-line",
                         u"CmdLineParser::Parse", token.c_str());
      continue;
    }
    // The first colon ends the name and later ones stay in the value: "-hosterid:1" has its colon
    // at index 9, which gives the 8 characters "hosterid" and the value "1".
    size_t colon = token.find(u':');
    std::u16string name =
        colon == std::u16string::npos ? token.substr(1) : token.substr(1, colon - 1);
    std::u16string value =
        colon == std::u16string::npos ? std::u16string() : token.substr(colon + 1);
    // A lone "-" or a token such as "-:5" has no name and is dropped.
    if (name.empty()) continue;
    // A repeated option overwrites the earlier one, so the last value counts.
    options_[NorvString::ToLower(name)] = value;
  }
  return true;
}

bool CmdLineParser::HasOption(const char16_t* name) const {
  return name != nullptr && options_.count(name) != 0;
}

std::u16string CmdLineParser::GetString(const char16_t* name,
                                        const std::u16string& defaultValue) const {
  if (name == nullptr) return defaultValue;
  auto it = options_.find(name);
  return it == options_.end() ? defaultValue : it->second;
}

std::vector<std::u16string> CmdLineParser::Names() const {
  std::vector<std::u16string> names;
  for (const auto& entry : options_) names.push_back(entry.first);
  return names;
}

uint32_t CmdLineParser::GetInt(const char16_t* name, uint32_t defaultValue) const {
  if (name == nullptr) return defaultValue;
  auto it = options_.find(name);
  if (it == options_.end()) return defaultValue;
  const std::u16string& text = it->second;
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' ||
                             text[i] == u'\r' || text[i] == u'\v' || text[i] == u'\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
    // The check after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the digit run is.
    value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
    // A number beyond 32 bits is treated as absent rather than wrapped into another family.
    if (value > 0xFFFFFFFFull) return defaultValue;
  }
  if (digits == 0) return defaultValue;
  uint32_t result = static_cast<uint32_t>(value);
  // A minus sign wraps modulo 2^32: "-1" gives 4294967295. Text after the digits is ignored, so
  // "12ab" gives 12.
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

}  // namespace garrow
