#include "repeat_digest.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "json_text.h"

namespace dulvane {
namespace {

// The details of an alert are "[" + its record + "]": one object with an integer "clientDate".
bool HasClientDate(const std::string& details) {
  std::string error;
  nlohmann::json value = ParseJsonText(details.data(), details.data() + details.size(), error);
  if (!value.is_array() || value.size() != 1 || !value[0].is_object()) return false;
  auto date = value[0].find("clientDate");
  return date != value[0].end() && date->is_number_integer();
}

}  // namespace

std::string AlertRepeatDigest(const std::string& sid, const std::string& name,
                              const std::string& version, const std::string& details) {
  if (name != "alert" || !HasClientDate(details)) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Each part with its length, so that no two different parts give the same bytes.
  bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  for (const std::string* part : {&sid, &name, &version, &details}) {
    uint64_t length = part->size();
    ok = ok && EVP_DigestUpdate(context, &length, sizeof length) == 1 &&
         EVP_DigestUpdate(context, part->data(), part->size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1;
  EVP_MD_CTX_free(context);
  return ok ? std::string(reinterpret_cast<const char*>(digest), size) : std::string();
}

}  // namespace dulvane
