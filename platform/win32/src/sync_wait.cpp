// The wait calls: try the objects, block until one of them may have changed, try again.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "waitable.h"
#include "win32/sync.h"

namespace win32::detail {
namespace {

using Clock = std::chrono::steady_clock;

// An eventfd per thread, used when a wait must also watch descriptors; kept for the thread's life.
class ThreadWakeFd {
 public:
  ~ThreadWakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
  }

 private:
  int fd_ = -1;
};

thread_local ThreadWakeFd t_wakeFd;

// Objects that a wait can never see signalled while the caller runs: the pseudo-handles of the
// calling thread and process.
class NeverSignalled final : public WaitableObject {
 public:
  Take TryTake() override { return Take::kNo; }
  bool Peek() override { return false; }
};

std::shared_ptr<WaitableObject> LookupWaitable(HANDLE handle) {
  if (handle == GetCurrentThread() || handle == GetCurrentProcess()) {
    static auto* never = new std::shared_ptr<WaitableObject>(std::make_shared<NeverSignalled>());
    return *never;
  }
  auto object = std::dynamic_pointer_cast<WaitableObject>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace

// One blocked wait call. Objects notify it; it then tries its objects again.
class Waiter {
 public:
  explicit Waiter(int wakeFd) : wakeFd_(wakeFd) {}

  void Notify() {
    {
      std::lock_guard lock(mutex_);
      notified_ = true;
    }
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    cv_.notify_all();
  }

  // Forgets earlier notifications; called right before the objects are tried.
  void Clear() {
    std::lock_guard lock(mutex_);
    notified_ = false;
    if (wakeFd_ >= 0) {
      uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
    }
  }

  // Blocks until notified, one of the descriptors is readable, or until (nullopt: no limit).
  void Wait(std::optional<Clock::time_point> until, const std::vector<int>& descriptors) {
    if (descriptors.empty()) {
      std::unique_lock lock(mutex_);
      if (until)
        cv_.wait_until(lock, *until, [&] { return notified_; });
      else
        cv_.wait(lock, [&] { return notified_; });
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (notified_) return;
    }
    std::vector<pollfd> fds;
    for (int fd : descriptors) fds.push_back({fd, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (wakeFd_ < 0) {
      // No descriptor for this thread's notifications (descriptors ran out): look again soon.
      auto soon = Clock::now() + std::chrono::milliseconds(5);
      if (!until || soon < *until) until = soon;
    }
    if (until) {
      auto left = std::max(Clock::duration::zero(), *until - Clock::now());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      timeoutPtr = &timeout;
    }
    ::ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
  }

 private:
  const int wakeFd_;
  std::mutex mutex_;  // guards notified_
  std::condition_variable cv_;
  bool notified_ = false;
};

void WaitableObject::NotifyWaiters() {
  std::lock_guard lock(waitersMutex_);
  for (Waiter* waiter : waiters_) waiter->Notify();
}

// Lock order: watchMutex_ is never taken with waitersMutex_ held, so that StartWatching and
// StopWatching may take locks under which others call NotifyWaiters.
void WaitableObject::AddWaiter(Waiter* waiter) {
  {
    std::lock_guard lock(waitersMutex_);
    waiters_.push_back(waiter);
  }
  std::lock_guard lock(watchMutex_);
  if (++watchCount_ == 1) StartWatching();
}

void WaitableObject::RemoveWaiter(Waiter* waiter) {
  {
    std::lock_guard lock(watchMutex_);
    if (watchCount_ > 0 && --watchCount_ == 0) StopWatching();
  }
  std::lock_guard lock(waitersMutex_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
}

namespace {

// The first pause between looks at objects that change outside this process; it doubles up to
// the objects' longest poll interval.
constexpr auto kFirstPoll = std::chrono::microseconds(200);

std::optional<DWORD> TryAny(const std::vector<std::shared_ptr<WaitableObject>>& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    switch (objects[i]->TryTake()) {
      case WaitableObject::Take::kYes:
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      case WaitableObject::Take::kAbandoned:
        return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
      case WaitableObject::Take::kNo:
        break;
    }
  }
  return std::nullopt;
}

// Takes all objects or none: nothing is taken until every object looks signalled, and what was
// taken is given back when another thread or process got in first.
std::optional<DWORD> TryAll(const std::vector<std::shared_ptr<WaitableObject>>& objects) {
  for (const auto& object : objects)
    if (!object->Peek()) return std::nullopt;
  std::vector<WaitableObject::Take> taken;
  for (const auto& object : objects) {
    auto take = object->TryTake();
    if (take == WaitableObject::Take::kNo) {
      for (size_t j = taken.size(); j-- > 0;) objects[j]->GiveBack(taken[j]);
      return std::nullopt;
    }
    taken.push_back(take);
  }
  for (size_t i = 0; i < taken.size(); ++i)
    if (taken[i] == WaitableObject::Take::kAbandoned)
      return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
  return WAIT_OBJECT_0;
}

}  // namespace

DWORD WaitOnObjects(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll,
                    DWORD milliseconds) {
  std::optional<Clock::time_point> deadline;
  if (milliseconds != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // Most waits find their object free: take it before setting anything up.
  if (auto result = waitAll ? TryAll(objects) : TryAny(objects)) return *result;
  if (milliseconds == 0) return WAIT_TIMEOUT;

  std::vector<int> descriptors;
  for (const auto& object : objects)
    if (int fd = object->WakeDescriptor(); fd >= 0) descriptors.push_back(fd);
  Waiter waiter(descriptors.empty() ? -1 : t_wakeFd.Get());
  for (const auto& object : objects) object->AddWaiter(&waiter);
  struct Unregister {
    const std::vector<std::shared_ptr<WaitableObject>>& objects;
    Waiter* waiter;
    ~Unregister() {
      for (const auto& object : objects) object->RemoveWaiter(waiter);
    }
  } unregister{objects, &waiter};
  // Asked once watching started, since that may decide how the object hears of changes.
  Clock::duration longestPoll = Clock::duration::zero();
  for (const auto& object : objects) {
    Clock::duration interval = object->LongestPollInterval();
    if (interval > Clock::duration::zero() &&
        (longestPoll == Clock::duration::zero() || interval < longestPoll))
      longestPoll = interval;
  }

  Clock::duration poll = std::min<Clock::duration>(kFirstPoll, longestPoll);
  for (;;) {
    waiter.Clear();
    if (auto result = waitAll ? TryAll(objects) : TryAny(objects)) return *result;
    auto now = Clock::now();
    if (deadline && now >= *deadline) return WAIT_TIMEOUT;
    std::optional<Clock::time_point> until = deadline;
    if (longestPoll > Clock::duration::zero()) {
      auto next = now + poll;
      if (!until || next < *until) until = next;
      poll = std::min<Clock::duration>(poll * 2, longestPoll);
    }
    waiter.Wait(until, descriptors);
  }
}

}  // namespace win32::detail

using win32::detail::WaitableObject;

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = win32::detail::LookupWaitable(handle);
  if (!object) return WAIT_FAILED;
  return win32::detail::WaitOnObjects({object}, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<WaitableObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = win32::detail::LookupWaitable(handles[i]);
    if (!object) return WAIT_FAILED;
    if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  return win32::detail::WaitOnObjects(objects, waitAll != FALSE, milliseconds);
}
