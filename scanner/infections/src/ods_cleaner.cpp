/*
 * Turns the remover's hooks into values of user-interface variables. Initialize declares them and
 * has to run before a cleaning starts; the first record's start then sets the total, each record's
 * end publishes the counters, and the done hook publishes the final state and fires the trigger.
 * The progress hook comes from the owner's timer and the others from the cleaner thread, so the
 * peer is called from both. Without a peer nothing is published.
 */
#include <QThread>

#include "norv/logging/log.h"
#include "scanner/infections/infection_remover.h"
#include "scanner/ui/variables.h"

namespace {

// Runs of fewer records than this pause before the done trigger, so that the cleaning's progress
// stays in view a moment.
constexpr int kPauseBelowRecords = 10;
constexpr unsigned long kDonePauseMs = 1500;

VariableIdentifier CleanerVariable(const char* name) {
  return VariableIdentifier(QString::fromLatin1(name),
                            QString::fromLatin1(tavrel::ui::kCleanerSection));
}

// Read by Initialize alone; Publish does not check it, so a new variable needs an entry here to be
// declared.
constexpr const char* kCleanerVariables[] = {
    tavrel::ui::kCleanerCleaned, tavrel::ui::kCleanerFailed,      tavrel::ui::kCleanerProcessed,
    tavrel::ui::kCleanerTotal,   tavrel::ui::kCleanerPercentDone, tavrel::ui::kCleanerRebootNeeded};

}  // namespace

OdsCleaner::OdsCleaner(ScanApiAdapter* adapter, IDataPeer* dataPeer)
    : MultipleInfectionRemover(adapter), DataPeerUser(dataPeer) {}

// The base destructor waits as well, but by then the overrides and the peer are gone.
OdsCleaner::~OdsCleaner() {
  // The hooks of a run still under way use the peer side of this object.
  wait();
}

void OdsCleaner::Publish(const char* name, const QVariant& value) {
  if (dataPeer_ != nullptr) dataPeer_->SetValue(CleanerVariable(name), value, 0);
}

void OdsCleaner::Initialize() {
  if (dataPeer_ != nullptr)
    for (const char* name : kCleanerVariables) dataPeer_->DeclareVariable(CleanerVariable(name));
  // Covers the five counters; the restart variable gets its first value when a run reaches its
  // first record.
  UpdateRemovalProgressStats(0, 0, 0, 0, 0);
}

void OdsCleaner::UpdateRemovalProgressStats(int cleaned, int failed, int processed, int total,
                                            int percent) {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG,
                     "%s: Removal progress: cleaned=%d, failed=%d, processed=%d, total=%d, "
                     "percent=%d%%",
                     "OdsCleaner::UpdateRemovalProgressStats", cleaned, failed, processed, total,
                     percent);
  Publish(tavrel::ui::kCleanerCleaned, cleaned);
  Publish(tavrel::ui::kCleanerFailed, failed);
  Publish(tavrel::ui::kCleanerProcessed, processed);
  Publish(tavrel::ui::kCleanerTotal, total);
  Publish(tavrel::ui::kCleanerPercentDone, percent);
}

void OdsCleaner::OnInfectionRemovalStart(int index, Infection*) {
  if (index != 0) return;
  UpdateRemovalProgressStats(0, 0, 0, GetInfectionCount(), 0);
  Publish(tavrel::ui::kCleanerRebootNeeded, false);
}

void OdsCleaner::OnInfectionRemovalEnd(int index, Infection* infection) {
  // Comes first because it raises the counters published below. If the second of three records
  // fails after one success, they read cleaned 1, failed 1, processed 2, total 3, percent 66.
  MultipleInfectionRemover::OnInfectionRemovalEnd(index, infection);
  if (IsRestartNeeded()) Publish(tavrel::ui::kCleanerRebootNeeded, true);
  UpdateRemovalProgressStats(GetRemovedCount(), GetFailedCount(), index + 1, GetInfectionCount(),
                             GetProgress());
}

// Leaves the counters alone: they are plain integers that the cleaner thread may be changing.
void OdsCleaner::OnInfectionRemovalProgress() {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Updating progress percentage: %d%%",
                     "OdsCleaner::OnInfectionRemovalProgress", GetProgress());
  Publish(tavrel::ui::kCleanerPercentDone, GetProgress());
}

void OdsCleaner::OnRemovalDone() {
  UpdateRemovalProgressStats(GetRemovedCount(), GetFailedCount(), GetInfectionCount(),
                             GetInfectionCount(), GetProgress());
  // Without a trigger there is no pause, and the scan state variable is not set either.
  if (doneTrigger_ == nullptr) return;
  if (GetInfectionCount() < kPauseBelowRecords) PauseBeforeDoneTrigger(kDonePauseMs);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Triggering removal done",
                     "OdsCleaner::OnRemovalDone");
  if (dataPeer_ != nullptr) {
    dataPeer_->FireTrigger(*doneTrigger_, true);
    dataPeer_->SetValue(VariableIdentifier(tavrel::ui::kOnDemandScanState),
                        QString::fromLatin1(tavrel::ui::kCleaningDone), 0);
  }
}

void OdsCleaner::PauseBeforeDoneTrigger(unsigned long ms) { QThread::msleep(ms); }
