// libFuzzer target for the reader of the engine's list answers (QuarantineResponse): the bytes
// are the completion text of a "list" task. The text's items are read as the content update
// reads them, as the parser goes (a text that is not JSON, or nests too deeply, is refused with
// the JSON library's exception), and must be the items of the parsed document; the whole answer is
// written back and read again (which must give the same text), and the items go into a content
// event whose text must read back with the same items; both texts are those the JSON library writes
// of the same values (tolm_fuzz; run it with scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "norv/json_bounds.h"
#include "norv/quarantine/quarantine_events.h"

namespace {

namespace js = norv::json_structs;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<js::QuarantineItem> items;
  try {
    items = js::readQuarantineItems(text);
  } catch (const nlohmann::json::exception&) {
    Check(NorvJson::Parse(text).is_discarded());
    return 0;
  }

  const nlohmann::json document = NorvJson::Parse(text);
  Check(!document.is_discarded());
  js::QuarantineResponse response = js::deserialize<js::QuarantineResponse>(document);
  const std::string written = js::serialize(response);
  js::QuarantineResponse again =
      js::deserialize<js::QuarantineResponse>(nlohmann::json::parse(written));
  Check(js::serialize(again) == written);
  // Written straight into text as the library's own writer would write the value.
  Check(js::JsonCodec<js::QuarantineResponse>::write(response).dump() == written);
  // The list read as the parser goes is the list of the parsed document.
  js::QuarantineContentParams fromText;
  fromText.items.set(items);
  js::QuarantineContentParams fromDocument;
  fromDocument.items.set(response.quartool.valueOr({}));
  Check(js::serialize(fromText) == js::serialize(fromDocument));

  js::QuarantineEvent event;
  event.type.set(js::quarantine_event::Type::Content);
  js::QuarantineContentParams params;
  params.opid.set(1);
  params.error.set(false);
  params.items.set(items);
  event.contentParams.set(params);
  const std::string eventText = js::serialize(event);
  js::QuarantineEvent read = js::deserialize<js::QuarantineEvent>(nlohmann::json::parse(eventText));
  Check(read.type.value() == js::quarantine_event::Type::Content);
  Check(read.contentParams.value().items.value().size() == items.size());
  Check(js::serialize(read) == eventText);
  Check(js::JsonCodec<js::QuarantineEvent>::write(event).dump() == eventText);
  return 0;
}
