/*
 * Holds the name tables through which task types and quarantine actions become JSON text, for
 * example QuarTool "quartool" and Delete "delete".
 */
#include "kavo_api/kavo_records.h"

namespace norv::json_structs {

namespace launch_task {

const std::vector<std::pair<TaskType, std::string>>& TaskTypeMapper::table() {
  // A local static is built at the first call and lives until exit, so the returned reference
  // stays valid.
  static const std::vector<std::pair<TaskType, std::string>> kTable = {
      {TaskType::None, ""},
      {TaskType::Scan, "scan"},
      {TaskType::FixInf, "fixinf"},
      {TaskType::QuarTool, "quartool"},
      {TaskType::Unquar, "unquar"}};
  return kTable;
}

}  // namespace launch_task

namespace quarantine_params {

const std::vector<std::pair<Action, std::string>>& ActionMapper::table() {
  static const std::vector<std::pair<Action, std::string>> kTable = {{Action::List, "list"},
                                                                     {Action::Delete, "delete"}};
  return kTable;
}

}  // namespace quarantine_params

}  // namespace norv::json_structs
