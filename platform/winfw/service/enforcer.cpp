// The firewall service's packet filter.
#include "enforcer.h"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "faults.h"
#include "nft.h"
#include "win32/iphlpapi.h"
#include "wire.h"

namespace winfw::service {
namespace {

using nlohmann::json;

// The log keeps its last megabyte and the one before.
constexpr off_t kMaxLogBytes = 1 << 20;

std::string InterfaceType(const win32::network::Adapter& adapter) {
  if (adapter.hardwareType == ARPHRD_ETHER) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool wireless = false;
    if (fd >= 0) {
      iwreq request{};
      std::strncpy(request.ifr_name, adapter.interfaceName.c_str(), IFNAMSIZ - 1);
      wireless = ::ioctl(fd, SIOCGIWNAME, &request) == 0;
      ::close(fd);
    }
    return wireless ? "Wireless" : "Lan";
  }
  // Point-to-point and tunnel links are how remote access reaches a machine.
  if (adapter.hardwareType == ARPHRD_PPP || adapter.hardwareType == ARPHRD_NONE ||
      adapter.hardwareType == ARPHRD_TUNNEL || adapter.hardwareType == ARPHRD_TUNNEL6)
    return "RemoteAccess";
  return "Lan";
}

std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string LogPath() { return (wire::Folder() / "winfwd.log").string(); }

}  // namespace

Enforcer::Enforcer(PolicyStore& store) : store_(store) {}

Enforcer::~Enforcer() { Stop(); }

void Enforcer::Start() {
  namespace_ = nft::ConfiguredNamespace();
  if (namespace_.empty()) {
    reason_ = "EnforceNamespace is not set (winfw install --namespace NAME)";
  } else {
    enforcing_ = nft::InNamespace(namespace_, &reason_);
  }
  if (!enforcing_) {
    Log("enforcement off: " + reason_);
    return;
  }
  Log("enforcing in the network namespace " + namespace_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_ = 1;  // the policy as stored: the table is rebuilt at every start
    pendingSince_ = std::chrono::steady_clock::now();
  }
  loader_ = std::thread([this] { LoadLoop(); });
}

std::string Enforcer::RuleNameAt(size_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  return position < rules_.size() ? rules_[position].name : std::string();
}

void Enforcer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  if (loader_.joinable()) loader_.join();
}

void Enforcer::NoteChange(bool inPass) {
  if (!enforcing_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!inPass) lastLooseChange_ = now;
  if (generation_ == applied_) pendingSince_ = now;
  ++generation_;
  WakeIfDueEarlier();
}

void Enforcer::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++holds_;
}

void Enforcer::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holds_ > 0) --holds_;
  WakeIfDueEarlier();
}

void Enforcer::BeginPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++holds_;
  ++passes_;
}

void Enforcer::EndPass(bool complete) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A writer that went midway never said its state was complete: what it committed waits the
  // quiet as loose changes do.
  if (!complete && generation_ > applied_) lastLooseChange_ = std::chrono::steady_clock::now();
  if (passes_ > 0) {
    --passes_;
    --holds_;
  }
  WakeIfDueEarlier();
}

// A change or a release can only bring the next load forward: the loader is woken only when it
// would otherwise sleep past the moment it is now due (each change of a burst moves that moment
// later, so that a burst costs the loader no wakeup per change).
std::chrono::steady_clock::time_point Enforcer::DueLocked() const {
  auto latest = pendingSince_ + kMaxHold;
  return std::max(retryAt_, holds_ == 0 ? std::min(latest, lastLooseChange_ + kQuiet) : latest);
}

void Enforcer::WakeIfDueEarlier() {
  if (generation_ > applied_ && DueLocked() < wakeAt_) changed_.notify_all();
}

void Enforcer::LoadLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // A pending load waits while a client still has changes queued or changes keep coming, but
    // never past kMaxHold, so that a client that keeps writing cannot keep the filter behind the
    // policy.
    // After a failed load the table in force stays as it was, and the next try waits kRetry.
    auto ready = [&] {
      return ending_ || (generation_ > applied_ && std::chrono::steady_clock::now() >= DueLocked());
    };
    while (!ready()) {
      if (generation_ > applied_) {
        wakeAt_ = DueLocked();
        changed_.wait_until(lock, wakeAt_);
      } else {
        wakeAt_ = std::chrono::steady_clock::time_point::max();
        changed_.wait(lock);
      }
    }
    // Awake (and loading): a change needs no wakeup until the loader sleeps again.
    wakeAt_ = std::chrono::steady_clock::time_point::min();
    if (ending_) break;
    unsigned long long covered = generation_;
    lock.unlock();
    const bool loaded = Load();
    lock.lock();
    if (loaded) {
      applied_ = covered;
      retryAt_ = {};
      if (generation_ > applied_) pendingSince_ = std::chrono::steady_clock::now();
    } else {
      retryAt_ = std::chrono::steady_clock::now() + kRetry;
    }
    changed_.notify_all();
  }
}

ruleset::Input Enforcer::GatherInput() {
  ruleset::Input input;
  json profiles = store_.ShowPolicy();
  const char* keys[] = {"1", "2", "4"};
  for (int i = 0; i < 3; ++i)
    if (profiles.contains(keys[i])) input.profiles[i] = ruleset::ProfileOf(profiles[keys[i]]);
  input.rules = store_.ListRules();
  for (const auto& adapter : win32::network::Adapters()) {
    ruleset::Interface where;
    where.index = adapter.index;
    where.profile = ruleset::ProfileOfCategory(adapter.category);
    where.type = InterfaceType(adapter);
    where.addresses = adapter.addresses;
    where.gateway = adapter.gateway;
    where.dhcpServer = adapter.dhcpServer;
    where.wins = adapter.wins;
    where.wins2 = adapter.wins2;
    input.interfaces.push_back(std::move(where));
  }
  return input;
}

bool Enforcer::Load() {
  using Ms = std::chrono::duration<double, std::milli>;
  auto started = std::chrono::steady_clock::now();
  ruleset::Ruleset built = ruleset::Build(GatherInput());
  auto builtAt = std::chrono::steady_clock::now();
  std::string error;
  // The handles are not listed here: a listing of the table costs a good part of a load, and
  // only a request for the enforcement's state needs them.
  bool loaded = false;
  {
    std::lock_guard<std::mutex> table(tableMutex_);
    if (FAILED(faults::Take("MpsSvc.Load")))
      error = "a scripted fault";
    else
      loaded = nft::Run(built.script, &error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (loaded) {
      ++loads_;
      lastLoadMs_ = Ms(std::chrono::steady_clock::now() - started).count();
      lastError_.clear();
      rules_ = built.rules;
    } else {
      lastError_ = error;
    }
  }
  auto loadedAt = std::chrono::steady_clock::now();
  if (!loaded) {
    Log("load failed: " + error + "; the table in force stays, trying again in " +
        std::to_string(std::chrono::milliseconds(kRetry).count()) + " ms");
    return false;
  }
  size_t counts[4] = {};
  std::vector<std::string> leftOut;
  for (const auto& rule : built.rules) {
    ++counts[static_cast<int>(rule.outcome)];
    if (rule.outcome == ruleset::Outcome::kLeftOut)
      leftOut.push_back("left out: rule \"" + rule.name + "\": " + rule.reason);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "load: %zu rules (%zu loaded, %zu disabled, %zu not enforced, %zu left out) in "
                "%.1f ms (building %.1f, loading %.1f)",
                built.rules.size(), counts[0], counts[1], counts[2], counts[3],
                Ms(loadedAt - started).count(), Ms(builtAt - started).count(),
                Ms(loadedAt - builtAt).count());
  Log(line);
  for (const auto& text : leftOut) Log(text);
  return true;
}

void Enforcer::Progress(unsigned long long* loads, bool* pending, int* passes) {
  std::lock_guard<std::mutex> lock(mutex_);
  *loads = loads_;
  *pending = generation_ > applied_;
  *passes = passes_;
}

json Enforcer::State() {
  json state = {{"enforcing", enforcing_}, {"namespace", namespace_}};
  if (!enforcing_) {
    state["reason"] = reason_;
    return state;
  }
  // The table as it is now; each nftables rule carries the position of its rule as comment.
  std::lock_guard<std::mutex> table(tableMutex_);
  std::vector<nft::ListedRule> listed;
  std::string error;
  if (!nft::ListRules(&listed, &error)) listed.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  state["loads"] = loads_;
  state["lastLoadMs"] = lastLoadMs_;
  state["pending"] = generation_ > applied_;
  if (!lastError_.empty()) state["lastError"] = lastError_;
  json rules = json::array();
  for (const auto& rule : rules_) {
    json entry = {{"name", rule.name},
                  {"outcome", ruleset::OutcomeName(rule.outcome)},
                  {"handles", json::array()},
                  {"packets", 0},
                  {"bytes", 0}};
    if (!rule.reason.empty()) entry["reason"] = rule.reason;
    rules.push_back(std::move(entry));
  }
  for (const auto& found : listed) {
    if (found.position < 0 || static_cast<size_t>(found.position) >= rules.size()) continue;
    json& entry = rules[static_cast<size_t>(found.position)];
    entry["handles"].push_back(found.handle);
    entry["packets"] = entry["packets"].get<long long>() + found.packets;
    entry["bytes"] = entry["bytes"].get<long long>() + found.bytes;
  }
  state["rules"] = std::move(rules);
  return state;
}

// The service's log, winfw/winfwd.log in the service's own folder (which no other account can
// write), moved to winfwd.1.log past kMaxLogBytes; also on standard error.
void Enforcer::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex_);
  std::string text = Now() + " winfwd: " + line + "\n";
  std::fputs(text.c_str(), stderr);
  std::string path = LogPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxLogBytes)
    ::rename(path.c_str(), (wire::Folder() / "winfwd.1.log").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0644);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  }
  ::close(fd);
}

}  // namespace winfw::service
