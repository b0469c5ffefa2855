// The plug-in's one kind of scheduled work: a named function, logged when it runs. Not
// thread-safe; owned by the scheduler once queued.
#pragma once

#include <functional>
#include <string>

#include "norv/task_scheduler.h"

namespace corlith {

class Task : public Norv::Task {
 public:
  // A unique task is queued at most once: the scheduler keeps the earlier of two due times.
  Task(std::string name, std::function<void()> function, bool unique = false);
  void Run() override;

 private:
  std::function<void()> function_;
};

}  // namespace corlith
