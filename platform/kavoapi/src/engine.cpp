/*
 * Accepts local callers on a Unix socket, answers their JSON requests, runs tasks for them and
 * keeps the settings. Serve accepts; each connection has a reading thread that passes frames to
 * Handle and a writing thread that sends its queue. Launch registers a Task, RunTask serves it on
 * its own thread, and EndTask sends the completion and starts the account's next waiting task.
 * connectionsMutex_ guards the connections, tasks and run counts; it is taken before a
 * Connection's mutex, which is taken before a Task's. Start must succeed before Serve, and Stop
 * makes Serve end everything and return.
 */
#include "engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "commands.h"
#include "kavoapi/kavoapi.h"
#include "win32/identity.h"
#include "wire.h"

namespace kavo::engine {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kLogLines = 1000;
constexpr off_t kLogFileBytes = 8 << 20;
// Bytes of a request's text, and of its dumped value, that one log line keeps; the rest is cut.
constexpr size_t kLoggedText = 4096;
// Upper limit for the pauses a fault may script, so that a large number in a fault cannot hold a
// thread for longer than a minute per pause.
constexpr int kLongestDelayMs = 60000;
// Bounds the open gates as well as the faults.
constexpr size_t kMaxFaults = 256;
constexpr const char* kCountersPrefix = "kavo.stat.counters.";

// Writes compact JSON. The replace handler puts U+FFFD where a string is not valid UTF-8; the
// default handler would throw instead, for example on a log text that LogCall cut in the middle of
// a character.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A folder of the engine: made by this account with `mode`, and refused when it is a link, not a
// folder, another account's, or open to others beyond `mode`.
bool EnsureFolder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "kavoengine: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // lstat looks at the path itself, so a link to a folder fails S_ISDIR here; stat would follow
  // the link and accept it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    std::fprintf(stderr, "kavoengine: refusing %s: not a folder of this account\n", path.c_str());
    return false;
  }
  // mkdir's mode is reduced by the umask, and a folder that existed already may have any mode.
  // With umask 077 a wanted 0755 comes out as 0700, and the chmod puts it right.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
    std::fprintf(stderr, "kavoengine: cannot set the mode of %s\n", path.c_str());
    return false;
  }
  return true;
}

bool IsInt32(const json& value) {
  // Unsigned values are tested first because is_number_integer() is true for them too. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range test below.
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= INT32_MAX;
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    return number >= INT32_MIN && number <= INT32_MAX;
  }
  return false;
}

bool IsStringArray(const json& value) {
  if (!value.is_array()) return false;
  for (const json& item : value)
    if (!item.is_string()) return false;
  return true;
}

json Answer(uint32_t status) { return {{"r", status}}; }

// Goes on after a short write from where it stopped and repeats a write that a signal interrupted.
// False means that part of the text may already be in the file, so the caller has to discard it.
bool WriteFile(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The status of a completion written by its method: {"status":N followed by ',' or '}'.
std::optional<uint32_t> WrittenStatus(const std::string& text) {
  static const std::string kOpening = "{\"status\":";
  if (text.compare(0, kOpening.size(), kOpening) != 0) return std::nullopt;
  uint32_t status = 0;
  size_t at = kOpening.size();
  size_t digits = 0;
  // Nine digits at most, so the largest value is 999999999 and the sum cannot overflow. With a
  // tenth digit the loop stops in front of it, the test for ',' or '}' fails, and EndTask parses
  // the text as a document instead.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 9) {
    status = status * 10 + static_cast<uint32_t>(text[at++] - '0');
    ++digits;
  }
  if (digits == 0 || at >= text.size() || (text[at] != ',' && text[at] != '}')) return std::nullopt;
  if (text.back() != '}') return std::nullopt;
  return status;
}

// A topic covers its own key and the keys below it. "kavo.stat" covers "kavo.stat.oas.en", but not
// "kavo.statistics", because the character after the topic must be a dot.
bool TopicCovers(const std::string& topic, const std::string& key) {
  return key == topic || (key.size() > topic.size() && key.compare(0, topic.size(), topic) == 0 &&
                          key[topic.size()] == '.');
}

}  // namespace

// One caller's connection: what it registered and the queue of frames to send it.
class Connection {
 public:
  // Takes ownership of fd, which the destructor closes. The account's rights are worked out once
  // here and hold for the connection's whole life; the engine's own account counts as an
  // administrator.
  Connection(int fd, uid_t uid, pid_t pid)
      : fd(fd),
        uid(uid),
        pid(pid),
        admin(win32::identity::IsAdministratorUid(uid) || uid == ::geteuid()) {}
  ~Connection() { ::close(fd); }

  // Queues a frame; an event past the connection's bound is dropped (answers never are).
  void Send(const json& message, bool event, size_t eventBound) {
    SendFrame(wire::Encode(Dump(message)), event, eventBound, 1);
  }
  // Queues the same encoded frame `copies` times for WriteLoop; after closing it does nothing.
  // With a bound of 100, an empty queue and five copies of a 40-byte event, two are queued (80
  // bytes), the third would make 120, and three are added to `dropped`.
  void SendFrame(const std::string& frame, bool event, size_t eventBound, int64_t copies) {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (int64_t i = 0; i < copies; ++i) {
      // The empty-queue test lets one event through even when it alone is larger than the bound;
      // otherwise such an event could never be sent.
      if (event && queuedBytes + frame.size() > eventBound && !queue.empty()) {
        dropped += static_cast<size_t>(copies - i);
        break;
      }
      queuedBytes += frame.size();
      queue.push_back(frame);
    }
    wake.notify_all();
  }

  // The shutdown makes the reading thread's recv return, and that thread then joins the writer and
  // forgets the connection. The descriptor stays open until the last owner lets go, so its number
  // cannot be reused under a running thread.
  void Close() {
    std::lock_guard lock(mutex);
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
    wake.notify_all();
  }

  // Sends what is queued in one write, so that a burst of events costs few system calls.
  void WriteLoop() {
    // Runs on the writer thread until the connection is closed and the queue is empty. Frames
    // queued before closing are therefore still tried, which is how a last error reaches the
    // caller.
    std::unique_lock lock(mutex);
    std::string batch;
    while (true) {
      wake.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) return;
      batch.clear();
      // Whole frames are added until the batch has reached 1 MiB, so a batch may pass that size by
      // part of its last frame but never splits one.
      while (!queue.empty() && batch.size() < (1u << 20)) {
        batch += queue.front();
        queue.pop_front();
      }
      // The batch leaves the queue's count before it is written, so new events may fill the bound
      // again meanwhile. `writing` keeps its size visible to the "state" request.
      queuedBytes -= std::min(queuedBytes, batch.size());
      writing = batch.size();
      // The write can block on a slow caller. Without the lock held, Send can go on queueing, and
      // the threads that publish events do not wait for this caller.
      lock.unlock();
      bool written = wire::WriteAll(fd, batch);
      lock.lock();
      writing = 0;
      if (!written) {
        closed = true;
        ::shutdown(fd, SHUT_RDWR);
        queue.clear();
        return;
      }
    }
  }

  const int fd;
  const uid_t uid;
  const pid_t pid;
  const bool admin;
  std::thread writer;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::string kind = "unknown";
  // From the hello request. When false, the connection gets no setting changes or alerts, whatever
  // topics it holds; task events and completions are sent all the same.
  bool async = true;
  bool closed = false;
  std::deque<std::string> queue;
  size_t queuedBytes = 0;
  size_t writing = 0;  // the bytes of the batch being written
  // Events refused at the queue's bound, shown by the "state" request.
  size_t dropped = 0;
  std::set<std::string> topics;
  std::set<std::string> sessions;
  std::set<uint32_t> tasks;
};

// One launched task, held by tasks_ and by the thread that serves it. Everything but `running` and
// `cancelled` is filled in by Launch under the engine's lock before others can see the task, and
// is only read afterwards.
struct Engine::Task {
  uint32_t id = 0;
  std::string session;
  std::string method;
  json parameters;
  json command;
  // Weak, so a task does not keep its caller's connection open. Once the connection is gone,
  // lock() gives null and the events and completion go nowhere.
  std::weak_ptr<Connection> connection;
  uid_t uid = 0;
  bool admin = false;
  TaskMethod serve;
  // True once the task holds a place to run. A task that is not running waits in queued_, or has
  // been taken out of it to be ended.
  bool running = false;  // guarded by the engine's connectionsMutex_
  std::mutex mutex;      // guards cancelled
  std::condition_variable changed;
  bool cancelled = false;
};

// A scripted misbehaviour added by a tool connection. The optional fields, with params, select the
// requests it applies to; the others say what happens then: a delay, a dropped connection, a
// status, or a whole scripted task in place of the method.
struct Engine::Fault {
  std::optional<std::string> call;
  std::optional<uint32_t> control;
  std::optional<std::string> method;
  uint32_t status = 0;
  int delayMs = 0;
  int dropMs = 0;
  json events;    // [{"type", "meta" or "text", "delay"}]
  json complete;  // the completion text, or null
  int completeDelayMs = 0;
  bool hold = false;  // the task runs until cancelled
  std::string gate;   // when set, the task completes once a test opened this gate
  int times = -1;     // -1: every time
  json params;        // when an object, a launch matches only if its parameters hold these values
  json spec;

  // True when the fault plays a task itself. A fault with only a delay or status leaves the launch
  // to the registered method.
  bool Scripted() const {
    return !events.is_null() || !complete.is_null() || hold || !gate.empty();
  }
  // A selector that is not set matches anything, so a fault without any applies to every call.
  // params need only be a part of the launch's parameters: {"a":1} matches {"a":1,"b":2}, but not
  // {"a":2} or a launch without parameters.
  bool Matches(const std::string& c, std::optional<uint32_t> ctl, const std::string& m,
               const json& parameters) const {
    if (call && *call != c) return false;
    if (control && (!ctl || *control != *ctl)) return false;
    if (method && *method != m) return false;
    if (params.is_object()) {
      if (!parameters.is_object()) return false;
      for (const auto& [key, value] : params.items()) {
        auto found = parameters.find(key);
        if (found == parameters.end() || *found != value) return false;
      }
    }
    return true;
  }
};

// What a method sees of its task while it runs. The object lives on the task's thread, in RunTask,
// so a method must not keep a reference to it after returning.
class Engine::Run : public TaskRun {
 public:
  Run(Engine& engine, std::shared_ptr<Task> task) : engine_(engine), task_(std::move(task)) {}
  uint32_t id() const override { return task_->id; }
  const std::string& session() const override { return task_->session; }
  const std::string& method() const override { return task_->method; }
  const json& parameters() const override { return task_->parameters; }
  const json& command() const override { return task_->command; }
  bool administrator() const override { return task_->admin; }
  void Event(uint32_t type, const std::string& meta) override {
    if (auto connection = task_->connection.lock())
      connection->Send({{"ev", "event"}, {"tskid", task_->id}, {"type", type}, {"text", meta}},
                       true, engine_.bounds_.queuedEventBytes);
  }
  // True means cancelled, false that the time ran out. Without a duration it returns only on
  // cancellation. The predicate is tested before waiting, so a cancel that came earlier is not
  // missed.
  bool WaitCancelled(std::optional<std::chrono::milliseconds> duration) override {
    std::unique_lock lock(task_->mutex);
    if (!duration) {
      task_->changed.wait(lock, [&] { return task_->cancelled; });
      return true;
    }
    return task_->changed.wait_for(lock, *duration, [&] { return task_->cancelled; });
  }
  bool cancelled() const override {
    std::lock_guard lock(task_->mutex);
    return task_->cancelled;
  }
  uid_t uid() const override { return task_->uid; }
  bool admin() const override { return task_->admin; }

 private:
  Engine& engine_;
  std::shared_ptr<Task> task_;
};

// Task ids start from the clock, so that an engine started again does not give out the ids of
// tasks that callers may still name.
Engine::Engine(Bounds bounds)
    : bounds_(bounds),
      lastTaskId_(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count() &
                                        0x3fffffff)
                  << 1) {}

// Waits for no threads. Serve does that before it returns, and the threads of connections and
// tasks use this object, so Serve must have returned by now.
Engine::~Engine() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakeFd_)
    if (fd >= 0) ::close(fd);
  if (logFd_ >= 0) ::close(logFd_);
}

// Takes no lock, as with tool requests and watchers, while connection threads read these
// containers without one. Register everything before Serve runs. A second registration under the
// same name replaces the first.
void Engine::RegisterMethod(const std::string& name, TaskMethod method) {
  methods_[name] = std::move(method);
}

void Engine::RegisterToolRequest(const std::string& op, ToolRequest request) {
  toolRequests_[op] = std::move(request);
}

void Engine::WatchSettings(std::function<void(const std::string&)> watcher) {
  watchers_.push_back(std::move(watcher));
}

bool Engine::GateOpen(const std::string& gate) {
  std::lock_guard lock(faultsMutex_);
  return openGates_.count(gate) != 0;
}

bool Engine::Start() {
  // The folders come first because the settings, the log and the socket depend on them. Others may
  // enter the engine's folder (0755) but not the data folder (0700).
  if (!EnsureFolder(wire::EngineFolder(), 0755) || !EnsureFolder(wire::DataFolder(), 0700))
    return false;
  // Loading goes before seeding: SeedSettings fills only the keys that are absent, so stored
  // values win over the defaults.
  LoadSettings();
  SeedSettings();
  std::filesystem::path logPath = wire::DataFolder() / "commands.jsonl";
  // A log that cannot be opened does not stop the engine; LogCall then keeps its lines in memory
  // only.
  logFd_ = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);

  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) return false;
  std::string path = wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, hence >=. With Linux's 108-byte sun_path the
  // longest path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "kavoengine: socket path too long: %s\n", path.c_str());
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // bind fails on a path that exists, so a socket left by an earlier run is removed first.
    // Anything else at that path is left alone and the start fails.
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "kavoengine: refusing %s: not a socket\n", path.c_str());
      return false;
    }
    ::unlink(path.c_str());
  }
  // The mode is opened to 0666 because connecting needs write permission on the socket file.
  // Accounts are told apart later, by the credentials Accept reads. The chmod comes before listen,
  // so no caller can connect while the mode is still narrower.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, 128) != 0) {
    std::fprintf(stderr, "kavoengine: cannot listen on %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// Runs on the caller's thread until Stop writes to the wake pipe or poll fails. It returns only
// when all connections and tasks are gone, since their detached threads still use the engine.
void Engine::Serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Accept(fd);
    }
  }
  // Ends every connection and task, then waits for their threads.
  std::unique_lock lock(connectionsMutex_);
  for (auto& connection : connections_) connection->Close();
  // Tasks that never got to run have no thread to end them, so CancelLocked collects them here.
  // EndTask takes connectionsMutex_ itself, which is why the lock is released around the calls.
  std::vector<std::shared_ptr<Task>> dequeued;
  for (auto& [id, task] : tasks_) CancelLocked(task, &dequeued);
  lock.unlock();
  for (const auto& task : dequeued) EndTask(task, nullptr);
  lock.lock();
  // Forget and EndTask signal this after removing a connection or a task. Running tasks were only
  // told to stop, so a method that ignores cancellation delays the return.
  tasksEnded_.wait(lock, [&] { return connections_.empty() && tasks_.empty(); });
}

void Engine::Stop() {
  // Only the first call goes on, so the destructor may call Stop again without harm.
  if (stopping_.exchange(true)) return;
  if (wakeFd_[1] >= 0) {
    char byte = 1;
    // The byte makes the pipe readable and so wakes poll in Serve, which waits without a timeout
    // and would not notice stopping_ by itself.
    [[maybe_unused]] ssize_t ignored = ::write(wakeFd_[1], &byte, 1);
  }
}

void Engine::Accept(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  // The kernel supplies the peer's uid and pid, so a caller does not state its own identity.
  // Without them no rights can be decided, and the connection is closed.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    ::close(fd);
    return;
  }
  // From here the Connection owns fd, and each early return below closes it by dropping the last
  // reference.
  auto connection = std::make_shared<Connection>(fd, credentials.uid, credentials.pid);
  {
    std::lock_guard lock(connectionsMutex_);
    if (Clock::now() < dropUntil_) return;  // dropped by a scripted fault: closes at once
    size_t ofAccount = 0;
    for (const auto& other : connections_) ofAccount += other->uid == connection->uid;
    // The last 64 places are kept for administrators, so ordinary accounts cannot fill the engine
    // up and lock them out. The limit per account applies only to ordinary callers.
    size_t room = connection->admin ? bounds_.connections : bounds_.connections - 64;
    if (connections_.size() >= room ||
        (!connection->admin && ofAccount >= bounds_.connectionsPerAccount))
      return;
    connections_.push_back(connection);
  }
  connection->writer = std::thread([connection] { connection->WriteLoop(); });
  // The reading thread handles a connection's requests one after another, so answers given here
  // follow the order of the requests. It is detached; Serve waits for connections_ to empty
  // instead of joining it.
  std::thread([this, connection] {
    wire::FrameDecoder decoder;
    std::vector<char> buffer(64 * 1024);
    bool open = true;
    while (open) {
      ssize_t got = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      decoder.Feed(buffer.data(), static_cast<size_t>(got));
      std::string body;
      wire::FrameDecoder::Result result;
      while (open && (result = decoder.Next(&body)) == wire::FrameDecoder::Result::kFrame) {
        json request;
        try {
          // A body that is not valid JSON costs only that request: the caller gets an error
          // without an id, since none could be read, and the connection stays open.
          request = commands::ParseText(body, wire::kMaxFrame);
        } catch (const commands::CommandError& error) {
          connection->Send({{"r", error.status}, {"error", error.what()}}, false, 0);
          continue;
        }
        if (!request.is_object()) {
          connection->Send({{"r", NORVKAVO_WRONG_PARAMS}, {"error", "not a JSON object"}}, false,
                           0);
          continue;
        }
        json answer;
        try {
          // A member of the wrong type makes the JSON library throw, for example a "key" that is a
          // number. The catch below turns that into a wrong-params answer instead of ending the
          // process.
          answer = Handle(*connection, request);
        } catch (const std::exception& error) {
          answer = {{"r", NORVKAVO_WRONG_PARAMS}, {"error", error.what()}};
        }
        if (answer.is_null()) continue;  // answered already, or not to be answered
        // Echoes the caller's id so that it can pair answer and request. Launch and Cancel send
        // their answers themselves and are handed the id for that.
        if (request.contains("id")) answer["id"] = request["id"];
        connection->Send(answer, false, 0);
      }
      // The decoder cannot find the next frame after one that is too long, so this ends the
      // connection, after the error has been queued.
      if (open && result == wire::FrameDecoder::Result::kTooLong) {
        connection->Send({{"r", NORVKAVO_WRONG_PARAMS}, {"error", "frame too long"}}, false, 0);
        open = false;
      }
    }
    {
      // Let the writer finish what is queued (an error about a frame too long), then close.
      std::unique_lock lock(connection->mutex);
      connection->closed = true;
      connection->wake.notify_all();
    }
    connection->writer.join();
    ::shutdown(connection->fd, SHUT_RDWR);
    Forget(connection.get());
  }).detach();
}

// Runs last on the reading thread, which still holds a reference, so the pointer stays valid after
// the removal from connections_. The caller's tasks are cancelled with it; running ones end on
// their own threads and their completions find no connection.
void Engine::Forget(Connection* connection) {
  std::vector<std::shared_ptr<Task>> dequeued;
  {
    std::lock_guard lock(connectionsMutex_);
    for (uint32_t id : connection->tasks)
      if (auto it = tasks_.find(id); it != tasks_.end()) CancelLocked(it->second, &dequeued);
    connections_.remove_if([&](const auto& c) { return c.get() == connection; });
    tasksEnded_.notify_all();
  }
  for (const auto& task : dequeued) EndTask(task, nullptr);
}

json Engine::Handle(Connection& connection, const json& request) {
  std::string op = request.value("op", std::string());
  // hello is looked at before the kind, so any connection may send it. The kind it sets decides
  // where later requests go: "tool" leads to HandleTool, anything else to the calls below.
  if (op == "hello") {
    std::lock_guard lock(connection.mutex);
    connection.kind = request.value("kind", std::string("context"));
    connection.async = request.value("async", true);
    return {{"r", NORVKAVO_OK}, {"hello", true}};
  }
  std::string kind;
  {
    std::lock_guard lock(connection.mutex);
    kind = connection.kind;
  }
  if (kind == "tool") {
    if (!connection.admin) return {{"r", NORVKAVO_ACCESS_DENIED}, {"error", "Access denied"}};
    return HandleTool(connection, op, request);
  }

  std::string call;
  std::optional<uint32_t> control;
  // The names by which faults select a call and the log records it.
  if (op == "session")
    call = "CreateScanningSession";
  else if (op == "dispose")
    call = "DisposeScanningSession";
  else if (op == "cmd") {
    call = "ExecuteCommand";
    control = request.value("ctl", 0xffffffffu);
  } else if (op == "get" || op == "set")
    call = request.value("call", op);
  else if (op == "channel")
    call = "UpdateChannelSubscription";
  else
    return {{"r", NORVKAVO_NOT_IMPLEMENTED}, {"error", "unknown request"}};

  // A launch is matched against faults by its method once its text is read.
  std::optional<Fault> fault;
  // The fault for a launch is taken in HandleCommand, where method and parameters are known.
  // Taking one here as well would use up a fault with limited `times` twice for a single request.
  if (!(control && *control == NORVKAVO_CMD_LAUNCH_TASK)) fault = TakeFault(call, control, "", {});
  if (fault) {
    // Sleeps on the reading thread, so later requests of this connection wait too; other
    // connections go on.
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (fault->dropMs > 0) {
      LogCall(connection, call, request, NORVKAVO_CONNECTION_ERROR);
      DropAll(std::chrono::milliseconds(fault->dropMs));
      // Null stands for "send nothing", as the caller is to see a broken connection instead of an
      // answer.
      return nullptr;
    }
    if (fault->status != 0) {
      LogCall(connection, call, request, fault->status);
      return Answer(fault->status);
    }
  }

  json answer;
  std::string name = request.value("name", std::string());
  if (op == "session") {
    std::lock_guard lock(connection.mutex);
    // Names are chosen by the caller and are unique within its connection only. An empty name, one
    // over 1024 bytes (256 * 4) or one in use is a wrong parameter; too many sessions is a failed
    // operation.
    if (name.empty() || name.size() > commands::kMaxKey * 4)
      answer = Answer(NORVKAVO_WRONG_PARAMS);
    else if (connection.sessions.count(name) != 0)
      answer = Answer(NORVKAVO_WRONG_PARAMS);
    else if (connection.sessions.size() >= bounds_.sessionsPerConnection)
      answer = Answer(NORVKAVO_OPERATION_FAILED);
    else {
      connection.sessions.insert(name);
      answer = Answer(NORVKAVO_OK);
    }
  } else if (op == "dispose") {
    // The task ids are copied under the connection's mutex and cancelled under connectionsMutex_
    // afterwards. Taking the second lock inside the first would reverse the order used elsewhere
    // and could deadlock. The copy has the tasks of all sessions; the session name picks out the
    // right ones.
    std::vector<uint32_t> ended;
    {
      std::lock_guard lock(connection.mutex);
      answer =
          Answer(connection.sessions.erase(name) != 0 ? NORVKAVO_OK : NORVKAVO_SESSION_NOT_FOUND);
      ended.assign(connection.tasks.begin(), connection.tasks.end());
    }
    // The session's tasks end with it.
    std::vector<std::shared_ptr<Task>> dequeued;
    {
      std::lock_guard lock(connectionsMutex_);
      for (uint32_t id : ended)
        if (auto it = tasks_.find(id); it != tasks_.end() && it->second->session == name)
          CancelLocked(it->second, &dequeued);
    }
    for (const auto& task : dequeued) EndTask(task, nullptr);
  } else if (op == "cmd") {
    answer = HandleCommand(connection, request, fault);
  } else if (op == "get") {
    answer = GetTyped(call, request.value("key", std::string()));
  } else if (op == "set") {
    answer = SetTyped(connection, call, request.value("key", std::string()),
                      request.contains("value") ? request["value"] : json());
  } else if (op == "channel") {
    if (!connection.admin) {
      answer = Answer(NORVKAVO_ACCESS_DENIED);
    } else {
      try {
        json channel = commands::ParseChannelSubscription(request.value("text", std::string()));
        // Also guards channel_. The lock ends with the try block, before LogCall below takes the
        // same mutex.
        std::lock_guard lock(logMutex_);
        channel_ = channel;
        answer = Answer(NORVKAVO_OK);
      } catch (const commands::CommandError& error) {
        answer = {{"r", error.status}, {"error", error.what()}};
      }
    }
  }
  // A null answer has been sent already, by Launch or Cancel, or is held back, and is logged as
  // OK.
  LogCall(connection, call, request,
          answer.is_null() ? NORVKAVO_OK : answer.value("r", NORVKAVO_OK));
  return answer;
}

json Engine::HandleCommand(Connection& connection, const json& request,
                           const std::optional<Fault>&) {
  uint32_t control = request.value("ctl", 0xffffffffu);
  std::string text = request.value("text", std::string());
  try {
    switch (control) {
      case NORVKAVO_CMD_LAUNCH_TASK: {
        commands::Launch launch = commands::ParseLaunch(text);
        std::optional<Fault> fault =
            TakeFault("ExecuteCommand", control, launch.method, launch.parameters);
        if (fault) {
          if (fault->delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
          if (fault->dropMs > 0) {
            DropAll(std::chrono::milliseconds(fault->dropMs));
            return nullptr;
          }
          if (fault->status != 0) return Answer(fault->status);
        }
        return Launch(connection, text, fault, request.value("id", json()));
      }
      case NORVKAVO_CMD_CANCEL_TASK:
        return Cancel(connection, text, request.value("id", json()));
      case NORVKAVO_CMD_SET_SETTING: {
        commands::SetSetting set = commands::ParseSetSetting(text);
        // The text is parsed before the rights are checked, so a malformed command gets its parse
        // error even from an ordinary account.
        if (!connection.admin) return Answer(NORVKAVO_ACCESS_DENIED);
        return Answer(ChangeSetting(set.key, set.value));
      }
      case NORVKAVO_CMD_SUBSCRIBE: {
        std::vector<std::string> topics = commands::ParseSubscription(text);
        std::lock_guard lock(connection.mutex);
        for (const std::string& topic : topics) {
          // A topic the connection already holds takes no new place, so subscribing to it again
          // succeeds even at the bound.
          if (connection.topics.size() >= bounds_.topicsPerConnection &&
              connection.topics.count(topic) == 0)
            return Answer(NORVKAVO_OPERATION_FAILED);
          connection.topics.insert(topic);
        }
        return Answer(NORVKAVO_OK);
      }
      case NORVKAVO_CMD_SET_SETTING_CALLBACK:
      case NORVKAVO_CMD_SET_ALERT_CALLBACK:
        // The callbacks live in the caller's library; the engine only answers (and logs).
        return Answer(NORVKAVO_OK);
      case NORVKAVO_CMD_QUERY:
      case NORVKAVO_CMD_QUERY_EX: {
        std::string key = commands::ParseQuery(text);
        std::optional<json> value = Setting(key);
        if (!value) return Answer(NORVKAVO_NO_OBJECT);
        // An array is returned as it is; any other value is wrapped under its key. A setting "a.b"
        // of 1 gives {"a.b":1}, with the key in one piece and not nested as in a change
        // notification.
        json result = value->is_array() ? *value : json({{key, *value}});
        return {{"r", NORVKAVO_OK}, {"result", Dump(result)}};
      }
      case NORVKAVO_CMD_RESET_STATISTICS: {
        if (!connection.admin) return Answer(NORVKAVO_ACCESS_DENIED);
        // The keys are collected first because ChangeSetting takes settingsMutex_ itself and
        // writes to the map being walked here.
        std::vector<std::string> counters;
        {
          std::lock_guard lock(settingsMutex_);
          for (const auto& [key, value] : settings_)
            if (key.rfind(kCountersPrefix, 0) == 0) counters.push_back(key);
        }
        uint32_t status = NORVKAVO_OK;
        // Keeps UpdateSetting out until all counters are zero. Otherwise an update could read a
        // count before the reset and write the old sum back after it.
        std::lock_guard update(updateMutex_);
        for (const std::string& key : counters) {
          uint32_t one = ChangeSetting(key, 0);
          // One failure does not stop the rest; the answer carries the last failure's status.
          if (one != NORVKAVO_OK) status = one;
        }
        return Answer(status);
      }
      default:
        return Answer(NORVKAVO_NOT_IMPLEMENTED);
    }
  } catch (const commands::CommandError& error) {
    return {{"r", error.status}, {"error", error.what()}};
  }
}

json Engine::Launch(Connection& connection, const std::string& text,
                    const std::optional<Fault>& fault, const json& requestId) {
  commands::Launch launch = commands::ParseLaunch(text);
  {
    std::lock_guard lock(connection.mutex);
    // Checked before the method is looked up, so an unknown session is reported ahead of an
    // unknown method.
    if (connection.sessions.count(launch.session) == 0) return Answer(NORVKAVO_SESSION_NOT_FOUND);
  }
  TaskMethod method;
  // A scripted fault stands in for the method, so the launch works even for a method that nobody
  // registered. The script is copied into the task, and clearing the faults later does not change
  // a task already launched.
  if (fault && fault->Scripted()) {
    Fault script = *fault;
    method = [this, script](TaskRun& run) -> json {
      for (const json& event : script.events.is_array() ? script.events : json::array()) {
        int delay = std::min(event.value("delay", 0), kLongestDelayMs);
        // A cancelled script returns null; EndTask makes that an object with status 2.
        if (delay > 0 && run.WaitCancelled(std::chrono::milliseconds(delay))) return {};
        std::string meta = event.contains("text") && event["text"].is_string()
                               ? event["text"].get<std::string>()
                               : Dump(event.value("meta", json::object()));
        run.Event(event.value("type", 0u), meta);
      }
      if (script.hold) {
        run.WaitCancelled(std::nullopt);
        return {};
      }
      // A gate lets a test decide when the task ends, whatever the machine's speed.
      while (!script.gate.empty() && !GateOpen(script.gate))
        if (run.WaitCancelled(std::chrono::milliseconds(10))) return {};
      if (script.completeDelayMs > 0 && run.WaitCancelled(std::chrono::milliseconds(
                                            std::min(script.completeDelayMs, kLongestDelayMs))))
        return {};
      return script.complete.is_object() ? script.complete : json({{"status", 0}});
    };
  } else {
    auto it = methods_.find(launch.method);
    if (it == methods_.end()) return Answer(NORVKAVO_NOT_IMPLEMENTED);
    method = it->second;
  }

  auto task = std::make_shared<Task>();
  bool start = false;
  {
    std::lock_guard lock(connectionsMutex_);
    std::shared_ptr<Connection> self;
    // Finds the owning pointer for this connection, for the task to refer to. Shared() does the
    // same but locks connectionsMutex_ itself, and that lock is already held.
    for (auto& c : connections_)
      if (c.get() == &connection) self = c;
    if (self == nullptr) return nullptr;
    // Stop sets stopping_ before it wakes Serve. Checked under connectionsMutex_, this refuses a
    // launch that comes after Serve has cancelled the tasks, which nobody would cancel any more.
    if (stopping_) return Answer(NORVKAVO_OPERATION_FAILED);
    {
      std::lock_guard connectionLock(connection.mutex);
      if (connection.sessions.count(launch.session) == 0) return Answer(NORVKAVO_SESSION_NOT_FOUND);
      if (connection.tasks.size() >= bounds_.tasksPerConnection)
        return Answer(NORVKAVO_OPERATION_FAILED);
      task->id = ++lastTaskId_;
      // Skips 0 when the counter wraps, because a cancel uses 0 for "no task".
      if (task->id == 0) task->id = ++lastTaskId_;
      task->session = launch.session;
      task->method = launch.method;
      task->parameters = launch.parameters;
      task->command = launch.command;
      task->connection = self;
      task->uid = connection.uid;
      task->admin = connection.admin;
      task->serve = std::move(method);
      tasks_[task->id] = task;
      connection.tasks.insert(task->id);
    }
    // The answer goes first, then the acceptance, both before a task that ends this one's wait
    // can start it: the channel keeps them in that order, ahead of its completion.
    self->Send({{"r", NORVKAVO_OK}, {"tskid", task->id}, {"id", requestId}}, false, 0);
    self->Send({{"ev", "accepted"}, {"tskid", task->id}}, false, 0);
    start = ClaimRunLocked(*task);
    // Over the account's limit the task is accepted but waits, in order of launch, until EndTask
    // frees a place for it.
    if (!start) queued_[task->uid].push_back(task);
  }
  // Outside the lock, because RunTask calls EndTask when no thread can be started, and EndTask
  // locks connectionsMutex_.
  if (start) RunTask(task);
  return nullptr;
}

// Needs connectionsMutex_. Places are counted per account over all its connections, so opening
// more connections gives no more running tasks. Administrators' tasks are not counted, and EndTask
// gives no place back for them.
bool Engine::ClaimRunLocked(Task& task) {
  if (!task.admin) {
    size_t& running = running_[task.uid];
    if (running >= bounds_.runningTasksPerAccount) return false;
    ++running;
  }
  task.running = true;
  return true;
}

// The task must have claimed its place already. An exception from the method becomes a completion
// with status 1, so the caller still hears of the end.
void Engine::RunTask(const std::shared_ptr<Task>& task) {
  try {
    std::thread([this, task] {
      Run run(*this, task);
      json completion;
      try {
        completion = task->serve(run);
      } catch (const std::exception& error) {
        completion = {{"status", 1}, {"error", error.what()}};
      }
      EndTask(task, std::move(completion));
    }).detach();
  } catch (const std::system_error&) {
    // Its account's next task waits for another one's end rather than failing the same way.
    EndTask(task, {{"status", 1}, {"error", "the engine cannot start the task now"}}, false);
  }
}

// Needs connectionsMutex_. A running task is only flagged and woken, and its own thread ends it. A
// waiting one is taken out of the queue and handed back in `dequeued`; the caller must pass it to
// EndTask after releasing the lock. A task no longer in the queue is not handed back, so it is not
// ended twice.
void Engine::CancelLocked(const std::shared_ptr<Task>& task,
                          std::vector<std::shared_ptr<Task>>* dequeued) {
  {
    std::lock_guard taskLock(task->mutex);
    task->cancelled = true;
    task->changed.notify_all();
  }
  if (task->running) return;
  auto waiting = queued_.find(task->uid);
  if (waiting == queued_.end()) return;
  auto it = std::find(waiting->second.begin(), waiting->second.end(), task);
  if (it == waiting->second.end()) return;
  waiting->second.erase(it);
  if (waiting->second.empty()) queued_.erase(waiting);
  dequeued->push_back(task);
}

std::shared_ptr<Connection> Engine::Shared(Connection& connection) {
  std::lock_guard lock(connectionsMutex_);
  for (auto& c : connections_)
    if (c.get() == &connection) return c;
  return nullptr;
}

// Ends a task: sends its completion, removes it from the connection and the engine, and passes its
// place on. A null completion is allowed and gives an object with status 0, or 2 when cancelled.
// Call it without connectionsMutex_ or the connection's mutex held, as it takes both.
void Engine::EndTask(const std::shared_ptr<Task>& task, json completion, bool startNext) {
  bool cancelled;
  {
    std::lock_guard lock(task->mutex);
    cancelled = task->cancelled;
  }
  std::string text;
  uint32_t status = 0;
  // A long completion may come already written, spared a document: the text of an object that
  // opens with its "status"; the task's session and id go in front of its members.
  if (completion.is_string()) {
    std::optional<uint32_t> given = WrittenStatus(completion.get_ref<const std::string&>());
    if (given && !cancelled) {
      const std::string& written = completion.get_ref<const std::string&>();
      status = *given;
      // Text is joined in place of building a document. For session "s" and task 7,
      // {"status":0,"n":5} becomes {"sess":"s","tskid":7,"status":0,"n":5}; the append starts at 1
      // to leave out the written opening brace.
      text = "{\"sess\":" + Dump(json(task->session)) + ",\"tskid\":" + std::to_string(task->id);
      text += ',';
      text.append(written, 1, std::string::npos);
    } else {
      // Reached when the text does not open with a plain status, or when the task was cancelled
      // and its status must be replaced. Text that does not parse gives a value that is no object,
      // and the step below makes it an empty one.
      completion = json::parse(completion.get<std::string>(), nullptr, false);
    }
  }
  if (text.empty()) {
    if (!completion.is_object()) completion = json::object();
    // Cancellation wins over whatever status the method returned, even if it had finished its
    // work.
    if (cancelled) completion["status"] = 2;
    if (!completion.contains("status") || !completion["status"].is_number_integer())
      completion["status"] = 0;
    completion["tskid"] = task->id;
    completion["sess"] = task->session;
    status = static_cast<uint32_t>(completion["status"].get<int64_t>());
    text = Dump(completion);
  }
  if (auto connection = task->connection.lock()) {
    connection->Send(
        {{"ev", "completed"}, {"tskid", task->id}, {"status", status}, {"text", std::move(text)}},
        false, 0);
    std::lock_guard lock(connection->mutex);
    connection->tasks.erase(task->id);
  }
  // The account's place goes to its next waiting task.
  std::vector<std::shared_ptr<Task>> starting;
  {
    std::lock_guard lock(connectionsMutex_);
    tasks_.erase(task->id);
    tasksEnded_.notify_all();
    // Only a running task of an ordinary account holds a place; one taken out of the queue by a
    // cancel has none to give back. The count's entry goes at zero, so running_ does not grow with
    // every account ever seen.
    if (task->running && !task->admin) {
      if (auto running = running_.find(task->uid);
          running != running_.end() && --running->second == 0)
        running_.erase(running);
      auto waiting = startNext ? queued_.find(task->uid) : queued_.end();
      // Starts as many waiting tasks as fit. With a limit of 2, two running and one waiting, an
      // end lowers the count to 1, and the front task claims the place and makes it 2 again.
      // RunTask is called after the lock is released.
      while (waiting != queued_.end() && !waiting->second.empty() &&
             ClaimRunLocked(*waiting->second.front())) {
        starting.push_back(waiting->second.front());
        waiting->second.pop_front();
      }
      if (waiting != queued_.end() && waiting->second.empty()) queued_.erase(waiting);
    }
  }
  for (const auto& next : starting) RunTask(next);
}

// A cancel is a task of its own: accepted, then completed with status 0 when it stopped a task of
// the caller's, 1 when it found none (a task id 0 names none).
json Engine::Cancel(Connection& connection, const std::string& text, const json& requestId) {
  commands::Cancel cancel = commands::ParseCancel(text);
  std::shared_ptr<Connection> self = Shared(connection);
  if (self == nullptr) return nullptr;
  uint32_t id;
  bool stopped = false;
  std::vector<std::shared_ptr<Task>> dequeued;
  {
    std::lock_guard lock(connectionsMutex_);
    {
      std::lock_guard connectionLock(connection.mutex);
      if (connection.sessions.count(cancel.session) == 0) return Answer(NORVKAVO_SESSION_NOT_FOUND);
      // Only tasks of the same connection can be named; another caller's id counts as not found
      // and gives status 1.
      if (cancel.taskId != 0 && connection.tasks.count(cancel.taskId) != 0) {
        auto it = tasks_.find(cancel.taskId);
        if (it != tasks_.end()) {
          {
            std::lock_guard taskLock(it->second->mutex);
            // A task that was already cancelled does not count as stopped, so a second cancel of
            // the same task completes with status 1.
            stopped = !it->second->cancelled;
          }
          CancelLocked(it->second, &dequeued);
        }
      }
    }
    // The cancel takes an id from the same counter but is never entered in tasks_, as it is
    // complete by the time it is answered.
    id = ++lastTaskId_;
    if (id == 0) id = ++lastTaskId_;
  }
  // A waiting task's completion is therefore queued ahead of the cancel's own answer. A running
  // task's comes whenever its method returns.
  for (const auto& task : dequeued) EndTask(task, nullptr);
  self->Send({{"r", NORVKAVO_OK}, {"tskid", id}, {"id", requestId}}, false, 0);
  self->Send({{"ev", "accepted"}, {"tskid", id}}, false, 0);
  json completion = {{"status", stopped ? 0 : 1},
                     {"tskid", id},
                     {"sess", cancel.session},
                     {"cancelled", cancel.taskId}};
  self->Send(
      {{"ev", "completed"}, {"tskid", id}, {"status", stopped ? 0 : 1}, {"text", Dump(completion)}},
      false, 0);
  return nullptr;
}

json Engine::GetTyped(const std::string& call, const std::string& key) {
  if (!commands::IsValidKey(key)) return Answer(NORVKAVO_WRONG_PARAMS);
  std::optional<json> value = Setting(key);
  if (!value) return Answer(NORVKAVO_NO_OBJECT);
  // The call's name decides the type the value must have; QuerySettingValue takes any type, and an
  // unknown call name fits none. A missing setting is reported before a type that does not fit.
  bool fits = call == "GetSettingInt"           ? IsInt32(*value)
              : call == "GetSettingString"      ? value->is_string()
              : call == "GetSettingMultiString" ? IsStringArray(*value)
                                                : call == "QuerySettingValue";
  if (!fits) return Answer(NORVKAVO_WRONG_PARAMS);
  return {{"r", NORVKAVO_OK}, {"value", *value}};
}

json Engine::SetTyped(Connection& connection, const std::string& call, const std::string& key,
                      const json& given) {
  if (!commands::IsValidKey(key)) return Answer(NORVKAVO_WRONG_PARAMS);
  json value = given;
  std::function<bool(const json&)> fits;
  if (call == "SetSettingInt") {
    fits = IsInt32;
  } else if (call == "SetSettingString") {
    fits = [](const json& v) { return v.is_string(); };
  } else if (call == "SetSettingArray") {
    // This call carries its array as JSON text in a string, so it is parsed before its type can be
    // checked.
    if (!given.is_string()) return Answer(NORVKAVO_WRONG_PARAMS);
    try {
      value = commands::ParseText(given.get<std::string>());
    } catch (const commands::CommandError& error) {
      return {{"r", error.status}, {"error", error.what()}};
    }
    fits = [](const json& v) { return v.is_array(); };
  } else if (call == "SetSettingMultiString") {
    fits = IsStringArray;
  } else {
    return Answer(NORVKAVO_NOT_IMPLEMENTED);
  }
  if (!fits(value)) return Answer(NORVKAVO_WRONG_PARAMS);
  if (!connection.admin) return Answer(NORVKAVO_ACCESS_DENIED);
  // A typed write keeps the setting's type; the multi-string and array forms share theirs.
  std::optional<json> current = Setting(key);
  // A multi-string may replace any array, even one with numbers in it; the other calls need the
  // present value to pass the same test as the new one. A setting that does not exist yet takes
  // any type.
  if (current && !(fits(*current) || (call == "SetSettingMultiString" && current->is_array())))
    return Answer(NORVKAVO_WRONG_PARAMS);
  return Answer(ChangeSetting(key, value));
}

std::optional<json> Engine::Setting(const std::string& key) {
  std::lock_guard lock(settingsMutex_);
  auto it = settings_.find(key);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

// Stores, saves, then tells subscribers and watchers. When saving fails, the old value is put
// back, or the new key removed, and nobody is notified.
uint32_t Engine::ChangeSetting(const std::string& key, const json& value) {
  {
    std::lock_guard lock(settingsMutex_);
    auto it = settings_.find(key);
    std::optional<json> previous;
    if (it != settings_.end()) {
      if (it->second == value) return NORVKAVO_OK;  // an equal write changes nothing
      previous = it->second;
    }
    settings_[key] = value;
    if (!SaveSettingsLocked()) {
      if (previous)
        settings_[key] = *previous;
      else
        settings_.erase(key);
      return NORVKAVO_OPERATION_FAILED;
    }
  }
  // settingsMutex_ is released by now, so a watcher may read settings through Setting. Watchers
  // run on the thread that made the change, which delays the answer until they return.
  Notify(key, value);
  for (const auto& watcher : watchers_) watcher(key);
  return NORVKAVO_OK;
}

uint32_t Engine::UpdateSetting(const std::string& key,
                               const std::function<json(std::optional<json>)>& change) {
  // Covers reading, computing and writing, so two updates of a counter cannot both start from the
  // same old value. A plain ChangeSetting does not take this lock. It is taken before
  // settingsMutex_ and connectionsMutex_.
  std::lock_guard update(updateMutex_);
  return ChangeSetting(key, change(Setting(key)));
}

void Engine::Notify(const std::string& key, const json& value) {
  json message = {
      {"ev", "setting"}, {"key", key}, {"text", Dump(commands::NestedChange(key, value))}};
  std::lock_guard lock(connectionsMutex_);
  for (auto& connection : connections_) {
    bool wanted = false;
    {
      // Released before Send, which locks the same mutex.
      std::lock_guard connectionLock(connection->mutex);
      if (!connection->async) continue;
      for (const std::string& topic : connection->topics)
        wanted = wanted || TopicCovers(topic, key);
    }
    if (wanted) connection->Send(message, true, bounds_.queuedEventBytes);
  }
}

void Engine::Publish(const std::string& topic, const std::optional<std::string>& text,
                     int64_t copies) {
  json message = {{"ev", "alert"}, {"topic", topic}};
  if (text) message["text"] = *text;
  // Encoded once for all connections and copies, so publishing many copies costs only the
  // queueing.
  std::string frame = wire::Encode(Dump(message));
  std::lock_guard lock(connectionsMutex_);
  for (auto& connection : connections_) {
    bool wanted = false;
    {
      std::lock_guard connectionLock(connection->mutex);
      if (!connection->async) continue;
      for (const std::string& t : connection->topics) wanted = wanted || TopicCovers(t, topic);
    }
    if (wanted) connection->SendFrame(frame, true, bounds_.queuedEventBytes, copies);
  }
}

// Written to a new file, flushed and renamed over the old one, so that a change the engine
// answered survives a kill.
bool Engine::SaveSettingsLocked() {
  // The caller holds settingsMutex_. The whole map is written each time, so the cost of a change
  // grows with all settings together.
  json document = {{"settings", json::object()}};
  for (const auto& [key, value] : settings_) document["settings"][key] = value;
  std::string text = Dump(document);
  std::filesystem::path path = wire::DataFolder() / "settings.json";
  std::filesystem::path temporary = wire::DataFolder() / "settings.json.new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = WriteFile(fd, text);
  // The data must be on disk before the rename; the other way round, a crash could leave the new
  // name on an empty or partial file.
  written = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts once the folder is synced.
  int folder = ::open(wire::DataFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  bool synced = folder >= 0 && ::fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  return synced;
}

void Engine::LoadSettings() {
  std::filesystem::path path = wire::DataFolder() / "settings.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // No file, as on a first start, leaves the map empty for SeedSettings to fill.
  if (fd < 0) return;
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > (256u << 20)) break;
  }
  ::close(fd);
  // Parses without exceptions: bad text gives a value that is no object. The file is then set
  // aside under another name, so the save at the end of seeding does not overwrite it.
  json document = json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("settings") ||
      !document["settings"].is_object()) {
    std::fprintf(stderr, "kavoengine: %s is unreadable; starting from the seeded settings\n",
                 path.c_str());
    std::filesystem::rename(path, wire::DataFolder() / "settings.json.bad");
    return;
  }
  std::lock_guard lock(settingsMutex_);
  for (auto& [key, value] : document["settings"].items())
    if (commands::IsValidKey(key)) settings_[key] = value;
}

void Engine::SeedSettings() {
  std::lock_guard lock(settingsMutex_);
  auto seed = [&](const std::string& key, json value) {
    // Adds a key only when it is missing, so values changed in an earlier run survive a restart.
    if (settings_.count(key) == 0) settings_[key] = std::move(value);
  };
  seed("kavo.stat.engine", json::array({{{"id", 1},
                                         {"name", "kavoengine"},
                                         {"ver", "1.0.0.0"},
                                         {"db", "2026-01-01 00:00:00"},
                                         {"status", 2},
                                         {"tags", json::array({"av", "sys"})}}}));
  for (const char* scope : {"oas", "ods"})
    for (const char* counter : {"infected", "infected_bs", "disinfected", "disinfected_bs",
                                "deleted", "renamed", "suspected", "suspected_bs"})
      seed(std::string(kCountersPrefix) + scope + "." + counter, 0);
  seed("kavo.stat.oas.en", 1);
  seed("kavo.stat.hips.en", 1);
  // The folders the protection guards against changes by untrusted programs, which the
  // converter publishes to the store and the shell's overlay marks.
  seed("kavo.prop.hips.protected_paths", json::array({"C:\\Users\\Public\\Documents"}));
  seed("kavo.stat.cloud.status", 0);
  seed("kavo.stat.sensor.connected", 0);
  // The quarantine's bounds: past either, quarantining fails and the file stays.
  seed("kavo.standin.quarantine.max_bytes", int64_t{16} << 30);
  seed("kavo.standin.quarantine.max_items", 100000);
  SaveSettingsLocked();
}

std::optional<Engine::Fault> Engine::TakeFault(const std::string& call,
                                               std::optional<uint32_t> control,
                                               const std::string& method, const json& parameters) {
  // Takes the first match in the order the faults were added and returns a copy, as the entry may
  // be erased here. With times 2 the first match leaves 1 and the second erases the fault; a
  // negative count is never lowered and lasts until cleared.
  std::lock_guard lock(faultsMutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->Matches(call, control, method, parameters)) continue;
    // A fault of a task method applies to launches only.
    if (it->method && !(control && *control == NORVKAVO_CMD_LAUNCH_TASK)) continue;
    Fault taken = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void Engine::DropAll(std::chrono::milliseconds duration) {
  std::lock_guard lock(connectionsMutex_);
  // Accept turns away every new connection until then, tool ones included, since a connection's
  // kind is known only after its hello. Tool connections that are already open stay open.
  dropUntil_ = Clock::now() + duration;
  for (auto& connection : connections_) {
    std::lock_guard connectionLock(connection->mutex);
    if (connection->kind != "tool") ::shutdown(connection->fd, SHUT_RDWR);
  }
}

void Engine::LogCall(const Connection& connection, const std::string& call, const json& request,
                     uint32_t status) {
  json line = {{"time", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()},
               {"uid", connection.uid},
               {"pid", connection.pid},
               {"call", call},
               {"r", status}};
  for (const char* name : {"ctl", "name", "key"})
    if (request.contains(name)) line[name] = request[name];
  if (request.contains("text") && request["text"].is_string()) {
    const std::string& text = request["text"].get_ref<const std::string&>();
    line["text"] = text.size() > kLoggedText ? text.substr(0, kLoggedText) : text;
  }
  if (request.contains("value")) {
    std::string value = Dump(request["value"]);
    line["value"] = value.size() > kLoggedText ? value.substr(0, kLoggedText) : value;
  }
  std::string text = Dump(line);
  std::lock_guard lock(logMutex_);
  log_.push_back(text);
  if (log_.size() > kLogLines) log_.pop_front();
  if (logFd_ < 0) return;
  struct stat st {};
  // Rotation happens before writing, once the file is over 8 MiB. The rename replaces the previous
  // commands.1.jsonl, so at most two files exist. If the new file cannot be opened, logFd_ stays
  // negative and later lines are kept in memory only.
  if (::fstat(logFd_, &st) == 0 && st.st_size > kLogFileBytes) {
    std::filesystem::path path = wire::DataFolder() / "commands.jsonl";
    ::rename(path.c_str(), (wire::DataFolder() / "commands.1.jsonl").c_str());
    ::close(logFd_);
    logFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFd_ < 0) return;
  }
  text += '\n';
  [[maybe_unused]] ssize_t ignored = ::write(logFd_, text.data(), text.size());
}

json Engine::HandleTool(Connection&, const std::string& op, const json& request) {
  if (op == "state") {
    // Each part is read under its own lock, one after the other, so the parts may differ slightly
    // in time.
    json state = {{"r", NORVKAVO_OK}, {"connections", json::array()}, {"tasks", json::array()}};
    {
      std::lock_guard lock(connectionsMutex_);
      for (auto& connection : connections_) {
        std::lock_guard connectionLock(connection->mutex);
        state["connections"].push_back({{"uid", connection->uid},
                                        {"pid", connection->pid},
                                        {"kind", connection->kind},
                                        {"async", connection->async},
                                        {"sessions", connection->sessions},
                                        {"topics", connection->topics},
                                        {"tasks", connection->tasks},
                                        {"dropped", connection->dropped},
                                        {"unsent", connection->queuedBytes + connection->writing}});
      }
      for (auto& [id, task] : tasks_)
        state["tasks"].push_back({{"tskid", id},
                                  {"sess", task->session},
                                  {"methd", task->method},
                                  {"uid", task->uid},
                                  {"running", task->running}});
    }
    {
      std::lock_guard lock(faultsMutex_);
      state["faults"] = json::array();
      for (const Fault& fault : faults_) {
        json spec = fault.spec;
        // The spec comes back as it was given, except that "times" shows how many matches are
        // left.
        spec["times"] = fault.times;
        state["faults"].push_back(spec);
      }
    }
    {
      std::lock_guard lock(logMutex_);
      state["channel"] = channel_;
    }
    std::vector<std::string> methods;
    for (const auto& [name, method] : methods_) methods.push_back(name);
    state["methods"] = methods;
    return state;
  }
  if (op == "log") {
    size_t count = request.value("n", kLogLines);
    std::lock_guard lock(logMutex_);
    json lines = json::array();
    size_t skip = log_.size() > count ? log_.size() - count : 0;
    for (size_t i = skip; i < log_.size(); ++i) lines.push_back(log_[i]);
    return {{"r", NORVKAVO_OK}, {"lines", lines}};
  }
  if (op == "settings") {
    std::lock_guard lock(settingsMutex_);
    json all = json::object();
    for (const auto& [key, value] : settings_) all[key] = value;
    return {{"r", NORVKAVO_OK}, {"settings", all}};
  }
  if (op == "publish") {
    std::string topic = request.value("topic", std::string());
    if (!commands::IsValidKey(topic))
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "not a valid topic"}};
    std::optional<std::string> text;
    if (request.contains("text") && request["text"].is_string()) {
      text = request["text"].get<std::string>();
      if (text->size() > wire::kMaxText)
        return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "text too long"}};
    }
    int64_t count = request.value("count", int64_t{1});
    if (count < 1 || count > 1000000)
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "count out of range"}};
    Publish(topic, text, count);
    return Answer(NORVKAVO_OK);
  }
  if (op == "setting") {
    std::string key = request.value("key", std::string());
    if (!commands::IsValidKey(key) || !request.contains("value"))
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "a valid key and a value are needed"}};
    return Answer(ChangeSetting(key, request["value"]));
  }
  if (op == "engine") {
    if (!request.contains("engine") || !request["engine"].is_number_integer())
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "no engine id"}};
    int64_t id = request["engine"].get<int64_t>();
    // Held over reading and writing the list, so that two requests for different engines do not
    // overwrite each other's record.
    std::lock_guard update(updateMutex_);
    json engines = Setting("kavo.stat.engine").value_or(json::array());
    if (!engines.is_array()) engines = json::array();
    json* record = nullptr;
    for (json& item : engines)
      if (item.is_object() && item.value("id", int64_t{-1}) == id) record = &item;
    if (record == nullptr) {
      engines.push_back({{"id", id},
                         {"name", "engine " + std::to_string(id)},
                         {"ver", "1.0.0.0"},
                         {"db", ""},
                         {"status", 0},
                         {"tags", json::array()}});
      // Taken after the push_back, which may move the array's elements.
      record = &engines.back();
    }
    // "status" is applied first and "record" may override it. The id is set again at the end, so a
    // record cannot change which engine it belongs to.
    if (request.contains("status")) (*record)["status"] = request["status"];
    if (request.contains("record") && request["record"].is_object())
      for (auto& [name, value] : request["record"].items()) (*record)[name] = value;
    (*record)["id"] = id;
    return Answer(ChangeSetting("kavo.stat.engine", engines));
  }
  if (op == "fault") {
    const json& spec = request.contains("fault") ? request["fault"] : json();
    if (!spec.is_object()) return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "no fault"}};
    Fault fault;
    fault.spec = spec;
    if (spec.contains("call")) fault.call = spec["call"].get<std::string>();
    if (spec.contains("ctl")) fault.control = spec["ctl"].get<uint32_t>();
    if (spec.contains("method")) fault.method = spec["method"].get<std::string>();
    if (spec.contains("params")) {
      fault.params = spec["params"];
      if (!fault.params.is_object() || fault.params.size() > 16)
        return {{"r", NORVKAVO_WRONG_PARAMS},
                {"error", "params must be an object of 16 values at most"}};
      // Parameters are known only for launches, and Handle matches other calls without any, so
      // params go with a method.
      if (!fault.method) return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "params need a method"}};
    }
    if ((fault.control || fault.method) && !fault.call) fault.call = "ExecuteCommand";
    fault.status = spec.value("status", 0u);
    // Clamped and not refused: 90000 becomes 60000 and -5 becomes 0.
    fault.delayMs = std::clamp(spec.value("delay", 0), 0, kLongestDelayMs);
    fault.dropMs = std::clamp(spec.value("drop", 0), 0, kLongestDelayMs);
    if (spec.contains("events")) fault.events = spec["events"];
    if (fault.events.is_array() && fault.events.size() > 4096)
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "too many events"}};
    if (spec.contains("complete")) fault.complete = spec["complete"];
    fault.completeDelayMs = std::clamp(spec.value("complete_delay", 0), 0, kLongestDelayMs);
    fault.hold = spec.value("hold", false);
    fault.gate = spec.value("gate", std::string());
    if (fault.gate.size() > 64) return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "gate too long"}};
    fault.times = spec.value("times", -1);
    // TakeFault counts down only positive numbers, so a 0 would last for ever instead of never
    // applying.
    if (fault.times == 0) return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "times must not be 0"}};
    std::lock_guard lock(faultsMutex_);
    if (faults_.size() >= kMaxFaults)
      return {{"r", NORVKAVO_OPERATION_FAILED}, {"error", "too many faults"}};
    faults_.push_back(std::move(fault));
    return Answer(NORVKAVO_OK);
  }
  if (op == "clear-faults") {
    std::lock_guard lock(faultsMutex_);
    faults_.clear();
    // Gates close again along with the faults. A task already waiting at a gate keeps its script
    // and waits on until the gate is opened again or the task is cancelled.
    openGates_.clear();
    return Answer(NORVKAVO_OK);
  }
  if (op == "open-gate") {
    const std::string gate = request.value("gate", std::string());
    if (gate.empty() || gate.size() > 64)
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "no gate"}};
    std::lock_guard lock(faultsMutex_);
    if (openGates_.size() >= kMaxFaults && openGates_.count(gate) == 0)
      return {{"r", NORVKAVO_OPERATION_FAILED}, {"error", "too many gates"}};
    // A gate may be opened before any task waits at it, and stays open for later tasks until the
    // faults are cleared.
    openGates_.insert(gate);
    return Answer(NORVKAVO_OK);
  }
  // Registered requests come last, so they cannot replace a built-in one of the same name.
  if (auto it = toolRequests_.find(op); it != toolRequests_.end()) return it->second(request);
  return {{"r", NORVKAVO_NOT_IMPLEMENTED}, {"error", "unknown request"}};
}

}  // namespace kavo::engine
