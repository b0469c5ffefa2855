/*
 * Keeps resolved addresses per host name and refreshes them on a background thread. A lookup
 * resolves a name only the first time; from then on each pass of the thread copies the host names,
 * resolves them one by one and merges the results through updateCacheItem, which also ages out old
 * addresses. If a pass changed anything, the callback runs once and the next wait is the interval
 * after a change. The stop flag ends a pass between hosts, the stop event ends the wait between
 * passes.
 */
#include "fw_dns_cache.h"

#include <exception>
#include <stdexcept>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "win32/name_resolution.h"
#include "win32/sync.h"
#include "win32/time.h"

using norv::logging::LogMessage;

namespace {

constexpr DWORD kAddressTextChars = 512;

std::u16string DecimalText(long long value) {
  return NorvString::Utf8ToWide(std::to_string(value));
}

}  // namespace

namespace norv {

// Delegates first, so the members are complete before the thread that uses them starts.
FwDnsCache::FwDnsCache(uint64_t refreshIntervalAfterChangeMs, ChangeCallback onChange,
                       uint32_t lifetimeMinutes)
    : FwDnsCache(refreshIntervalAfterChangeMs, std::move(onChange), lifetimeMinutes,
                 DeferredStart{}) {
  startRefreshThread();
}

FwDnsCache::FwDnsCache(uint64_t refreshIntervalAfterChangeMs, ChangeCallback onChange,
                       uint32_t lifetimeMinutes, DeferredStart)
    : refreshIntervalAfterChangeMs_(refreshIntervalAfterChangeMs),
      lifetimeMinutes_(lifetimeMinutes),
      onChange_(std::move(onChange)) {
  WSADATA data{};
  int error = WSAStartup(0x0002, &data);
  if (error != 0) {
    LogMessage(kLevelError, u"norv::FwDnsCache::FwDnsCache")
        << u"WSAStartup failed with error: " << error;
    throw std::runtime_error("Failed to initialize WinSocket library");
  }
  socketsStarted_ = true;
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

FwDnsCache::~FwDnsCache() {
  try {
    // The thread resolves names and waits on the stop event, so it must have ended before the
    // handle is closed and the socket library released.
    stopRefreshThread();
    if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
    stopEvent_ = nullptr;
    if (socketsStarted_) WSACleanup();
  } catch (const std::exception& e) {
    LogMessage(kLevelError, u"norv::FwDnsCache::~FwDnsCache") << e.what();
  }
}

void FwDnsCache::startRefreshThread() {
  if (!thread_.joinable()) thread_ = std::thread([this] { refreshThread(); });
}

void FwDnsCache::stopRefreshThread() {
  stopFlag_.store(true);
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  // A thread cannot join itself, so the join is skipped when the change callback leads here on the
  // refresh thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t FwDnsCache::getRefreshInterval(bool changed) {
  return changed ? refreshIntervalAfterChangeMs_ : kRefreshIntervalWithoutChangeMs;
}

uint64_t FwDnsCache::now() { return GetTickCount64(); }

std::vector<std::u16string> FwDnsCache::getAddresses(const std::u16string& host) {
  const std::u16string name = NorvString::ToLower(host);
  if (name.empty()) return {};
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // updateCacheItem takes the same mutex again, which is why it is recursive. A failed resolution
  // still creates an empty entry, so later lookups return nothing without asking again until a
  // refresh pass finds addresses.
  if (cache_.find(name) == cache_.end()) updateCacheItem(name, queryDns(name));
  std::vector<std::u16string> addresses;
  for (const Address& address : cache_[name])
    if (!address.text.empty()) addresses.push_back(address.text);
  return addresses;
}

std::vector<std::u16string> FwDnsCache::queryDns(const std::u16string& host) {
  static constexpr const char16_t* kFunction = u"norv::FwDnsCache::queryDns";
  std::vector<std::u16string> addresses;
  ADDRINFOW* results = nullptr;
  int error = GetAddrInfoW(host.c_str(), nullptr, nullptr, &results);
  if (error == WSAHOST_NOT_FOUND) {
    LogMessage(kLevelDebug, kFunction) << u"Unknown host: " << host;
    return addresses;
  }
  if (error != 0) {
    LogMessage(kLevelDebug, kFunction)
        << u"Failed to resolve host " << host << u" with error " << error;
    FreeAddrInfoW(results);
    return addresses;
  }
  for (const ADDRINFOW* result = results; result != nullptr; result = result->ai_next) {
    if (result->ai_family != AF_INET && result->ai_family != AF_INET6) continue;
    char16_t text[kAddressTextChars] = {};
    // In and out parameter: the conversion overwrites it with the text's length, so it is set anew
    // for each address.
    DWORD length = kAddressTextChars;
    if (WSAAddressToStringW(result->ai_addr, static_cast<DWORD>(result->ai_addrlen), nullptr, text,
                            &length) != 0) {
      LogMessage(kLevelError, kFunction)
          << u"Cannot convert IP address to a string, error: " << WSAGetLastError();
      continue;
    }
    addresses.emplace_back(text);
  }
  FreeAddrInfoW(results);
  return addresses;
}

bool FwDnsCache::updateCacheItem(const std::u16string& host,
                                 const std::vector<std::u16string>& addresses) {
  const uint64_t current = now();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::list<Address>& entry = cache_[host];
  bool changed = false;
  size_t taken = 0;
  for (const std::u16string& text : addresses) {
    // Caps the work per resolution: 128 addresses are taken and the 129th ends the loop.
    if (taken++ == kMaxAddressesPerHost) break;
    auto held = entry.begin();
    while (held != entry.end() && held->text != text) ++held;
    // A known address keeps its place in the list and only gets a new time; that does not count as
    // a change.
    if (held != entry.end()) {
      held->lastSeen = current;
      continue;
    }
    if (entry.size() >= kMaxAddressesPerHost) {
      // The one seen longest ago goes; among equally old ones the earliest in the list.
      auto oldest = entry.begin();
      for (auto it = entry.begin(); it != entry.end(); ++it)
        if (it->lastSeen < oldest->lastSeen) oldest = it;
      entry.erase(oldest);
    }
    entry.push_back({text, current});
    LogMessage(kLevelDebug, u"norv::FwDnsCache::updateCacheItem")
        << u"Added '" << host << u"' address: " << text << u", total:"
        << DecimalText(static_cast<long long>(entry.size()));
    changed = true;
  }
  // An empty resolution expires nothing, so a resolver outage does not strip a host of its known
  // addresses.
  if (!addresses.empty()) {
    // Widened before multiplying: in 32 bits, anything above 71582 minutes would overflow.
    const uint64_t lifetimeMs = static_cast<uint64_t>(lifetimeMinutes_) * 60000;
    for (auto it = entry.begin(); it != entry.end();) {
      // The first test keeps the unsigned subtraction from wrapping, as another thread may have
      // stamped the address after `current` was taken. With a lifetime of 5 minutes (300000 ms),
      // an address last seen at 1000000 stays at 1299999 and goes at 1300000.
      if (current >= it->lastSeen && current - it->lastSeen >= lifetimeMs) {
        it = entry.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  return changed;
}

void FwDnsCache::refreshThread() {
  static constexpr const char16_t* kFunction = u"norv::FwDnsCache::refreshThread";
  if (stopEvent_ == nullptr) {
    LogMessage(kLevelDebug, kFunction) << u"Stop event is missing. Finish working thread now.";
    return;
  }
  uint64_t interval = getRefreshInterval(true);
  for (;;) {
    // Kept below INFINITE, since a wait of that value would never time out and no pass would run.
    const DWORD wait = interval >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(interval);
    if (WaitForSingleObject(stopEvent_, wait) != WAIT_TIMEOUT) return;
    std::vector<std::u16string> hosts;
    {
      // Only the names are copied under the lock, so lookups of cached hosts are not held up while
      // the pass resolves.
      std::lock_guard<std::recursive_mutex> guard(lock_);
      for (const auto& [host, addresses] : cache_) hosts.push_back(host);
    }
    size_t changedHosts = 0;
    for (const std::u16string& host : hosts) {
      if (stopFlag_.load()) break;
      std::vector<std::u16string> addresses = queryDns(host);
      if (updateCacheItem(host, addresses)) ++changedHosts;
    }
    if (stopFlag_.load()) return;
    // Called without the mutex held and once per pass, however many hosts changed.
    if (changedHosts != 0 && onChange_) onChange_();
    interval = getRefreshInterval(changedHosts != 0);
  }
}

}  // namespace norv
