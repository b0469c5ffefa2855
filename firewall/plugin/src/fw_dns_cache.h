// norv::FwDnsCache, the host-name cache of the firewall's host rules: per host name (lower case)
// the addresses seen for it with the time each was last seen, every cached host resolved again in
// the background, and a callback when a pass found any host's addresses changed.
// Thread-safe: lookups come from any thread; the refresh thread runs from construction to
// destruction and calls the change callback. One recursive mutex guards the map; a lookup of a
// host not yet cached resolves it holding that mutex, the refresh thread resolves without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/base.h"

namespace norv {

class FwDnsCache {
 public:
  using ChangeCallback = std::function<void()>;

  static constexpr uint64_t kRefreshIntervalWithoutChangeMs = 60000;
  static constexpr size_t kMaxAddressesPerHost = 128;

  // Starts the socket library and the refresh thread; throws std::runtime_error when the socket
  // library cannot start.
  FwDnsCache(uint64_t refreshIntervalAfterChangeMs, ChangeCallback onChange,
             uint32_t lifetimeMinutes);
  // Stops the refresh thread (a pass under way ends at its next host, without a callback).
  virtual ~FwDnsCache();
  FwDnsCache(const FwDnsCache&) = delete;
  FwDnsCache& operator=(const FwDnsCache&) = delete;

  // The host's addresses in the order they were first seen; resolved now when the host is not
  // cached yet. Never calls the change callback. Empty for an empty name.
  std::vector<std::u16string> getAddresses(const std::u16string& host);

 protected:
  // For a class that replaces the virtual operations below: builds the cache without its refresh
  // thread, which that class's constructor then starts and its destructor stops, so that the
  // thread never calls into a part of the object that is not built or already gone.
  struct DeferredStart {};
  FwDnsCache(uint64_t refreshIntervalAfterChangeMs, ChangeCallback onChange,
             uint32_t lifetimeMinutes, DeferredStart);
  void startRefreshThread();
  // Sets the stop event and flag and joins the thread; idempotent.
  void stopRefreshThread();
  bool stopRequested() const { return stopFlag_.load(); }

  // The wait after a pass: the interval after a change when `changed`, else 60000 ms.
  virtual uint64_t getRefreshInterval(bool changed);
  // The system tick count in milliseconds.
  virtual uint64_t now();
  // The host's current IPv4 and IPv6 addresses as text, in the resolver's order; empty when it
  // cannot be resolved (logged at debug level).
  virtual std::vector<std::u16string> queryDns(const std::u16string& host);

  // Merges a resolution into the host's entry (created when missing); true when an address was
  // added or, for a non-empty resolution, one expired.
  bool updateCacheItem(const std::u16string& host, const std::vector<std::u16string>& addresses);

 private:
  struct Address {
    std::u16string text;
    uint64_t lastSeen;
  };

  void refreshThread();

  std::recursive_mutex lock_;  // guards cache_
  std::map<std::u16string, std::list<Address>> cache_;
  HANDLE stopEvent_ = nullptr;  // manual-reset
  std::atomic<bool> stopFlag_{false};
  const uint64_t refreshIntervalAfterChangeMs_;
  const uint32_t lifetimeMinutes_;
  const ChangeCallback onChange_;
  bool socketsStarted_ = false;
  std::thread thread_;
};

}  // namespace norv
