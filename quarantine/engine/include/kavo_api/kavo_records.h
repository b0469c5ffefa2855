// The JSON records of the engine tasks that the quarantine plug-in launches: the launch command
// with its task type, and the parameters of the quarantine tool ("quartool": list or delete) and
// of a restore ("unquar"). Written compact with every object's keys in sorted order; a member
// that is unset, or an enumeration value without a name, is not written.
// Not thread-safe: a record belongs to the thread that uses it; the mapper tables are built once,
// thread-safely.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "norv/quarantine/json_structs.h"
#include "norv/quarantine/quarantine_records.h"

namespace norv::json_structs {

namespace launch_task {

enum class TaskType : int32_t { None = 0, Scan = 1, FixInf = 2, QuarTool = 3, Unquar = 4 };

// "", "scan", "fixinf", "quartool", "unquar".
struct TaskTypeMapper {
  using Enum = TaskType;
  using Name = std::string;
  static const std::vector<std::pair<Enum, Name>>& table();
};

}  // namespace launch_task

// The text of a launch (and, without "methd", of a cancel): {"methd", "par", "sess"}.
struct LaunchTask : JsonRecord {
  JsonVarBase<std::string> sess{"sess"};
  JsonVarEnum<launch_task::TaskTypeMapper> methd{"methd"};
  JsonVarBase<nlohmann::json> par{"par"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.sess);
    visit(self.methd);
    visit(self.par);
  }
};

namespace quarantine_params {

enum class Action : int32_t { List = 0, Delete = 1 };

// "list", "delete".
struct ActionMapper {
  using Enum = Action;
  using Name = std::string;
  static const std::vector<std::pair<Enum, Name>>& table();
};

}  // namespace quarantine_params

// The "par" of a "quartool" task.
struct QuarantineParams : JsonRecord {
  JsonVarEnum<quarantine_params::ActionMapper> action{"action"};
  JsonVarBase<int64_t> qrid{"qrid"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.action);
    visit(self.qrid);
  }
};

// The "par" of an "unquar" task; "type" travels as a number.
struct UnquarantineParams : JsonRecord {
  JsonVarBase<std::string> restfile{"restfile"};
  JsonVarBase<int64_t> qrid{"qrid"};
  JsonVarEnum<quarantine_item::TypeMapper> type{"type"};

  template <class Self, class Visitor>
  static void visitMembers(Self& self, Visitor&& visit) {
    visit(self.restfile);
    visit(self.qrid);
    visit(self.type);
  }
};

}  // namespace norv::json_structs
