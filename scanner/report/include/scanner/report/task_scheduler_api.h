// Which scheduled task started this scanner: the Task Scheduler's running task whose engine
// process is this process. Called on the scanner's main thread, which it initialises for COM
// around the lookup.
#pragma once

#include <QString>

namespace TaskSchedulerApi {

// The task's name; empty when no visible running task has this process as its engine, and when
// the lookup fails (logged once at the error level).
QString GetOwningScheduledTaskName();

}  // namespace TaskSchedulerApi
