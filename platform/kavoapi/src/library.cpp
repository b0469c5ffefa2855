// The library's exports. Each platform context owns one connection to the engine and two threads:
// the connection thread (connects, retrying every 100 ms while the engine is away; reads every
// frame; hands the engine's state back after a reconnection) and the delivery thread (runs the
// callbacks one after the other). A call on the caller's thread sends its request and waits for
// the answer, which the connection thread reads whatever the delivery thread is doing, so a caller
// may hold a lock across a call that its callbacks take. Calls that need no context (the typed
// settings) open a connection of their own for the call.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "commands.h"
#include "kavoapi/kavoapi.h"
#include "messages.h"
#include "win32/debug.h"
#include "win32/utf.h"
#include "wire.h"

namespace {

using nlohmann::json;
namespace wire = kavo::wire;

constexpr uint32_t kApiVersion = 0x00020001;
// Pause after a failed connection attempt, a failed introduction, or a connection lost before the
// engine answered the introduction. The waits that use it end early when the context is being
// stopped.
constexpr auto kRetryInterval = std::chrono::milliseconds(100);
constexpr size_t kMaxContexts = 256;
constexpr size_t kMaxSessions = 64;
// Events of topics and tasks waiting for a slow caller's callbacks; past this, newer ones are
// dropped. Acceptances, completions and connection changes are always kept.
constexpr size_t kMaxQueuedEvents = 4096;
// Messages of one connection that are dropped for a wrong member and each get a line of the
// debugger output; later ones are counted in one more line, so that a peer cannot flood it.
constexpr unsigned kMaxDropLines = 16;

// Checks text from the caller before it is used: null is refused, and a text of exactly kMaxText
// bytes still passes. The scan stops after kMaxText + 1 bytes, so an overlong or unterminated
// buffer is not read to its end.
bool TextFits(const char* text) {
  return text != nullptr && strnlen(text, wire::kMaxText + 1) <= wire::kMaxText;
}

// Copies a text with its terminator into malloc memory, because the caller gives it back through
// NORVKAVO_FreeMemory, which calls std::free. Returns null when memory runs out, so callers must
// test the result.
char* CopyOut(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A session's three callbacks. A null one is skipped when its delivery comes up, so a caller may
// register only those it wants.
struct SessionCallbacks {
  NORVKAVO_TaskAcceptedCallback accepted = nullptr;
  NORVKAVO_TaskCompletedCallback completed = nullptr;
  NORVKAVO_TaskEventCallback event = nullptr;
};

// What the library must remember of a running task to route its events: the session whose
// callbacks get them and the caller's pointer to pass along. The session stays empty when the
// command text names none; no session can have that name, so such a task's callbacks are dropped.
struct TaskEntry {
  std::string session;
  void* userData = nullptr;
};

// One callback to run on the delivery thread.
struct Delivery {
  // The kind decides which callback runs and which of the fields below count. kEvent, kAlert and
  // kSetting are the kinds limited by kMaxQueuedEvents.
  enum Kind { kConnected, kDisconnected, kAccepted, kEvent, kCompleted, kAlert, kSetting } kind;
  std::string session;
  uint32_t taskId = 0;
  void* userData = nullptr;
  uint32_t number = 0;  // the event's type or the completion's status
  std::string text;
  // False makes the callback get a null text instead of an empty one; alerts and settings that
  // arrive without a text use this.
  bool hasText = true;
};

// A request waiting for its answer, shared by the waiting caller and pending_. The connection
// thread takes it out of the map before the caller wakes, so the caller's own reference is what
// keeps the answer alive. Its fields are read and written under mutex_.
struct Pending {
  bool done = false;
  json answer;
  // Task commands: the task to enter once the engine answers, before the caller wakes, so that
  // its callbacks (which follow the answer on the channel) find it.
  std::optional<TaskEntry> task;
};

// One platform context. Callers, the connection thread and the delivery thread meet in the fields
// guarded by mutex_: a caller parks a Pending there, the connection thread fills it in or queues a
// Delivery, and the delivery thread takes deliveries off the queue. Methods whose names end in
// Locked expect mutex_ to be held already.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Copies what it needs out of the parameters, so the caller's record need not outlive the call.
  // No thread runs yet: shared_from_this, which Start uses, works only once a shared_ptr owns the
  // object.
  Context(NORVKAVO_HANDLE handle, const NORVKAVO_PlatformParameters& parameters, bool async)
      : handle_(handle),
        userData_(parameters.userData),
        async_(async),
        connected_(parameters.connected),
        disconnected_(parameters.disconnected) {}

  void Start() {
    // Each thread holds a reference to the context. Without it, a delivery thread detached by Stop
    // would return from its callback into a destroyed object once the handle is erased.
    auto self = shared_from_this();
    connectionThread_ = std::thread([self] { self->ConnectionLoop(); });
    // Without ASYNC there is no delivery thread, and QueueLocked discards whatever would have been
    // queued, so no callback runs in that mode.
    if (async_) deliveryThread_ = std::thread([self] { self->DeliveryLoop(); });
  }

  void* userData() const { return userData_; }

  // Ends both threads; after it returns no callback of this context runs. False when another
  // thread is already ending the context.
  bool Stop() {
    // The flag is atomic and tested before mutex_ is taken, so of two concurrent calls exactly one
    // goes on to join the threads; joining the same thread twice is an error.
    if (stopCalled_.exchange(true)) return false;
    {
      std::lock_guard lock(mutex_);
      // Set under mutex_ so that a thread which has just tested its wait condition cannot miss the
      // notification that follows. Deliveries still queued are discarded, because the delivery
      // loop tests this flag before it takes the next one.
      stopping_ = true;
      // Wakes the connection thread out of its blocking recv. The descriptor is only shut down
      // here; closing it stays with the connection thread, which may still be using it.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      FailPendingLocked();
    }
    wake_.notify_all();
    delivered_.notify_all();
    if (connectionThread_.joinable()) connectionThread_.join();
    if (deliveryThread_.joinable()) {
      // A thread cannot join itself, so a context ended from one of its own callbacks lets the
      // delivery thread go. It returns at the next test of stopping_.
      if (deliveryThread_.get_id() == std::this_thread::get_id())
        deliveryThread_.detach();  // uninitialised from its own callback: it ends when that returns
      else
        deliveryThread_.join();
    }
    return true;
  }

  // Refuses a name already in use, or a session beyond the 64th, without asking the engine. The
  // callbacks are entered only once the engine agrees, so a refused session leaves nothing behind
  // for Hello to replay.
  NORVKAVO_Status CreateSession(const std::string& name, const SessionCallbacks& callbacks) {
    {
      std::lock_guard lock(mutex_);
      if (sessions_.count(name) != 0) return NORVKAVO_WRONG_PARAMS;
      if (sessions_.size() >= kMaxSessions) return NORVKAVO_OPERATION_FAILED;
    }
    json answer = Call({{"op", "session"}, {"name", name}});
    NORVKAVO_Status status = answer.value("r", NORVKAVO_CONNECTION_ERROR);
    if (status == NORVKAVO_OK) {
      std::lock_guard lock(mutex_);
      sessions_[name] = callbacks;
    }
    return status;
  }

  // Forgets the session here first and tells the engine afterwards. Deliveries still queued for it
  // are not searched for: the delivery loop looks the session up when their turn comes and skips
  // them.
  NORVKAVO_Status DisposeSession(const std::string& name) {
    {
      std::unique_lock lock(mutex_);
      if (sessions_.erase(name) == 0) return NORVKAVO_SESSION_NOT_FOUND;
      for (auto it = tasks_.begin(); it != tasks_.end();)
        it = it->second.session == name ? tasks_.erase(it) : std::next(it);
      // None of the session's callbacks runs once this returns.
      if (std::this_thread::get_id() != deliveryThread_.get_id())
        delivered_.wait(lock, [&] { return runningSession_ != name; });
    }
    json answer = Call({{"op", "dispose"}, {"name", name}});
    NORVKAVO_Status status = answer.value("r", NORVKAVO_CONNECTION_ERROR);
    // The engine has forgotten the session with the connection when it is away.
    return status == NORVKAVO_CONNECTION_ERROR ? NORVKAVO_OK : status;
  }

  // Serves launching and cancelling alike. The text goes to the engine as the caller gave it and
  // is parsed here only to learn the session name, which the events that follow must be matched
  // to.
  NORVKAVO_Status Launch(uint32_t control, const NORVKAVO_TaskCommand& command) {
    json request = {{"op", "cmd"}, {"ctl", control}, {"text", command.json}};
    TaskEntry entry;
    entry.userData = command.userData;
    try {
      json text = kavo::commands::ParseText(command.json);
      if (text.is_object() && text.contains("sess") && text["sess"].is_string())
        entry.session = text["sess"].get<std::string>();
    } catch (const kavo::commands::CommandError&) {
      // The engine answers what it cannot read.
    }
    // The entry travels with the request rather than being added after Call returns: by then the
    // connection thread may already have read the task's first events and, finding no task,
    // dropped them.
    json answer = Call(request, entry);
    return answer.value("r", NORVKAVO_CONNECTION_ERROR);
  }

  NORVKAVO_Status Subscribe(const char* text) {
    json answer = Call({{"op", "cmd"}, {"ctl", NORVKAVO_CMD_SUBSCRIBE}, {"text", text}});
    NORVKAVO_Status status = answer.value("r", NORVKAVO_CONNECTION_ERROR);
    if (status == NORVKAVO_OK) {
      std::lock_guard lock(mutex_);
      // Kept so that Hello can subscribe again after a reconnection. A text is remembered only
      // after the engine accepts it, so a subscription tried while the engine is away fails and is
      // not made up for later.
      subscriptions_.emplace_back(text);
    }
    return status;
  }

  // Callback and pointer change together under the lock, so a delivery cannot pair one
  // registration's function with another's data. A null callback turns alerts off. The pair is
  // read when an alert is delivered, not when it arrives, so alerts already queued go to the new
  // callback.
  void SetAlertCallback(NORVKAVO_AlertCallback callback, void* userData) {
    std::lock_guard lock(mutex_);
    alert_ = callback;
    alertUserData_ = userData;
  }
  void SetSettingCallback(NORVKAVO_SettingCallback callback, void* userData) {
    std::lock_guard lock(mutex_);
    setting_ = callback;
    settingUserData_ = userData;
  }

  // Sends a request and waits for its answer; {"r": connection error} while disconnected.
  json Call(json request, std::optional<TaskEntry> task = std::nullopt) {
    std::unique_lock lock(mutex_);
    if (!connectedNow_ || stopping_) return {{"r", NORVKAVO_CONNECTION_ERROR}};
    // Ids start at 1, which leaves 0 for the requests Hello sends; their answers match nothing in
    // pending_.
    uint64_t id = ++lastId_;
    request["id"] = id;
    auto pending = std::make_shared<Pending>();
    pending->task = std::move(task);
    // Entered before the frame is written, since the answer may arrive before this thread has the
    // lock again.
    pending_[id] = pending;
    // Text from the caller may not be valid UTF-8, and dump throws on that by default; the replace
    // handler substitutes the bad bytes instead.
    std::string frame = wire::Encode(request.dump(-1, ' ', false, json::error_handler_t::replace));
    int fd = fd_;
    {
      // Taken before mutex_ is released, so there is no moment when this thread holds neither. The
      // connection thread closes the descriptor only under writeMutex_, so the number copied into
      // fd cannot be closed and reused for another file before the write is over.
      std::lock_guard writing(writeMutex_);
      lock.unlock();
      // A failed write is turned into a lost connection: the shutdown ends the connection thread's
      // recv, which then fails all pending requests, this one included. The wait below therefore
      // still ends.
      if (!wire::WriteAll(fd, frame)) ::shutdown(fd, SHUT_RDWR);
    }
    lock.lock();
    wake_.wait(lock, [&] { return pending->done; });
    return pending->answer;
  }

 private:
  // Each round is one connection: connect, introduce, read until it is lost, clean up. A
  // connection that had been established is retried at once; the other cases pause first. The loop
  // ends only through stopping_.
  void ConnectionLoop() {
    while (true) {
      int fd = wire::ConnectToEngine();
      if (fd < 0) {
        std::unique_lock lock(mutex_);
        // wait_for returns the value of the condition, so true means the context is stopping and
        // false means the interval has passed.
        if (wake_.wait_for(lock, kRetryInterval, [&] { return stopping_; })) return;
        continue;
      }
      if (!Hello(fd)) {
        ::close(fd);
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, kRetryInterval, [&] { return stopping_; })) return;
        continue;
      }
      ReadUntilLost(fd);
      bool stopping;
      bool wasConnected;
      {
        // Everything that marks the connection as gone changes in one step. A caller that gets the
        // lock afterwards sees connectedNow_ false and fails at once, instead of adding a request
        // that nobody would answer.
        std::lock_guard lock(mutex_);
        wasConnected = connectedNow_;
        connectedNow_ = false;
        fd_ = -1;
        FailPendingLocked();
        stopping = stopping_;
        // On Stop the tasks are not reported as lost, since no callback may run any more. A
        // connection whose introduction was never accepted is not reported either: its connected
        // callback was never queued.
        if (!stopping && wasConnected) LoseTasksLocked();
      }
      wake_.notify_all();
      delivered_.notify_all();
      {
        // A caller may still be writing the request it began before the loss.
        std::lock_guard writing(writeMutex_);
        ::close(fd);
      }
      if (stopping) return;
      // The peer accepted the connection but dropped it before answering the introduction. Without
      // this pause the loop would reconnect in a tight circle for as long as that lasts.
      if (!wasConnected) {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, kRetryInterval, [&] { return stopping_; })) return;
      }
    }
  }

  // Introduces the context and hands the engine its state again: topics and sessions. Their
  // answers are read and ignored by the connection thread; the channel keeps them in order before
  // any call the caller makes afterwards.
  bool Hello(int fd) {
    std::lock_guard lock(mutex_);
    // Stop may have run while the connection was being made, when fd_ did not yet hold the
    // descriptor and so could not be shut down. Testing under the lock catches that case; once fd_
    // is set below, Stop can reach the descriptor itself.
    if (stopping_) return false;
    // All frames are joined and written in one go, the introduction first. With two subscriptions
    // and one session that makes four frames. Calls cannot slip in between, because they are
    // refused until connectedNow_ is set by the engine's answer.
    std::string frames =
        wire::Encode(json({{"op", "hello"}, {"kind", "context"}, {"async", async_}}).dump());
    for (const std::string& text : subscriptions_)
      frames += wire::Encode(
          json({{"id", 0}, {"op", "cmd"}, {"ctl", NORVKAVO_CMD_SUBSCRIBE}, {"text", text}})
              .dump(-1, ' ', false, json::error_handler_t::replace));
    for (const auto& [name, callbacks] : sessions_)
      frames += wire::Encode(json({{"id", 0}, {"op", "session"}, {"name", name}})
                                 .dump(-1, ' ', false, json::error_handler_t::replace));
    {
      std::lock_guard writing(writeMutex_);
      if (!wire::WriteAll(fd, frames)) return false;
    }
    // Connected once the engine answers the introduction: a connection it closes at once (while
    // it drops connections) is not one.
    fd_ = fd;
    return true;
  }

  // A message of the engine's that the library cannot read is dropped, never followed.
  void NoteDropped(const std::string& why) {
    ++dropped_;
    if (dropped_ <= kMaxDropLines)
      ::OutputDebugStringA(("kavoapi32: dropped a message of the engine: " + why).c_str());
    else if (dropped_ == kMaxDropLines + 1)
      ::OutputDebugStringA("kavoapi32: dropping further messages of the engine without a line");
  }

  void ReadUntilLost(int fd) {
    // Lives as long as the connection, not a single read, because a frame may be split over
    // several reads.
    wire::FrameDecoder decoder;
    std::vector<char> buffer(64 * 1024);
    std::vector<std::pair<json, kavo::messages::Incoming>> messages;
    dropped_ = 0;
    while (true) {
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      // A signal that interrupts the read is not a loss. Any other error, and the zero that marks
      // the end of the stream, ends the connection.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      decoder.Feed(buffer.data(), static_cast<size_t>(got));
      std::string body;
      wire::FrameDecoder::Result result;
      messages.clear();
      while ((result = decoder.Next(&body)) == wire::FrameDecoder::Result::kFrame) {
        // With exceptions switched off, text that is not JSON gives a discarded value instead of a
        // throw, so one bad message costs only itself and the default reason below is the one
        // reported.
        json message = json::parse(body, nullptr, false);
        std::string why = "not a JSON object";
        std::optional<kavo::messages::Incoming> in;
        if (!message.is_discarded()) in = kavo::messages::Read(message, &why);
        if (in)
          messages.emplace_back(std::move(message), std::move(*in));
        else
          NoteDropped(why);
      }
      // What one read brought is handled under one lock, with one wake-up of each side.
      {
        std::lock_guard lock(mutex_);
        // Handled strictly in the order of arrival: the answer that enters a task must come before
        // that task's events.
        for (const auto& [message, in] : messages) HandleLocked(message, in);
      }
      wake_.notify_all();
      delivered_.notify_all();
      // The complete frames before the overlong one have been handled by now. After it the stream
      // cannot be followed any further, so the connection is given up and made anew.
      if (result == wire::FrameDecoder::Result::kTooLong) return;
    }
  }

  // `in` is `message` as Read found it: every member the library reads has its type.
  void HandleLocked(const json& message, const kavo::messages::Incoming& in) {
    using Kind = kavo::messages::Incoming::Kind;
    if (in.kind == Kind::kHello) {
      // Calls are let through from here on. A missing status counts as a failure, and a repeated
      // introduction answer is ignored, so the connected callback is queued at most once per
      // connection.
      if (!connectedNow_ && in.status.value_or(NORVKAVO_FAILED) == NORVKAVO_OK) {
        connectedNow_ = true;
        QueueLocked({Delivery::kConnected});
      }
      return;
    }
    if (in.kind == Kind::kEvent) {
      HandleEventLocked(in);
      return;
    }
    auto it = pending_.find(in.id);
    // Nothing waits for this id. The answers to Hello's requests, which carry id 0, end here.
    if (it == pending_.end()) return;
    std::shared_ptr<Pending> pending = it->second;
    pending_.erase(it);
    // The task is entered before done is set, all under one hold of mutex_, so the woken caller
    // and the next event both find it.
    pending->answer = message;
    if (pending->task && in.status.value_or(NORVKAVO_FAILED) == NORVKAVO_OK && in.taskId)
      tasks_[*in.taskId] = *pending->task;
    pending->done = true;
  }

  // Turns an event into a delivery. Alerts and settings belong to the context as a whole; the
  // other kinds need a known task, and one for an unknown or finished task is dropped. Session and
  // pointer are copied into the delivery, so it survives the task's removal.
  void HandleEventLocked(const kavo::messages::Incoming& in) {
    if (!async_) return;
    const std::string& kind = in.event;
    Delivery delivery{Delivery::kAlert};
    if (kind == "alert" || kind == "setting") {
      delivery.kind = kind == "alert" ? Delivery::kAlert : Delivery::kSetting;
      delivery.hasText = in.text.has_value();
      if (delivery.hasText) delivery.text = *in.text;
      // With 4096 limited events waiting, the next one is dropped and the older ones stay. The
      // check is made here and not in QueueLocked, through which the unlimited kinds pass as well.
      if (events_ >= kMaxQueuedEvents) return;
      QueueLocked(std::move(delivery));
      return;
    }
    uint32_t taskId = in.taskId.value_or(0);
    auto task = tasks_.find(taskId);
    if (task == tasks_.end()) return;
    delivery.taskId = taskId;
    delivery.session = task->second.session;
    delivery.userData = task->second.userData;
    delivery.text = in.text.value_or(std::string());
    if (kind == "accepted") {
      delivery.kind = Delivery::kAccepted;
    } else if (kind == "event") {
      if (events_ >= kMaxQueuedEvents) return;
      delivery.kind = Delivery::kEvent;
      delivery.number = in.number;
    } else if (kind == "completed") {
      delivery.kind = Delivery::kCompleted;
      delivery.number = in.number;
      // Completion is a task's last event: any that follow with this id find no task. Events
      // already queued ahead of it are still delivered.
      tasks_.erase(task);
    } else {
      return;
    }
    QueueLocked(std::move(delivery));
  }

  // The engine has gone: the disconnected callback, then each task in flight ends with status 1.
  void LoseTasksLocked() {
    QueueLocked({Delivery::kDisconnected});
    for (const auto& [taskId, entry] : tasks_) {
      Delivery delivery{Delivery::kCompleted};
      delivery.taskId = taskId;
      delivery.session = entry.session;
      delivery.userData = entry.userData;
      delivery.number = 1;
      // Stands in for the completion text the engine can no longer send. Task 7 of session scan
      // gives {"sess":"scan","status":1,"tskid":7}, as the json object keeps its keys sorted.
      delivery.text = json({{"status", 1}, {"tskid", taskId}, {"sess", entry.session}}).dump();
      QueueLocked(std::move(delivery));
    }
    // The tasks ended with the connection, so no later message may be matched to these entries.
    tasks_.clear();
  }

  // Ends every waiting Call with a connection error. The entries must be marked done before the
  // map is cleared, since the callers hold their own references and wait on that flag.
  void FailPendingLocked() {
    for (auto& [id, pending] : pending_) {
      pending->answer = {{"r", NORVKAVO_CONNECTION_ERROR}};
      pending->done = true;
    }
    pending_.clear();
    wake_.notify_all();
  }

  void QueueLocked(Delivery delivery) {
    if (!async_) return;
    // These three kinds must be the same as those DeliveryLoop subtracts; otherwise events_ drifts
    // away from what is really queued and the limit no longer holds.
    if (delivery.kind == Delivery::kEvent || delivery.kind == Delivery::kAlert ||
        delivery.kind == Delivery::kSetting)
      ++events_;
    queue_.push_back(std::move(delivery));
  }

  void DeliveryLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
      // Stopping is tested first after the wait, so a stop wins over a queue that still has
      // entries.
      delivered_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Delivery delivery = std::move(queue_.front());
      queue_.pop_front();
      if (delivery.kind == Delivery::kEvent || delivery.kind == Delivery::kAlert ||
          delivery.kind == Delivery::kSetting)
        --events_;
      SessionCallbacks callbacks;
      // Task deliveries need a live session even when their session name is empty, hence the test
      // of the kinds. Connection changes, alerts and settings skip the lookup and run with an
      // empty set of session callbacks.
      if (!delivery.session.empty() || delivery.kind == Delivery::kAccepted ||
          delivery.kind == Delivery::kEvent || delivery.kind == Delivery::kCompleted) {
        auto session = sessions_.find(delivery.session);
        if (session == sessions_.end()) continue;
        callbacks = session->second;
      }
      // Copied while the lock is held, because Run works without it and another thread may
      // register a new callback meanwhile.
      NORVKAVO_AlertCallback alert = alert_;
      void* alertUserData = alertUserData_;
      NORVKAVO_SettingCallback setting = setting_;
      void* settingUserData = settingUserData_;
      // Set under the same hold of the lock as the session lookup. DisposeSession therefore either
      // removes the session before the lookup, and the delivery is skipped, or sees the name here
      // and waits.
      runningSession_ = delivery.session;
      // Callbacks run unlocked so that they can call back into the library, which takes mutex_
      // itself.
      lock.unlock();
      Run(delivery, callbacks, alert, alertUserData, setting, settingUserData);
      lock.lock();
      runningSession_.clear();
      // Wakes a DisposeSession that is waiting for this callback to end.
      delivered_.notify_all();
    }
  }

  // Uses only its arguments and the constant fields, so it needs no lock. The text pointer belongs
  // to the delivery and is valid only until the callback returns.
  void Run(const Delivery& delivery, const SessionCallbacks& callbacks,
           NORVKAVO_AlertCallback alert, void* alertUserData, NORVKAVO_SettingCallback setting,
           void* settingUserData) {
    const char* text = delivery.hasText ? delivery.text.c_str() : nullptr;
    switch (delivery.kind) {
      case Delivery::kConnected:
        if (connected_ != nullptr) connected_(handle_);
        break;
      case Delivery::kDisconnected:
        if (disconnected_ != nullptr) disconnected_(handle_);
        break;
      case Delivery::kAccepted:
        if (callbacks.accepted != nullptr)
          callbacks.accepted(handle_, delivery.taskId, delivery.userData);
        break;
      case Delivery::kEvent:
        if (callbacks.event != nullptr)
          callbacks.event(handle_, delivery.taskId, delivery.number, text, delivery.userData, 0, 0);
        break;
      case Delivery::kCompleted:
        if (callbacks.completed != nullptr)
          callbacks.completed(handle_, delivery.taskId, delivery.userData, delivery.number, text);
        break;
      case Delivery::kAlert:
        if (alert != nullptr) alert(handle_, text, alertUserData, 0, 0);
        break;
      case Delivery::kSetting:
        if (setting != nullptr) setting(handle_, settingUserData, text);
        break;
    }
  }

  const NORVKAVO_HANDLE handle_;
  void* const userData_;
  const bool async_;
  const NORVKAVO_ConnectionCallback connected_;
  const NORVKAVO_ConnectionCallback disconnected_;
  std::thread connectionThread_;
  std::thread deliveryThread_;
  std::atomic<bool> stopCalled_{false};
  unsigned dropped_ = 0;  // the connection thread's: messages dropped on this connection

  // Guards everything below; never held while a callback runs or a frame is written.
  std::mutex mutex_;
  std::condition_variable wake_;       // answers, disconnection, stop
  std::condition_variable delivered_;  // queued deliveries, a callback's end
  // Set once by Stop and not cleared again; a stopped context cannot be restarted.
  bool stopping_ = false;
  // True from the engine's answer to the introduction until the loss. fd_ is set earlier, as soon
  // as Hello has written its frames, so a valid descriptor does not yet mean that calls are
  // allowed.
  bool connectedNow_ = false;
  int fd_ = -1;
  uint64_t lastId_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  // Doubles as the list Hello replays to the engine after a reconnection.
  std::map<std::string, SessionCallbacks> sessions_;
  std::vector<std::string> subscriptions_;
  // Tasks by the engine's id, from the accepted command until completion, disposal of the session
  // or loss of the connection.
  std::map<uint32_t, TaskEntry> tasks_;
  std::deque<Delivery> queue_;
  // How many entries of queue_ are of the limited kinds, not the length of the queue.
  size_t events_ = 0;
  // The session whose callback is running. Empty means none, or a callback that belongs to no
  // session; this is unambiguous because sessions with an empty name are refused.
  std::string runningSession_;
  NORVKAVO_AlertCallback alert_ = nullptr;
  void* alertUserData_ = nullptr;
  NORVKAVO_SettingCallback setting_ = nullptr;
  void* settingUserData_ = nullptr;
  // Serialises whole frames on the socket; taken after mutex_ is released or with it held.
  std::mutex writeMutex_;
};

// The process's contexts by handle.
std::mutex gContextsMutex;
// The map is allocated and not deleted, so no destructor runs over it at process exit. Destroying
// a context whose threads are still joinable would end the process through std::terminate.
std::map<NORVKAVO_HANDLE, std::shared_ptr<Context>>& Contexts() {
  static auto* contexts = new std::map<NORVKAVO_HANDLE, std::shared_ptr<Context>>();
  return *contexts;
}
// Guarded by gContextsMutex. It only grows, so a handle is not issued twice and a stale one cannot
// reach a newer context; 0 is never issued.
NORVKAVO_HANDLE gLastHandle = 0;

// Returns a reference of its own, so the context stays alive for the caller even if another thread
// uninitialises it meanwhile. Calls made on it then fail with a connection error.
std::shared_ptr<Context> Find(NORVKAVO_HANDLE handle) {
  std::lock_guard lock(gContextsMutex);
  auto it = Contexts().find(handle);
  return it == Contexts().end() ? nullptr : it->second;
}

// Splits the options at semicolons, commas and spaces and looks for one piece that is exactly
// ASYNC=0. For "A=1;ASYNC=0" the first piece is characters 0 to 2 and the second starts at 4 and
// matches, so the result is false. Null, empty or other options leave callbacks on.
bool AsyncOption(const char* options) {
  std::string text = options != nullptr ? options : "";
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of(";, ", at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, "ASYNC=0") == 0) return false;
    at = end + 1;
  }
  return true;
}

// A call that needs no context: a connection of its own for one request.
json OneCall(json request) { return kavo::client::Exchange("call", std::move(request)); }

// Asks for one setting over a connection of its own. The call name tells the engine which export
// is asking. The value is written only on success, and its type is left for the caller to check.
NORVKAVO_Status GetValue(const char* call, const char* key, json* value) {
  if (!TextFits(key)) return NORVKAVO_WRONG_PARAMS;
  kavo::messages::SettingAnswer answer = kavo::messages::ReadSettingAnswer(
      OneCall({{"op", "get"}, {"call", call}, {"key", key}}), NORVKAVO_CONNECTION_ERROR);
  if (answer.status == NORVKAVO_OK) *value = std::move(answer.value);
  return answer.status;
}

NORVKAVO_Status SetValue(const char* call, const char* key, json value) {
  if (!TextFits(key)) return NORVKAVO_WRONG_PARAMS;
  return kavo::messages::ReadSettingAnswer(
             OneCall({{"op", "set"}, {"call", call}, {"key", key}, {"value", std::move(value)}}),
             NORVKAVO_CONNECTION_ERROR)
      .status;
}

std::u16string Wide(const std::string& text) { return win32::Utf8ToUtf16(text); }
std::string Narrow(const char16_t* text) { return win32::Utf16ToUtf8(text); }

// Wraps the body of an export so that no C++ exception, such as one from a failed allocation or
// from the JSON library, crosses the C boundary into the caller; it becomes NORVKAVO_FAILED.
template <typename F>
NORVKAVO_Status Guard(F&& body) {
  try {
    return body();
  } catch (...) {
    return NORVKAVO_FAILED;
  }
}

}  // namespace

// Gives an export an unmangled C name and keeps it visible even when the library is built with
// hidden symbols.
#define KAVO_EXPORT extern "C" __attribute__((visibility("default")))

KAVO_EXPORT void NORVKAVO_DelayLoadInitialize(void) {}

KAVO_EXPORT uint32_t NORVKAVO_QueryApiVersion(void) { return kApiVersion; }

KAVO_EXPORT NORVKAVO_Status NORVKAVO_InitializeScanningPlatformContext(
    const NORVKAVO_PlatformParameters* parameters, NORVKAVO_HANDLE* handle) {
  return Guard([&]() -> NORVKAVO_Status {
    if (parameters == nullptr || handle == nullptr || parameters->size != 24 ||
        parameters->version != 2)
      return NORVKAVO_WRONG_PARAMS;
    bool async = AsyncOption(parameters->options);
    std::shared_ptr<Context> context;
    {
      std::lock_guard lock(gContextsMutex);
      // The 256th context is still accepted, the 257th refused. Contexts leave the count when they
      // are uninitialised.
      if (Contexts().size() >= kMaxContexts) return NORVKAVO_OPERATION_FAILED;
      NORVKAVO_HANDLE issued = ++gLastHandle;
      if (issued > UINT32_MAX) return NORVKAVO_OPERATION_FAILED;
      context = std::make_shared<Context>(issued, *parameters, async);
      Contexts()[issued] = context;
      *handle = issued;
    }
    // Started only after the context is in the map and the handle is written out, because the
    // connected callback may run at once and use the handle. The map's lock is already released,
    // so such a callback can look the handle up.
    context->Start();
    return NORVKAVO_OK;
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_UninitializeScanningPlatformContext(NORVKAVO_HANDLE handle) {
  return Guard([&]() -> NORVKAVO_Status {
    std::shared_ptr<Context> context = Find(handle);
    // Stop runs without gContextsMutex. It waits for a running callback, and that callback may
    // itself call an export that needs the mutex to find its context.
    if (context == nullptr || !context->Stop()) return NORVKAVO_WRONG_PARAMS;
    std::lock_guard lock(gContextsMutex);
    Contexts().erase(handle);
    return NORVKAVO_OK;
  });
}

KAVO_EXPORT void* NORVKAVO_QueryUserData(NORVKAVO_HANDLE handle) {
  std::shared_ptr<Context> context = Find(handle);
  return context != nullptr ? context->userData() : nullptr;
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_CreateScanningSession(
    NORVKAVO_HANDLE handle, const NORVKAVO_SessionParameters* parameters) {
  return Guard([&]() -> NORVKAVO_Status {
    std::shared_ptr<Context> context = Find(handle);
    // TextFits comes before the look at the first character, since it is what rules out a null
    // name. An empty name is refused because the context uses it to mean no session.
    if (context == nullptr || parameters == nullptr || parameters->size != 20 ||
        !TextFits(parameters->sessionName) || parameters->sessionName[0] == '\0')
      return NORVKAVO_WRONG_PARAMS;
    return context->CreateSession(
        parameters->sessionName,
        {parameters->taskAccepted, parameters->taskCompleted, parameters->taskEvent});
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_DisposeScanningSession(NORVKAVO_HANDLE handle,
                                                            const char* sessionName) {
  return Guard([&]() -> NORVKAVO_Status {
    std::shared_ptr<Context> context = Find(handle);
    if (context == nullptr || !TextFits(sessionName)) return NORVKAVO_WRONG_PARAMS;
    return context->DisposeSession(sessionName);
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_ExecuteCommand(NORVKAVO_HANDLE handle, uint32_t controlId,
                                                    void* data, uint32_t dataSize) {
  return Guard([&]() -> NORVKAVO_Status {
    std::shared_ptr<Context> context = Find(handle);
    if (context == nullptr) return NORVKAVO_WRONG_PARAMS;
    // Every record starts with its size, which must also be the size argument.
    auto sized = [&](uint32_t size) {
      return data != nullptr && dataSize == size && *static_cast<const uint32_t*>(data) == size;
    };
    switch (controlId) {
      case NORVKAVO_CMD_LAUNCH_TASK:
      case NORVKAVO_CMD_CANCEL_TASK: {
        if (!sized(20)) return NORVKAVO_WRONG_PARAMS;
        auto* command = static_cast<NORVKAVO_TaskCommand*>(data);
        if (!TextFits(command->json)) return NORVKAVO_WRONG_PARAMS;
        return context->Launch(controlId, *command);
      }
      case NORVKAVO_CMD_SET_SETTING: {
        if (!sized(8)) return NORVKAVO_WRONG_PARAMS;
        auto* command = static_cast<NORVKAVO_TextCommand*>(data);
        if (!TextFits(command->json)) return NORVKAVO_WRONG_PARAMS;
        return context->Call({{"op", "cmd"}, {"ctl", controlId}, {"text", command->json}})
            .value("r", NORVKAVO_CONNECTION_ERROR);
      }
      case NORVKAVO_CMD_SUBSCRIBE: {
        if (!sized(8)) return NORVKAVO_WRONG_PARAMS;
        auto* command = static_cast<NORVKAVO_TextCommand*>(data);
        if (!TextFits(command->json)) return NORVKAVO_WRONG_PARAMS;
        return context->Subscribe(command->json);
      }
      case NORVKAVO_CMD_SET_SETTING_CALLBACK:
      case NORVKAVO_CMD_SET_ALERT_CALLBACK: {
        if (!sized(12)) return NORVKAVO_WRONG_PARAMS;
        auto* command = static_cast<NORVKAVO_CallbackCommand*>(data);
        // The engine hears of the registration, so that its command log shows it and a fault can
        // refuse it; while the engine is away the registration is the library's alone.
        NORVKAVO_Status status = context->Call({{"op", "cmd"}, {"ctl", controlId}})
                                     .value("r", NORVKAVO_CONNECTION_ERROR);
        if (status != NORVKAVO_OK && status != NORVKAVO_CONNECTION_ERROR) return status;
        // Reached also when the engine is away. The callback is kept in the context and survives
        // reconnections there; Hello does not repeat the registration.
        if (controlId == NORVKAVO_CMD_SET_ALERT_CALLBACK)
          context->SetAlertCallback(reinterpret_cast<NORVKAVO_AlertCallback>(command->callback),
                                    command->userData);
        else
          context->SetSettingCallback(reinterpret_cast<NORVKAVO_SettingCallback>(command->callback),
                                      command->userData);
        return NORVKAVO_OK;
      }
      case NORVKAVO_CMD_QUERY:
      case NORVKAVO_CMD_QUERY_EX: {
        if (!sized(12)) return NORVKAVO_WRONG_PARAMS;
        auto* command = static_cast<NORVKAVO_QueryCommand*>(data);
        if (!TextFits(command->json)) return NORVKAVO_WRONG_PARAMS;
        json answer = context->Call({{"op", "cmd"}, {"ctl", controlId}, {"text", command->json}});
        NORVKAVO_Status status = answer.value("r", NORVKAVO_CONNECTION_ERROR);
        if (status != NORVKAVO_OK) return status;
        // The result is a new allocation that the caller gives back through NORVKAVO_FreeMemory.
        // The record is written only on success; an answer without a result member gives an empty
        // string, not null.
        char* result = CopyOut(answer.value("result", std::string()));
        if (result == nullptr) return NORVKAVO_FAILED;
        command->result = result;
        return NORVKAVO_OK;
      }
      case NORVKAVO_CMD_RESET_STATISTICS:
        if (dataSize != 0) return NORVKAVO_WRONG_PARAMS;
        return context->Call({{"op", "cmd"}, {"ctl", controlId}})
            .value("r", NORVKAVO_CONNECTION_ERROR);
      // Other control ids go to the engine without the caller's data, which is neither read nor
      // checked here; the engine's status decides.
      default:
        return context->Call({{"op", "cmd"}, {"ctl", controlId}})
            .value("r", NORVKAVO_CONNECTION_ERROR);
    }
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_FreeMemory(NORVKAVO_HANDLE handle, void* pointer) {
  // The memory is the caller's to give back whatever became of the context.
  std::free(pointer);
  // Handle 0 is accepted for results of the typed settings calls, which have no context. The
  // memory is already freed when an unknown handle is reported, so the caller must not free it
  // again after that error.
  return handle == 0 || Find(handle) != nullptr ? NORVKAVO_OK : NORVKAVO_WRONG_PARAMS;
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_GetSettingInt(const char* key, int32_t* value) {
  return Guard([&]() -> NORVKAVO_Status {
    if (value == nullptr) return NORVKAVO_WRONG_PARAMS;
    json got;
    NORVKAVO_Status status = GetValue("GetSettingInt", key, &got);
    if (status != NORVKAVO_OK) return status;
    // The engine answers a value of the type asked for; anything else is its failure.
    if (!got.is_number_integer() || got.get<int64_t>() < INT32_MIN ||
        got.get<int64_t>() > INT32_MAX)
      return NORVKAVO_FAILED;
    *value = static_cast<int32_t>(got.get<int64_t>());
    return status;
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_SetSettingInt(const char* key, int32_t value) {
  return Guard([&] { return SetValue("SetSettingInt", key, value); });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_GetSettingString(const char* key, char16_t** value) {
  return Guard([&]() -> NORVKAVO_Status {
    if (value == nullptr) return NORVKAVO_WRONG_PARAMS;
    json got;
    NORVKAVO_Status status = GetValue("GetSettingString", key, &got);
    if (status != NORVKAVO_OK) return status;
    if (!got.is_string()) return NORVKAVO_FAILED;
    // The caller gets UTF-16 with its terminator in one malloc block, which it returns through
    // NORVKAVO_FreeMemory. The output pointer is left alone on every failure.
    std::u16string wide = Wide(got.get<std::string>());
    auto* copy = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (copy == nullptr) return NORVKAVO_FAILED;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    *value = copy;
    return NORVKAVO_OK;
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_SetSettingString(const char* key, const char16_t* value) {
  return Guard([&]() -> NORVKAVO_Status {
    if (value == nullptr) return NORVKAVO_WRONG_PARAMS;
    std::string text = Narrow(value);
    // The limit applies to the UTF-8 bytes that are sent, not to the caller's UTF-16 units: a
    // single é is one unit but counts as two.
    if (text.size() > wire::kMaxText) return NORVKAVO_WRONG_PARAMS;
    return SetValue("SetSettingString", key, text);
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_QuerySettingValue(const char* key, char** jsonText) {
  return Guard([&]() -> NORVKAVO_Status {
    if (jsonText == nullptr) return NORVKAVO_WRONG_PARAMS;
    json got;
    NORVKAVO_Status status = GetValue("QuerySettingValue", key, &got);
    if (status != NORVKAVO_OK) return status;
    // Gives the value as JSON text whatever its type, so a string keeps its quotes: the number 5
    // comes back as 5, the string on as "on".
    char* copy = CopyOut(got.dump());
    if (copy == nullptr) return NORVKAVO_FAILED;
    *jsonText = copy;
    return NORVKAVO_OK;
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_SetSettingArray(const char* key, const char* jsonText) {
  return Guard([&]() -> NORVKAVO_Status {
    if (!TextFits(jsonText)) return NORVKAVO_WRONG_PARAMS;
    // The text is sent as a JSON string, not parsed into an array here; judging its content is
    // left to the engine.
    return SetValue("SetSettingArray", key, jsonText);
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_GetSettingMultiString(const char* key,
                                                           NORVKAVO_MultiString** value) {
  return Guard([&]() -> NORVKAVO_Status {
    if (value == nullptr) return NORVKAVO_WRONG_PARAMS;
    json got;
    NORVKAVO_Status status = GetValue("GetSettingMultiString", key, &got);
    if (status != NORVKAVO_OK) return status;
    if (!got.is_array()) return NORVKAVO_FAILED;
    // First pass: convert everything and add up the space, so that the record and all its texts
    // fit in one allocation. Each text counts its terminator, so "ab" takes 3 units or 6 bytes.
    std::vector<std::u16string> strings;
    size_t textBytes = 0;
    for (const json& item : got) {
      if (!item.is_string()) return NORVKAVO_FAILED;
      strings.push_back(Wide(item.get<std::string>()));
      textBytes += (strings.back().size() + 1) * sizeof(char16_t);
    }
    size_t head = NORVKAVO_MULTISTRING_BYTES(strings.size());
    // One block holds the record, its pointer table and then the texts, so a single
    // NORVKAVO_FreeMemory releases all of it and the string pointers must not be freed one by one.
    auto* record = static_cast<NORVKAVO_MultiString*>(std::malloc(head + textBytes));
    if (record == nullptr) return NORVKAVO_FAILED;
    record->size = 16;
    record->count = static_cast<uint32_t>(strings.size());
    // Same formula that NORVKAVO_SetSettingMultiString demands, so a record obtained here can be
    // passed back unchanged: 3 strings give 24.
    record->recordSize = 12 + 4 * record->count;
    auto* text = reinterpret_cast<char16_t*>(reinterpret_cast<char*>(record) + head);
    for (size_t i = 0; i < strings.size(); ++i) {
      std::memcpy(text, strings[i].c_str(), (strings[i].size() + 1) * sizeof(char16_t));
      record->strings[i] = text;
      // Steps over the text and its terminator to where the next one begins; the total matches
      // textBytes from the first pass.
      text += strings[i].size() + 1;
    }
    *value = record;
    return NORVKAVO_OK;
  });
}

KAVO_EXPORT NORVKAVO_Status NORVKAVO_SetSettingMultiString(const char* key,
                                                           const NORVKAVO_MultiString* value) {
  return Guard([&]() -> NORVKAVO_Status {
    // The bound on count is tested before the multiplication, which keeps it from overflowing:
    // 65536 strings give 262156, well within 32 bits.
    if (value == nullptr || value->size != 16 || value->count > 65536 ||
        value->recordSize != 12 + 4 * value->count)
      return NORVKAVO_WRONG_PARAMS;
    json strings = json::array();
    size_t total = 0;
    for (uint32_t i = 0; i < value->count; ++i) {
      if (value->strings[i] == nullptr) return NORVKAVO_WRONG_PARAMS;
      strings.push_back(Narrow(value->strings[i]));
      total += strings.back().get_ref<const std::string&>().size();
      // The limit is on all strings together, in UTF-8 bytes without terminators, and is tested
      // after each one so that a huge list is given up early.
      if (total > wire::kMaxText) return NORVKAVO_WRONG_PARAMS;
    }
    return SetValue("SetSettingMultiString", key, std::move(strings));
  });
}

// Goes over a connection of its own and is not remembered, unlike NORVKAVO_CMD_SUBSCRIBE, whose
// texts a context replays when it reconnects.
KAVO_EXPORT NORVKAVO_Status NORVKAVO_UpdateChannelSubscription(const char* jsonText) {
  return Guard([&]() -> NORVKAVO_Status {
    if (!TextFits(jsonText)) return NORVKAVO_WRONG_PARAMS;
    return OneCall({{"op", "channel"}, {"call", "UpdateChannelSubscription"}, {"text", jsonText}})
        .value("r", NORVKAVO_CONNECTION_ERROR);
  });
}
