// Registered waits: one thread per registration that waits on the object and on a cancel event of
// its own. The registrations live in one process-wide table under one mutex; a wait handle is a
// number from it, so an unknown or ended handle is refused, never followed.
#include "win32/wait_registration.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "win32/sync.h"

namespace {

struct Registration {
  HANDLE object = nullptr;
  HANDLE cancel = nullptr;  // manual-reset; set when the wait is unregistered
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID context = nullptr;
  DWORD milliseconds = INFINITE;
  bool once = false;
  std::thread thread;
  std::thread::id threadId;
  bool cancelled = false;
  bool running = false;         // the callback runs
  HANDLE completion = nullptr;  // set once the thread has ended (an unregistration's event)
  ~Registration() {
    if (cancel != nullptr) CloseHandle(cancel);
  }
};

struct WaitTable {
  std::mutex mutex;                  // guards everything below and every Registration
  std::condition_variable finished;  // a callback returned
  uintptr_t next = 0x2000;
  std::map<uintptr_t, std::shared_ptr<Registration>> waits;
};

WaitTable& GetWaitTable() {
  static auto* table = new WaitTable;  // never destroyed: waits may run until exit
  return *table;
}

void RunWait(std::shared_ptr<Registration> wait) {
  WaitTable& t = GetWaitTable();
  HANDLE handles[2] = {wait->cancel, wait->object};
  while (true) {
    // The cancel event comes first, so that an unregistered wait consumes no further signal.
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, wait->milliseconds);
    std::unique_lock<std::mutex> lock(t.mutex);
    if (wait->cancelled) break;
    BOOLEAN timedOut;
    if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1)
      timedOut = FALSE;
    else if (result == WAIT_TIMEOUT)
      timedOut = TRUE;
    else
      break;  // the object went away: nothing more can be observed
    wait->running = true;
    lock.unlock();
    wait->callback(wait->context, timedOut);
    lock.lock();
    wait->running = false;
    t.finished.notify_all();
    if (wait->once || wait->cancelled) break;
  }
  std::lock_guard<std::mutex> lock(GetWaitTable().mutex);
  if (wait->completion != nullptr && wait->completion != INVALID_HANDLE_VALUE)
    SetEvent(wait->completion);
}

}  // namespace

BOOL RegisterWaitForSingleObject(PHANDLE newWaitObject, HANDLE object, WAITORTIMERCALLBACK callback,
                                 PVOID context, ULONG milliseconds, ULONG flags) {
  if (newWaitObject == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No test wait here: it would take the signal of an auto-reset event that the registration
  // must see. A handle that cannot be waited on ends the wait's thread at its first wait.
  if (object == nullptr || object == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto wait = std::make_shared<Registration>();
  wait->object = object;
  wait->callback = callback;
  wait->context = context;
  wait->milliseconds = milliseconds;
  wait->once = (flags & WT_EXECUTEONLYONCE) != 0;
  wait->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wait->cancel == nullptr) return FALSE;
  WaitTable& t = GetWaitTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  try {
    wait->thread = std::thread(RunWait, wait);
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  wait->threadId = wait->thread.get_id();
  uintptr_t id = t.next++;
  t.waits[id] = wait;
  *newWaitObject = reinterpret_cast<HANDLE>(id);
  return TRUE;
}

BOOL UnregisterWaitEx(HANDLE waitHandle, HANDLE completionEvent) {
  WaitTable& t = GetWaitTable();
  std::unique_lock<std::mutex> lock(t.mutex);
  auto found = t.waits.find(reinterpret_cast<uintptr_t>(waitHandle));
  if (found == t.waits.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Registration> wait = found->second;
  t.waits.erase(found);
  wait->cancelled = true;
  SetEvent(wait->cancel);
  const bool fromCallback = std::this_thread::get_id() == wait->threadId;
  const bool block = completionEvent == INVALID_HANDLE_VALUE && !fromCallback;
  if (!block && wait->running) {
    // The thread ends by itself once the callback returns and then sets the event.
    wait->completion = completionEvent;
    wait->thread.detach();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  // No callback runs and none can start: the thread is about to end.
  t.finished.wait(lock, [&] { return !wait->running; });
  lock.unlock();
  if (fromCallback)
    wait->thread.detach();
  else
    wait->thread.join();
  if (completionEvent != nullptr && completionEvent != INVALID_HANDLE_VALUE)
    SetEvent(completionEvent);
  return TRUE;
}

BOOL UnregisterWait(HANDLE waitHandle) { return UnregisterWaitEx(waitHandle, nullptr); }
