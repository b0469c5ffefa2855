/*
 * Delivers payloads to the back end, or keeps them in a local cache while it cannot be reached.
 * SendTelemetryEvent is the path for new payloads, and the envelope methods all reach it through
 * SendEvent; SendCached works through what was kept. Both get a sender per topic and content
 * format from GetSender, and that sender fetches a token, posts, and reports the outcome to the
 * back-off shared by all senders. Open must come first, because it creates the cache, the token
 * resolver and the back-off that the rest uses.
 */
#include "spooler.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "imports.h"
#include "json_text.h"
#include "machine_strings.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/path.h"

namespace dulvane {
namespace {

// One day, in seconds.
constexpr int64_t kDefaultMaximumBackoff = 86400;

// Trailing backslashes are dropped so that exactly one separates the parts: `C:\data\` and `cache`
// give `C:\data\cache`. An empty folder gives the bare name.
std::u16string JoinPath(std::u16string folder, const std::u16string& name) {
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder.empty() ? name : folder + u"\\" + name;
}

}  // namespace

// ---- Senders --------------------------------------------------------------------------------

PelmoSender::PelmoSender(const std::u16string& host, uint32_t port, const std::u16string& tenant,
                         const std::u16string& topic, const std::u16string& contentFormat,
                         std::shared_ptr<BackoffManager> backoff,
                         std::shared_ptr<TokenResolver> resolver)
    : topic_(topic),
      submitter_(std::make_unique<PelmoSubmitter>(host, port, tenant, topic, contentFormat)),
      backoff_(std::move(backoff)),
      resolver_(std::move(resolver)) {}

// Send holds this lock only while it reads the flag, not while it posts, so Stop can get through
// to Abort during a running Submit. The flag is not cleared again: a stopped sender stays stopped.
void PelmoSender::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  submitter_->Abort();
}

bool PelmoSender::IsStopped() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

int PelmoSender::SendText(const std::string& text, const std::string& sid) {
  return Send(StringPayload(text), sid);
}

// Checks the stop flag, gets a token, posts, then updates the back-off. A rejected token ends the
// call without touching the back-off, while a missing one applies its own back-off and asks for a
// later try. The caller decides from the result whether the payload is kept.
int PelmoSender::Send(const Payload& payload, const std::string& sid) {
  if (IsStopped()) return kSendAborted;
  // This topic goes out under the machine's account whatever account the caller names; the token
  // lookup and the invalidation below must use the same one.
  std::u16string effective =
      topic_ == u"av-scan-report" ? std::u16string(kMachineSid) : NorvString::Utf8ToWide(sid);
  TokenRecord token;
  std::u16string sequenceKey;
  std::u16string tokenSid;
  TokenStatus status =
      resolver_->GetTokenWithSequenceKey(effective, topic_, token, sequenceKey, tokenSid);
  if (status == TokenStatus::kRejected) return kSendRejected;
  if (status == TokenStatus::kNoToken) {
    backoff_->Apply(kBackoffNoToken);
    return kSendTryLater;
  }
  int result = submitter_->Submit(token, payload, sequenceKey);
  // Only "try later" and "unauthorized" count as failures; every other result, even one that did
  // not deliver the payload, is applied as success.
  backoff_->Apply(result == kSendTryLater || result == kSendUnauthorized ? kBackoffFailure
                                                                         : kBackoffSuccess);
  // Drops the refused token for this account. A token marked as an API key is left in place.
  if (result == kSendUnauthorized && !token.apiKey) resolver_->InvalidateToken(effective);
  return result;
}

// Only JSON can have its send time replaced. When ChangeSendTimestamp gives back nothing, or the
// payload is of another type, the stored bytes go out as they are.
int DpSender::SendAgain(const Payload& payload, const std::string& sid) {
  if (payload.ContentType() == u"application/json") {
    std::string text(static_cast<const char*>(payload.Data()), payload.Size());
    std::string changed = ChangeSendTimestamp(text);
    if (!changed.empty()) return SendText(changed, sid);
  }
  return Send(payload, sid);
}

// ---- Spooler --------------------------------------------------------------------------------

Spooler::Spooler(const std::u16string& tenant, const std::u16string& cacheFolder)
    : tenant_(tenant), cacheFolder_(cacheFolder) {}

// The senders are released under the lock, the settings handle after it. The handle is null when
// Open was not called or could not open the store.
Spooler::~Spooler() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    senders_.clear();
    active_.reset();
  }
  if (settings_ != nullptr) dulvane_imports::TolmZendra_CloseHandle(settings_);
}

// The order matters: the settings handle comes first because the subscriptions and the back-off
// maximum are read through it. Failing to open it does not stop the rest: the setting readers then
// return their fallbacks or an error code.
void Spooler::Open() {
  if (LoadSettingsClient()) {
    int error = 0;
    settings_ =
        dulvane_imports::TolmZendra_OpenHandle(u"vessa", kMachineSid, u"Datapipeline", &error);
    if (settings_ == nullptr)
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open Zendra handle, err=%d",
                         u"Spooler::Spooler", error);
  }
  SubscribeServerAndProxy();
  cache_ = std::make_unique<SpoolCache>(JoinPath(cacheFolder_, u"cache"));
  resolver_ = std::make_shared<TokenResolver>();
  int64_t maximum = ReadSettingInt64(u"windows.pelmo.maximum_backoff", kDefaultMaximumBackoff);
  // Checked before the cast to 32 bits, where -1 would turn into 4294967295 seconds.
  if (maximum < 0 || maximum > UINT32_MAX) maximum = kDefaultMaximumBackoff;
  backoff_ = CreateBackoff(static_cast<uint32_t>(maximum));

  Win32Registry registry;
  uint32_t trace = 0;
  if (registry.ReadDword(u"SOFTWARE\\Norvane_Debug", u"EnableDataPipelineTrace", &trace) &&
      trace != 0) {
    std::optional<std::filesystem::path> path =
        win32::ToPosixPath(JoinPath(cacheFolder_, u"trace.json"));
    // Opened only to learn whether the file can be written; Trace opens it again for each payload.
    // Mode 0600 keeps a newly created file, which will hold payloads and account ids, to its
    // owner. Existing contents are not truncated.
    int fd = path ? ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd < 0) {
      NorvTolmLog_PrintW(kLevelDebug, u"%s: Failed to open trace file: %hs",
                         u"Spooler::Tracer::Tracer", path ? path->c_str() : "");
    } else {
      ::close(fd);
      tracing_ = true;
    }
  }
}

std::shared_ptr<BackoffManager> Spooler::CreateBackoff(uint32_t maximumSeconds) {
  return std::make_shared<BackoffManager>(maximumSeconds);
}

// Without a store the result is 1, which callers only compare with 0. The namespace prefix on the
// inner call is needed, since the member of the same name hides the free function.
int Spooler::ReadSettingString(const std::u16string& path, std::u16string& value) {
  value.clear();
  if (settings_ == nullptr) return 1;
  return dulvane::ReadSettingString(settings_, path, value);
}

int64_t Spooler::ReadSettingInt64(const std::u16string& path, int64_t fallback) {
  if (settings_ == nullptr) return fallback;
  int error = 0;
  return dulvane_imports::TolmZendra_GetInt64(settings_, path.c_str(), fallback, &error);
}

// The fallback is returned on an error code too, whatever value came back with it.
int32_t Spooler::ReadSettingInt32(const std::u16string& path, int32_t fallback) {
  if (settings_ == nullptr) return fallback;
  int error = 0;
  int32_t value = dulvane_imports::TolmZendra_GetInt32(settings_, path.c_str(), fallback, &error);
  return error == 0 ? value : fallback;
}

bool Spooler::ReadSettingBool(const std::u16string& path, bool fallback) {
  if (settings_ == nullptr) return fallback;
  int error = 0;
  bool value = dulvane_imports::TolmZendra_GetBool(settings_, path.c_str(), fallback, &error);
  return error == 0 ? value : fallback;
}

// A source that cannot be read gets a fixed placeholder, so the envelope's source field is still
// filled.
std::u16string Spooler::EventsSource() {
  std::u16string source;
  if (ReadSettingString(u"windows.datapipeline.events.source", source) != 0)
    return u"vessa-unknown";
  return source;
}

int32_t Spooler::ProductId() {
  return ReadSettingInt32(u"windows.trellan.subscriptions.product_id", 0);
}

std::u16string Spooler::ProductRegistryString(const std::u16string& value) {
  return GetStringFromRegistry(u"SOFTWARE\\Norvane\\Halvrin", value);
}

// Appends one JSON record with the payload and its routing data to the trace file. A payload that
// does not parse is left out of the trace only; SendTelemetryEvent goes on to send or spool it.
void Spooler::Trace(const std::u16string& topic, const std::u16string& contentFormat,
                    const Payload& payload, const std::string& sid) {
  const char* bytes = static_cast<const char*>(payload.Data());
  std::string error;
  nlohmann::json data = ParseJsonText(bytes, bytes + payload.Size(), error);
  if (data.is_discarded()) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Failed to parse data: %hs", u"Spooler::Tracer::MakeEvent",
                       error.c_str());
    return;
  }
  nlohmann::json record = {{"data", data},
                           {"topic", NorvString::WideToUtf8(topic)},
                           {"content_format", NorvString::WideToUtf8(contentFormat)},
                           {"sid", sid}};
  // The default error handler would throw on a string that is not valid UTF-8, such as a damaged
  // account id; replacement characters keep the record writable.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The zero byte separates one record from the next in the appended file.
  text.push_back('\0');
  std::optional<std::filesystem::path> path =
      win32::ToPosixPath(JoinPath(cacheFolder_, u"trace.json"));
  int fd = path ? ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (fd < 0) return;
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

// The second subscription is tried only if the first succeeds, and `followed_` needs both. When it
// stays false, SendTelemetryEvent reads the settings for every payload. Setting the flag at the
// end makes the first payload read them in any case.
void Spooler::SubscribeServerAndProxy() {
  if (settings_ == nullptr) return;
  // Subscribed before the first read: a change made in between is read again, not lost.
  followed_ = dulvane_imports::TolmZendra_Subscribe(settings_, u"windows.pelmo.server",
                                                    &Spooler::OnServerOrProxyChanged, this) == 0 &&
              dulvane_imports::TolmZendra_Subscribe(settings_, u"windows.mossel2.current_proxy",
                                                    &Spooler::OnServerOrProxyChanged, this) == 0;
  serverOrProxyChanged_ = true;
}

// Runs on the settings client's thread, so it touches nothing but the atomic flag and takes no
// lock.
void Spooler::OnServerOrProxyChanged(const char16_t*, int, const void*, void* context) {
  // Only a hint: the values are read back from the store before the next payload.
  static_cast<Spooler*>(context)->serverOrProxyChanged_ = true;
}

// Reads the server as host with an optional port, then the proxy, and brings the senders in line
// with both. Returns false only when there is no host; the back-off is then already applied and
// the stored address is left as it was.
bool Spooler::RefreshServerAndProxy() {
  std::u16string server;
  std::u16string host;
  uint32_t port = 443;
  if (ReadSettingString(u"windows.pelmo.server", server) == 0) {
    // `relay:8443` gives host `relay` and port 8443. Without a colon the whole text is the host
    // and the port stays 443.
    size_t colon = server.rfind(u':');
    host = server.substr(0, colon);
    if (colon != std::u16string::npos) {
      std::u16string digits = server.substr(colon + 1);
      // Five digits at most keep `value` at 99999 or less, so it cannot overflow. `relay:`,
      // `relay:84x` and `relay:70000` all fall back to 443.
      bool number = !digits.empty() && digits.size() <= 5;
      uint32_t value = 0;
      for (char16_t c : digits) {
        if (c < u'0' || c > u'9') {
          number = false;
          break;
        }
        value = value * 10 + static_cast<uint32_t>(c - u'0');
      }
      port = number && value <= 65535 ? value : 443;
    }
  }
  if (host.empty()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Server DNS name is not specified",
                       u"Spooler::RefreshServerAndProxy");
    backoff_->Apply(kBackoffNoServer);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (host != host_ || port != port_) {
      host_ = host;
      port_ = port;
      // A sender's address is fixed when it is built, so a new address needs new senders. One that
      // is in use lives on through the shared pointers still held to it.
      senders_.clear();
    }
  }
  std::u16string proxy;
  if (ReadSettingString(u"windows.mossel2.current_proxy", proxy) != 0) proxy.clear();
  // Taken only after the setting has been read, so that Stop never waits for a settings call.
  std::lock_guard<std::mutex> guard(lock_);
  if (proxy != proxy_) {
    proxy_ = proxy;
    // A proxy can be changed on a live sender, so the existing ones are kept; those created later
    // get it in GetSender.
    for (auto& [group, sender] : senders_) sender->SetProxy(proxy_);
  }
  return true;
}

// Reads `host_` and `port_` without locking because GetSender calls it with the lock held; an
// override must not take that lock again.
std::shared_ptr<PelmoSender> Spooler::CreateSender(const std::u16string& topic,
                                                   const std::u16string& contentFormat) {
  if (topic == kEnvelopeTopic && contentFormat == kEnvelopeFormat)
    return std::make_shared<DpSender>(host_, port_, tenant_, topic, contentFormat, backoff_,
                                      resolver_);
  return std::make_shared<PelmoSender>(host_, port_, tenant_, topic, contentFormat, backoff_,
                                       resolver_);
}

std::shared_ptr<PelmoSender> Spooler::GetSender(const std::u16string& topic,
                                                const std::u16string& contentFormat) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_ || host_.empty()) return nullptr;
  // Looking up a new pair inserts an empty pointer, which the next lines fill.
  std::shared_ptr<PelmoSender>& sender = senders_[{topic, contentFormat}];
  if (sender == nullptr) {
    sender = CreateSender(topic, contentFormat);
    sender->SetProxy(proxy_);
  }
  // Recorded under the same lock as the stop check. A Stop that comes earlier makes this method
  // return null, and one that comes later finds the sender here and stops it, so no send slips
  // between the two.
  active_ = sender;
  return sender;
}

std::shared_ptr<PelmoSender> Spooler::FindSenderForTesting(const std::u16string& topic,
                                                           const std::u16string& contentFormat) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = senders_.find({topic, contentFormat});
  return it == senders_.end() ? nullptr : it->second;
}

// With 30 s of back-off left the result is now plus 30 s. Tracing rules the shortcut out because
// each payload must still be written to the trace, and without an open cache there is nowhere to
// spool.
std::chrono::steady_clock::time_point Spooler::SpoolsOnlyUntil() const {
  if (tracing_ || backoff_ == nullptr || cache_ == nullptr || !cache_->IsOpen()) return {};
  auto now = std::chrono::steady_clock::now();
  auto left = backoff_->Left();
  return left > std::chrono::steady_clock::duration::zero()
             ? now + left
             : std::chrono::steady_clock::time_point{};
}

// Without a cache the payload is dropped here.
void Spooler::Spool(const std::u16string& topic, const std::u16string& contentFormat,
                    const Payload& payload, const std::string& sid) {
  if (cache_ != nullptr) cache_->InsertEvent(topic, contentFormat, payload, sid);
}

// Handles one new payload: trace if enabled, refresh the address if needed, then send or spool. It
// spools when there is no sender, when the back-off forbids sending, when older rows of the group
// remain, or when the send fails other than by rejection.
void Spooler::SendTelemetryEvent(const std::u16string& topic, const std::u16string& contentFormat,
                                 const Payload& payload, const std::string& sid) {
  if (tracing_) Trace(topic, contentFormat, payload, sid);
  // Read again only when the store notified a change, or when there is no server to send to (the
  // read logs that and applies its back-off each time, as when nothing is followed).
  bool noServer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    noServer = host_.empty();
  }
  // The flag is cleared before the read, so a change that arrives during it sets the flag again
  // and is picked up by the next payload. If one of the first two conditions holds, the exchange
  // is skipped and the flag keeps its value.
  if (!followed_ || noServer || serverOrProxyChanged_.exchange(false)) RefreshServerAndProxy();
  std::shared_ptr<PelmoSender> sender = GetSender(topic, contentFormat);
  if (sender == nullptr || !backoff_->CanSend()) return Spool(topic, contentFormat, payload, sid);
  if (cache_ != nullptr) {
    // Older rows of the same group go first. If they did not all go out, the new payload joins
    // them in the spool instead of overtaking them.
    bool complete = cache_->SendTopicEvents(*sender, topic, contentFormat);
    cache_->CheckHealth();
    if (!complete) return Spool(topic, contentFormat, payload, sid);
  }
  int result = sender->Send(payload, sid);
  if (result == kSendSent) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Sent (%ls, %ls)", u"Spooler::SendTelemetryEvent",
                       topic.c_str(), contentFormat.c_str());
    return;
  }
  // Logged as an error only if the resolver has had a token; before that a failed send is a debug
  // line.
  NorvTolmLog_PrintW(resolver_->HadToken() ? kLevelError : kLevelDebug,
                     u"%s: Failed to send (%ls, %ls), error: %u", u"Spooler::SendTelemetryEvent",
                     topic.c_str(), contentFormat.c_str(), static_cast<unsigned>(result));
  // A rejected payload is dropped, as keeping it would only repeat the rejection; every other
  // failure, a send cut short by Stop included, is spooled.
  if (result != kSendRejected) Spool(topic, contentFormat, payload, sid);
}

// Built anew for each event, so a changed consent or product version counts from the next one.
// Consent that cannot be read counts as not given.
std::unique_ptr<DpEventMaker> Spooler::MakeEventMaker() {
  EventMakerInputs inputs;
  inputs.source = EventsSource();
  inputs.tenant = tenant_;
  inputs.productName = u"Halvrin";
  inputs.version = ProductRegistryString(u"Version");
  inputs.language = ProductRegistryString(u"Language");
  inputs.productId = ProductId();
  inputs.productImprovement =
      ReadSettingBool(u"windows.datapipeline.consent.product_improvement", false);
  return dulvane::MakeEventMaker(inputs);
}

void Spooler::SendEvent(const nlohmann::json& envelope, const std::string& sid) {
  if (envelope.is_null() || ((envelope.is_object() || envelope.is_array()) && envelope.empty()))
    return;
  // Invalid UTF-8 in caller data is replaced, since the default handler would throw here and lose
  // the event.
  std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  SendTelemetryEvent(kEnvelopeTopic, kEnvelopeFormat, StringPayload(std::move(text)), sid);
}

void Spooler::SendApplicationAction(const std::u16string& actionId, const std::u16string& data,
                                    const ErrorContext* error, const std::string& sid,
                                    bool ignoreConsent) {
  if (auto maker = MakeEventMaker())
    SendEvent(maker->MakeApplicationAction(actionId, data, error, ignoreConsent), sid);
}

void Spooler::SendUserInteractionView(const std::u16string& viewId, const std::u16string& data,
                                      const ErrorContext* error, const std::string& sid,
                                      bool ignoreConsent) {
  if (auto maker = MakeEventMaker())
    SendEvent(maker->MakeUserInteractionEvent(false, viewId, nullptr, data, error, ignoreConsent),
              sid);
}

// The click differs from the view by the `true` flag and the element id, which the view passes as
// null.
void Spooler::SendUserInteractionClick(const std::u16string& viewId,
                                       const std::u16string& elementId, const std::u16string& data,
                                       const ErrorContext* error, const std::string& sid,
                                       bool ignoreConsent) {
  if (auto maker = MakeEventMaker())
    SendEvent(maker->MakeUserInteractionEvent(true, viewId, &elementId, data, error, ignoreConsent),
              sid);
}

void Spooler::SendUninstall(const std::string& sid) {
  if (auto maker = MakeEventMaker()) SendEvent(maker->MakeEvent("uninstall", nullptr), sid);
}

void Spooler::SendLaunch(const std::string& sid) {
  if (auto maker = MakeEventMaker()) SendEvent(maker->MakeEvent("launch", nullptr), sid);
}

// Null counters mean there is nothing to report and end the call without a log line. Otherwise the
// counters either go out in an event or are logged as dropped; they are not spooled for a later
// try when no event can be made.
void Spooler::SendMetrics(const nlohmann::json& counters, const std::string& sid) {
  if (counters.is_null()) return;
  std::unique_ptr<DpEventMaker> maker = MakeEventMaker();
  nlohmann::json event = maker != nullptr ? maker->MakeMetricsEvent(counters) : nullptr;
  if (!event.is_null()) {
    SendEvent(event, sid);
    return;
  }
  // The period ends all the same (its counts are reset): say that they did not go out, and why.
  NorvTolmLog_PrintW(kLevelInfo,
                     u"%s: The usage counters of the period (%Iu areas) are dropped: %hs",
                     u"Spooler::SendMetrics", counters.is_array() ? counters.size() : size_t{1},
                     maker != nullptr ? "no product-improvement consent "
                                        "(windows.datapipeline.consent.product_improvement)"
                                      : "no event envelope can be made (see the lines above)");
}

// Sends the cached groups in the order ListGroups returns them, one sender per group. A group that
// fails does not stop the run; the following groups are still tried.
void Spooler::SendCached() {
  std::vector<std::pair<std::u16string, std::u16string>> groups;
  if (cache_ == nullptr || !cache_->ListGroups(groups)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get list of cached topics",
                       u"Spooler::SendCached");
    // Without this the worker would find the rows again at once and never wait.
    backoff_->Apply(kBackoffSpoolNotEmpty);
    return;
  }
  if (groups.empty()) {
    NorvTolmLog_PrintW(kLevelInfo, u"%s: Cache is empty, nothing to do", u"Spooler::SendCached");
    return;
  }
  // No further back-off is needed on this path, since RefreshServerAndProxy has applied the one
  // for a missing server.
  if (!RefreshServerAndProxy()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Server is not specified", u"Spooler::SendCached");
    return;
  }
  // Counts the sends a run makes, so that a run that fails without any can wait.
  struct CountingSender : SpoolSender {
    explicit CountingSender(SpoolSender& inner) : inner(inner) {}
    int SendAgain(const Payload& payload, const std::string& sid) override {
      ++sends;
      return inner.SendAgain(payload, sid);
    }
    SpoolSender& inner;
    unsigned sends = 0;
  };
  // Must be paired with the SetDeferred(false) at the end, so no return may be added in between.
  backoff_->SetDeferred(true);
  bool failed = false;
  unsigned sends = 0;
  for (const auto& [topic, format] : groups) {
    std::shared_ptr<PelmoSender> sender = GetSender(topic, format);
    if (sender == nullptr) {
      // A null sender is expected once Stop was called, so only the other case is logged as an
      // error. The remaining groups then pass through here without being sent.
      bool stopping;
      {
        std::lock_guard<std::mutex> guard(lock_);
        stopping = stopped_;
      }
      if (!stopping)
        NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get sender for (%ls,%ls)",
                           u"Spooler::SendCached", topic.c_str(), format.c_str());
      continue;
    }
    CountingSender counting(*sender);
    bool complete = cache_->SendTopicEvents(counting, topic, format);
    // Decides, with `failed`, whether the run applies its own wait. If one group fails after 3
    // sends, those sends have already updated the back-off and nothing is added; if it fails with
    // 0 sends, nothing else would delay the next run.
    sends += counting.sends;
    if (complete) {
      NorvTolmLog_PrintW(kLevelInfo, u"%s: Cached events (%ls,%ls) successfully sent",
                         u"Spooler::SendCached", topic.c_str(), format.c_str());
    } else {
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to send cached events (%ls,%ls)",
                         u"Spooler::SendCached", topic.c_str(), format.c_str());
      failed = true;
    }
  }
  // Rows left after a run, or a run that could not send anything, wait 10 s instead of being
  // found again at once by the worker.
  if (!cache_->IsEmpty() && (!failed || sends == 0)) backoff_->Apply(kBackoffSpoolNotEmpty);
  // Comes after the last Apply of the run, so that one is made in deferred mode as well.
  backoff_->SetDeferred(false);
  cache_->CheckHealth();
}

// Stopping the active sender is enough, because GetSender hands out no other once `stopped_` is
// set. The sender's lock is taken inside the spooler's; keep that order wherever both are needed,
// or the two threads could deadlock.
void Spooler::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  if (active_ != nullptr) active_->Stop();
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Spooler stopped.", u"Spooler::Stop");
}

}  // namespace dulvane
