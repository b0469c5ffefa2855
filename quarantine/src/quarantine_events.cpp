#include "norv/quarantine/quarantine_events.h"

#include "norv/json_bounds.h"

namespace norv::json_structs {

namespace quarantine_response {

const std::vector<std::pair<uint32_t, int64_t>>& TaskCompletionStatusMapper::table() {
  static const std::vector<std::pair<uint32_t, int64_t>> kTable = {{0u, 0}, {1u, 1}};
  return kTable;
}

}  // namespace quarantine_response

namespace quarantine_event {

const std::vector<std::pair<Type, std::string>>& TypeMapper::table() {
  static const std::vector<std::pair<Type, std::string>> kTable = {
      {Type::None, ""},
      {Type::On, "av_ui.evt.quar.on"},
      {Type::Off, "av_ui.evt.quar.off"},
      {Type::Content, "av_ui.evt.quar.cont"},
      {Type::OperationProgress, "av_ui.evt.quar.oper.prog"},
      {Type::OperationCompleted, "av_ui.evt.quar.oper.comp"}};
  return kTable;
}

}  // namespace quarantine_event

std::vector<QuarantineItem> readQuarantineItems(std::string_view text) {
  const QuarantineResponse response = deserialize<QuarantineResponse>(NorvJson::ParseOrThrow(text));
  return response.quartool.valueOr({});
}

}  // namespace norv::json_structs
