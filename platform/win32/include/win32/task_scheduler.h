// The Task Scheduler as its in-process callers see it (COM: CoCreateInstance of
// CLSID_TaskScheduler, Connect, the running tasks and their engine processes), over the machine
// root's table of running tasks: one record per task in the root-owned folder "tasks", written by
// the `tasks` tool, which runs a program as a task for as long as it lives. Records whose process
// has ended are not listed. Objects are reference-counted and may be used from any thread; BSTRs
// are freed with SysFreeString.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32/com.h"

// The scheduler was asked before Connect, or for another computer.
constexpr HRESULT SCHED_E_SERVICE_NOT_CONNECTED = static_cast<HRESULT>(0x8004130A);
constexpr HRESULT SCHED_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x80041315);
// GetRunningTasks: include the hidden tasks.
constexpr LONG TASK_ENUM_HIDDEN = 1;

extern const CLSID CLSID_TaskScheduler;       // {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
extern const IID IID_ITaskService;            // {2FABA4C7-4DA9-4013-9697-20CC3FD40F85}
extern const IID IID_IRunningTaskCollection;  // {6A67614B-6828-4FEC-AA54-6D52E8F1F2DB}
extern const IID IID_IRunningTask;            // {653758FB-7B9A-4F1E-A471-BEEB8E9B834E}

struct IRunningTask : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InstanceGuid(BSTR* guid) = 0;
  // "\" followed by the name: every task of the table lives in the root folder.
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
  // 4 (running).
  virtual HRESULT STDMETHODCALLTYPE get_State(LONG* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAction(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EnginePID(DWORD* pid) = 0;

 protected:
  ~IRunningTask() = default;
};

// Items count from 1, in the order the tasks started.
struct IRunningTaskCollection : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // E_INVALIDARG for an index outside 1..count or one that is not a number.
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IRunningTask** task) = 0;
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) = 0;

 protected:
  ~IRunningTaskCollection() = default;
};

// Only Connect, get_Connected and GetRunningTasks are answered; the rest E_NOTIMPL.
struct ITaskService : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, void** folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, IRunningTaskCollection** tasks) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, void** definition) = 0;
  // Empty (VT_EMPTY) or empty-text arguments: this computer under the caller's account. Another
  // server's name is refused (HRESULT of ERROR_NOT_SUPPORTED).
  virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain,
                                            VARIANT password) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* connected) = 0;

 protected:
  ~ITaskService() = default;
};

namespace win32::tasks {

// The task service object, which CoCreateInstance of CLSID_TaskScheduler gives.
HRESULT CreateTaskService(REFIID riid, void** object);

struct RunningTask {
  std::string name;  // UTF-8
  pid_t pid = 0;
  bool hidden = false;
  uint64_t started = 0;  // the order of starting
};

// The table's live records, in the order the tasks started. Records that cannot be read (wrong
// owner, not a file, too long, malformed) are left out.
std::vector<RunningTask> ListRunningTasks();

// Enters `pid` as running the task `name` (root only; the folder is root's). False with errno.
bool AddRunningTask(const std::string& name, pid_t pid, bool hidden);
// Removes the record of `pid`; a missing record is no error.
void RemoveRunningTask(pid_t pid);

// Makes the next calls of the named operation of the task objects ("CreateInstance", "Connect",
// "GetRunningTasks", "get_Count", "get_Item", "get_EnginePID", "get_Name") fail with `result`;
// S_OK clears it. Process-wide.
void FailCallForTesting(const std::string& call, HRESULT result);

}  // namespace win32::tasks
