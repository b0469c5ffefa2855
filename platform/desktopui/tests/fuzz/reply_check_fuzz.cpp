// Feeds arbitrary bytes, as a reply of the file-control helper, to desktopui's reply check, and
// compares its verdict with that of the parsed tree.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "reply_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  bool ok = desktopui::IsOkReply(reply);
  nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  bool expected = parsed.is_object() && parsed.contains("result") && parsed["result"] == "ok";
  if (ok != expected) std::abort();
  return 0;
}
