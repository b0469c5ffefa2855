// The packet filter's drops as network events: the block rules and the default drops of the
// ruleset log each dropped packet to the nflog group kGroup with the prefix "winfw DIR WHAT"
// (DIR "o" or "i", WHAT the rule's position or "d" for the default); the reader of the service,
// which runs in the namespace it filters, turns each into a classify-drop record for the engine's
// collecting subscribers. Messages that are cut short or of an unknown family are counted and
// skipped. Start and Stop from one thread; Translate is a plain function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "net_events.h"

struct nflog_handle;
struct nflog_g_handle;

namespace winfw::service {

class EventHub;

class NetLogReader {
 public:
  static constexpr int kGroup = 7;

  // How a packet was judged, from the log prefix.
  struct Origin {
    bool outbound = true;
    bool isDefault = false;
    size_t position = 0;  // the rule's position in the loaded ruleset
  };
  enum class Skip { kNone, kPrefix, kTruncated, kFamily };

  // The classify-drop record of a packet (without its filter id), or the reason it is skipped.
  // `uid` is the packet's local socket's account, when it has one.
  static std::optional<wire::NetEventRecord> Translate(std::string_view prefix,
                                                       const uint8_t* payload, size_t length,
                                                       std::optional<uint32_t> uid, Origin* origin,
                                                       Skip* skip);

  // The filter id of a rule position (0 when none).
  using FilterOfRule = std::function<uint64_t(size_t position)>;
  NetLogReader(EventHub& hub, FilterOfRule filterOfRule);
  ~NetLogReader();
  NetLogReader(const NetLogReader&) = delete;
  NetLogReader& operator=(const NetLogReader&) = delete;

  // Binds the group in this process's namespace and starts reading; false with the reason.
  bool Start(std::string* error);
  void Stop();

  unsigned long long packets() const { return packets_; }
  unsigned long long skipped() const { return skipped_; }

  // One message of the group, as the library hands it over (public for the reader's callback).
  void OnPacket(std::string_view prefix, const uint8_t* payload, size_t length,
                std::optional<uint32_t> uid);

 private:
  void Loop();

  EventHub& hub_;
  FilterOfRule filterOfRule_;
  ::nflog_handle* handle_ = nullptr;
  ::nflog_g_handle* group_ = nullptr;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<unsigned long long> packets_{0};
  std::atomic<unsigned long long> skipped_{0};
};

}  // namespace winfw::service
