// Fuzz target of the schema model: the whole input is read as a pattern of the schema's dialect;
// then it is split at its first NUL into a schema document and a value, and every check, the
// effective document, a deletion and the read-only comparison must end with a result. Built with
// libFuzzer (tolm_fuzz); the unit tests replay seeds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ecma_pattern.h"
#include "schema.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string translated;
  Schema::TranslateEcmaPattern(input, &translated);
  size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  nlohmann::json schema = nlohmann::json::parse(input.substr(0, split), nullptr, false);
  nlohmann::json value = nlohmann::json::parse(input.substr(split + 1), nullptr, false);
  if (schema.is_discarded() || value.is_discarded() || !schema.is_object()) return 0;
  for (const char* text : {"", "a", "a.0", "a.b", "a.0.b"}) {
    zendra::ZendraPath path = zendra::ZendraPath::FromText(text);
    Schema::SchemaNode node(schema);
    path.Walk(node);
    std::optional<nlohmann::json> described, free;
    node.Validate(value, described, free);
    Schema::IsReadOnly(schema, path);
    nlohmann::json patch = value.is_object() ? value : nlohmann::json::object();
    Schema::DeleteValue(schema, path, value, patch);
    Schema::NotifyReadOnlyChanges(schema, schema, path, [](const zendra::ZendraPath&, bool) {});
  }
  Schema::ApplyDocument(schema, value, value, false);
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#else
#include <gtest/gtest.h>

TEST(SchemaFuzz, SeedsReplayThroughTheFuzzEntry) {
  using namespace std::string_literals;
  const std::string seeds[] = {
      "{\"a\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":"
      "{\"b\":{\"type\":\"string\",\"pattern\":\"(\"}}}}}\0{\"a\":[{\"b\":\"x\"}]}"s,
      "{\"a\":{\"type\":\"object\",\"properties\":5,\"dynamic\":1}}\0[1,2]"s,
      "{\"a\":{\"type\":\"number\",\"multipleOf\":0,\"default\":1e300}}\0{\"a\":-1e300}"s,
      "{}\0null"s, "[^]*(?=a{2,}?)\\1[\\d-]|\\u00ff\\cA(?:"s};
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
