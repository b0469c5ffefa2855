/*
 * Answers settings requests from clients and keeps the settings documents, one per pair of product
 * and hive, in step with their files and the back end. HandleRequest resolves the caller's rights,
 * checks the quota, finds or makes the document and passes it to HandleRequestByType, which picks
 * a handler. MainLoop synchronises whichever document is due next, while a second thread flushes
 * documents and drops idle ones. The threads share the document list under lock_ and mostly work
 * on copied references after releasing it. The stop event ends both loops.
 */
#include "settings_manager.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "account_lines.h"
#include "change_notifier.h"
#include "latebound.h"
#include "norv/delay_load.h"
#include "norv/http_request.h"
#include "norv/json_bounds.h"
#include "norv/logging/caller_lines.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "norv/string.h"
#include "read_rules.h"
#include "server_comm.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/sync.h"

namespace zorvel_auth {

// These functions are bound when first called, not when the service starts, so the service runs
// without the library. A failed load surfaces at the call as DelayLoadException, which
// UpdateSettings turns into an ordinary result code when it asks for a token.
NORV_DELAY_LOAD_LIBRARY(kQuillet, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kQuillet, void(), TolmClientAuth_DelayLoadInitialize);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*, char16_t**), TolmClientAuth_GetBearerToken);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*), TolmClientAuth_RefreshToken);
NORV_DELAY_IMPORT(kQuillet, void(void*), TolmClientAuth_FreeString);
NORV_DELAY_IMPORT(kQuillet, const char16_t*(unsigned), TolmClientAuth_ErrorAsString);

}  // namespace zorvel_auth

namespace zendra {
namespace {

using namespace zorvel_auth;

// The clock counts in units of 100 nanoseconds: 10,000,000 make a second and 10,000 a millisecond.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMs = 10000;
constexpr char16_t kUserAgent[] = u"TOLM ZENDRA/1.06.175 (Windows)";
// The service's own configuration (poll interval, server, port, proxy) is read from this product's
// document in the machine hive.
constexpr char16_t kConfigurationProduct[] = u"vessa";

// Token results of the client-authentication library that only postpone a synchronisation.
constexpr int kAuthServiceUnavailable = 3;
constexpr int kAuthServiceOffline = 4;
constexpr int kAuthTokenPending = 5;
// Unlike the three codes above, this one marks the document as not connected in UpdateSettings.
constexpr int kAuthAccountNotFound = 6;

bool ParsePath(const std::string& text, ZendraPath& path) { return path.Parse(text); }

std::u16string Utf16(const std::string& text) { return NorvString::Utf8ToWide(text); }

// Returns the caller's buffer, which must hold two characters. Letters used in the same log call
// need a buffer each, or the last one written would show in all places.
const char16_t* RightsLetter(bool granted, char16_t upper, char16_t lower, char16_t* buffer) {
  buffer[0] = granted ? upper : lower;
  buffer[1] = 0;
  return buffer;
}

}  // namespace

// The level is tested before the scope is built, so a line that would not be written costs the
// account nothing. Callers cut client text with CutCallerText before passing it in.
template <typename... Args>
void SettingsManager::LogForAccount(const std::u16string& account, bool isAdmin, int level,
                                    const char16_t* format, Args... args) {
  if (!NorvTolmLog_IsLevelEnabled(level)) return;
  // Administrators are not held to the account's share: their lines are the service's own.
  AccountLineScope scope(isAdmin ? nullptr : &lineLimit_, account,
                         u"SettingsManager::HandleRequest");
  LogLine(level, format, args...);
}

bool SettingsManager::LoadClientAuthLibrary(int family) {
  DelayLoadErrorInfo error{};
  return DelayLoadLibrary(family, TolmClientAuth_DelayLoadInitialize, &error) == 0;
}

// Both wake events are manual-reset and start unsignalled, so a signal stays until the loop that
// waits on it resets it. A null clock selects the system clock.
SettingsManager::SettingsManager(Storage* storage, ChangeNotifier* notifier, HANDLE stopEvent,
                                 std::shared_ptr<Norv::Clock> clock)
    : notifier_(notifier),
      storage_(storage),
      stopEvent_(stopEvent),
      wakeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      periodicWakeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      clock_(clock ? std::move(clock) : Norv::SystemClock::Instance()) {
  session_ = NorvHttpRequest::OpenSession(kUserAgent);
  connection_ = std::make_unique<ServerComm>(session_, stopEvent_, clock_);
  statistics_ = std::make_unique<Statistics>(clock_);
  startTime_ = clock_->Now();
  // Registered last, when the events that OnClockChanged signals and the start time already exist.
  clock_->AddListener(this);
}

// Members are taken down in the reverse of their dependence, so the order of these lines matters.
// The clock's listener goes first because OnClockChanged uses the two events that are closed at
// the end.
SettingsManager::~SettingsManager() {
  clock_->RemoveListener(this);
  // PeriodicWorkLoop returns only once the stop event is signalled, and the destructor does not
  // signal it. The owner must have done so, or this join waits forever. After a finished MainLoop
  // the thread is already joined.
  if (periodicThread_.joinable()) periodicThread_.join();
  // Documents are built with plain pointers to the notifier and the statistics and with
  // wakeEvent_, so the list lets go of them before any of those disappear.
  documents_.clear();
  notifier_.reset();
  connection_.reset();
  // The connection was built on this session, so it is reset before the session closes.
  NorvHttpRequest::CloseSession(session_);
  statistics_.reset();
  if (wakeEvent_ != nullptr) CloseHandle(wakeEvent_);
  if (periodicWakeEvent_ != nullptr) CloseHandle(periodicWakeEvent_);
}

void SettingsManager::OnClockChanged() {
  // Both loops recompute their waits on the clock's new time.
  SetEvent(wakeEvent_);
  SetEvent(periodicWakeEvent_);
}

// The division drops the fraction: 25,999,999 units are 2 seconds.
int64_t SettingsManager::NowSeconds() const { return clock_->Now() / kUnitsPerSecond; }

size_t SettingsManager::DocumentCountForTesting() {
  std::lock_guard<std::shared_mutex> guard(lock_);
  return documents_.size();
}

// Ends the current wait of MainLoop, which then computes the next one anew. It does not by itself
// make a document due.
void SettingsManager::Wake() { SetEvent(wakeEvent_); }

// Returns true only for the stop event. It stands first in the array because the wait reports the
// lowest signalled index, so a stop wins over a wake that came at the same time. A wake, a timeout
// and a failed wait all return false, so callers must look at the clock again.
bool SettingsManager::WaitForStopOr(HANDLE wake, uint32_t milliseconds) {
  HANDLE handles[2] = {stopEvent_, wake};
  return WaitForMultipleObjects(2, handles, FALSE, milliseconds) == WAIT_OBJECT_0;
}

// Returns false only for a request without a product, and then leaves response.result untouched.
// Every other refusal returns true with its reason in response.result. The order is rights, then
// quota, then GetSettings, because GetSettings makes a missing document and a refused request must
// not get that far.
bool SettingsManager::HandleRequest(const IpcMessage& request, IpcMessage& response,
                                    const std::u16string& callerSid, bool isAdmin,
                                    const std::string& senderChannel,
                                    const std::shared_ptr<LateResponse>& later) {
  response.messageType = static_cast<uint8_t>(IpcMessageType::Response);
  if (request.product.empty()) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Invalid request, missing product",
                       u"SettingsManager::HandleRequest");
    return false;
  }
  // From here on the product, hive and caller are taken from the resolved context; the request's
  // own texts serve only for log lines.
  RequestContext context;
  int32_t result =
      ResolveRequestContext(request.product, request.hive, callerSid, isAdmin, context);
  if (result != TolmZendraSuccess) {
    response.result = result;
    return true;
  }
  // What an account's request makes the store log (the loading of a document it made, too)
  // counts to the account's share.
  AccountLineScope lines(context.isAdmin ? nullptr : &lineLimit_, context.caller,
                         u"SettingsManager::HandleRequest");
  // An account's own requests make the documents of its own hive (each keeps a file): up to its
  // quota.
  if (!context.isAdmin && context.hive == context.caller &&
      !AdmitsNewDocument(context.product, context.hive, request.client)) {
    response.result = TolmZendraSizeQuotaExceeded;
    return true;
  }
  // The shared reference keeps the document alive for the whole request, even if
  // RemoveInactiveSettings takes it off the list meanwhile.
  std::shared_ptr<Settings> document = GetSettings(context.product, context.hive);
  if (document->TakeLocalCreated())
    LogForAccount(context.caller, context.isAdmin, kLevelInfo,
                  u"%s: [%s, %s] -- hive is created by client %s",
                  u"SettingsManager::HandleRequest",
                  NorvTolmLogging::CutCallerText(request.product).c_str(),
                  NorvTolmLogging::CutCallerText(request.hive).c_str(),
                  NorvTolmLogging::CutCallerText(request.client).c_str());
  HandleRequestByType(document, request, response, context, senderChannel, later);
  return true;
}

namespace {

// A write's result given after its request's thread went on: the answer it completes, the
// request's debug line, then the answer's way out.
class LateAnswer final : public LateResult {
 public:
  LateAnswer(std::shared_ptr<LateResponse> out, const IpcMessage& response,
             std::function<void(int32_t)> log)
      : out_(std::move(out)), response_(response), log_(std::move(log)) {}
  bool Defer() override { return out_->Defer(); }
  // The result is the only part of the answer that changes here. The debug line is written before
  // the answer leaves, and an empty log_ means that the debug level was off when the request came
  // in.
  void Give(int result) override {
    response_.result = result;
    if (log_) log_(result);
    out_->Send(response_);
  }

 private:
  const std::shared_ptr<LateResponse> out_;
  // A copy, since the response that the request's thread worked on may be gone when the result is
  // given.
  IpcMessage response_;
  const std::function<void(int32_t)> log_;
};

}  // namespace

// Prepares what a write needs to be answered after its request returns. The log function captures
// copies of the request's fields and the context for that reason, but the manager itself by
// pointer, so the manager must outlive every pending answer.
std::shared_ptr<LateResult> SettingsManager::LateResultFor(
    const std::shared_ptr<LateResponse>& later, const Settings& document, const IpcMessage& request,
    const IpcMessage& response, const RequestContext& context) {
  // Without a way to answer later the handlers get null and the document has no late result to
  // use.
  if (later == nullptr) return nullptr;
  std::function<void(int32_t)> log;
  if (NorvTolmLog_IsLevelEnabled(kLevelDebug))
    log = [this, context, type = request.messageType, path = request.path, client = request.client,
           hive = document.logHive()](int32_t result) {
      LogHandled(context, type, path, client, hive, result);
    };
  return std::make_shared<LateAnswer>(later, response, std::move(log));
}

// Runs one handler, which leaves its outcome in the response. The inner block ends the statistics
// scope before the debug line is written, so logging falls outside it.
void SettingsManager::HandleRequestByType(const std::shared_ptr<Settings>& document,
                                          const IpcMessage& request, IpcMessage& response,
                                          const RequestContext& context,
                                          const std::string& senderChannel,
                                          const std::shared_ptr<LateResponse>& later) {
  {
    Statistics::Scope scope(statistics_.get(), request.messageType, senderChannel);
    Settings& doc = *document;
    switch (static_cast<IpcMessageType>(request.messageType)) {
      // The check itself was ResolveRequestContext, whose failure HandleRequest has already
      // answered. Arriving here is the success.
      case IpcMessageType::AccessCheck:
        response.result = TolmZendraSuccess;
        break;
      case IpcMessageType::GetValue:
        HandleGetValue(doc, request, response, context);
        break;
      case IpcMessageType::SetValue:
        // The late result is built before the handler runs, so it copies the response as it stands
        // before the write.
        HandleSetValue(doc, request, response, context, senderChannel,
                       LateResultFor(later, doc, request, response, context));
        break;
      case IpcMessageType::DeleteValue:
        HandleDeleteValue(doc, request, response, context, senderChannel,
                          LateResultFor(later, doc, request, response, context));
        break;
      case IpcMessageType::GetMetaData:
        HandleGetMetaData(doc, request, response, context);
        break;
      case IpcMessageType::SetMetaData:
        HandleSetMetaData(doc, request, response, context, senderChannel);
        break;
      case IpcMessageType::Enumerate:
        HandleEnumerate(doc, request, response, context);
        break;
      case IpcMessageType::EnumerateUsers:
        HandleEnumerateUsers(response, context);
        break;
      case IpcMessageType::Subscribe:
        HandleSubscribe(request, response, context, senderChannel);
        break;
      case IpcMessageType::Unsubscribe:
        HandleUnsubscribe(request, response, context, senderChannel);
        break;
      case IpcMessageType::UnsubscribeAll:
        HandleUnsubscribeAll(response, context, senderChannel);
        break;
      case IpcMessageType::Synchronize:
        HandleSynchronize(doc, response);
        break;
      case IpcMessageType::CheckConnected:
        HandleCheckConnected(doc, response);
        break;
      case IpcMessageType::GetValueAndConstraints:
        HandleGetValueAndConstraints(doc, request, response, context);
        break;
      default:
        response.result = TolmZendraInvalidParameters;
        break;
    }
  }
  // A result given later is logged with it.
  if (response.result == kResultGivenLater) return;
  // Access checks leave no debug line.
  if (request.messageType != static_cast<uint8_t>(IpcMessageType::AccessCheck) &&
      NorvTolmLog_IsLevelEnabled(kLevelDebug))
    LogHandled(context, request.messageType, request.path, request.client, document->logHive(),
               response.result);
}

void SettingsManager::LogHandled(const RequestContext& context, uint8_t messageType,
                                 const std::string& path, const std::u16string& client,
                                 const std::u16string& logHive, int32_t result) {
  // One buffer for each letter, as RightsLetter returns the buffer it is given. An administrator
  // who may read but not write shows as [RwA].
  char16_t r[2], w[2], a[2];
  LogForAccount(
      context.caller, context.isAdmin, kLevelDebug, u"%s: %hs: %s [%s%s%s] '%s' (%s) - %s",
      u"SettingsManager::HandleRequestByType", IpcMessageTypeName(messageType),
      NorvTolmLogging::CutCallerText(Utf16(path)).c_str(),
      RightsLetter(context.mayRead, u'R', u'r', r), RightsLetter(context.mayWrite, u'W', u'w', w),
      RightsLetter(context.isAdmin, u'A', u'a', a), NorvTolmLogging::CutCallerText(client).c_str(),
      logHive.c_str(), ZendraErrorText(result));
}

// Every read shares the checks of access and existence that the document's GetValue makes.
bool SettingsManager::ReadRequestedValue(Settings& document, const IpcMessage& request,
                                         IpcMessage& response, const RequestContext& context,
                                         ZendraPath& path, nlohmann::json& value) {
  // Both failures leave their code in response.result, so callers simply return when this gives
  // false.
  if (!ParsePath(request.path, path)) {
    response.result = TolmZendraInvalidParameters;
    return false;
  }
  response.result = document.GetValue(path, value, context);
  return response.result == TolmZendraSuccess;
}

void SettingsManager::HandleGetValue(Settings& document, const IpcMessage& request,
                                     IpcMessage& response, const RequestContext& context) {
  ZendraPath path;
  nlohmann::json value;
  if (!ReadRequestedValue(document, request, response, context, path, value)) return;
  // The read has already set success, so a value that cannot be encoded must replace that result
  // and clear whatever the encoder left behind.
  if (!EncodeValuePayload(value, response.valueType, response.payload)) {
    response.payload.clear();
    response.valueType = 0;
    response.result = TolmZendraInvalidType;
  }
}

// Checks run from path to decoding to depth to quota, and the document is touched only by SetValue
// at the end, so a refused write changes nothing.
void SettingsManager::HandleSetValue(Settings& document, const IpcMessage& request,
                                     IpcMessage& response, const RequestContext& context,
                                     const std::string& senderChannel,
                                     const std::shared_ptr<LateResult>& later) {
  ZendraPath path;
  if (!ParsePath(request.path, path)) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  nlohmann::json value;
  std::string error;
  if (!DecodeSetValuePayload(request.valueType, request.payload, value, &error)) {
    if (!error.empty())
      LogForAccount(context.caller, context.isAdmin, kLevelWarning, u"%s: Parse error %hs",
                    u"SettingsManager::HandleSetValue",
                    NorvTolmLogging::CutCallerText(std::string_view(error)).c_str());
    response.result = TolmZendraInvalidParameters;
    return;
  }
  // The value will hang below its path, so the two share one limit: a path of size 3 with a value
  // of depth 2 is measured as 5. Testing the value alone would let a long path push the document
  // past the limit.
  if (path.size() + static_cast<size_t>(NorvJson::DepthOf(value, kMaxRequestDepth)) >
      static_cast<size_t>(kMaxRequestDepth)) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  // Only an account that writes to its own hive is held to the quota. The whole new value is added
  // to what the account already has, without deducting a value it replaces, so near the limit even
  // a replacement can be refused.
  if (!context.isAdmin && context.hive == context.caller) {
    // The value's text is at most what the request carried.
    // And the value costs what its estimate says in the local document and in the effective
    // one, each below a member of its own.
    response.result = CheckAccountBytes(document, request.payload.size() + request.path.size(),
                                        2 * (kMemberHeapBytes + EstimatedHeapBytes(value)));
    if (response.result != TolmZendraSuccess) return;
  }
  response.result = document.SetValue(path, value, context, senderChannel, later);
}

// Gives the cost of each product the account has, whether loaded or only on disk. The map is keyed
// by product, so a document that is both counts once.
std::map<std::u16string, DocumentCost> SettingsManager::AccountDocumentSizes(
    const std::u16string& hive) {
  // What is on disk, replaced by what is in memory (newer, and possibly not yet saved).
  std::map<std::u16string, uint64_t> files;
  storage_->LocalFileSizes(hive, files);
  std::map<std::u16string, DocumentCost> sizes;
  // A file that is not loaded is charged twice its size as memory: 300 bytes on disk count as 300
  // bytes and 600 in memory.
  for (const auto& [product, size] : files) sizes[product] = DocumentCost{size, 2 * size};
  std::vector<std::shared_ptr<Settings>> listed;
  {
    // The list lock covers only the collecting. The references keep the documents alive while
    // their sizes are asked for without it, so other threads are not held up.
    std::shared_lock<std::shared_mutex> shared(lock_);
    for (const std::shared_ptr<Settings>& document : documents_)
      if (document->hive() == hive) listed.push_back(document);
  }
  for (const std::shared_ptr<Settings>& document : listed)
    sizes[document->product()] = DocumentCost{document->LocalBytes(), document->MemoryBytes()};
  return sizes;
}

// Refuses only a product that the account has neither loaded nor on disk. Finding a loaded
// document also marks it used, so it is not dropped as idle before HandleRequest gets it from
// GetSettings.
bool SettingsManager::AdmitsNewDocument(const std::u16string& product, const std::u16string& hive,
                                        const std::u16string& client) {
  {
    std::shared_lock<std::shared_mutex> shared(lock_);
    if (FindSettingsLocked(product, hive)) return true;
  }
  std::map<std::u16string, DocumentCost> sizes = AccountDocumentSizes(hive);
  // The new document is not yet in the count, so the comparison is strict: with a quota of 10,
  // nine existing documents admit a tenth, and ten refuse an eleventh.
  if (sizes.count(product) != 0 || sizes.size() < quota_.documents) return true;
  LogForAccount(hive, false, kLevelWarning,
                u"%s: [%s, %s] quota exceeded: %llu documents (client %s)",
                u"SettingsManager::HandleRequest", product.c_str(), hive.c_str(),
                static_cast<unsigned long long>(sizes.size()),
                NorvTolmLogging::CutCallerText(client).c_str());
  return false;
}

// Sums the cost of all the account's documents, not just the one being written, and tests stored
// bytes and memory separately. Both limits are inclusive: with 900 of 1000 bytes used, 100 more
// pass and 101 do not.
int32_t SettingsManager::CheckAccountBytes(Settings& document, uint64_t valueBytes,
                                           uint64_t valueMemory) {
  uint64_t bytes = 0;
  uint64_t memory = 0;
  for (const auto& [product, cost] : AccountDocumentSizes(document.hive())) {
    bytes += cost.bytes;
    memory += cost.memory;
  }
  if (bytes + valueBytes <= quota_.bytes && memory + valueMemory <= quota_.memory())
    return TolmZendraSuccess;
  // Both refusals return the same code; this test only decides which figures the log line shows.
  // Here the bytes fit, so it was the memory that did not.
  if (bytes + valueBytes <= quota_.bytes) {
    LogForAccount(document.hive(), false, kLevelWarning,
                  u"%s: [%s, %s] quota exceeded: %llu bytes in memory and %llu more",
                  u"SettingsManager::HandleSetValue", document.product().c_str(),
                  document.logHive().c_str(), static_cast<unsigned long long>(memory),
                  static_cast<unsigned long long>(valueMemory));
    return TolmZendraSizeQuotaExceeded;
  }
  LogForAccount(document.hive(), false, kLevelWarning,
                u"%s: [%s, %s] quota exceeded: %llu bytes and %llu more",
                u"SettingsManager::HandleSetValue", document.product().c_str(),
                document.logHive().c_str(), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(valueBytes));
  return TolmZendraSizeQuotaExceeded;
}

// No quota is checked, as a deletion brings no value to count.
void SettingsManager::HandleDeleteValue(Settings& document, const IpcMessage& request,
                                        IpcMessage& response, const RequestContext& context,
                                        const std::string& senderChannel,
                                        const std::shared_ptr<LateResult>& later) {
  ZendraPath path;
  if (!ParsePath(request.path, path)) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  response.result = document.DeleteValue(path, context, senderChannel, later);
}

// The value is read in full although it is not sent: the read makes the access and existence
// checks, and the type comes from the value.
void SettingsManager::HandleGetMetaData(Settings& document, const IpcMessage& request,
                                        IpcMessage& response, const RequestContext& context) {
  ZendraPath path;
  nlohmann::json value;
  if (!ReadRequestedValue(document, request, response, context, path, value)) return;
  response.valueType = static_cast<uint8_t>(IpcValueType::MetaData);
  response.payload =
      EncodeMetaData(ZendraTypeOf(value), static_cast<int32_t>(document.GetConstraints(path)));
}

void SettingsManager::HandleGetValueAndConstraints(Settings& document, const IpcMessage& request,
                                                   IpcMessage& response,
                                                   const RequestContext& context) {
  // The one read decides access and existence for both parts, as it does for each of GetValue
  // and GetMetaData.
  ZendraPath path;
  nlohmann::json value;
  if (!ReadRequestedValue(document, request, response, context, path, value)) return;
  if (!EncodeValueAndConstraintsPayload(value, static_cast<int32_t>(document.GetConstraints(path)),
                                        response.valueType, response.payload)) {
    // If the value cannot be encoded the constraints are not sent either, so a client sees both
    // parts or neither.
    response.payload.clear();
    response.valueType = 0;
    response.result = TolmZendraInvalidType;
  }
}

void SettingsManager::HandleSetMetaData(Settings& document, const IpcMessage& request,
                                        IpcMessage& response, const RequestContext& context,
                                        const std::string& senderChannel) {
  ZendraPath path;
  if (!ParsePath(request.path, path)) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  int32_t type = 0;
  int32_t flags = 0;
  // A payload of another kind, or one that cannot be read, counts as no flags and is not refused.
  // The reset also discards anything a failed read may have written. The type is decoded but not
  // passed on.
  if (request.valueType != static_cast<uint8_t>(IpcValueType::MetaData) ||
      !ReadMetaData(request.payload, &type, &flags))
    flags = 0;
  response.result =
      document.SetConstraints(path, context, static_cast<uint32_t>(flags), senderChannel);
}

// The path goes to the document as text, without the ParsePath step of the other handlers, so a
// bad path is answered with whatever Enumerate returns.
void SettingsManager::HandleEnumerate(Settings& document, const IpcMessage& request,
                                      IpcMessage& response, const RequestContext& context) {
  std::vector<std::pair<std::string, uint8_t>> entries;
  response.result = document.Enumerate(request.path, context, entries);
  if (response.result != TolmZendraSuccess) return;
  response.valueType = static_cast<uint8_t>(IpcValueType::List);
  response.payload = EncodeList(entries);
}

// The list comes from the storage, not from the request's document, and covers other accounts,
// hence the administrator check first.
void SettingsManager::HandleEnumerateUsers(IpcMessage& response, const RequestContext& context) {
  if (!context.isAdmin) {
    response.result = TolmZendraAccessDenied;
    return;
  }
  std::vector<std::pair<std::string, uint8_t>> entries;
  if (storage_->EnumerateUsers(entries) != 0) {
    response.result = TolmZendraGenericFailure;
    return;
  }
  response.result = TolmZendraSuccess;
  response.valueType = static_cast<uint8_t>(IpcValueType::List);
  response.payload = EncodeList(entries);
}

void SettingsManager::HandleSubscribe(const IpcMessage& request, IpcMessage& response,
                                      const RequestContext& context,
                                      const std::string& senderChannel) {
  ZendraPath path;
  // Without a channel there would be nowhere to deliver a notification.
  if (senderChannel.empty() || !ParsePath(request.path, path)) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  // Notifications carry values: only a caller that may read them subscribes (and one who is no
  // administrator is told nothing of what only administrators read).
  if (!context.mayRead || (!context.isAdmin && IsHiddenFromOthers(context.hive, path))) {
    response.result = TolmZendraAccessDenied;
    return;
  }
  // The subscription belongs to the caller's account: the resolved caller is the hive's reader,
  // and the channel is the one the messaging library checked to be the sender's own.
  std::lock_guard<std::shared_mutex> guard(lock_);
  // The three subscription handlers call the notifier with lock_ held alone, so they cannot
  // overlap one another or a change of the document list. A reached limit is reported with the
  // quota code.
  ChangeNotifier::SubscribeResult result = notifier_->Subscribe(
      context.product, context.hive, path, context.caller, senderChannel, context.isAdmin);
  response.result = result == ChangeNotifier::SubscribeResult::kLimitReached
                        ? TolmZendraSizeQuotaExceeded
                        : TolmZendraSuccess;
}

// Asks for no read right, unlike HandleSubscribe: ending a subscription reveals no value. Product,
// hive, path, caller and channel are all passed on, and NotFound means that nothing was removed.
void SettingsManager::HandleUnsubscribe(const IpcMessage& request, IpcMessage& response,
                                        const RequestContext& context,
                                        const std::string& senderChannel) {
  ZendraPath path;
  if (senderChannel.empty() || !ParsePath(request.path, path)) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  std::lock_guard<std::shared_mutex> guard(lock_);
  response.result =
      notifier_->Unsubscribe(context.product, context.hive, path, context.caller, senderChannel)
          ? TolmZendraSuccess
          : TolmZendraNotFound;
}

// Neither product nor hive is passed on, so the caller's subscriptions on this channel end across
// products, although the request had to name one to get this far.
void SettingsManager::HandleUnsubscribeAll(IpcMessage& response, const RequestContext& context,
                                           const std::string& senderChannel) {
  if (senderChannel.empty()) {
    response.result = TolmZendraInvalidParameters;
    return;
  }
  std::lock_guard<std::shared_mutex> guard(lock_);
  response.result = notifier_->UnsubscribeAll(context.caller, senderChannel) ? TolmZendraSuccess
                                                                             : TolmZendraNotFound;
}

// Clears the connection's count of failures first, so earlier failures do not weigh on the
// synchronisation that was asked for. The answer is success whatever comes of it; no outcome is
// read here.
void SettingsManager::HandleSynchronize(Settings& document, IpcMessage& response) {
  connection_->ResetFailCount();
  {
    // Both changes are made under one hold of the document's lock, so no other holder sees one
    // without the other.
    auto documentLock = document.Lock();
    document.UpdateNow();
    document.SetDirty(false);
  }
  response.result = TolmZendraSuccess;
}

// The connection state travels in the payload. The result is success even when the document is not
// connected.
void SettingsManager::HandleCheckConnected(Settings& document, IpcMessage& response) {
  response.valueType = static_cast<uint8_t>(IpcValueType::Bool);
  response.payload = EncodeBool(document.connected());
  response.result = TolmZendraSuccess;
}

// The caller must hold lock_, shared or alone. Names are compared exactly, so a product has to
// arrive in the form it was stored in; the system reads lower-case it first. Returns null if
// nothing matches.
std::shared_ptr<Settings> SettingsManager::FindSettingsLocked(const std::u16string& product,
                                                              const std::u16string& hive) {
  for (const std::shared_ptr<Settings>& document : documents_) {
    if (document->hive() == hive && document->product() == product) {
      // Marked used while the list lock is held (shared is enough: the idle removal holds it
      // alone), so the idle removal cannot drop a document that a request is about to work on.
      document->Touch();
      return document;
    }
  }
  return nullptr;
}

// Finds or makes the document and does not return null. It takes lock_ itself, which is not
// recursive, so it must not be called with that lock held.
std::shared_ptr<Settings> SettingsManager::GetSettings(const std::u16string& product,
                                                       const std::u16string& hive) {
  {
    std::shared_lock<std::shared_mutex> shared(lock_);
    if (auto document = FindSettingsLocked(product, hive)) return document;
  }
  std::lock_guard<std::shared_mutex> guard(lock_);
  // Looked up again because a shared lock cannot be upgraded: between the two locks another thread
  // may have added the same document, and a second copy would split its state.
  if (auto document = FindSettingsLocked(product, hive)) return document;
  // A document dropped as idle may still be in use by a request or a loop. Putting that same
  // object back on the list avoids two live documents for one product and hive. Expired entries
  // are passed over here and cleared by RemoveInactiveSettings.
  for (auto it = dropped_.begin(); it != dropped_.end(); ++it) {
    std::shared_ptr<Settings> document = it->lock();
    if (!document || document->product() != product || document->hive() != hive) continue;
    dropped_.erase(it);
    document->Touch();
    documents_.push_back(document);
    return document;
  }
  auto document = std::make_shared<Settings>(product, hive, storage_, notifier_.get(), wakeEvent_,
                                             statistics_.get(), clock_);
  documents_.push_back(document);
  return document;
}

// Loads the base settings that the installation provides into the product's machine document.
// Returns true only if they were applied; a false result leaves the existing base in place.
bool SettingsManager::UpdateSystemBaseFile(const std::u16string& requested) {
  std::u16string product = NorvString::ToLower(requested);
  if (!IsValidProductKey(product)) return false;
  std::shared_ptr<Settings> document = GetSettings(product, kMachineHive);
  // A first look that spares reading the file. The one that decides is made below, under the
  // document's lock.
  if (document->connected()) return false;
  std::u16string path = Latebound::GetLateboundBaseFile(product);
  if (path.empty()) return false;
  NorvTolmLog_PrintW(kLevelInfo, u"%s: %s: '%s'", u"SettingsManager::UpdateSystemBaseFile",
                     product.c_str(), path.c_str());
  DWORD error = 0;
  nlohmann::json base = ReadJsonFile(path, &error);
  if (base.is_null()) return false;
  {
    auto documentLock = document->Lock();
    // Asked again under the lock that the apply holds: a first synchronisation that ended while
    // the file was read brought a newer base (the back end's, with its administrator's locks),
    // which the installation's file must not replace.
    if (document->connected()) return false;
    // Applied, then saved, then recomputed, all under one hold of the lock. A base that is refused
    // is neither saved nor recomputed.
    if (!document->ApplyBaseSettings(base)) return false;
    document->SaveLocal();
    document->Recompute(std::string(), true);
  }
  // Called after the document's lock is released, because it takes the list lock and goes on to
  // other documents.
  RescheduleNextUpdateChecks(product);
  return true;
}

// Runs on the caller's thread until the stop event is signalled, synchronising one document a
// turn. A notifier that fails to start is logged and the loop runs all the same.
void SettingsManager::MainLoop(const std::vector<std::u16string>& products) {
  if (!notifier_->Start())
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to launch notifier thread",
                       u"SettingsManager::MainLoop");
  // The product list is captured by value, so the thread does not depend on the caller's vector.
  periodicThread_ = std::thread([this, products] { PeriodicWorkLoop(products); });
  while (WaitForSingleObject(stopEvent_, 0) != WAIT_OBJECT_0) {
    std::shared_ptr<Settings> document;
    // A wait of 0 means that the document is due. The wait below is still made then, with no
    // delay, so a stop is noticed between synchronisations even when documents are due one after
    // another.
    uint32_t wait = GetNextWait(document);
    if (WaitForStopOr(wakeEvent_, wait)) break;
    // A wait that ended (by time, a wake or a clock that moved) is computed anew on the store's
    // clock; a document is synchronised once its time has come.
    if (document == nullptr || wait != 0) continue;
    // The lines of an account's document's synchronisation count to that account's share:
    // every product an account makes is synchronised.
    AccountLineScope lines(document->isMachineHive() ? nullptr : &lineLimit_, document->hive(),
                           u"SettingsManager::UpdateSettings");
    document->BeginSynchronisation();
    UpdateSettings(document);
    document->EndSynchronisation();
    // Kept for the next GetNextWait, which charges its log line to this account. It is empty after
    // a machine document.
    lastSynchronisedAccount_ = document->isMachineHive() ? std::u16string() : document->hive();
  }
  notifier_->Join();
  if (periodicThread_.joinable()) periodicThread_.join();
  // With the periodic thread joined, one last pass writes what changed after its final flush.
  DoPeriodicWork();
}

// Picks the document with the earliest next check and returns the milliseconds until then, or 0 if
// that time has passed. On equal times the one listed first wins.
uint32_t SettingsManager::GetNextWait(std::shared_ptr<Settings>& document) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  // Reset before any next check is read. A wake that comes during the computation then stays
  // signalled and ends the coming wait at once; a reset afterwards would lose it.
  ResetEvent(wakeEvent_);
  document.reset();
  // With no documents there is nothing to time, so only the stop or wake event ends the wait.
  if (documents_.empty()) {
    lastSynchronisedAccount_.clear();
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Wait: INFINITE", u"SettingsManager::GetNextWait");
    return kInfinite;
  }
  int64_t target = std::numeric_limits<int64_t>::max();
  for (const std::shared_ptr<Settings>& candidate : documents_) {
    int64_t next = candidate->nextCheck();
    if (next < target) {
      target = next;
      document = candidate;
    }
  }
  int64_t now = NowSeconds();
  int64_t backoff = connection_->BackoffTime();
  // A back-off still running holds up every document but never brings one forward. At time 100
  // with a check due at 130, a back-off until 160 makes the wait 60 seconds, while one until 110
  // leaves it at 30.
  if (backoff > now && backoff >= target) target = backoff;
  int64_t seconds = target > now ? target - now : 0;
  // A wait for an account's document is that account's line, and so is the wait that follows
  // the synchronisation of one (its end made the wait be computed anew).
  const std::u16string account =
      document->isMachineHive() ? lastSynchronisedAccount_ : document->hive();
  // Cleared after one use, so later waits for a machine document are not charged to that account.
  lastSynchronisedAccount_.clear();
  AccountLineScope lines(account.empty() ? nullptr : &lineLimit_, account,
                         u"SettingsManager::GetNextWait");
  LogLine(kLevelDebug, u"%s: Wait %lus", u"SettingsManager::GetNextWait",
          static_cast<unsigned long>(seconds));
  // Multiplied in 64 bits: 60 days are 5,184,000,000 milliseconds, more than 32 bits hold. The cut
  // to one below kInfinite keeps a long wait from being taken for an endless one.
  uint64_t milliseconds = static_cast<uint64_t>(seconds) * 1000;
  // The wait is a 32-bit count of milliseconds; a far target is reached in several waits.
  return static_cast<uint32_t>(std::min<uint64_t>(milliseconds, kInfinite - 1));
}

// Synchronises one document on the main loop's thread: get a token for its hive, read the current
// configuration, then let the connection do the exchange. Without a token it only records when to
// try again, or that the document is not connected.
void SettingsManager::UpdateSettings(const std::shared_ptr<Settings>& document) {
  std::u16string hive = document->hive();
  char16_t* token = nullptr;
  int code = 0;
  try {
    // A library that cannot be loaded is treated like a service that is unavailable, so the
    // document is postponed and the loop goes on.
    code = TolmClientAuth_GetBearerToken(hive.c_str(), &token);
  } catch (const DelayLoadException&) {
    code = kAuthServiceUnavailable;
  }
  if (code != 0) {
    // Stays in use if the library that would name the code cannot be loaded either.
    const char16_t* name = u"<unknown>";
    try {
      name = TolmClientAuth_ErrorAsString(static_cast<unsigned>(code));
    } catch (const DelayLoadException&) {
    }
    LogLine(kLevelDebug, u"%s: GetBearerToken('%s'): %s", u"SettingsManager::UpdateSettings",
            document->logHive().c_str(), name);
    // The branches that postpone set a new next check. If the old one stayed in the past,
    // GetNextWait would return 0 again and the loop would turn without a pause.
    switch (code) {
      case kAuthServiceUnavailable:
      case kAuthTokenPending:
        document->SetNextUpdateCheck(kReasonUnauthorized);
        document->SetDirty(false);
        break;
      case kAuthServiceOffline:
        document->SetNextUpdateCheck(kReasonFailure);
        document->SetDirty(false);
        break;
      case kAuthAccountNotFound:
        document->SetToNotConnected();
        break;
      default:
        document->SetNextUpdateCheck(kReasonBaseRejected);
        document->SetDirty(false);
        break;
    }
    return;
  }
  // The text is copied before the library's string goes back to the library's own free function;
  // the pointer must not be used after that.
  std::u16string tokenText = token != nullptr ? token : u"";
  if (token != nullptr) TolmClientAuth_FreeString(token);

  const std::u16string config = kConfigurationProduct;
  nlohmann::json interval;
  int64_t pollInterval = kDefaultPollInterval;
  // The configuration is read anew for each synchronisation, so a changed interval, server or
  // proxy takes effect at the next one without a restart. A missing or non-numeric interval leaves
  // the default.
  if (InternalGetSystemSetting(config, "windows.zendra.poll_interval", interval) &&
      interval.is_number())
    pollInterval = interval.get<int64_t>();
  document->SetPollInterval(pollInterval);
  std::u16string server = InternalGetSystemSettingString(config, "windows.zendra.server");
  auto port =
      static_cast<uint16_t>(InternalGetSystemSettingInt(config, "windows.zendra.port", 443));
  std::u16string proxy = InternalGetSystemSettingString(config, "windows.mossel2.current_proxy");
  std::u16string bypass =
      InternalGetSystemSettingString(config, "windows.mossel2.proxy_bypass_list");
  bool patchEnabled = InternalGetSystemSettingBool(config, "windows.zendra.patch_enabled", true);
  LogLine(kLevelDebug, u"%s: %s:%hu", u"ServerComm::SetServerAddress", server.c_str(), port);
  connection_->SetServerAddress(server, port, proxy, bypass);
  document->SetPatchEnabled(patchEnabled);

  int result = connection_->UpdateSettings(*document, tokenText);
  if (result == ServerComm::TokenRefused) {
    LogLine(kLevelInfo, u"%s: Invalid ZOZ token, trigger refresh",
            u"SettingsManager::UpdateSettings");
    // The refused token is not retried in this turn; a later synchronisation asks for a token
    // again.
    TolmClientAuth_RefreshToken(hive.c_str());
  } else if (result == ServerComm::NewBase && document->isMachineHive()) {
    // Documents of accounts build on the machine's base, so a new one concerns the other documents
    // of the product too.
    RescheduleNextUpdateChecks(document->product());
  }
}

// Called after a product's machine base has changed. Account documents of that product that are
// not connected are read again from disk; then the next check of every listed document, whatever
// its product, is rescheduled.
void SettingsManager::RescheduleNextUpdateChecks(const std::u16string& product) {
  int64_t interval = kDefaultPollInterval;
  nlohmann::json value;
  // Read before lock_ is taken, because this goes through GetSettings, which takes the same lock.
  // Moved into the block below it would deadlock.
  if (InternalGetSystemSetting(kConfigurationProduct, "windows.zendra.poll_interval", value) &&
      value.is_number())
    interval = value.get<int64_t>();
  std::vector<std::shared_ptr<Settings>> documents;
  {
    std::lock_guard<std::shared_mutex> guard(lock_);
    // This runs with lock_ held alone, so nothing it calls may come back to a method here that
    // takes the lock.
    for (const std::shared_ptr<Settings>& document : documents_)
      if (document->product() == product && !document->isMachineHive() && !document->connected())
        document->UpdateSettingsFromDisk(true);
    documents = documents_;
  }
  for (const std::shared_ptr<Settings>& document : documents)
    document->RescheduleNextUpdateCheck(interval);
}

// The service's own reads of the machine hive go this way, without a request or a caller. False
// covers an invalid product, a bad path and any failed read alike. Must not be called with lock_
// held, as GetSettings takes it.
bool SettingsManager::InternalGetSystemSetting(const std::u16string& product,
                                               const std::string& pathText, nlohmann::json& value) {
  std::u16string key = NorvString::ToLower(product);
  if (!IsValidProductKey(key)) return false;
  std::shared_ptr<Settings> document = GetSettings(key, kMachineHive);
  ZendraPath path;
  if (!path.Parse(pathText)) return false;
  // Only the right to read is granted; the other fields keep their defaults.
  DocumentAccess readOnly;
  readOnly.mayRead = true;
  return document->GetValue(path, value, readOnly) == TolmZendraSuccess;
}

// An absent setting and one that is not a string both give an empty text, so callers cannot tell
// them from a setting that is empty.
std::u16string SettingsManager::InternalGetSystemSettingString(const std::u16string& product,
                                                               const std::string& path) {
  nlohmann::json value;
  if (!InternalGetSystemSetting(product, path, value) || !value.is_string()) return {};
  return Utf16(value.get<std::string>());
}

int32_t SettingsManager::InternalGetSystemSettingInt(const std::u16string& product,
                                                     const std::string& path,
                                                     int32_t defaultValue) {
  nlohmann::json value;
  if (!InternalGetSystemSetting(product, path, value)) return defaultValue;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Keeps the low 32 bits: -1 passes through the unsigned types and comes back as -1, while
  // 4294967297 becomes 1.
  if (value.is_number_integer() || value.is_number_unsigned())
    return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    // Converting a double that does not fit is undefined, so the range is tested first, after
    // truncation: 443.9 gives 443 and -2147483648.5 still passes as -2147483648, but 2147483648.0
    // falls through to the default.
    if (std::isfinite(number) && number > -2147483649.0 && number < 2147483648.0)
      return static_cast<int32_t>(number);
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Cannot convert '%hs' to int: %hs",
                     u"SettingsManager::InternalGetSystemSettingInt", path.c_str(),
                     value.type_name());
  return defaultValue;
}

// Strict where the int reader is lenient: a number such as 1 is not taken for true but gives the
// default, with a debug line. A missing setting gives the default without one.
bool SettingsManager::InternalGetSystemSettingBool(const std::u16string& product,
                                                   const std::string& path, bool defaultValue) {
  nlohmann::json value;
  if (!InternalGetSystemSetting(product, path, value)) return defaultValue;
  if (value.is_boolean()) return value.get<bool>();
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Cannot convert '%hs' to bool: %hs",
                     u"SettingsManager::InternalGetSystemSettingBool", path.c_str(),
                     value.type_name());
  return defaultValue;
}

void SettingsManager::PeriodicWorkLoop(const std::vector<std::u16string>& products) {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: entering", u"SettingsManager::PeriodicWorkLoop");
  // Done on this thread, so reading the installation's files does not delay MainLoop's first turn.
  for (const std::u16string& product : products) UpdateSystemBaseFile(product);
  const int64_t period = kPeriodicWorkSeconds * kUnitsPerSecond;
  // The periods count from the store's start (the manager's construction), so that the first
  // flush comes 15 seconds after it however late this thread begins.
  int64_t due = startTime_ + period;
  bool stopped = false;
  while (!stopped) {
    // Up to one period of the store's clock, or the stop event.
    for (;;) {
      // Reset before the clock is read, so a clock change that comes after the reading still ends
      // the wait below.
      ResetEvent(periodicWakeEvent_);
      int64_t remaining = due - clock_->Now();
      if (remaining <= 0) break;
      // Rounded up: 10,001 units become 2 milliseconds. Rounding down would turn the last part of
      // a millisecond into waits of 0 and spin until it had passed.
      int64_t ms = (remaining + kUnitsPerMs - 1) / kUnitsPerMs;
      if (WaitForStopOr(periodicWakeEvent_, static_cast<uint32_t>(std::min<int64_t>(ms, 15000)))) {
        // Leaves only the inner loop, so the work below runs once more before the thread ends.
        stopped = true;
        break;
      }
    }
    DoPeriodicWork();
    RemoveInactiveSettings();
    // A loop that fell behind (a clock that jumped, a long flush) starts its period anew.
    due += period;
    // In seconds, with a period of 15: work due at 15 that ends at 16 is next due at 30, but if it
    // ends at 50 the next is due at 65. Missed periods are not made up one by one.
    if (due <= clock_->Now()) due = clock_->Now() + period;
    periodicTurns_.fetch_add(1);
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: exiting", u"SettingsManager::PeriodicWorkLoop");
}

// Flushes a copy of the list, so requests can use the list while documents are being written. The
// periodic thread calls it each turn, and MainLoop once after joining that thread.
void SettingsManager::DoPeriodicWork() {
  std::vector<std::shared_ptr<Settings>> documents;
  {
    std::lock_guard<std::shared_mutex> guard(lock_);
    documents = documents_;
  }
  for (const std::shared_ptr<Settings>& document : documents) {
    document->ConfigurePushNotifications();
    document->Flush();
  }
}

// Takes idle documents off the list but does not end those still in use elsewhere: dropped_ keeps
// a weak reference through which GetSettings can bring them back.
void SettingsManager::RemoveInactiveSettings() {
  std::vector<std::shared_ptr<Settings>> removed;
  {
    std::lock_guard<std::shared_mutex> guard(lock_);
    // Partitioned and not removed with remove_if, because the idle documents must stay intact at
    // the end of the list to be handed to removed. The ones that stay keep their order.
    auto inactive = std::stable_partition(
        documents_.begin(), documents_.end(),
        [](const std::shared_ptr<Settings>& document) { return !document->IsInactive(); });
    removed.assign(inactive, documents_.end());
    documents_.erase(inactive, documents_.end());
    dropped_.erase(
        std::remove_if(dropped_.begin(), dropped_.end(),
                       [](const std::weak_ptr<Settings>& held) { return held.expired(); }),
        dropped_.end());
    for (const std::shared_ptr<Settings>& document : removed) dropped_.push_back(document);
  }
  // Destroyed (for the last reference) outside the list lock: a destruction unregisters from
  // the push client.
  removed.clear();
}

}  // namespace zendra
