// When the action-center window opens, what it shows, and what its buttons do.
#include "display_manager.h"

#include <QString>

#include "action_center_dialog.h"
#include "button_handler.h"
#include "imports.h"
#include "message_storage.h"
#include "norv/logging/log.h"
#include "wendlo/data_peer.h"
#include "wendlo/variable_identifier.h"

namespace brindor {

namespace {

// No automatic popup this long after the user closed the window.
constexpr int64_t kBackoffSeconds = 21600;
// While the block list applies, CanPopup restarts the timer with this delay, so the block is
// polled until it ends.
constexpr int kBlockRecheckSeconds = 10;
constexpr int kDateOrUnlockSeconds = 3;
constexpr char16_t kDefaultHelpPage[] = u"vml.launchpad[actioncenter_main]";

const VariableIdentifier kShowTrigger("@ActionCenter\\Triggers:show_ac");
const VariableIdentifier kMessageCount("@ActionCenter\\Data:MessageCount");
const VariableIdentifier kUnsuspend("@WENDLO\\OS\\Triggers:unsuspend");
const VariableIdentifier kDateChanged("@WENDLO\\OS\\Triggers:date_changed");
const VariableIdentifier kUnlock("@WENDLO\\Desktop\\Triggers:unlock");
const VariableIdentifier kHelpPage("@Help:showPage");
constexpr char kPreventNextAutoPopup[] = "@ActionCenter:preventNextAutoPopup";

// Pairs a variable with the slot connected to it, so that the destructor can undo the connections
// in a loop.
struct TriggerConnection {
  const VariableIdentifier* identifier;
  const char* slot;
};

// Only the destructor walks this table; Initialize connects the same four pairs one by one. A
// trigger added there needs an entry here, or it stays connected after the object is gone.
const TriggerConnection kTriggerConnections[] = {
    {&kShowTrigger, SLOT(OnExternalTriggerPopup())},
    {&kUnsuspend, SLOT(OnComputerUnsuspended())},
    {&kDateChanged, SLOT(OnDateChanged())},
    {&kUnlock, SLOT(OnDesktopUnlocked())},
};

}  // namespace

DisplayManager::DisplayManager() = default;

DisplayManager::~DisplayManager() {
  // The window was given a pointer to this manager and forwards its events here, so it is deleted
  // while the manager is still whole.
  delete dialog_;
  dialog_ = nullptr;
  if (dataPeer_ != nullptr) {
    for (const TriggerConnection& connection : kTriggerConnections)
      dataPeer_->DisconnectVariable(*connection.identifier, this, connection.slot);
    dataPeer_->UndeclareVariable(kMessageCount);
    dataPeer_->UndeclareVariable(kHelpPage);
  }
  current_.reset();
}

bool DisplayManager::Initialize(IDataPeer* dataPeer, MessageStorage* storage) {
  dataPeer_ = dataPeer;
  storage_ = storage;
  dialog_ = new ActionCenterDialog;
  dialog_->Initialize(dataPeer_, this);

  if (dataPeer_ != nullptr) {
    dataPeer_->ConnectVariable(kShowTrigger, this, SLOT(OnExternalTriggerPopup()));
    dataPeer_->DeclareVariable(kMessageCount);
    dataPeer_->ConnectVariable(kUnsuspend, this, SLOT(OnComputerUnsuspended()));
    dataPeer_->ConnectVariable(kDateChanged, this, SLOT(OnDateChanged()));
    dataPeer_->ConnectVariable(kUnlock, this, SLOT(OnDesktopUnlocked()));
    dataPeer_->DeclareVariable(kHelpPage);
  }

  // The timer fires once per start, so each further attempt needs its own SchedulePopup call.
  popupTimer_ = new QTimer(this);
  popupTimer_->setSingleShot(true);
  // Emitted on a notification thread of the settings client: the default connection queues it
  // here, after the reload is complete.
  bool connected =
      storage_ != nullptr && static_cast<bool>(connect(storage_, &MessageStorage::MessagesChanged,
                                                       this, &DisplayManager::OnMessagesChanged));
  if (connected)
    connected = static_cast<bool>(
        connect(popupTimer_, &QTimer::timeout, this, &DisplayManager::OnTimerPopup));

  if (storage_ != nullptr) popupDelay_ = storage_->GetPopupDelay();
  UpdateMessageCount();
  // The first popup waits for the configured delay instead of opening the window during start-up.
  SchedulePopup(popupDelay_);
  return connected;
}

// Keeps whichever popup is due first. With 2 s left, a request for 10 s changes nothing (2000 <=
// 10000); with 60 s left, a request for 3 s restarts the timer at 3 s. A negative delay fires as
// soon as the event loop runs, and a call before the timer exists does nothing.
void DisplayManager::SchedulePopup(int seconds) {
  if (popupTimer_ == nullptr) return;
  if (popupTimer_->isActive() &&
      static_cast<int64_t>(popupTimer_->remainingTime()) <= static_cast<int64_t>(seconds) * 1000)
    return;
  NorvTolmLog_PrintA(kLevelDebug, "%s: Delay: %ds", "DisplayManager::SchedulePopup", seconds);
  popupTimer_->start(seconds < 0 ? 0 : seconds * 1000);
}

bool DisplayManager::IsBlockedByGamingMode() {
  DelayLoadErrorInfo error{};
  DWORD code = DelayLoadLibrary(brindor_imports::kDelayLoadFamily,
                                brindor_imports::NORVGamingMode_Initialize, &error);
  if (code != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to load '%s': %d",
                       "DisplayManager::IsBlockedByGamingMode", error.library,
                       static_cast<int>(code));
    // When the library cannot be loaded the mode is unknown, and the popup is held back rather
    // than shown over a possible full-screen program.
    return true;
  }
  const unsigned pid = brindor_imports::NORVGamingMode_GetActiveFullScreenApplicationPID();
  const int state = brindor_imports::NORVGamingMode_GetState();
  // Either sign is enough: a full-screen program was found, or the state is 1.
  return pid != 0 || state == 1;
}

// Decides whether the window may open now, and has side effects: it can start the timer and
// changes blockedByBlockList_. After a block ends, the first check only clears the flag and waits
// popupDelay_ seconds; a later check can pass. Gaming mode schedules no retry, so another event
// has to bring the next attempt.
bool DisplayManager::CanPopup() {
  if (storage_->IsPopupBlocked()) {
    blockedByBlockList_ = true;
    NorvTolmLog_PrintA(kLevelInfo, "%s: Blocked by BlockList", "DisplayManager::CanPopup");
    // The retry arrives through OnTimerPopup without an id, so it asks for the next message and
    // must also pass CanAutoPopup.
    SchedulePopup(kBlockRecheckSeconds);
    return false;
  }
  if (blockedByBlockList_) {
    NorvTolmLog_PrintA(kLevelInfo, "%s: Delay after unblocked by BlockList",
                       "DisplayManager::CanPopup");
    blockedByBlockList_ = false;
    SchedulePopup(popupDelay_);
    return false;
  }
  if (IsBlockedByGamingMode()) {
    NorvTolmLog_PrintA(kLevelInfo, "%s: Blocked by gaming mode", "DisplayManager::CanPopup");
    return false;
  }
  return true;
}

// The extra test for popups nobody asked for: the skip flag, then the pause after the last close,
// then whether the storage has a message meant to pop up by itself.
bool DisplayManager::CanAutoPopup() {
  const VariableIdentifier prevent(kPreventNextAutoPopup);
  if (dataPeer_->GetValue(prevent, QVariant()).toBool()) {
    // The flag is used up here, so it suppresses a single automatic popup.
    dataPeer_->SetValue(prevent, false, 0);
    NorvTolmLog_PrintA(kLevelInfo, "%s: Skipped due to '%s'", "DisplayManager::CanAutoPopup",
                       kPreventNextAutoPopup);
    return false;
  }
  const int64_t now = AC::CurrentTime();
  // A clock set back to before the last close counts as no time elapsed, so the pause holds.
  // Closed at 1000 and asked at 4600, 3600 s have passed, less than 21600, and the popup is
  // refused.
  const int64_t elapsed = now > lastCloseTime_ ? now - lastCloseTime_ : 0;
  if (elapsed >= kBackoffSeconds) {
    if (storage_->HasAutoPopupMessages()) return true;
    NorvTolmLog_PrintA(kLevelDebug, "%s: No messages to show with auto-popup",
                       "DisplayManager::CanAutoPopup");
    return false;
  }
  NorvTolmLog_PrintA(kLevelInfo, "%s: Backoff active: %I64d/%I64ds", "DisplayManager::CanAutoPopup",
                     static_cast<long long>(elapsed), static_cast<long long>(kBackoffSeconds));
  return false;
}

// Common entry for the timer, the show trigger and the channel. The source decides which checks
// apply, and an open window is never given another message here; the show trigger merely raises
// it.
void DisplayManager::RequestPopup(int source, const std::u16string& id) {
  if (dialog_ == nullptr || storage_ == nullptr) return;
  if (dialog_->IsVisible()) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Already visible", "DisplayManager::RequestPopup");
    if (source == kSourceShowTrigger) dialog_->Raise(false);
    return;
  }
  if (source == kSourceShowTrigger || source == kSourceTimer) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Clear shown messages list",
                       "DisplayManager::RequestPopup");
    // This happens before the checks below, so the list is cleared even if the popup is then
    // refused.
    storage_->ClearShown();
  }
  // A channel request skips the pause after closing, the show trigger skips every check, and other
  // sources need both. CanPopup comes first so that a blocked attempt does not use up the skip
  // flag.
  if (source == kSourceChannel) {
    if (!CanPopup()) return;
  } else if (source != kSourceShowTrigger) {
    if (!CanPopup() || !CanAutoPopup()) return;
  }
  // An empty id means the next message in line; otherwise only the named message will do.
  AC::MessagePtr message = id.empty() ? storage_->GetNextMessage() : storage_->FindMessage(id);
  if (message == nullptr) {
    // A user who opens the window by hand gets the empty view; for other sources a missing message
    // leaves it closed.
    if (source == kSourceShowTrigger) {
      DisplayEmpty();
    } else {
      NorvTolmLog_PrintA(kLevelWarning, "%s: Didn't find message [%S] to show",
                         "DisplayManager::RequestPopup", id.c_str());
    }
    return;
  }
  Display(message);
}

void DisplayManager::RequestClose(int, const std::u16string& id) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: [%S]", "DisplayManager::RequestClose", id.c_str());
  if (dialog_ == nullptr || !dialog_->IsVisible()) return;
  // A named request closes only its own message. An empty id, or a window showing the empty view,
  // where current_ is null, lets the close through.
  if (!id.empty() && current_ != nullptr && current_->GetId() != id) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: [%S] is not currently open, ignored",
                       "DisplayManager::RequestClose", id.c_str());
    return;
  }
  dialog_->Hide();
}

// Every message reaches the window here, refreshes included, so current_ and the shown mark are
// set together. Both are set before the type check and therefore also apply to a message that
// cannot be rendered.
void DisplayManager::Display(const AC::MessagePtr& message) {
  current_ = message;
  NorvTolmLog_PrintA(kLevelInfo, "%s: [%S]", "DisplayManager::Display", message->GetId().c_str());
  storage_->MarkShown(message->GetId());
  if (auto* standard = dynamic_cast<const AC::MessageStandard*>(message.get())) {
    dialog_->ShowMessage(*standard);
  } else {
    NorvTolmLog_PrintA(kLevelError, "%s: [%S] Failed to convert to MessageStandard",
                       "DisplayManager::Display", message->GetId().c_str());
  }
}

void DisplayManager::DisplayEmpty() {
  // With no current message, the action buttons and the dismiss box have no effect, and help opens
  // the default page.
  current_.reset();
  NorvTolmLog_PrintA(kLevelInfo, "%s: ", "DisplayManager::DisplayEmpty");
  dialog_->ShowEmpty();
}

void DisplayManager::ShowNext() {
  AC::MessagePtr next = storage_->GetNextMessage();
  if (next != nullptr)
    Display(next);
  else
    dialog_->Hide();
}

void DisplayManager::RefreshCurrent() {
  if (current_ == nullptr) return;
  // A reload may have replaced the object, so it is looked up again by id. If the message is gone,
  // the window and current_ keep the old one.
  AC::MessagePtr fresh = storage_->FindMessage(current_->GetId());
  if (fresh != nullptr) Display(fresh);
}

void DisplayManager::UpdateMessageCount() {
  if (dataPeer_ != nullptr && storage_ != nullptr)
    dataPeer_->SetValue(kMessageCount, storage_->GetActiveCount(), 0);
}

void DisplayManager::OnTimerPopup() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnTimerPopup");
  RequestPopup(kSourceTimer, std::u16string());
}

void DisplayManager::OnExternalTriggerPopup() {
  NorvTolmLog_PrintA(kLevelInfo, "%s: ", "DisplayManager::OnExternalTriggerPopup");
  RequestPopup(kSourceShowTrigger, std::u16string());
}

void DisplayManager::OnComputerUnsuspended() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnComputerUnsuspended");
  // Waking up uses the full configured delay, while a date change or an unlock uses the short one.
  SchedulePopup(popupDelay_);
}

void DisplayManager::OnDateChanged() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnDateChanged");
  SchedulePopup(kDateOrUnlockSeconds);
}

void DisplayManager::OnDesktopUnlocked() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnDesktopUnlocked");
  SchedulePopup(kDateOrUnlockSeconds);
}

// Runs after the storage reloads. The count is published first, as it must be right whatever is
// shown; then an open message is refreshed in place, or a new one may be displayed.
void DisplayManager::OnMessagesChanged() {
  UpdateMessageCount();
  if (current_ != nullptr) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Already showing a message, refresh",
                       "DisplayManager::OnMessagesChanged");
    RefreshCurrent();
    return;
  }
  AC::MessagePtr next = storage_->GetNextMessage();
  if (next == nullptr) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: No messages to show", "DisplayManager::OnMessagesChanged");
    return;
  }
  NorvTolmLog_PrintA(kLevelInfo, "%s: [%S] new message", "DisplayManager::OnMessagesChanged",
                     next->GetId().c_str());
  // A running timer will bring the message up itself. CanPopup is asked only when the timer is
  // idle, since it may start it. The pause after closing and the skip flag are not consulted on
  // this path.
  if (!popupTimer_->isActive() && CanPopup()) Display(next);
}

void DisplayManager::OnButtonLaterClicked() {
  NorvTolmLog_PrintA(kLevelInfo, "%s: 'Later'/'Close' clicked",
                     "DisplayManager::OnButtonLaterClicked");
  ShowNext();
}

void DisplayManager::OnButtonAction1Clicked() { OnButtonClicked(0); }

void DisplayManager::OnButtonAction2Clicked() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnButtonAction2Clicked");
  OnButtonClicked(1);
}

// Indexes count from 0: the first action button passes 0 and the second 1. Without a current
// message the click is ignored.
void DisplayManager::OnButtonClicked(int index) {
  const char* function = index == 0 ? "DisplayManager::OnButtonAction1Clicked"
                                    : "DisplayManager::OnButtonAction2Clicked";
  if (current_ == nullptr) return;
  const AC::Button* button = current_->GetButton(index);
  if (button == nullptr) {
    NorvTolmLog_PrintA(kLevelError, "%s: [%S] No button [%d] found", function,
                       current_->GetId().c_str(), index);
    return;
  }
  NorvTolmLog_PrintA(
      kLevelInfo,
      index == 0 ? "%s: [%S] Button [0] (right) clicked" : "%s: [%S] Button [1] (left) clicked",
      function, current_->GetId().c_str());
  // The button is a copy: the action may reload the list and drop the message it came from.
  const AC::Button clicked = *button;
  bool close = false;
  ButtonHandler::HandleButton(dataPeer_, clicked, &close);
  // Without the close flag the message stays in the window after its action has run.
  if (close) ShowNext();
}

void DisplayManager::OnDismissToggled(bool dismiss) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnDismissToggled");
  if (current_ == nullptr) return;
  // Only a successful change alters the count and redraws the message; the refresh fetches the
  // stored state again.
  if (storage_->SetDismiss(current_, dismiss)) {
    UpdateMessageCount();
    RefreshCurrent();
  }
}

void DisplayManager::OnHelpClicked() {
  std::u16string page = current_ != nullptr ? current_->GetHelpId() : std::u16string();
  // Covers both the empty view and a message without a help page of its own.
  if (page.empty()) page = kDefaultHelpPage;
  NorvTolmLog_PrintA(kLevelDebug, "%s: Open help page: %S", "DisplayManager::OnHelpClicked",
                     page.c_str());
  dataPeer_->SetValue(kHelpPage, QString::fromStdU16String(page), 0);
}

// Ends the display: a pending popup is cancelled so the window does not reopen at once, and the
// time noted here starts the pause that CanAutoPopup measures. The current message is let go
// before the storage removes resolved ones.
void DisplayManager::OnClosed() {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "DisplayManager::OnClosed");
  popupTimer_->stop();
  lastCloseTime_ = AC::CurrentTime();
  current_.reset();
  storage_->RemoveResolved();
}

}  // namespace brindor
