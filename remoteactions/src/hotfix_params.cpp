#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "norv/json_bounds.h"
#include "norv/string.h"
#include "remoteactions/action_executor.h"

namespace remoteactions {

std::u16string QuoteCommandLineArgument(const std::u16string& argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos)
    return argument;
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Every backslash before a quote is escaped, and the quote itself.
      quoted.append(backslashes * 2 + 1, u'\\');
    } else {
      quoted.append(backslashes, u'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quote would escape it: each is doubled.
  quoted.append(backslashes * 2, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

std::u16string BuildArguments(const std::vector<std::u16string>& arguments) {
  std::u16string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line.push_back(u' ');
    line += QuoteCommandLineArgument(argument);
  }
  return line;
}

std::string HotfixUrlFromParams(const std::u16string& params, std::string* error) {
  try {
    nlohmann::json document = NorvJson::ParseOrThrow(NorvString::WideToUtf8(params));
    if (!document.is_object()) return {};
    auto url = document.find("url");
    if (url == document.end() || !url->is_string()) return {};
    return url->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    if (error != nullptr) *error = e.what();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return {};
}

bool IsAcceptableHotfixUrl(const std::string& url) {
  if (url.empty() || url.size() > kMaxHotfixUrlLength) return false;
  for (unsigned char c : url)
    // Quotes and the characters of a shell's expansions have no place in a download address: the
    // hotfix command may hand the address on to a shell.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'' || c == '$' || c == '`')
      return false;
  struct Free {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  std::unique_ptr<CURLU, Free> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  return part(CURLUPART_SCHEME) == "https" && !part(CURLUPART_HOST).empty();
}

}  // namespace remoteactions
