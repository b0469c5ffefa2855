// The firewall service's socket, requests and change counter.
#include "server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "faults.h"
#include "nft.h"
#include "rule_model.h"
#include "win32/identity.h"
#include "win32/registry.h"

namespace winfw::service {
namespace {

using nlohmann::json;

constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AA);  // ERROR_BUSY

std::string NewInstance() {
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%d", ::getpid());
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string DumpAnswer(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Result(HRESULT hr) { return {{"hr", static_cast<long>(hr)}}; }

// How long a subscriber's wait for records lasts before it is answered with none.
constexpr std::chrono::milliseconds kWaitAtMost{1000};

// Whether the client has sent (part of) its next request already.
bool Readable(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

DWORD ReadCounter() {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPolicyKey, kCounterValue, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

bool WriteCounter(DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LSTATUS rc = RegSetValueExW(key, kCounterValue, 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// The first filter id that no earlier run of the service gave (0 when none ran), kept beside the
// service's other parameters, where no watcher of the firewall's policy looks.
constexpr char16_t kNextFilterIdValue[] = u"NextFilterId";

uint64_t ReadNextFilterId() {
  ULONGLONG value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, nft::kParametersKey, kNextFilterIdValue, RRF_RT_REG_QWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

void WriteNextFilterId(uint64_t next) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, nft::kParametersKey, 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "winfwd: cannot keep the next filter id\n");
    return;
  }
  const ULONGLONG value = next;
  if (RegSetValueExW(key, kNextFilterIdValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof value) != ERROR_SUCCESS)
    std::fprintf(stderr, "winfwd: cannot keep the next filter id\n");
  RegCloseKey(key);
}

}  // namespace

// The service's folder: root's (this account's), 0755 so that every account reaches the socket,
// never a link.
bool EnsureServiceFolder(std::string* error) {
  std::string path = wire::Folder().string();
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = "refusing " + path + ": not a folder of this account";
    return false;
  }
  if ((st.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0) {
    *error = "cannot set the mode of " + path;
    return false;
  }
  return true;
}

Server::Server(PolicyStore& store, Enforcer* enforcer)
    : store_(store), enforcer_(enforcer), instance_(NewInstance()) {}

Server::~Server() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakeFd_)
    if (fd >= 0) ::close(fd);
}

bool Server::Start(std::string* error) {
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    *error = "cannot make a pipe";
    return false;
  }
  std::string path = wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "refusing " + path + ": not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  // Before the socket, so that every client that reaches this run finds its page. Without it
  // clients read every property from the service, as they would anyway.
  if (std::string pageError; !generationPage_.Create(&pageError))
    std::fprintf(stderr, "winfwd: %s\n", pageError.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, 128) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  counter_ = ReadCounter();
  events_.ContinueFilterIds(ReadNextFilterId(), WriteNextFilterId);
  events_.UpdateFilters(store_.ListRules());
  events_.StartUpdater([this] { return store_.ListRules(); });
  publisher_ = std::thread([this] { PublishLoop(); });
  return true;
}

void Server::Serve() {
  bool held = false;
  while (true) {
    // A stop held by the fault "MpsSvc.Stop" keeps answering "shutting down" until the fault
    // is cleared, so that callers can meet a service that is stopping.
    if (ending_) {
      held = faults::Active("MpsSvc.Stop");
      if (!held) break;
    }
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, held ? 20 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      char drained[16];
      [[maybe_unused]] ssize_t n = ::read(wakeFd_[0], drained, sizeof drained);
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      ::close(fd);
      continue;
    }
    uid_t uid = credentials.uid;
    bool administrator = win32::identity::IsAdministratorUid(uid);
    if (!Admit(uid, administrator)) {
      wire::WriteFrame(fd, DumpAnswer(Result(kBusy)));
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& done : finished_) done.join();
    finished_.clear();
    connections_[fd] =
        std::thread([this, fd, uid, administrator] { ServeConnection(fd, uid, administrator); });
  }
}

bool Server::Admit(uid_t uid, bool administrator) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  if (administrator) {
    if (administrators_ >= kAdministrators) return false;
    ++administrators_;
    return true;
  }
  if (ordinary_ >= kOrdinaryTotal || perAccount_[uid] >= kPerAccount) return false;
  ++ordinary_;
  ++perAccount_[uid];
  return true;
}

void Server::Leave(uid_t uid, bool administrator) {
  if (administrator) {
    --administrators_;
    return;
  }
  --ordinary_;
  if (--perAccount_[uid] == 0) perAccount_.erase(uid);
}

void Server::ServeConnection(int fd, uid_t uid, bool administrator) {
  // A client that sends part of a request and then nothing loses its connection (and the slot its
  // account holds) once a read has waited this long; an idle connection between requests stays.
  timeval partTimeout{kPartTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &partTimeout, sizeof partTimeout);
  std::string body;
  // While this client has further requests queued after a change, the packet filter's next load
  // waits for them, so that a burst of changes is loaded at once.
  bool holding = false;
  long subscriber = 0;  // this connection's subscription, when it is one
  bool inPass = false;  // a writer's pass is open on this connection
  auto release = [&] {
    if (holding && enforcer_ != nullptr) enforcer_->Release();
    holding = false;
  };
  while (true) {
    // A writer in a pass sends its next change within microseconds of an answer.
    if (inPass) wire::AwaitReadable(fd, wire::kPassSpin);
    auto read = wire::ReadFrame(fd, wire::kMaxRequestBytes, &body);
    if (read == wire::ReadResult::kClosed || read == wire::ReadResult::kError) break;
    if (read == wire::ReadResult::kTooLarge) {
      wire::WriteFrame(fd, DumpAnswer({{"hr", static_cast<long>(E_INVALIDARG)},
                                       {"error", "the request is too large"}}));
      break;
    }
    std::string error;
    auto request = wire::DecodeRequest(body, &error);
    if (!request) {
      // A client that sends what is no request gets the reason once and loses its connection.
      wire::WriteFrame(fd, DumpAnswer({{"hr", static_cast<long>(E_INVALIDARG)}, {"error", error}}));
      break;
    }
    bool change = administrator && wire::IsChange(request->op);
    if (change && request->pass && !inPass && !stopping_) OpenPass(&inPass);
    if (change && !holding && enforcer_ != nullptr) {
      enforcer_->Hold();
      holding = true;
    }
    std::string answer;
    if (request->op == wire::Op::kSubscribe || request->op == wire::Op::kWait)
      answer = HandleSubscription(*request, administrator, &subscriber);
    else if (request->op == wire::Op::kPassEnd)
      answer = DumpAnswer(EndPass(administrator, &inPass));
    else
      answer = DumpAnswer(Handle(*request, uid, administrator, inPass));
    if (!wire::WriteFrame(fd, answer)) break;
    if (holding && !Readable(fd)) release();
  }
  release();
  // A pass whose writer went midway never said its changes were complete.
  if (inPass) {
    NotePassOpen(false);
    if (enforcer_ != nullptr) enforcer_->EndPass(false);
  }
  if (subscriber != 0) events_.Unsubscribe(subscriber);
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  Leave(uid, administrator);
  auto self = connections_.find(fd);
  if (self != connections_.end()) {
    finished_.push_back(std::move(self->second));
    connections_.erase(self);
  }
  ::close(fd);
}

json Server::Handle(const wire::Request& request, uid_t, bool administrator, bool inPass) {
  if (stopping_) return Result(kServiceStopping);
  if (!request.instance.empty() && request.instance != instance_) return Result(kStaleObject);
  bool change = wire::IsChange(request.op);
  if (change && !administrator) return Result(E_ACCESSDENIED);
  json answer = Result(S_OK);
  HRESULT hr = S_OK;
  bool changed = false;
  json value;
  switch (request.op) {
    case wire::Op::kHello:
      answer["instance"] = instance_;
      return answer;
    case wire::Op::kPolicyGet:
      hr = store_.GetPolicy(request.profile, request.name, &value);
      break;
    case wire::Op::kPolicySet:
      hr = store_.SetPolicy(request.profile, request.name, request.value, &changed);
      break;
    case wire::Op::kPolicyShow:
      value = store_.ShowPolicy();
      break;
    case wire::Op::kRulesCount:
      value = store_.RuleCount();
      break;
    case wire::Op::kRulesList:
      value = store_.ListRules();
      break;
    case wire::Op::kRuleGet:
      hr = store_.GetRule(request.name, &value);
      break;
    case wire::Op::kRuleGetProperty:
      hr = store_.GetRuleProperty(request.name, request.property, &value);
      break;
    case wire::Op::kRuleSetProperty:
      hr = store_.SetRuleProperty(request.name, request.property, request.value, &changed);
      break;
    case wire::Op::kRuleAdd:
      hr = store_.AddRule(request.rule);
      changed = SUCCEEDED(hr);
      break;
    case wire::Op::kRuleRemove:
      hr = store_.RemoveRule(request.name);
      changed = SUCCEEDED(hr);
      break;
    case wire::Op::kState: {
      std::lock_guard<std::mutex> lock(counterMutex_);
      value = {{"generation", generation_}, {"published", published_}, {"counter", counter_}};
      if (enforcer_ != nullptr) {
        unsigned long long loads = 0;
        bool pending = false;
        int passes = 0;
        enforcer_->Progress(&loads, &pending, &passes);
        value["filterLoads"] = loads;
        value["filterPending"] = pending;
        value["filterPasses"] = passes;
      }
      value["engine"] = events_.State();
      break;
    }
    case wire::Op::kEnforcement:
      value = enforcer_ != nullptr
                  ? enforcer_->State()
                  : json{{"enforcing", false}, {"reason", "the service filters no packets"}};
      break;
    case wire::Op::kFilterGet: {
      std::optional<json> filter;
      if (request.value.is_number_unsigned() || request.value.is_number_integer())
        filter = request.value.is_number_unsigned()
                     ? events_.FilterById(request.value.get<uint64_t>())
                     : events_.FilterById(static_cast<uint64_t>(request.value.get<long long>()));
      else if (request.value.is_string())
        filter = events_.FilterByKey(request.value.get<std::string>());
      if (!filter) return Result(static_cast<HRESULT>(0x80320003));  // FWP_E_FILTER_NOT_FOUND
      value = *filter;
      break;
    }
    case wire::Op::kLayerGet: {
      std::optional<json> layer;
      if (request.value.is_number_integer())
        layer = EventHub::LayerById(request.value.get<long long>());
      if (!layer) return Result(static_cast<HRESULT>(0x80320004));  // FWP_E_LAYER_NOT_FOUND
      value = *layer;
      break;
    }
    case wire::Op::kEventInject:
      // Reported to the collecting subscribers as it is; they read only the fields they know.
      events_.PublishNetEvent(wire::NetEventFromJson(request.rule));
      return answer;
    case wire::Op::kSubscribe:
    case wire::Op::kWait:
    case wire::Op::kPassEnd:
      // These belong to a connection (ServeConnection).
      return Result(E_INVALIDARG);
  }
  if (FAILED(hr)) return Result(hr);
  if (changed) {
    NoteChange();
    if (enforcer_ != nullptr) enforcer_->NoteChange(inPass);
    events_.NoteRulesChanged();
  }
  if (change) answer["changed"] = changed;
  if (!value.is_null() || request.op == wire::Op::kRuleGetProperty ||
      request.op == wire::Op::kPolicyGet)
    answer["value"] = value;
  return answer;
}

std::string Server::HandleSubscription(const wire::Request& request, bool administrator,
                                       long* subscriber) {
  if (stopping_) return DumpAnswer(Result(kServiceStopping));
  if (request.op == wire::Op::kSubscribe) {
    // Network events tell of every account's traffic: administrators only. The filters are
    // readable by all, as the rules are.
    if (request.name == "netEvents" && !administrator) return DumpAnswer(Result(E_ACCESSDENIED));
    if (*subscriber != 0 || !request.value.is_number_integer())
      return DumpAnswer(Result(E_INVALIDARG));
    *subscriber =
        events_.Subscribe(request.name, static_cast<uint32_t>(request.value.get<long long>()));
    return DumpAnswer(Result(S_OK));
  }
  if (*subscriber == 0 || !request.value.is_boolean()) return DumpAnswer(Result(E_INVALIDARG));
  // Network events come in the compact batch that needs no JSON on either side.
  if (events_.IsNetEventSubscriber(*subscriber))
    return events_.WaitNetEvents(*subscriber, request.value.get<bool>(), kWaitAtMost);
  json answer = Result(S_OK);
  answer["value"] = events_.Wait(*subscriber, request.value.get<bool>(), kWaitAtMost);
  return DumpAnswer(answer);
}

// A pass holds the packet filter's next load and the change counter until it ends (at most
// Enforcer::kMaxHold and kPassPublishAtMost), so only a change, which only an account that may
// change the policy makes, opens one. It ends at the writer's word, even while the service stops,
// or with its connection.
void Server::OpenPass(bool* inPass) {
  *inPass = true;
  NotePassOpen(true);
  if (enforcer_ != nullptr) enforcer_->BeginPass();
}

json Server::EndPass(bool administrator, bool* inPass) {
  if (!administrator) return Result(E_ACCESSDENIED);
  if (!*inPass) return Result(E_INVALIDARG);
  *inPass = false;
  NotePassOpen(false);
  if (enforcer_ != nullptr) enforcer_->EndPass(true);
  return Result(S_OK);
}

void Server::NotePassOpen(bool open) {
  std::lock_guard<std::mutex> lock(counterMutex_);
  if (open) {
    if (openPasses_++ == 0) {
      store_.HoldCheckpoints(true);
      events_.HoldUpdates(true);
    }
  } else if (openPasses_ > 0 && --openPasses_ == 0) {
    store_.HoldCheckpoints(false);
    events_.HoldUpdates(false);
    counterChanged_.notify_all();
  }
}

void Server::NoteChange() {
  std::lock_guard<std::mutex> lock(counterMutex_);
  if (generation_ == published_) unpublishedSince_ = std::chrono::steady_clock::now();
  ++generation_;
  generationPage_.Bump();
  // The publisher waits for a change only once all are published; while it writes or keeps its
  // gap it looks at the generation again by itself.
  if (generation_ == published_ + 1) counterChanged_.notify_all();
}

// Changes committed while the counter is being written, or within kPublishGap of the write before,
// are covered by the next increment: a burst of changes costs at most a registry write (and a
// notification of every watcher of the key) per kPublishGap, rather than one write after another
// for as long as it lasts, while a change after a pause is published at once. The changes of a
// writer's pass are published together at its end (within kPassPublishAtMost).
void Server::PublishLoop() {
  std::unique_lock<std::mutex> lock(counterMutex_);
  while (true) {
    counterChanged_.wait(lock, [this] { return publisherEnds_ || generation_ > published_; });
    if (generation_ == published_) break;
    counterChanged_.wait_until(lock, unpublishedSince_ + kPassPublishAtMost,
                               [this] { return publisherEnds_ || openPasses_ == 0; });
    unsigned long long covered = generation_;
    DWORD next = counter_ + 1;
    lock.unlock();
    bool written = WriteCounter(next);
    lock.lock();
    if (!written) std::fprintf(stderr, "winfwd: cannot write the change counter\n");
    counter_ = next;
    published_ = covered;
    if (generation_ > published_) unpublishedSince_ = std::chrono::steady_clock::now();
    counterChanged_.wait_for(lock, kPublishGap, [this] { return publisherEnds_; });
  }
}

// Copies that clients keep are given up once the service stops, so that they are told so.
void Server::BeginStop() {
  stopping_ = true;
  generationPage_.Bump();
}

void Server::RequestStop() {
  if (!stopping_.exchange(true)) generationPage_.Bump();
  if (!ending_.exchange(true) && wakeFd_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_[1], &byte, 1);
  }
}

void Server::Stop() {
  RequestStop();
  std::lock_guard<std::mutex> once(stopMutex_);
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Subscribers waiting for records answer at once and find their connections shut.
  events_.WakeAll();
  events_.StopUpdater();
  // Each connection's thread ends on its shut descriptor and hands itself to finished_.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      for (auto& done : finished_) finished.push_back(std::move(done));
      finished_.clear();
      if (connections_.empty()) break;
    }
    for (auto& done : finished) done.join();
    finished.clear();
    std::this_thread::yield();
  }
  for (auto& done : finished) done.join();
  {
    std::lock_guard<std::mutex> lock(counterMutex_);
    publisherEnds_ = true;
    counterChanged_.notify_all();
  }
  if (publisher_.joinable()) publisher_.join();
}

}  // namespace winfw::service
