// Quarantine maintenance decisions: which of the listed quarantine rows a waiting remote order
// restores or deletes, and which are older than the configured maximum age. Rules decide; the
// handler turns the resulting lists into engine requests. RemoveOldItemsSettingsHolder holds the
// two settings of the automatic removal of old items.
// Threads: a maintainer lives for one maintenance pass on the plug-in's executor thread; the
// holder's settings reaction runs on the settings client's notification thread and only calls
// the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norv/quarantine/quarantine_table.h"
#include "norv/quarantine/remote_action.h"
#include "norv/quarantine/zendra_var.h"

namespace norv::fennick {

class RemoveOldItemsSettingsHolder {
 public:
  using Callback = std::function<void()>;

  static constexpr char16_t kEnabledPath[] =
      u"windows.quarantine.remove_old_items_automatically.enabled";
  static constexpr char16_t kMaxAgePath[] =
      u"windows.quarantine.remove_old_items_automatically.max_age";

  explicit RemoveOldItemsSettingsHolder(std::shared_ptr<TolmZendraSettingsHolder> settings);
  // Unsubscribes the maximum age, then enabled; a failure ends that and is logged.
  ~RemoveOldItemsSettingsHolder();
  RemoveOldItemsSettingsHolder(const RemoveOldItemsSettingsHolder&) = delete;
  RemoveOldItemsSettingsHolder& operator=(const RemoveOldItemsSettingsHolder&) = delete;

  // The function called when a change leaves the removal enabled with an age above 0.
  void setCallback(Callback callback);
  // Subscribes ".enabled", then ".max_age", with the settings reaction. Throws
  // norv::BaseException when the store refuses it.
  void subscribe();

  // ".max_age" is above 0; strict: a missing value throws, else it reads as -1.
  bool isMaxAgeValid(bool strict);
  // The maximum age in seconds; norv::BaseException "Max age too small" when it is not valid.
  // An age too large for 64-bit seconds gives the largest count.
  int64_t getMaxAgeInSeconds();

  ZendraVar<bool>& enabled() { return enabled_; }
  ZendraVar<int64_t>& maxAge() { return maxAge_; }

 private:
  void onSettingsChanged();

  std::mutex callbackLock_;  // guards callback_, called on the notification thread
  Callback callback_;
  ZendraVar<bool> enabled_;
  ZendraVar<int64_t> maxAge_;
};

class QuarantineMaintainer {
 public:
  enum Action : int { Keep = 0, Delete = 1, Restore = 2 };
  // (object id, lower-cased file name, lower-cased infection name, quarantining time).
  using Rule =
      std::function<Action(int64_t, const std::u16string&, const std::u16string&, int64_t)>;

  struct RemoteActionLists {
    std::vector<QuarantineTableRow> toDelete;
    std::vector<QuarantineTableRow> toRestore;
    bool carriesOrder = false;
  };

  // The largest maximum age, in days, whose seconds fit the 32-bit time counts the age limit
  // was first given for; a larger age deletes nothing.
  static constexpr int64_t kLargestMaxAgeDays = 24855;

  QuarantineMaintainer(std::shared_ptr<RemoteActionHolder> remoteAction,
                       std::shared_ptr<RemoveOldItemsSettingsHolder> removeOldItems);

  // Adds the rules of a waiting remote order and marks the pass as carrying it. Throws
  // norv::BaseException without a remote action holder or when the order's state cannot be
  // read; an unreadable task list is logged and gives no rules.
  void addRuleForAction();
  // Adds the age rule when the removal of old items is enabled with a valid age; every failure
  // is logged and adds nothing.
  void addRulesOldItems();
  // The same with `now` (seconds since 1970-01-01 UTC) as the current time.
  void addRulesOldItems(int64_t now);

  RemoteActionLists getRemoteActionLists(const std::vector<QuarantineTableRow>& rows) const;
  // The rows the old-item rules delete.
  std::vector<QuarantineTableRow> getOldItems(const std::vector<QuarantineTableRow>& rows) const;

  bool carriesOrder() const { return carriesOrder_; }

 private:
  static void applyRules(const std::vector<Rule>& rules,
                         const std::vector<QuarantineTableRow>& rows,
                         std::vector<QuarantineTableRow>* toDelete,
                         std::vector<QuarantineTableRow>* toRestore);

  std::shared_ptr<RemoteActionHolder> remoteAction_;
  std::shared_ptr<RemoveOldItemsSettingsHolder> removeOldItems_;
  bool carriesOrder_ = false;
  std::vector<Rule> remoteActionRules_;
  std::vector<Rule> oldItemRules_;
};

// Lower-cases character by character with the wide lower-case mapping of the process's global
// locale.
std::u16string lowerCased(const std::u16string& text);

}  // namespace norv::fennick
