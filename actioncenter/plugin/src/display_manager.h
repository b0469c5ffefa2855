// Decides which action-center message the window shows and when the window opens by itself:
// the show trigger, the popup timer (start-up, resume, date change, unlock, blocks) and requests
// from other processes; carries out the window's buttons, help link, dismiss box and closing;
// publishes the number of active messages. Lives on the user-interface thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <string>

#include "actioncenter/model.h"

class IDataPeer;

namespace brindor {

class ActionCenterDialog;
class MessageStorage;

// Where a popup request comes from.
inline constexpr int kSourceShowTrigger = 0;
inline constexpr int kSourceTimer = 1;
inline constexpr int kSourceChannel = 2;

class DisplayManager : public QObject {
  Q_OBJECT

 public:
  DisplayManager();
  ~DisplayManager() override;

  // True when the storage's change signal and the timer are connected.
  bool Initialize(IDataPeer* dataPeer, MessageStorage* storage);

  void RequestPopup(int source, const std::u16string& id);
  void RequestClose(int source, const std::u16string& id);

  // The window's handlers.
  void OnButtonLaterClicked();
  void OnButtonAction1Clicked();
  void OnButtonAction2Clicked();
  void OnDismissToggled(bool dismiss);
  void OnHelpClicked();
  void OnClosed();

 public slots:
  void OnExternalTriggerPopup();
  void OnDateChanged();
  void OnComputerUnsuspended();
  void OnDesktopUnlocked();
  void OnMessagesChanged();
  void OnTimerPopup();

 private:
  void SchedulePopup(int seconds);
  bool CanPopup();
  bool CanAutoPopup();
  bool IsBlockedByGamingMode();
  void Display(const AC::MessagePtr& message);
  void DisplayEmpty();
  void ShowNext();
  void RefreshCurrent();
  void UpdateMessageCount();
  void OnButtonClicked(int index);

  IDataPeer* dataPeer_ = nullptr;
  MessageStorage* storage_ = nullptr;
  ActionCenterDialog* dialog_ = nullptr;
  int popupDelay_ = 45;
  int64_t lastCloseTime_ = 0;
  bool blockedByBlockList_ = false;
  QTimer* popupTimer_ = nullptr;
  AC::MessagePtr current_;
};

}  // namespace brindor
