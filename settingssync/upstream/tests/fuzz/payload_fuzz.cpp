// The payload builder over outside texts: the first line is a key list's text as the store gives
// it, each further line the stored text of one listed key, in list order (a line starting with a
// tab stands for a read that fails, its second byte the result code). Any input gives a payload
// object, or no list, never a crash or an uncaught exception; the payload's text is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "norv/string.h"
#include "settings_crawler.h"

namespace {

using camberl::SettingsCrawler;
using nlohmann::json;

// The stored value of each key: its text, read as JSON when it parses (an object, an array, a
// string, an integer or a bool), as a string otherwise.
class FuzzSource : public camberl::SettingsSource {
 public:
  void Add(const std::u16string& key, const std::string& text) { texts_.emplace(key, text); }

  int GetType(const std::u16string& key, int* error) override {
    const std::string* text = Find(key, error);
    if (text == nullptr) return 0;
    const json value = json::parse(*text, nullptr, false);
    if (value.is_object()) return 1;
    if (value.is_array()) return 2;
    if (value.is_number_integer()) return 4;
    if (value.is_boolean()) return 5;
    return 3;
  }
  std::string GetString(const std::u16string& key, int* error) override {
    const std::string* text = Find(key, error);
    return text != nullptr ? *text : std::string();
  }
  int64_t GetInt64(const std::u16string& key, int* error) override {
    const std::string* text = Find(key, error);
    const json value = text != nullptr ? json::parse(*text, nullptr, false) : json();
    return value.is_number_integer() ? value.get<int64_t>() : 0;
  }
  bool GetBool(const std::u16string& key, int* error) override {
    const std::string* text = Find(key, error);
    return text != nullptr && *text == "true";
  }
  std::optional<std::string> GetObjectText(const std::u16string& key, int* error) override {
    const std::string* text = Find(key, error);
    if (text == nullptr) return std::nullopt;
    return *text;
  }
  const char16_t* ErrorAsString(int code) override { return u"Unknown"; }

 private:
  const std::string* Find(const std::u16string& key, int* error) {
    auto found = texts_.find(key);
    if (found == texts_.end()) {
      *error = 10;
      return nullptr;
    }
    const std::string& text = found->second;
    if (!text.empty() && text[0] == '\t') {
      *error = text.size() > 1 ? static_cast<unsigned char>(text[1]) : 1;
      return nullptr;
    }
    *error = 0;
    return &text;
  }

  std::map<std::u16string, std::string> texts_;
};

int FuzzPayload(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::optional<json> keys = SettingsCrawler::ParseArray(
      lines[0].c_str(), u"windows.datapipeline.events.settings_to_upstream");
  FuzzSource source;
  if (keys) {
    size_t next = 1;
    for (const json& element : *keys) {
      if (!element.is_string() || next >= lines.size()) continue;
      source.Add(NorvString::Utf8ToWide(element.get<std::string>()), lines[next++]);
    }
  }
  json payload = SettingsCrawler::CollectSettings(source, keys);
  if (!payload.is_object()) std::abort();
  payload["metadata"] = json{{"user_count", 1}};
  const std::u16string text = SettingsCrawler::PayloadText(payload);
  if (!json::accept(NorvString::WideToUtf8(text))) std::abort();
  for (size_t i = 1; i < lines.size(); ++i) {
    try {
      (void)SettingsCrawler::CountOf(lines[i]);
    } catch (const json::exception&) {
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzPayload(data, size);
}
