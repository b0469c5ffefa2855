// The action-center window as the plug-in drives it: the "@ActionCenter\Message:" variables that
// the framework's window renders (title and its style, body, icon, buttons, dismiss box), the
// show and hide triggers, the click guard of the first 500 ms after a message opened the window,
// and the window's events forwarded to the display manager. Lives on the user-interface thread.
#pragma once

#include <QObject>
#include <QString>

#include "actioncenter/model.h"

class IDataPeer;
class QTimer;

namespace brindor {

class DisplayManager;

class ActionCenterDialog : public QObject {
  Q_OBJECT

 public:
  ActionCenterDialog();
  // Undeclares and disconnects its variables.
  ~ActionCenterDialog() override;

  void Initialize(IDataPeer* dataPeer, DisplayManager* manager);

  // Whether the window is open ("@ActionCenter\Message:visible").
  bool IsVisible() const;
  // Writes the message's variables; when the window was closed, arms the click guard and opens
  // it.
  void ShowMessage(const AC::MessageStandard& message);
  // The view without a message: the localised texts and the Close button only.
  void ShowEmpty();
  // Opens the window again or raises it; `arm` arms the click guard.
  void Raise(bool arm);
  void Hide();

  static QString IconForImportance(int importance);
  static QString TitleStyleForImportance(int importance);

 public slots:
  void OnButton1Clicked();
  void OnButton2Clicked();
  void OnButton3Clicked();
  void OnDismissToggled();
  void OnHelpClicked();
  void OnClosed();
  void OnTimer();

 private:
  void UpdateButtons(const AC::MessageStandard& message);
  void UpdateIcon(const AC::MessageStandard& message);
  void ArmGuard();
  void Uninitialize();

  bool buttonsEnabled_ = true;
  IDataPeer* dataPeer_ = nullptr;
  DisplayManager* manager_ = nullptr;
  QTimer* guardTimer_ = nullptr;
};

}  // namespace brindor
