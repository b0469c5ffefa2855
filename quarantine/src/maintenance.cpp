/*
 * Decides which quarantined items are to be deleted or restored, from two sources: a remote action
 * and a maximum-age setting. QuarantineMaintainer first gathers rules from these sources and then
 * applies them to table rows, so lists asked for before the rules are added come back empty. It
 * returns lists and changes no item itself. RemoveOldItemsSettingsHolder reads the two settings
 * behind the age rule and calls back on a change while removal is enabled with a positive age.
 */
#include "norv/quarantine/maintenance.h"

#include <exception>
#include <limits>
#include <locale>
#include <utility>

#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"
#include "norv/legacy/str.h"

namespace norv::fennick {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

// Used on both sides of a name comparison: on task names when a rule is built and on row names
// when it is applied. Both take the global C++ locale of that moment, so the two sides match
// reliably only if it stays the same in between.
std::u16string lowerCased(const std::u16string& text) { return str::toLower(text, std::locale()); }

RemoveOldItemsSettingsHolder::RemoveOldItemsSettingsHolder(
    std::shared_ptr<TolmZendraSettingsHolder> settings)
    : enabled_(settings, kEnabledPath), maxAge_(settings, kMaxAgePath) {}

// The subscriptions capture this, so they are ended before the members they use are destroyed. A
// std::exception is logged here because one that leaves a destructor ends the program.
RemoveOldItemsSettingsHolder::~RemoveOldItemsSettingsHolder() {
  try {
    maxAge_.unsubscribeOnChanged();
    enabled_.unsubscribeOnChanged();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to unsubscribe: " << getExceptionText(error);
  }
}

void RemoveOldItemsSettingsHolder::setCallback(Callback callback) {
  std::lock_guard lock(callbackLock_);
  callback_ = std::move(callback);
}

// Both settings lead to the same method, which reads both again, so it does not matter which of
// them changed.
void RemoveOldItemsSettingsHolder::subscribe() {
  enabled_.subscribeOnChangedEx([this] { onSettingsChanged(); });
  maxAge_.subscribeOnChangedEx([this] { onSettingsChanged(); });
}

void RemoveOldItemsSettingsHolder::onSettingsChanged() {
  // On the notification thread: nothing may leave towards the settings client.
  try {
    // The two arguments are values that mean nothing is to be removed: false as well as -1 ends
    // the method without a callback.
    const bool off = false;
    if (!enabled_.value(&off)) return;
    const int64_t none = -1;
    if (maxAge_.value(&none) <= 0) return;
    Callback callback;
    {
      // Copied under the lock and called without it, so a callback that itself uses setCallback
      // does not block on callbackLock_.
      std::lock_guard lock(callbackLock_);
      callback = callback_;
    }
    if (callback) callback();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to read quarantine removal settings: "
                              << getExceptionText(error);
  }
}

bool RemoveOldItemsSettingsHolder::isMaxAgeValid(bool strict) {
  const int64_t none = -1;
  return maxAge_.value(strict ? nullptr : &none) > 0;
}

// Turns days into seconds: 30 days give 2592000. The limit is tested by division before
// multiplying, because signed overflow is undefined; more days than fit give the largest int64_t.
int64_t RemoveOldItemsSettingsHolder::getMaxAgeInSeconds() {
  if (!isMaxAgeValid(true))
    throw BaseException(u"Max age too small",
                        u"norv::fennick::RemoveOldItemsSettingsHolder::getMaxAgeInSeconds",
                        NORV_WIDE_FILE, __LINE__);
  const int64_t days = maxAge_.value();
  if (days > std::numeric_limits<int64_t>::max() / kSecondsPerDay)
    return std::numeric_limits<int64_t>::max();
  return days * kSecondsPerDay;
}

QuarantineMaintainer::QuarantineMaintainer(
    std::shared_ptr<RemoteActionHolder> remoteAction,
    std::shared_ptr<RemoveOldItemsSettingsHolder> removeOldItems)
    : remoteAction_(std::move(remoteAction)), removeOldItems_(std::move(removeOldItems)) {}

void QuarantineMaintainer::addRuleForAction() {
  if (!remoteAction_)
    throw BaseException(u"Remote action holder is invalid",
                        u"norv::fennick::QuarantineMaintainer::addRuleForAction", NORV_WIDE_FILE,
                        __LINE__);
  if (!remoteAction_->isNewActionPending()) return;
  // Set before the tasks are read, so an order is reported even when reading them fails or none of
  // them yields a rule.
  carriesOrder_ = true;

  std::vector<RemoteActionTask> tasks;
  try {
    tasks = remoteAction_->getTaskList();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Getting remote quarantine task list from action params failed: "
                              << error.what();
    tasks.clear();
  }

  for (const RemoteActionTask& task : tasks) {
    Action action;
    // Restore wins when both flags are set; a task with neither adds no rule.
    if (task.restoreFlag.value_or(false)) {
      action = Restore;
    } else if (task.deleteFlag.value_or(false)) {
      action = Delete;
    } else {
      NORV_LOG(logging::kWarning) << "Unexpected action type";
      continue;
    }
    // An id takes precedence: a task with both id and names is matched by id alone. Without an id
    // both names are needed, and a row must equal both.
    if (task.objectId) {
      const int64_t id = *task.objectId;
      remoteActionRules_.push_back(
          [id, action](int64_t objectId, const std::u16string&, const std::u16string&, int64_t) {
            return objectId == id ? action : Keep;
          });
    } else if (task.infectedFileName && task.infectionName) {
      remoteActionRules_.push_back([fileName = lowerCased(*task.infectedFileName),
                                    infectionName = lowerCased(*task.infectionName),
                                    action](int64_t, const std::u16string& rowFile,
                                            const std::u16string& rowInfection, int64_t) {
        return rowFile == fileName && rowInfection == infectionName ? action : Keep;
      });
    } else {
      NORV_LOG(logging::kWarning) << "Failed to read task params from remote action";
    }
  }
}

void QuarantineMaintainer::addRulesOldItems() { addRulesOldItems(currentUtcSeconds()); }

// Unlike addRuleForAction, a missing holder is logged here and does not reach the caller. Any
// std::exception leaves the rules as they were, so unreadable settings delete nothing.
void QuarantineMaintainer::addRulesOldItems(int64_t now) {
  try {
    if (!removeOldItems_)
      throw BaseException(u"Remove old items settings holder is invalid",
                          u"norv::fennick::QuarantineMaintainer::addRulesOldItems", NORV_WIDE_FILE,
                          __LINE__);
    if (!removeOldItems_->enabled().value()) return;
    if (!removeOldItems_->isMaxAgeValid(true)) {
      NORV_LOG(logging::kWarning) << "Too small quarantine max age policy value. Ignoring.";
      return;
    }
    const int64_t seconds = removeOldItems_->getMaxAgeInSeconds();
    // An age beyond what 32-bit time counts could hold deletes nothing, as it did before the
    // counts were widened; below it the threshold is exact.
    if (seconds > kLargestMaxAgeDays * kSecondsPerDay) return;
    // With now at 1000000 and an age of one day the threshold is 913600: an item quarantined at
    // 913599 is deleted, one at 913600 stays. It is fixed when the rule is added and does not move
    // with the clock.
    const int64_t threshold = now - seconds;
    oldItemRules_.push_back([threshold](int64_t, const std::u16string&, const std::u16string&,
                                        int64_t quarantiningTime) {
      return quarantiningTime < threshold ? Delete : Keep;
    });
  } catch (const std::exception& error) {
    NORV_LOG(logging::kWarning) << "Failed to read quarantine removal settings: "
                                << getExceptionText(error);
  }
}

// The first rule that does not return Keep settles a row, so a row enters at most one list and
// rule order matters: if one task restores item 7 and a later one deletes it, it is restored. With
// toRestore null a Restore still ends the search but is not recorded. The output vectors are
// appended to, not cleared.
void QuarantineMaintainer::applyRules(const std::vector<Rule>& rules,
                                      const std::vector<QuarantineTableRow>& rows,
                                      std::vector<QuarantineTableRow>* toDelete,
                                      std::vector<QuarantineTableRow>* toRestore) {
  for (const QuarantineTableRow& row : rows) {
    const std::u16string fileName = lowerCased(row.fileName);
    const std::u16string infectionName = lowerCased(row.infectionName);
    for (const Rule& rule : rules) {
      const Action action = rule(row.objectId, fileName, infectionName, row.quarantiningTime);
      if (action == Delete) {
        toDelete->push_back(row);
        break;
      }
      if (action == Restore) {
        if (toRestore != nullptr) toRestore->push_back(row);
        break;
      }
    }
  }
}

// carriesOrder set with both lists empty means that an action was pending but hit none of the
// rows.
QuarantineMaintainer::RemoteActionLists QuarantineMaintainer::getRemoteActionLists(
    const std::vector<QuarantineTableRow>& rows) const {
  RemoteActionLists lists;
  applyRules(remoteActionRules_, rows, &lists.toDelete, &lists.toRestore);
  lists.carriesOrder = carriesOrder_;
  return lists;
}

std::vector<QuarantineTableRow> QuarantineMaintainer::getOldItems(
    const std::vector<QuarantineTableRow>& rows) const {
  std::vector<QuarantineTableRow> toDelete;
  applyRules(oldItemRules_, rows, &toDelete, nullptr);
  return toDelete;
}

}  // namespace norv::fennick
