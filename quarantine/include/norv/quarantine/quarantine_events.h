// The engine quarantine's answers and events as the quarantine plug-in sees them: the list
// answer of a "quartool" task (QuarantineResponse) and the quarantine event that an operation
// hands to its event handler (content, progress, completion). An event's "rv" is the parameter
// record its type chooses. Not thread-safe: a record belongs to the thread that uses it; the
// mapper tables are built once, thread-safely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norv/quarantine/json_structs.h"
#include "norv/quarantine/quarantine_records.h"

namespace norv::json_structs {

namespace quarantine_response {

// A task's completion status as a number; only 0 (done) and 1 (error) are known.
struct TaskCompletionStatusMapper {
  using Enum = uint32_t;
  using Name = int64_t;
  static const std::vector<std::pair<Enum, Name>>& table();
};

}  // namespace quarantine_response

// The completion text of a "list" task.
struct QuarantineResponse : JsonRecord {
  JsonVarBase<std::string> sess{"sess"};
  JsonVarBase<int64_t> tskid{"tskid"};
  JsonVarEnum<quarantine_response::TaskCompletionStatusMapper> status{"status"};
  JsonVarBase<std::vector<QuarantineItem>> quartool{"quartool"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.sess);
    visit(self.tskid);
    visit(self.status);
    visit(self.quartool);
  }
};

// The items of a list answer's text: its "quartool" list, empty when that is missing or
// unreadable. Throws nlohmann::json::exception for a text that is not JSON (or nests beyond the
// foundation's bound).
std::vector<QuarantineItem> readQuarantineItems(std::string_view text);

namespace quarantine_event {

enum class Type : int32_t {
  None = 0,
  On = 1,
  Off = 2,
  Content = 3,
  OperationProgress = 4,
  OperationCompleted = 5
};

// "", "av_ui.evt.quar.on", "av_ui.evt.quar.off", "av_ui.evt.quar.cont",
// "av_ui.evt.quar.oper.prog", "av_ui.evt.quar.oper.comp".
struct TypeMapper {
  using Enum = Type;
  using Name = std::string;
  static const std::vector<std::pair<Enum, Name>>& table();
};

}  // namespace quarantine_event

struct QuarantineContentParams : JsonRecord {
  JsonVarBase<int64_t> opid{"opid"};
  JsonVarBase<bool> error{"error"};
  JsonVarBase<std::vector<QuarantineItem>> items{"items"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.opid);
    visit(self.error);
    visit(self.items);
  }
};

struct QuarantineProgressParams : JsonRecord {
  JsonVarBase<int64_t> opid{"opid"};
  JsonVarBase<int64_t> processed{"processed"};
  JsonVarBase<int64_t> total{"total"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.opid);
    visit(self.processed);
    visit(self.total);
  }
};

struct QuarantineCompletedParams : JsonRecord {
  JsonVarBase<int64_t> opid{"opid"};
  JsonVarBase<int64_t> success{"success"};
  JsonVarBase<int64_t> total{"total"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.opid);
    visit(self.success);
    visit(self.total);
  }
};

// "rl" the type by name; "rv" the progress record for type 4, the completion record for type 5
// and the content record for every other type.
struct QuarantineEvent : JsonRecord {
  JsonVarEnum<quarantine_event::TypeMapper> type{"rl"};
  JsonVarBase<QuarantineContentParams> contentParams{"rv"};
  JsonVarBase<QuarantineProgressParams> progressParams{"rv"};
  JsonVarBase<QuarantineCompletedParams> completedParams{"rv"};

  // The type is visited first, so that a read chooses "rv" by the type it has just read.
  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.type);
    switch (self.type.value()) {
      case quarantine_event::Type::OperationProgress:
        visit(self.progressParams);
        break;
      case quarantine_event::Type::OperationCompleted:
        visit(self.completedParams);
        break;
      default:
        visit(self.contentParams);
        break;
    }
  }
};

}  // namespace norv::json_structs
