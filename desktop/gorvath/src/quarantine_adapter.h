// QuarantineApiModern, the quarantine adapter: what the file-control commands reach except the
// protected folders. Quarantine operations run one engine task each through the engine wrapper
// and block until the task's completion; the blocked and excluded lists are the settings-backed
// list objects, read and written at once.
//
// Thread-safety: every operation runs on the request worker, one at a time, except Cancel (any
// thread) and OnTaskCompleted (an engine platform thread). The completion writes its results
// under the completion lock before it sets the event; the worker reads them under the same lock
// after its wait. Cancel is final: once it has come no task is started, a waiting request returns
// false and a completion arriving later touches nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blocked_apps.h"
#include "excluded_items.h"
#include "file_control_api.h"
#include "quarantine_tasks.h"
#include "scan_api_wrapper.h"
#include "win32/base.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/roots.h"

namespace gorvath {

using SettingsController = ZendraSettings::Controller<VarnSettings>;

class QuarantineApiModern : public QuarantineApi, public ScanApiTaskEventHandler {
 public:
  // completionEvent: manual-reset, unsignalled; owned from here on. wrapper: owned; null gives
  // the real one.
  QuarantineApiModern(HANDLE completionEvent, std::weak_ptr<SettingsController> settings,
                      std::unique_ptr<ScanApiWrapper> wrapper = nullptr);
  QuarantineApiModern(const QuarantineApiModern&) = delete;
  QuarantineApiModern& operator=(const QuarantineApiModern&) = delete;
  // Uninitialises the engine context first (no completion comes after that), then closes the
  // event and frees the lists.
  ~QuarantineApiModern() override;

  // False when the settings controller is gone, the event could not be made or the engine
  // wrapper cannot initialise (the engine platform library is missing).
  virtual bool Initialize();
  // Releases a waiting request for good; any thread.
  virtual void Cancel();
  virtual const std::vector<ExcludedItem>& GetExcludedItems();
  virtual const std::vector<BlockedItem>& GetBlockedItems() const { return blockedItems_; }

  // The file-control commands' view.
  bool ReadItemsFromQuarantine() override;
  const std::vector<QuarantineItem>& QuarantineItems() const override { return quarantineItems_; }
  bool ReadBlockedItems() override;
  const std::vector<BlockedItem>& BlockedItems() const override { return blockedItems_; }
  bool ReadExclusions() override;
  const std::vector<ExcludedItem>& ExcludedItems() override { return GetExcludedItems(); }
  bool IsExclusionListLocked() const override;
  bool DeleteItems(const std::vector<uint32_t>& ids) override;
  bool RestoreItems(const std::vector<uint32_t>& ids) override;
  void RemoveBlockedItem(const std::u16string& path) override;
  void AddExcludedObject(const std::u16string& path) override;
  bool RemoveExclusionByName(const std::u16string& name) override;
  void CancelWait() override { Cancel(); }

  virtual void AddExcludedApp(const std::u16string& name, const std::u16string& type);
  virtual bool DeleteOrRestoreItems(const std::vector<uint32_t>& ids, bool restore);
  virtual bool DeleteOrRestoreItem(const QuarantineItem& item, bool restore);
  virtual void ExcludeRestoredItem(const QuarantineItem& item);
  // "Spyware" or "Riskware", ignoring case.
  virtual bool IsSubjectOfAppExclusion(const QuarantineItem& item);
  virtual void LoadExcludedObjects();
  virtual void SaveExcludedObjectsIfModified();
  virtual void LoadExcludedApps();
  virtual void SaveExcludedAppsIfModified();
  virtual bool DeleteItemFromRepository(const QuarantineItem& item);
  virtual bool RestoreItemFromRepository(const QuarantineItem& item);
  virtual void RemoveExclusion(const QuarantineItem& item);
  virtual void RemoveExcludedObject(const std::u16string& path);
  virtual void RemoveExcludedApp(const std::u16string& name, const std::u16string& type);
  virtual void AppendExcludedApps();
  virtual void AppendExcludedObjects();
  virtual void ResetCompletionEvent();
  virtual void SignalCompletion();
  // False when the wait itself failed.
  virtual bool WaitForCompletion();
  // Waits for the task when it was started; the task's success, false after Cancel.
  virtual bool CompleteAsyncRequest(bool started);

  void OnTaskCompleted(ScanApiTask* task) override;

  ScanApiWrapper* wrapper() { return wrapper_.get(); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  // Resets the event and the success flag; false (and nothing to wait for) after Cancel.
  bool BeginRequest(const char* where);

  std::unique_ptr<BlockedAppsIO> blockedApps_;
  std::unique_ptr<ExcludedObjectsIO> excludedObjects_;
  std::unique_ptr<ExcludedAppsIO> excludedApps_;
  std::vector<QuarantineItem> quarantineItems_;
  std::vector<BlockedItem> blockedItems_;
  std::vector<ExcludedItem> excludedItems_;
  // Guards the success flag and the quarantine items while a task may complete, and the
  // cancelled flag's effect on completions.
  std::mutex completionMutex_;
  bool success_ = false;
  // The "err1" of the last restore or delete task, as the engine gave it.
  int64_t lastError_ = 0;
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<ScanApiWrapper> wrapper_;
  HANDLE completionEvent_;
  std::weak_ptr<SettingsController> settings_;
};

}  // namespace gorvath
