#include "event_listener.h"

#include "norv/logging/log.h"
#include "norv/string.h"
#include "submitter.h"
#include "win32/sync.h"

namespace dulvane {
namespace {}  // namespace

std::string FamilyIdToArea(int32_t familyId) {
  switch (familyId) {
    case 100:
      return "gallow_mere";
    case 200:
      return "varnek";
    case 600:
      return "ostmere_area";
    default:
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Invalid family id received. Id=%d",
                         u"EventListener::FamilyIdToArea", familyId);
      return {};
  }
}

EventListener::EventListener(size_t maximum) : maximum_(maximum) {
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  newEventEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

EventListener::~EventListener() {
  Stop();
  spooler_.reset();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  if (newEventEvent_ != nullptr) CloseHandle(newEventEvent_);
}

std::unique_ptr<Spooler> EventListener::CreateSpooler(const std::u16string& tenant,
                                                      const std::u16string& cacheFolder) {
  auto spooler = std::make_unique<Spooler>(tenant, cacheFolder);
  spooler->Open();
  return spooler;
}

bool EventListener::Initialize(const std::u16string& tenant, const std::u16string& cacheFolder) {
  if (stopEvent_ == nullptr || newEventEvent_ == nullptr) return false;
  cacheFolder_ = cacheFolder;
  std::u16string folder = cacheFolder;
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  counters_.Open(folder + u"\\metrics.json");
  spooler_ = CreateSpooler(tenant, cacheFolder);
  worker_ = std::thread([this] { ProcessEvents(); });
  return true;
}

void EventListener::Stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  if (spooler_ != nullptr) spooler_->Stop();
  if (worker_.joinable()) worker_.join();
  counters_.CloseCounters();
}

bool EventListener::IsStopped() { return WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0; }

bool EventListener::AddEventToTheQueue(uint32_t type, std::string body, std::string sid) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() < maximum_) {
      queue_.push_back(Item{type, std::move(body), std::move(sid)});
      SetEvent(newEventEvent_);
      return true;
    }
  }
  NorvTolmLog_PrintW(kLevelError, u"%s: Max event queue size (%u) reached, event dropped",
                     u"EventListener::AddEventToTheQueue", static_cast<unsigned>(maximum_));
  return false;
}

DWORD EventListener::NextTimeout() {
  // Rounded up: a wait cut to whole seconds would end the back-off early and retry at once.
  auto left = spooler_->Backoff().Left();
  int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms > 0) return static_cast<DWORD>(ms);
  SpoolCache* cache = spooler_->Cache();
  if (cache != nullptr && cache->IsOpen() && cache->CountRows() > 0) return 0;
  return INFINITE;
}

void EventListener::ProcessEvents() {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Starting processing events",
                     u"EventListener::ProcessEvents");
  ProcessQueuedEvents();
  HANDLE events[] = {stopEvent_, newEventEvent_};
  for (;;) {
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, NextTimeout());
    if (wait == WAIT_OBJECT_0 + 1) {
      ProcessQueuedEvents();
    } else if (wait == WAIT_TIMEOUT) {
      if (IsStopped()) break;
      spooler_->SendCached();
    } else {
      break;
    }
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Finishing processing events",
                     u"EventListener::ProcessEvents");
}

void EventListener::ProcessQueuedEvents() {
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> guard(lock_);
    items.swap(queue_);
  }
  for (const Item& item : items) {
    if (IsStopped()) return;
    if (item.type > 9)
      ProcessInternalEvent(item.type, item.sid);
    else
      ProcessIpcEvent(item.type, item.body, item.sid);
  }
}

void EventListener::ProcessIpcEvent(uint32_t type, const std::string& body,
                                    const std::string& sid) {
  ChannelMessage message;
  if (!ReadChannelMessage(type, body, message)) return;
  switch (type) {
    case 0:
      counters_.StoreEvent(FamilyIdToArea(message.familyId), message.name);
      break;
    case 1:
      spooler_->SendTelemetryEvent(message.topic, message.contentFormat,
                                   StringPayload(message.details), sid);
      break;
    case 2:
      SendApplicationAction(message, sid);
      break;
    case 3: {
      const ErrorContext* error = message.error ? &*message.error : nullptr;
      if (message.click)
        spooler_->SendUserInteractionClick(message.actionId, message.elementId, message.data, error,
                                           sid, message.ignoreConsent);
      else
        spooler_->SendUserInteractionView(message.actionId, message.data, error, sid,
                                          message.ignoreConsent);
      break;
    }
    case 4:
      spooler_->SendUninstall(sid);
      break;
    case 5:
      // On behalf of another account: an administrator names it.
      if (!message.sid.empty()) SendApplicationAction(message, message.sid);
      break;
    default:
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Ignored invalid type %u",
                         u"EventListener::ProcessIpcEvent", type);
      break;
  }
}

void EventListener::SendApplicationAction(const ChannelMessage& message, const std::string& sid) {
  spooler_->SendApplicationAction(message.actionId, message.data,
                                  message.error ? &*message.error : nullptr, sid,
                                  message.ignoreConsent);
}

void EventListener::ProcessInternalEvent(uint32_t type, const std::string& sid) {
  switch (type) {
    case kInternalSendCounters:
      // The period ends whether or not its counts went out (no consent, no envelope).
      spooler_->SendMetrics(counters_.GetCounters(), sid);
      counters_.ResetCounters();
      break;
    case kInternalLaunch:
      spooler_->SendLaunch(sid);
      break;
    case kInternalHeartbeat:
      spooler_->SendApplicationAction(u"alive", u"", nullptr, sid, true);
      break;
    default:
      break;
  }
}

}  // namespace dulvane
