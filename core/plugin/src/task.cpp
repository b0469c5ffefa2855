/*
 * Keeps the given function and, when run, logs the task's name and calls it; an empty function is
 * only logged.
 */
#include "task.h"

#include <utility>

#include "norv/logging/log.h"

namespace corlith {

Task::Task(std::string name, std::function<void()> function, bool unique)
    : Norv::Task(std::move(name), unique), function_(std::move(function)) {}

void Task::Run() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %hs", u"Task::Execute", name.c_str());
  if (function_) function_();
}

}  // namespace corlith
