// Fuzz target of the version document: any bytes give a version or nothing, never a crash; a
// version given is never empty, holds no control character and fits an acceptance message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norv/string.h"
#include "terms_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string warning;
  const std::optional<std::string> version = nostrin::ReadVersionDocument(body, &warning);
  if (version) {
    if (version->empty()) std::abort();
    for (unsigned char c : *version)
      if (c < 0x20 || c == 0x7F) std::abort();
    const std::u16string acceptance = NorvString::Utf8ToWide(nostrin::VersionObjectText(*version));
    std::string error;
    const std::optional<std::string> back =
        nostrin::ReadAcceptance(1, acceptance.data(), acceptance.size() * sizeof(char16_t), &error);
    // What is offered can come back in an acceptance, unchanged.
    if (!back || *back != *version) std::abort();
  }
  return 0;
}
