// The action-center message window: draws the "@ActionCenter\Message:" variables that the
// action-center plug-in writes (title and its style sheet, body as rich text, main icon, buttons 1
// to 3 with shield marks, the dismiss check box and the help link), opens on
// "@ActionCenter\Message:triggerShow", hides on "...:triggerHide", reports whether it is open in
// "...:visible" and fires the clicked events and "...:closed". The body is Qt rich text: its links
// are not followed and nothing outside the window's resources is loaded. Lives on the
// user-interface thread.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QTextBrowser;

namespace wendlo {

class VariableStore;

class ActionCenterWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ActionCenterWindow(VariableStore* store, QWidget* parent = nullptr);
  ~ActionCenterWindow() override;

  // Draws the variables as they are now.
  void Refresh();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QString Text(const char* name) const;
  bool Flag(const char* name) const;

  VariableStore* store_;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QTextBrowser* body_ = nullptr;
  QCheckBox* dismiss_ = nullptr;
  QPushButton* help_ = nullptr;
  QPushButton* buttons_[3] = {};
  bool refreshing_ = false;
  bool closing_ = false;
};

}  // namespace wendlo
