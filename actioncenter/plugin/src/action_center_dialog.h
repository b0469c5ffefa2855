// The action-center window as the plug-in drives it: the "@ActionCenter\Message:" variables that
// the framework's window renders, the show and hide triggers, and the window's events forwarded
// to the display manager. Lives on the user-interface thread.
#pragma once

#include <QObject>

#include "actioncenter/model.h"

class IDataPeer;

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
  // Shows the message; when the window was closed, it opens.
  void Show(const AC::MessagePtr& message);
  // The view without a message.
  void ShowEmpty();
  // Opens the window again or raises it.
  void Raise();
  void Hide();

 public slots:
  void OnButton1Clicked();
  void OnButton2Clicked();
  void OnButton3Clicked();
  void OnDismissToggled();
  void OnHelpClicked();
  void OnClosed();
  void OnTimer();

 private:
  IDataPeer* dataPeer_ = nullptr;
  DisplayManager* manager_ = nullptr;
};

}  // namespace brindor
