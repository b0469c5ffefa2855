/*
 * Reads a version out of JSON and writes one back, holding both directions to one limit.
 * ReadVersionDocument passes on a version once CanBeAccepted has built its acceptance text with
 * VersionObjectText and found that it fits kMaxAcceptanceBytes, so what is offered can come back
 * through ReadAcceptance. JSON is parsed with exceptions off, so malformed input ends as an empty
 * optional.
 */
#include "terms_texts.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "norv/string.h"

namespace nostrin {
namespace {

using nlohmann::json;

// A version the acceptance message can carry back: no control character, and its acceptance
// text within the message's bytes.
bool CanBeAccepted(const std::string& version, std::string* why) {
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7F) {
      *why = "the version holds a control character";
      return false;
    }
  }
  // Measures the escaped text in UTF-16, not the raw version. The JSON around the version takes 14
  // units, so 49 escaped units still fit (63 units, 126 bytes), while 50 make 128 bytes and fail.
  const std::u16string acceptance = NorvString::Utf8ToWide(VersionObjectText(version));
  if (acceptance.size() * sizeof(char16_t) > kMaxAcceptanceBytes) {
    *why = "the version is too long to be accepted";
    return false;
  }
  return true;
}

}  // namespace

std::string VersionObjectText(const std::string& version) {
  json object = json::object();
  object["version"] = version;
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> ReadVersionDocument(const std::string& body, std::string* warning) {
  std::string ignored;
  std::string& why = warning != nullptr ? *warning : ignored;
  why.clear();
  if (body.size() > kMaxVersionDocument) {
    why = "the document is larger than 64 KiB";
    return std::nullopt;
  }
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) {
    why = "the document is no JSON";
    return std::nullopt;
  }
  if (!document.is_object()) {
    why = "the document is no JSON object";
    return std::nullopt;
  }
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    why = "the document has no string \"version\"";
    return std::nullopt;
  }
  std::string text = version->get<std::string>();
  if (text.empty()) return std::nullopt;
  if (!CanBeAccepted(text, &why)) return std::nullopt;
  return text;
}

std::optional<std::string> ReadAcceptance(unsigned messageId, const void* data, size_t size,
                                          std::string* error) {
  if (messageId != 1 || data == nullptr || size < 1 || size > kMaxAcceptanceBytes)
    return std::nullopt;
  // The division drops an odd last byte, so a size of 1 gives an empty text, which then fails to
  // parse. Copying avoids reading data through a char16_t pointer it may not be aligned for.
  std::u16string wide(size / sizeof(char16_t), u'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(char16_t));
  const std::string text = NorvString::WideToUtf8(wide);
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    if (error != nullptr) *error = "the acceptance is no JSON object";
    return std::nullopt;
  }
  const auto version = object.find("version");
  if (version == object.end() || !version->is_string() || version->get<std::string>().empty())
    return std::nullopt;
  return version->get<std::string>();
}

}  // namespace nostrin
