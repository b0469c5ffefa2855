// Fuzz target of the data-pipeline client's message builders: whatever texts and error record a
// caller passes, a message that is sent carries one valid compact JSON body (an object, or null
// for the uninstall event) whose "data" member is the text of a JSON object. Built with libFuzzer
// (tolm_fuzz); the corpus is replayed by ctest.
//
// Input: one byte choosing the builder, one byte of flags, one byte of error-record presence and
// category, then UTF-16 fields (little-endian code units) separated by a 0 unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_sender.h"

namespace ostrel {

DpApiResult EventSender::SendIpc(unsigned type, const std::string& body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  if (type == DP_MESSAGE_UNINSTALL) {
    if (!parsed.is_null() && !parsed.is_object()) std::abort();
  } else if (!parsed.is_object()) {
    std::abort();
  }
  if (parsed.is_object() && parsed.contains("data")) {
    auto data = nlohmann::json::parse(parsed["data"].get<std::string>(), nullptr, false);
    if (!data.is_object()) std::abort();
  }
  if (body != parsed.dump()) std::abort();  // compact and sorted
  return DP_API_OK;
}

}  // namespace ostrel

namespace {

using ostrel::EventSender;

int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t builder = data[0];
  uint32_t flags = data[1];
  uint8_t errorByte = data[2];
  std::vector<std::u16string> fields(5);
  size_t field = 0;
  for (size_t at = 3; at + 1 < size && field < fields.size(); at += 2) {
    char16_t unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
    if (unit == 0) {
      ++field;
    } else {
      fields[field].push_back(unit);
    }
  }
  auto text = [&](size_t index) -> const char16_t* {
    // An empty last field stands for a null argument.
    if (index + 1 == fields.size() && fields[index].empty()) return nullptr;
    return fields[index].c_str();
  };
  DpApiError error{};
  error.size = (errorByte & 0x80) != 0 ? 0 : DP_API_ERROR_SIZE;
  error.reason = (errorByte & 0x40) != 0 ? nullptr : fields[3].c_str();
  error.category = static_cast<int32_t>(errorByte & 0x0F) - 1;
  error.code = (errorByte & 0x10) != 0 ? fields[4].c_str() : nullptr;
  error.message = (errorByte & 0x20) != 0 ? fields[2].c_str() : nullptr;
  const DpApiError* record = (errorByte & 0x0F) == 0x0F ? nullptr : &error;
  switch (builder % 6) {
    case 0:
      EventSender::SendMinorEvent(static_cast<int32_t>(flags) - 128, text(0));
      break;
    case 1:
      EventSender::SendTelemetry(text(0), text(1), text(2));
      break;
    case 2:
      EventSender::SendApplicationAction(text(0), text(1), record, flags, nullptr);
      break;
    case 3:
      EventSender::SendApplicationAction(text(0), text(1), record, flags, text(2));
      break;
    case 4:
      EventSender::SendUserInteraction((builder & 0x80) != 0, text(0), text(2), text(1), record,
                                       flags);
      break;
    default:
      EventSender::SendUninstall(record, flags);
      break;
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif
