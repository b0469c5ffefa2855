/*
 * Finds the name of the scheduled task whose engine process is the current process, by walking the
 * Task Scheduler's running tasks through COM. The public method brackets the lookup with COM setup
 * and teardown on the calling thread. Failures are logged and give an empty name; finding no
 * matching task also gives an empty name, but logs nothing.
 */
#include "scanner/report/task_scheduler_api.h"

#include <string>

#include "norv/logging/log.h"
#include "win32/shell.h"
#include "win32/task_scheduler.h"
#include "win32/thread.h"

namespace {

constexpr const char16_t* kTag = u"TaskSchedulerApi::GetOwningScheduledTaskName";

// The system's text of a result, without its line end.
std::u16string MessageOf(HRESULT hr) {
  char16_t buffer[512] = {};
  // When no text is found the count is 0, so the result is empty and the log line still carries
  // the code.
  DWORD chars = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(hr), 0, buffer,
                               static_cast<DWORD>(std::size(buffer)), nullptr);
  std::u16string text(buffer, chars);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return text;
}

// Releases an interface when the lookup leaves.
template <typename T>
struct Held {
  T* object = nullptr;
  ~Held() {
    if (object != nullptr) object->Release();
  }
};

HRESULT Lookup(DWORD pid, QString* name) {
  Held<ITaskService> service;
  void* created = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ITaskService, &created);
  service.object = static_cast<ITaskService*>(created);
  if (FAILED(hr)) return hr;
  if (service.object == nullptr) return E_POINTER;
  VARIANT empty;
  VariantInit(&empty);
  // Empty variants select the local computer and the current user's token.
  hr = service.object->Connect(empty, empty, empty, empty);
  if (FAILED(hr)) return hr;
  Held<IRunningTaskCollection> tasks;
  // Flags of 0 leave hidden tasks out of the collection.
  hr = service.object->GetRunningTasks(0, &tasks.object);
  if (FAILED(hr)) return hr;
  if (tasks.object == nullptr) return E_POINTER;
  LONG count = 0;
  hr = tasks.object->get_Count(&count);
  if (FAILED(hr)) return hr;
  // The collection counts from 1; the last started task is asked first.
  for (LONG i = count; i >= 1; --i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    Held<IRunningTask> task;
    hr = tasks.object->get_Item(index, &task.object);
    if (FAILED(hr)) return hr;
    if (task.object == nullptr) return E_POINTER;
    DWORD engine = 0;
    hr = task.object->get_EnginePID(&engine);
    if (FAILED(hr)) return hr;
    // With three tasks and a match on item 1, items 3 and 2 are passed over here without their
    // names being read.
    if (engine != pid) continue;
    BSTR text = nullptr;
    hr = task.object->get_Name(&text);
    if (FAILED(hr)) return hr;
    *name = QString::fromUtf16(text, static_cast<int>(SysStringLen(text)));
    // The caller owns the returned string; QString has already copied it.
    SysFreeString(text);
    break;
  }
  return S_OK;
}

}  // namespace

QString TaskSchedulerApi::GetOwningScheduledTaskName() {
  const DWORD pid = GetCurrentProcessId();
  QString name;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread already in a single-threaded apartment ends here with 0x80010106. A failed
  // initialization must not be paired with CoUninitialize.
  if (FAILED(hr)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to initialize COM. HRESULT = 0x%08X", kTag,
                       static_cast<unsigned>(hr));
    return QString();
  }
  // Lookup's holders release their interfaces on its return, so before CoUninitialize runs.
  hr = Lookup(pid, &name);
  if (FAILED(hr)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Windows Task Scheduler COM API failed. HRESULT = 0x%08X, %s", kTag,
                       static_cast<unsigned>(hr), MessageOf(hr).c_str());
    name.clear();
  }
  CoUninitialize();
  return name;
}
