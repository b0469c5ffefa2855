// The quarantine plug-in's shared engine context: the platform context of kavoapi32 with the
// plug-in's one scanning session, and the five signals into which it turns the platform's
// callbacks (connected, disconnected, task accepted, task completed, task event), and a sixth for
// the engine's announcements that its quarantine changed. The session
// object and the provider's users attach handlers to the signals; handlers of one signal run in
// the order they were connected, and an exception from one ends that emission with a log line.
// Thread-safe: any thread may connect to or emit a signal (each has its own lock); initContext
// and uninitContext are called on the plug-in's thread, the handle is cleared atomically so that
// the context is disposed of once.
#pragma once

#include <atomic>
#include <boost/core/noncopyable.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "kavoapi/kavoapi.h"

namespace norv::kavo_api::impl {

struct KavoSignals {
  boost::signals2::signal<void()> connected;
  boost::signals2::signal<void()> disconnected;
  // engine task id, user data
  boost::signals2::signal<void(uint32_t, void*)> taskAccepted;
  // engine task id, user data, completion status, JSON meta text
  boost::signals2::signal<void(uint32_t, void*, NORVKAVO_TaskCompletionStatus, const char*)>
      taskCompleted;
  // engine task id, notification type, JSON meta text, user data
  boost::signals2::signal<void(uint32_t, NORVKAVO_TaskNotificationType, const char*, void*)>
      taskEvent;
  // the engine announced that its quarantine's items have changed
  boost::signals2::signal<void()> quarantineChanged;
};

class IKavoSharedContext {
 public:
  virtual ~IKavoSharedContext() = default;
  virtual const std::string& sessionName() const = 0;
  virtual KavoSignals& signals() = 0;
  // NORVKAVO_FreeMemory on the context's handle.
  virtual void freeMemory(void* pointer) = 0;
  // NORVKAVO_ExecuteCommand on the context's handle (also when there is none); its status.
  virtual NORVKAVO_Status executeCommandImpl(uint32_t controlId, void* data, uint32_t size) = 0;
};

class KavoSharedContext : public IKavoSharedContext, boost::noncopyable {
 public:
  explicit KavoSharedContext(std::string sessionName);
  // Ends a platform context that is still up, so that no callback reaches a context that is gone.
  ~KavoSharedContext() override;

  const std::string& sessionName() const override { return sessionName_; }
  KavoSignals& signals() override { return signals_; }
  void freeMemory(void* pointer) override;
  NORVKAVO_Status executeCommandImpl(uint32_t controlId, void* data, uint32_t size) override;

  // True when the platform context is up (also when it already was); the scanning session is
  // created once the context is, whatever its own status. A session that the platform refused
  // while the context was still connecting is created at the first connection, before any other
  // connected handler runs.
  bool initContext();
  bool initKavoContext();
  void createScanningSession();
  // Disposes of the session and ends the platform context, once; nothing to do without one.
  void uninitContext();
  // Subscribes the context to the engine's announcements of quarantine changes, once per
  // context (the platform renews it after a reconnection); at a connection.
  void subscribeQuarantineChanges();

  // The platform's callbacks: each finds the signal set as the context's user data and emits its
  // signal; an exception of a handler is logged ("Unhandled exception: ...") and goes no further.
  static void cbConnected(NORVKAVO_HANDLE handle);
  static void cbDisconnected(NORVKAVO_HANDLE handle);
  static void cbTaskAccepted(NORVKAVO_HANDLE handle, uint32_t taskId, void* userData);
  static void cbTaskCompleted(NORVKAVO_HANDLE handle, uint32_t taskId, void* userData,
                              NORVKAVO_TaskCompletionStatus status, const char* jsonMeta);
  static void cbTaskEvent(NORVKAVO_HANDLE handle, uint32_t taskId,
                          NORVKAVO_TaskNotificationType type, const char* jsonMeta, void* userData,
                          uint32_t value1, uint32_t value2);
  // An event of the subscribed topics; its text is not read: every one says the quarantine
  // changed.
  static void cbAlert(NORVKAVO_HANDLE handle, const char* jsonText, void* userData, uint32_t value,
                      uint32_t extraDataSize);

 private:
  const std::string sessionName_;
  std::atomic<uint32_t> handle_{0};
  KavoSignals signals_;
  std::mutex sessionMutex_;      // one creation of the session at a time
  bool sessionCreated_ = false;  // guarded by sessionMutex_
  bool subscribed_ = false;      // guarded by sessionMutex_
};

}  // namespace norv::kavo_api::impl
