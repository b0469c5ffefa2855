// Fuzz target of what an event's action brings from outside: the bytes are an event text whose
// action is read (kind, context, parameter text) and whose message context is parsed; the bytes
// themselves are also parsed as a context and checked as a link. None of it may throw or crash, a
// kind-4 parameter text is always a JSON object holding "refId", and a parsed context always has
// a channel and a known scope. Built with libFuzzer (TOLM_FUZZ); the tests replay the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "norv/events/json_messages.h"
#include "norv/string.h"
#include "ui_event.h"

namespace {

void CheckContext(const std::string& context) {
  std::string channel;
  int scope = -1;
  int messageId = 0;
  if (ParseIpcContext(context, channel, scope, messageId) &&
      (channel.empty() || scope < 0 || scope > 2))
    std::abort();
}

int FuzzOne(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string raw(text, size);
  CheckContext(raw);
  IsAllowedUrl(NorvString::Utf8ToWide(raw));

  std::optional<nlohmann::json> parsed = norv::events::ParseJson(text, size);
  if (!parsed) return 0;
  const norv::events::JsonEvent event(norv::events::kFromJson, std::move(*parsed));
  int flags = 0;
  std::string context;
  std::string parameters;
  const int kind = event.GetAction(&flags, context, parameters);
  if (kind == 4) {
    std::optional<nlohmann::json> object =
        norv::events::ParseJson(parameters.data(), parameters.size());
    if (!object || !object->is_object() || !object->contains("refId")) std::abort();
  }
  if (kind == 3 || kind == 4) CheckContext(context);
  if (kind == 1) IsAllowedUrl(NorvString::Utf8ToWide(context));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
