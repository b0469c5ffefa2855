// The spooler: for every payload, post it now through the sender of its (topic, content format)
// or keep it in the spool; post the spool's groups, oldest first, when the back end can be
// reached again; follow the server and proxy settings; keep the back-off.
// Threads: everything runs on the plug-in's worker thread except Stop, which comes from the
// plug-in thread; the spooler's lock guards what both touch (address, proxy, stop flag, sender
// map, active sender), and a sender's own lock guards its stopped flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backoff.h"
#include "cache.h"
#include "envelope_time.h"
#include "event_maker.h"
#include "submitter.h"
#include "token_resolver.h"

namespace dulvane {

inline constexpr char16_t kEnvelopeTopic[] = u"analytics";
inline constexpr char16_t kEnvelopeFormat[] = u"base-v2-client";

class PelmoSender : public SpoolSender {
 public:
  PelmoSender(const std::u16string& host, uint32_t port, const std::u16string& tenant,
              const std::u16string& topic, const std::u16string& contentFormat,
              std::shared_ptr<BackoffManager> backoff, std::shared_ptr<TokenResolver> resolver);
  ~PelmoSender() override = default;

  virtual int Send(const Payload& payload, const std::string& sid);
  int SendAgain(const Payload& payload, const std::string& sid) override {
    return Send(payload, sid);
  }
  int SendText(const std::string& text, const std::string& sid);
  void Stop();
  bool IsStopped();
  void SetProxy(const std::u16string& proxy) { submitter_->SetProxy(proxy); }
  PelmoSubmitter& Submitter() { return *submitter_; }

 protected:
  std::u16string topic_;

 private:
  std::mutex lock_;  // guards stopped_
  bool stopped_ = false;
  std::unique_ptr<PelmoSubmitter> submitter_;
  std::shared_ptr<BackoffManager> backoff_;
  std::shared_ptr<TokenResolver> resolver_;
};

// The sender of the plug-in's own envelopes: a spooled envelope goes out with a new send time.
class DpSender : public PelmoSender {
 public:
  using PelmoSender::PelmoSender;
  int SendAgain(const Payload& payload, const std::string& sid) override;
};

class Spooler {
 public:
  Spooler(const std::u16string& tenant, const std::u16string& cacheFolder);
  virtual ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Opens the settings, the spool and the back-off; call once before anything else.
  virtual void Open();

  virtual void SendTelemetryEvent(const std::u16string& topic, const std::u16string& contentFormat,
                                  const Payload& payload, const std::string& sid);
  // Envelope events: each builds a maker from the settings and the registry first; without a
  // maker, or when the make operation gives no event, nothing is sent or spooled.
  virtual void SendApplicationAction(const std::u16string& actionId, const std::u16string& data,
                                     const ErrorContext* error, const std::string& sid,
                                     bool ignoreConsent);
  virtual void SendUserInteractionView(const std::u16string& viewId, const std::u16string& data,
                                       const ErrorContext* error, const std::string& sid,
                                       bool ignoreConsent);
  virtual void SendUserInteractionClick(const std::u16string& viewId,
                                        const std::u16string& elementId, const std::u16string& data,
                                        const ErrorContext* error, const std::string& sid,
                                        bool ignoreConsent);
  virtual void SendUninstall(const std::string& sid);
  virtual void SendMetrics(const nlohmann::json& counters, const std::string& sid);
  virtual void SendLaunch(const std::string& sid);
  // Sends a built envelope (nothing for null, an empty object or an empty array) under
  // "analytics", "base-v2-client".
  void SendEvent(const nlohmann::json& envelope, const std::string& sid);
  // A maker of the current inputs; null when an input is missing or the OS queries fail.
  std::unique_ptr<DpEventMaker> MakeEventMaker();
  virtual void SendCached();
  void Stop();

  // What the worker's wait reads.
  BackoffManager& Backoff() { return *backoff_; }
  // Until when a telemetry payload would only be spooled, without a send or any other step (the
  // back-off's end; the clock's zero when it would be sent now, or traced).
  std::chrono::steady_clock::time_point SpoolsOnlyUntil() const;
  SpoolCache* Cache() { return cache_.get(); }
  std::shared_ptr<TokenResolver> Resolver() { return resolver_; }
  // For tests: the sender of a group if one exists.
  std::shared_ptr<PelmoSender> FindSenderForTesting(const std::u16string& topic,
                                                    const std::u16string& contentFormat);

 protected:
  // Reads a string of the machine's settings: the error code, 0 when read.
  virtual int ReadSettingString(const std::u16string& path, std::u16string& value);
  virtual int64_t ReadSettingInt64(const std::u16string& path, int64_t fallback);
  virtual int32_t ReadSettingInt32(const std::u16string& path, int32_t fallback);
  virtual bool ReadSettingBool(const std::u16string& path, bool fallback);
  // The envelope's inputs of the settings store and the registry.
  virtual std::u16string EventsSource();
  virtual int32_t ProductId();
  virtual std::u16string ProductRegistryString(const std::u16string& value);
  virtual std::shared_ptr<PelmoSender> CreateSender(const std::u16string& topic,
                                                    const std::u16string& contentFormat);
  virtual std::shared_ptr<BackoffManager> CreateBackoff(uint32_t maximumSeconds);

 private:
  bool RefreshServerAndProxy();
  // Follows the server and proxy settings: a change notified by the store marks them to be read
  // again before the next payload, so that a payload costs no settings round trip.
  void SubscribeServerAndProxy();
  static void OnServerOrProxyChanged(const char16_t* path, int type, const void* value,
                                     void* context);
  std::shared_ptr<PelmoSender> GetSender(const std::u16string& topic,
                                         const std::u16string& contentFormat);
  void Spool(const std::u16string& topic, const std::u16string& contentFormat,
             const Payload& payload, const std::string& sid);
  void Trace(const std::u16string& topic, const std::u16string& contentFormat,
             const Payload& payload, const std::string& sid);

  std::u16string tenant_;
  std::u16string cacheFolder_;
  std::mutex lock_;  // guards host_, port_, proxy_, stopped_, senders_, active_
  std::u16string host_;
  uint32_t port_ = 0;
  std::u16string proxy_;
  bool stopped_ = false;
  std::map<std::pair<std::u16string, std::u16string>, std::shared_ptr<PelmoSender>> senders_;
  std::shared_ptr<PelmoSender> active_;
  void* settings_ = nullptr;
  std::unique_ptr<SpoolCache> cache_;
  std::shared_ptr<TokenResolver> resolver_;
  std::shared_ptr<BackoffManager> backoff_;
  bool tracing_ = false;
  // Both settings are followed by subscription (set once on the worker, at Open).
  bool followed_ = false;
  // A change of either was notified and has not been read yet (set on the settings client's
  // thread, taken on the worker).
  std::atomic<bool> serverOrProxyChanged_{false};
};

}  // namespace dulvane
