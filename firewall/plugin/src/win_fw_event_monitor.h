// WinFWEventMonitor, which watches the filtering engine through the applier's session: every
// network event the engine reports becomes one line of Log/Firewall/Blocks.log (dropped traffic)
// or Log/Firewall/Events.log (everything else), and every filter added or deleted (any program
// changing firewall rules) asks the provider for a reapply of the rules, which puts back what
// others removed or altered. Threads: startMonitoring and stopMonitoring on the applier's thread;
// the two callbacks on threads of the engine's client library, possibly at once; the last changed
// filter name is guarded by a mutex of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fw_settings.h"
#include "norv/logging/log.h"
#include "winfw/fwpm.h"

class WinFWEventMonitor {
 public:
  // The session (not owned) and its key; makes the two logs.
  WinFWEventMonitor(HANDLE engineHandle, const GUID& sessionKey);
  // Destroys the logs; the owner stops the monitor first.
  virtual ~WinFWEventMonitor();
  WinFWEventMonitor(const WinFWEventMonitor&) = delete;
  WinFWEventMonitor& operator=(const WinFWEventMonitor&) = delete;

  virtual void onNetEvent(const FWPM_NET_EVENT1* event);
  virtual void onFWFilterChanged(const FWPM_FILTER_CHANGE0* change);
  virtual void requestFiltersReapply();

  // Sets the engine options and subscribes; false ("Continuing without monitoring") when the
  // net-event subscription fails, the filter subscription's failure is only logged.
  bool startMonitoring(std::shared_ptr<IFWSettingsProvider> provider);
  // Ends both subscriptions; once it returned no callback runs.
  void stopMonitoring();

  // The line of an event and whether it belongs in the Blocks log. Lookups of filters and
  // layers go to the session (none without one).
  std::u16string formatEvent(const FWPM_NET_EVENT1& event, bool* blocks);
  std::u16string getLastChangedFilterName();

  // The pieces of a line, each appended to `line` (a line is built in one buffer) and ending
  // with ". " unless stated.
  static void formatEventPorts(const FWPM_NET_EVENT_HEADER1& header, std::u16string* line);
  static void formatEventAddresses(const FWPM_NET_EVENT_HEADER1& header, std::u16string* line);
  // "Application: " and the path (no separator after it), "User SID: " and the SID.
  void getEventAppAndUserInfo(const FWPM_NET_EVENT_HEADER1& header, std::u16string* line);
  // Known protocols end with ". ", others ("Protocol: 59") without.
  static void formatEventProtocol(UINT8 protocol, std::u16string* line);

 private:
  void formatEventType(const FWPM_NET_EVENT1& event, bool* blocks, std::u16string* line);
  void formatClassifyDrop(const FWPM_NET_EVENT1& event, std::u16string* line);
  // Append `before`, the filter's display name and description ("NAME, DESCRIPTION", each
  // "nullptr" when it has none) or the layer's display name, and ". "; false (nothing appended)
  // when the lookup fails.
  bool filterText(UINT64 filterId, const char16_t* before, std::u16string* line);
  bool layerName(UINT16 layerId, const char16_t* before, std::u16string* line);
  // The SID's text, the last one converted kept by its bytes; false when it cannot be converted.
  bool sidText(void* sid, std::u16string* text);
  static void NetEventCallback(void* context, const FWPM_NET_EVENT1* event);
  static void FilterChangeCallback(void* context, const FWPM_FILTER_CHANGE0* change);

  std::shared_ptr<IFWSettingsProvider> provider_;
  HANDLE engine_;
  GUID sessionKey_;
  HANDLE netEvents_ = nullptr;
  HANDLE filterChanges_ = nullptr;
  std::mutex lastNameLock_;
  std::u16string lastChangedFilterName_;  // guarded by lastNameLock_
  // What the filters and layers looked up so far are called (the platform has a few dozen
  // layers), so that a drop costs no lookup of either once its filter is known.
  static constexpr size_t kMaxFilterTexts = 4096;
  static constexpr size_t kMaxLayerNames = 256;
  std::mutex namesLock_;
  std::map<UINT64, std::u16string> filterTexts_;  // guarded by namesLock_
  std::map<UINT16, std::u16string> layerNames_;   // guarded by namesLock_
  // A burst of drops mostly names one account: its SID's bytes and text.
  std::string lastSid_;         // guarded by namesLock_
  std::u16string lastSidText_;  // guarded by namesLock_
  NorvTolmLogging::LoggerWin* eventsLog_;
  NorvTolmLogging::LoggerWin* blocksLog_;
};
