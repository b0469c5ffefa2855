// The widgets that stand for the toolkit's windows: the per-window data the window calls read
// and write (id, class, style, text, font, user data, window procedure), and the widgets that
// turn Qt's events into window messages. Owned by their parent widget; UI thread only.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "norvui/norvui.h"

namespace NorvUI {

class DriverServer;

struct WindowData {
  int id = 0;
  std::u16string windowClass;
  DWORD style = 0;
  std::u16string text;
  HFONT font = nullptr;
  LONG_PTR userData = 0;
  WNDPROC proc = nullptr;
  bool trackingLeave = false;
};

// The data of a window of the toolkit, or null for another widget.
WindowData* Data(HWND window);

// A static or button control.
class ChildWindow : public QWidget {
 public:
  ChildWindow(QWidget* parent, const DialogItem& item);
  ~ChildWindow() override;
  WindowData data;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

 private:
  bool HitsClient(const QPoint& point);
};

class EditWindow : public QLineEdit {
 public:
  EditWindow(QWidget* parent, const DialogItem& item);
  ~EditWindow() override;
  WindowData data;
};

class ComboWindow : public QComboBox {
 public:
  ComboWindow(QWidget* parent, const DialogItem& item);
  ~ComboWindow() override;
  WindowData data;
  int droppedWidth = 0;
};

class DialogWindow : public QDialog {
 public:
  DialogWindow(QWidget* parent, const DialogTemplate& dialogTemplate);
  ~DialogWindow() override;
  WindowData data;
  QFont templateFont;
  bool ended = false;
  INT_PTR result = 0;
  QEventLoop* loop = nullptr;
  std::map<int, UINT_PTR> timers;  // Qt's timer id -> the dialog's timer id
  std::unique_ptr<DriverServer> driver;
  int defaultId = 0;  // the template's default push button; 0 when it marks none

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
};

// DestroyWindow for a window none of whose handlers runs: the widget is deleted at once.
void DestroyWindowNow(HWND window);

// Builds the dialog's window and its controls from the template (not shown yet).
DialogWindow* CreateDialogWindow(const DialogTemplate& dialogTemplate, HWND parent);

inline QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<int>(text.size()));
}
inline std::u16string FromQString(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                        static_cast<size_t>(text.size()));
}

// The window text (the edit's or the selected item's for those controls).
std::u16string WindowText(HWND window);
// The pixels of a loaded image (null when it did not load).
QImage ImagePixels(const GdiPlus::ImagePtr& image);
QColor ToColor(COLORREF color);
// The lines of a text broken at word boundaries (and within words too long for a line) to a width.
std::vector<QString> WrapLines(const QFont& font, const QString& text, int width);

// Starts the dialog driver's endpoint of a dialog when the machine allows it (null otherwise).
std::unique_ptr<DriverServer> StartDriver(DialogWindow* window, int templateId);

}  // namespace NorvUI
