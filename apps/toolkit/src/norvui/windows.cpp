/*
 * Emulates the platform's window calls on top of Qt widgets: dialogs and controls carry a
 * WindowData with a window procedure, and Qt events are turned into messages for it. SendMessageW
 * looks the window up through Data, which knows only the widgets in LiveWindows, and calls its
 * procedure; what that leaves goes to DefWindowProcW. A dialog's procedure asks DialogProc first.
 * Controls report clicks to their parent as WM_COMMAND. Teardown takes a window out of LiveWindows
 * before its widget is freed, so late messages to it come to nothing.
 */
#include "windows.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <set>

#include "dialog_driver_server.h"
#include "win32/base.h"

namespace NorvUI {

struct Icon {
  QIcon icon;
};

namespace {

// Every live window of the toolkit; a handle not in it is no window (any more).
std::set<QWidget*>& LiveWindows() {
  // Created on first use, so it does not depend on the order in which static objects of different
  // files are set up.
  static std::set<QWidget*> windows;
  return windows;
}

const Brush kWhiteBrush{RGB(255, 255, 255)};

QColor ToQColor(COLORREF color) { return ToColor(color); }

// Only the left button is reported; other buttons and modifier keys leave the state at 0.
WPARAM KeyState(const QMouseEvent* e) {
  constexpr WPARAM kLeftButton = 0x1;
  return (e->buttons() & Qt::LeftButton) ? kLeftButton : 0;
}

UINT VirtualKey(const QKeyEvent* e) {
  const int key = e->key();
  if (key == Qt::Key_Space) return VK_SPACE;
  // The platform's key codes for letters are the upper-case characters, so "a" and "A" both arrive
  // as 0x41.
  if (key >= 0x20 && key <= 0x7E) return static_cast<UINT>(QChar(key).toUpper().unicode());
  return static_cast<UINT>(key & 0xFF);
}

// A tab stop decides whether Tab reaches the widget. Edits and combo boxes can be clicked into
// either way, while other controls take no focus from Qt on a click: DefWindowProcW gives it to
// buttons itself.
void ApplyStyle(QWidget* widget, DWORD style) {
  const bool isEdit =
      dynamic_cast<QLineEdit*>(widget) != nullptr || dynamic_cast<QComboBox*>(widget) != nullptr;
  if (style & WS_TABSTOP) {
    widget->setFocusPolicy(isEdit ? Qt::StrongFocus : Qt::TabFocus);
  } else {
    widget->setFocusPolicy(isEdit ? Qt::ClickFocus : Qt::NoFocus);
  }
}

// Called from the controls' constructors. The widget joins LiveWindows as the last step, so that
// events raised by the setup itself find no window and send no message to a procedure.
void InitChild(QWidget* widget, WindowData& data, const DialogItem& item, QWidget* parent) {
  data.id = item.id;
  data.windowClass = item.windowClass;
  data.style = item.style;
  data.text = item.text;
  data.proc = &DefWindowProcW;
  if (auto* dialog = dynamic_cast<DialogWindow*>(parent)) {
    // Points at the dialog's own font, which the control does not own.
    data.font = &dialog->templateFont;
    widget->setFont(dialog->templateFont);
  }
  // The template measures in dialog units, which grow with the screen's resolution.
  widget->setGeometry(DialogUnitsToPixelsX(item.x), DialogUnitsToPixelsY(item.y),
                      DialogUnitsToPixelsX(item.cx), DialogUnitsToPixelsY(item.cy));
  widget->setObjectName(QStringLiteral("item%1").arg(item.id));
  ApplyStyle(widget, item.style);
  widget->setEnabled((item.style & WS_DISABLED) == 0);
  widget->setVisible((item.style & WS_VISIBLE) != 0);
  LiveWindows().insert(widget);
}

bool IsClass(const WindowData* data, const char16_t* name);

// A button that carries out a command when pressed: a push button, plain, default or drawn by its
// owner (check boxes and radio buttons are not).
bool IsPushButton(const WindowData* data) {
  if (data == nullptr || !IsClass(data, u"BUTTON")) return false;
  // The low four bits of the style hold the kind of button.
  const DWORD kind = data->style & 0xF;
  return kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON || kind == BS_OWNERDRAW;
}

// Compares without regard to case for the letters a to z only, so "Button" matches u"BUTTON". A
// null window matches nothing.
bool IsClass(const WindowData* data, const char16_t* name) {
  if (data == nullptr) return false;
  const std::u16string& c = data->windowClass;
  if (c.size() != std::char_traits<char16_t>::length(name)) return false;
  for (size_t i = 0; i < c.size(); ++i) {
    char16_t a = c[i], b = name[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The painting of a control that the toolkit has not subclassed.
void PaintPlain(HWND window, WindowData* data) {
  PAINTSTRUCT ps;
  BeginPaint(window, &ps);
  const SIZE size{window->width(), window->height()};
  const RECT rect{0, 0, size.cx, size.cy};
  const bool button = IsClass(data, u"BUTTON");
  // The parent picks the background, as on the platform: the painter goes along as the device
  // context, and the answer is a brush pointer or 0, which means white.
  auto brush = reinterpret_cast<HBRUSH>(
      SendMessageW(GetParent(window), button ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC,
                   reinterpret_cast<WPARAM>(ps.hdc), reinterpret_cast<LPARAM>(window)));
  ps.hdc->fillRect(0, 0, size.cx, size.cy,
                   ToQColor(brush != nullptr ? brush->color : RGB(255, 255, 255)));
  const COLORREF text = window->isEnabled() ? RGB(0, 0, 0) : RGB(191, 191, 191);
  if (button) {
    ps.hdc->fillRect(0, 0, size.cx, size.cy, QColor(225, 225, 225));
    ps.hdc->setPen(QColor(173, 173, 173));
    ps.hdc->drawRect(0, 0, size.cx - 1, size.cy - 1);
    DrawText(ps.hdc, rect, data->text, data->font, text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  } else if ((data->style & SS_TYPEMASK) != SS_BLACKFRAME) {
    DrawText(ps.hdc, rect, data->text, data->font, text, StyleToTextFormat(data->style));
  }
  EndPaint(window, &ps);
}

// Gives DialogProc the first say. A result other than 0 means the message was dealt with; 0 passes
// it on to the default handling.
LRESULT DialogWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const INT_PTR result = DialogProc(window, message, wparam, lparam);
  // For the colour messages the result is a brush and not a yes or no, so 0 goes back too and the
  // painting code falls back to white.
  if (message >= WM_CTLCOLOREDIT && message <= WM_CTLCOLORSTATIC) return result;
  if (result != 0) return result;
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

QColor ToColor(COLORREF color) {
  return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

// The gate for nearly all calls in this file. The address is looked up in the set before anything
// reads through the pointer, so a handle to a freed widget gives null instead of a crash. The
// casts then find which of the four classes holds the data.
WindowData* Data(HWND window) {
  if (window == nullptr || LiveWindows().count(window) == 0) return nullptr;
  if (auto* w = dynamic_cast<ChildWindow*>(window)) return &w->data;
  if (auto* w = dynamic_cast<DialogWindow*>(window)) return &w->data;
  if (auto* w = dynamic_cast<EditWindow*>(window)) return &w->data;
  if (auto* w = dynamic_cast<ComboWindow*>(window)) return &w->data;
  return nullptr;
}

// Falls back to 96, the platform's normal resolution, when there is no application, no screen or
// no usable value.
int LogPixelsY() {
  const QScreen* screen =
      QGuiApplication::instance() != nullptr ? QGuiApplication::primaryScreen() : nullptr;
  if (screen == nullptr) return 96;
  const int dpi = static_cast<int>(screen->logicalDotsPerInchY() + 0.5);
  return dpi > 0 ? dpi : 96;
}

// The product is taken in 64 bits, so that large factors do not overflow before the division.
// MulDiv(9, 96, 72) is (864 + 36) / 72 = 12. A zero denominator gives -1, as on the platform.
int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const long long product = static_cast<long long>(number) * numerator;
  // Rounded half away from zero, as the platform's MulDiv.
  const long long half = (denominator < 0 ? -denominator : denominator) / 2;
  // The half is added away from zero because C++ division cuts towards zero: for -1 * 1 / 2 the
  // sum is -2 / 2 = -1.
  const long long rounded = ((product < 0) != (denominator < 0)) ? (product - half) / denominator
                                                                 : (product + half) / denominator;
  return static_cast<int>(rounded);
}

// Four horizontal units are one average character, 6 pixels wide at 96 dots per inch: 50 units
// give 75 pixels.
int DialogUnitsToPixelsX(int units) { return MulDiv(units, MulDiv(6, LogPixelsY(), 96), 4); }
// Eight vertical units are one character height, 13 pixels at 96 dots per inch: 14 units give
// 22.75, rounded to 23.
int DialogUnitsToPixelsY(int units) { return MulDiv(units, MulDiv(13, LogPixelsY(), 96), 8); }

// Scaled with the screen like the dialog units; an index not listed gives 0.
int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXEDGE:
      return MulDiv(2, LogPixelsY(), 96);
    case SM_CXHSCROLL:
      return MulDiv(17, LogPixelsY(), 96);
    default:
      return 0;
  }
}

ChildWindow::ChildWindow(QWidget* parent, const DialogItem& item) : QWidget(parent) {
  InitChild(this, data, item, parent);
  // Without tracking, Qt reports moves only while a button is held, and hovering would go
  // unnoticed.
  setMouseTracking(true);
  // Qt then does not clear the area first, so the WM_PAINT handling has to cover all of it.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// A widget that goes by any way (its parent deleted too) is no window any more.
ChildWindow::~ChildWindow() { LiveWindows().erase(this); }
EditWindow::~EditWindow() { LiveWindows().erase(this); }
ComboWindow::~ComboWindow() { LiveWindows().erase(this); }

bool ChildWindow::event(QEvent* e) {
  // InitChild enables or disables the control before it is a live window; that change must not be
  // sent as a message.
  if (e->type() == QEvent::EnabledChange && Data(this) != nullptr) {
    SendMessageW(this, WM_ENABLE, isEnabled() ? TRUE : FALSE, 0);
  }
  return QWidget::event(e);
}

void ChildWindow::paintEvent(QPaintEvent*) { SendMessageW(this, WM_PAINT, 0, 0); }

// Asks the window procedure, so a subclassed control can leave parts of itself out of the mouse's
// reach. The point is relative to the control, whereas the platform's message carries screen
// coordinates.
bool ChildWindow::HitsClient(const QPoint& point) {
  return SendMessageW(this, WM_NCHITTEST, 0, MAKELPARAM(point.x(), point.y())) != HTNOWHERE;
}

void ChildWindow::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->pos();
  if (!HitsClient(p)) {
    // Moving onto a part that does not count as the control is a leave, although the pointer is
    // still inside the widget.
    if (data.trackingLeave) {
      data.trackingLeave = false;
      SendMessageW(this, WM_MOUSELEAVE, 0, 0);
    }
    unsetCursor();
    // An ignored mouse event goes on to the parent widget.
    e->ignore();
    return;
  }
  // The cursor is asked for before the move is reported, in the order the platform uses.
  SendMessageW(this, WM_SETCURSOR, reinterpret_cast<WPARAM>(this), MAKELPARAM(p.x(), p.y()));
  SendMessageW(this, WM_MOUSEMOVE, KeyState(e), MAKELPARAM(p.x(), p.y()));
}

void ChildWindow::mousePressEvent(QMouseEvent* e) {
  // Other buttons and presses outside the hit area are left to the parent.
  if (e->button() != Qt::LeftButton || !HitsClient(e->pos())) {
    e->ignore();
    return;
  }
  SendMessageW(this, WM_LBUTTONDOWN, KeyState(e), MAKELPARAM(e->pos().x(), e->pos().y()));
}

void ChildWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !HitsClient(e->pos())) {
    e->ignore();
    return;
  }
  SendMessageW(this, WM_LBUTTONUP, KeyState(e), MAKELPARAM(e->pos().x(), e->pos().y()));
}

void ChildWindow::leaveEvent(QEvent*) {
  // A leave is sent only if TrackMouseLeave asked for it. The flag is cleared before the message,
  // so a handler that asks again during it keeps its new request.
  if (!data.trackingLeave) return;
  data.trackingLeave = false;
  SendMessageW(this, WM_MOUSELEAVE, 0, 0);
}

void ChildWindow::focusInEvent(QFocusEvent*) { SendMessageW(this, WM_SETFOCUS, 0, 0); }

void ChildWindow::focusOutEvent(QFocusEvent*) { SendMessageW(this, WM_KILLFOCUS, 0, 0); }

void ChildWindow::keyPressEvent(QKeyEvent* e) {
  const int key = e->key();
  // The dialog's own keys: the default button and cancel.
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    // Ignored, the event travels up to DialogWindow::keyPressEvent, which turns it into a command.
    e->ignore();
    return;
  }
  SendMessageW(this, WM_KEYDOWN, VirtualKey(e), 0);
  const QString text = e->text();
  // Characters go only to a control that says it wants them, so a plain button gets the key
  // message alone. If the key message tore the window down, the question is answered with 0 and
  // nothing follows.
  if (!text.isEmpty() && text[0].isPrint() &&
      (SendMessageW(this, WM_GETDLGCODE, 0, 0) & DLGC_WANTCHARS) != 0) {
    for (const QChar c : text) SendMessageW(this, WM_CHAR, c.unicode(), 0);
  }
}

void ChildWindow::keyReleaseEvent(QKeyEvent* e) {
  const int key = e->key();
  // The same keys as on the press, so that a control does not see a release without its press.
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    e->ignore();
    return;
  }
  SendMessageW(this, WM_KEYUP, VirtualKey(e), 0);
}

EditWindow::EditWindow(QWidget* parent, const DialogItem& item) : QLineEdit(parent) {
  InitChild(this, data, item, parent);
  setText(ToQString(item.text));
  // ES_PASSWORD: the text is shown as bullets.
  if ((item.style & 0x20) != 0) setEchoMode(QLineEdit::Password);
}

ComboWindow::ComboWindow(QWidget* parent, const DialogItem& item) : QComboBox(parent) {
  InitChild(this, data, item, parent);
  // The template's height is the dropped list's; the closed box is one line high.
  setGeometry(x(), y(), width(), sizeHint().height());
  setMaxVisibleItems(30);
}

// Builds an empty, hidden dialog; CreateDialogWindow adds the controls.
DialogWindow::DialogWindow(QWidget* parent, const DialogTemplate& t) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  data.id = 0;
  data.windowClass = u"#32770";
  data.style = t.style;
  data.text = t.caption;
  data.proc = &DialogWindowProc;
  // The template gives points, and Make wants pixels: 9 points at 96 dots per inch are 12 pixels.
  // The controls share this font by pointer, so it must be set before they are created.
  templateFont = Font::Make(-MulDiv(t.fontPoints, LogPixelsY(), 72), 400, 0);
  data.font = &templateFont;
  setFont(templateFont);
  setWindowTitle(ToQString(t.caption));
  setFixedSize(DialogUnitsToPixelsX(t.cx), DialogUnitsToPixelsY(t.cy));
  setObjectName(QStringLiteral("dialog%1").arg(t.id));
  LiveWindows().insert(this);
}

DialogWindow::~DialogWindow() {
  // The driver goes first, while the window it serves still exists.
  driver.reset();
  LiveWindows().erase(this);
}

void DialogWindow::keyPressEvent(QKeyEvent* e) {
  if (Data(this) == nullptr) return;
  if (e->key() == Qt::Key_Escape) {
    // Sent even when the dialog has no cancel control; the last parameter is then null.
    SendMessageW(this, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(this, IDCANCEL)));
    return;
  }
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Return presses the push button that has the focus, else the dialog's default button, and
    // nothing in a dialog that has neither: never a command of a control the dialog lacks, which
    // the dialogs would take for their first (and often their destructive) button.
    HWND button = nullptr;
    // The dialog's own focus child (whether or not its window is the active one yet).
    QWidget* focused = focusWidget();
    // The focused control wins over the default one, so after tabbing to another button Return
    // presses that one.
    if (focused != nullptr && focused->window() == this && IsPushButton(Data(focused)))
      button = focused;
    else if (defaultId != 0 && IsPushButton(Data(GetDlgItem(this, defaultId))))
      button = GetDlgItem(this, defaultId);
    // A disabled or hidden button swallows the key instead of passing it to another button.
    if (button == nullptr || !button->isEnabled() || !button->isVisible()) return;
    SendMessageW(this, WM_COMMAND, MAKEWPARAM(Data(button)->id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
    return;
  }
  e->ignore();
}

void DialogWindow::closeEvent(QCloseEvent* e) {
  // The close box is the cancel command; the dialog decides whether it ends.
  e->ignore();
  if (Data(this) == nullptr) return;
  SendMessageW(this, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(this, IDCANCEL)));
}

void DialogWindow::timerEvent(QTimerEvent* e) {
  // Qt's timer ids are its own; the map gives back the id that the caller chose in SetTimer.
  const auto found = timers.find(e->timerId());
  if (found == timers.end() || Data(this) == nullptr) return;
  SendMessageW(this, WM_TIMER, found->second, 0);
}

void DialogWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
      this, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(&painter), reinterpret_cast<LPARAM>(this)));
  painter.fillRect(rect(), ToQColor(brush != nullptr ? brush->color : RGB(255, 255, 255)));
}

// The dialog is returned hidden. Its controls are its Qt children and are freed with it; without a
// parent the caller has to destroy the dialog itself.
DialogWindow* CreateDialogWindow(const DialogTemplate& t, HWND parent) {
  auto* dialog = new DialogWindow(parent, t);
  for (const DialogItem& item : t.items) {
    QWidget* child = nullptr;
    if (item.windowClass == u"EDIT") {
      child = new EditWindow(dialog, item);
    } else if (item.windowClass == u"COMBOBOX") {
      child = new ComboWindow(dialog, item);
    } else {
      child = new ChildWindow(dialog, item);
      // If several buttons are marked as default, the last one in the template counts.
      if (item.windowClass == u"BUTTON" && (item.style & 0xF) == BS_DEFPUSHBUTTON) {
        dialog->defaultId = item.id;
      }
    }
    (void)child;
  }
  // Centred on the parent's frame, or on the screen's free area without a parent: for a centre at
  // (500, 400) a dialog of 300 x 200 goes to (350, 300).
  if (t.style & DS_CENTER) {
    QRect area;
    if (parent != nullptr) {
      area = parent->frameGeometry();
    } else if (QGuiApplication::primaryScreen() != nullptr) {
      area = QGuiApplication::primaryScreen()->availableGeometry();
    }
    if (area.isValid())
      dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
  }
  return dialog;
}

// Calls the procedure directly and returns once it is done. A window that is gone answers 0, which
// callers cannot tell from a procedure's own 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowData* data = Data(window);
  if (data == nullptr || data->proc == nullptr) return 0;
  return data->proc(window, message, wparam, lparam);
}

// Used by a subclass procedure to hand a message on to the one it replaced; without a former
// procedure the default handling takes over.
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (proc == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return proc(window, message, wparam, lparam);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowData* data = Data(window);
  if (data == nullptr) return 0;
  switch (message) {
    case WM_SETTEXT: {
      // The parameter points to a std::u16string here, not to a character array as on the
      // platform. Null clears the text.
      const auto* text = reinterpret_cast<const std::u16string*>(lparam);
      data->text = text != nullptr ? *text : std::u16string();
      // An edit draws its own text and a dialog shows it in the title bar, so both need the new
      // text passed to Qt as well; other controls paint it from the data.
      if (auto* edit = dynamic_cast<QLineEdit*>(window)) {
        edit->setText(ToQString(data->text));
      } else if (dynamic_cast<DialogWindow*>(window) != nullptr) {
        window->setWindowTitle(ToQString(data->text));
      }
      window->update();
      return TRUE;
    }
    case WM_SETFONT:
      // Only the pointer is kept, so the font must outlive its use by the window.
      data->font = reinterpret_cast<HFONT>(wparam);
      if (data->font != nullptr) window->setFont(*data->font);
      if (lparam != 0) window->update();
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(data->font);
    case WM_SETREDRAW:
      window->setUpdatesEnabled(wparam != 0);
      return 0;
    case WM_SETICON: {
      const auto* icon = reinterpret_cast<const Icon*>(lparam);
      window->setWindowIcon(icon != nullptr ? icon->icon : QIcon());
      return 0;
    }
    case WM_PAINT:
      // Edits, combo boxes and dialogs are painted elsewhere; only plain controls need painting
      // here.
      if (dynamic_cast<ChildWindow*>(window) != nullptr) PaintPlain(window, data);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_SETCURSOR:
      SetCursor(window, IDC_ARROW);
      return TRUE;
    case WM_ENABLE:
      window->update();
      return 0;
    case WM_LBUTTONDOWN:
      // Buttons have no click focus in Qt, so it is set here, unless the control takes no focus at
      // all.
      if (IsClass(data, u"BUTTON") && window->focusPolicy() != Qt::NoFocus) window->setFocus();
      return 0;
    case WM_LBUTTONUP:
    case WM_KEYUP:
      // A click is reported on the release, of the mouse or of the space bar; other keys do
      // nothing.
      if (IsClass(data, u"BUTTON") && (message == WM_LBUTTONUP || wparam == VK_SPACE)) {
        SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(data->id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(window));
      }
      return 0;
    default:
      return 0;
  }
}

// Ends the dialog without destroying it: its widget and data remain until DestroyWindow or
// DestroyWindowNow.
BOOL EndDialog(HWND window, INT_PTR result) {
  auto* dialog = dynamic_cast<DialogWindow*>(window);
  if (Data(window) == nullptr || dialog == nullptr) return FALSE;
  dialog->ended = true;
  dialog->result = result;
  // A modal dialog's loop is told to stop, and whoever runs it finds the result already stored.
  // Without a loop, hiding is all that is left to do.
  if (dialog->loop != nullptr) {
    dialog->loop->quit();
  } else {
    dialog->hide();
  }
  return TRUE;
}

namespace {

// Everything of DestroyWindow but freeing the widget.
bool TearDownWindow(HWND window) {
  // A second call for the same window stops here, so WM_DESTROY is not sent again.
  if (Data(window) == nullptr) return false;
  auto* dialog = dynamic_cast<DialogWindow*>(window);
  if (dialog != nullptr) {
    // No driver request may reach a window that is going.
    dialog->driver.reset();
    // The timers are stopped before WM_DESTROY, so no WM_TIMER can come during the teardown.
    for (const auto& [qtId, id] : dialog->timers) dialog->killTimer(qtId);
    dialog->timers.clear();
  }
  // The window hears of its end before its controls do, and its handler can still reach them with
  // GetDlgItem.
  SendMessageW(window, WM_DESTROY, 0, 0);
  for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Widgets that are not the toolkit's have no data and are passed over.
    if (Data(child) != nullptr) {
      SendMessageW(child, WM_DESTROY, 0, 0);
      LiveWindows().erase(child);
    }
  }
  // Taken out before hiding, so that events caused by the hide reach no procedure.
  LiveWindows().erase(window);
  window->hide();
  return true;
}

}  // namespace

BOOL DestroyWindow(HWND window) {
  if (!TearDownWindow(window)) return FALSE;
  // It may be one of the window's own handlers that asks: the widget goes once they are done.
  window->deleteLater();
  return TRUE;
}

// Frees the widget at once, so none of its own handlers may still be running; use DestroyWindow
// from inside one.
void DestroyWindowNow(HWND window) {
  if (TearDownWindow(window)) delete window;
}

BOOL IsWindow(HWND window) { return Data(window) != nullptr ? TRUE : FALSE; }

// Searches direct children only. With duplicate ids the first child in Qt's order is returned.
HWND GetDlgItem(HWND dialog, int id) {
  if (Data(dialog) == nullptr) return nullptr;
  for (QWidget* child : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const WindowData* data = Data(child);
    if (data != nullptr && data->id == id) return child;
  }
  return nullptr;
}

int GetDlgCtrlID(HWND window) {
  const WindowData* data = Data(window);
  return data != nullptr ? data->id : 0;
}

HWND GetParent(HWND window) {
  if (Data(window) == nullptr) return nullptr;
  // The parent may be a widget that is not the toolkit's; SendMessageW then answers 0 for it.
  return window->parentWidget();
}

// An unknown window or index gives 0, which can also be a true value.
LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  const WindowData* data = Data(window);
  if (data == nullptr) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(data->proc);
    case GWL_STYLE:
      return static_cast<LONG_PTR>(data->style);
    case GWLP_USERDATA:
      return data->userData;
    default:
      return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  WindowData* data = Data(window);
  if (data == nullptr) return 0;
  // The old value is read before the change, since a subclass needs the former procedure for
  // CallWindowProcW.
  LONG_PTR previous = GetWindowLongPtrW(window, index);
  switch (index) {
    case GWLP_WNDPROC:
      data->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWL_STYLE:
      data->style = static_cast<DWORD>(value);
      // Only the tab stop acts at once. The visible and disabled bits are stored but do not show,
      // hide, enable or disable the widget here.
      ApplyStyle(window, data->style);
      window->update();
      break;
    case GWLP_USERDATA:
      data->userData = value;
      break;
    default:
      return 0;
  }
  return previous;
}

// Only asks for a paint, which Qt does later and may merge with others. A null rectangle means the
// whole window; the erase flag has no effect.
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL) {
  if (Data(window) == nullptr) return FALSE;
  if (rect == nullptr) {
    window->update();
  } else {
    window->update(
        QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top));
  }
  return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  if (Data(window) == nullptr || rect == nullptr) return FALSE;
  *rect = RECT{0, 0, window->width(), window->height()};
  return TRUE;
}

// Call it only while Qt is delivering a paint event, since Qt does not let a painter open on a
// widget at other times. The painter stays allocated until EndPaint.
BOOL BeginPaint(HWND window, PAINTSTRUCT* paint) {
  if (Data(window) == nullptr || paint == nullptr) return FALSE;
  paint->hdc = new QPainter(window);
  // Nothing erases before the control paints: every paint covers its background.
  paint->fErase = TRUE;
  paint->rcPaint = RECT{0, 0, window->width(), window->height()};
  return TRUE;
}

// Deleting the painter ends the drawing. The structure is const and keeps the old pointer, so call
// this exactly once for each successful BeginPaint.
BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
  if (paint == nullptr || paint->hdc == nullptr) return FALSE;
  delete paint->hdc;
  return TRUE;
}

// One request brings at most one WM_MOUSELEAVE; a control that wants the next one has to ask
// again.
BOOL TrackMouseLeave(HWND window) {
  WindowData* data = Data(window);
  if (data == nullptr) return FALSE;
  data->trackingLeave = true;
  return TRUE;
}

// Shared and static; the caller must not free it.
HBRUSH GetStockWhiteBrush() { return &kWhiteBrush; }

// Only dialogs have timers. The callback is ignored: each expiry arrives as WM_TIMER with this id.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds, void*) {
  auto* dialog = dynamic_cast<DialogWindow*>(window);
  if (Data(window) == nullptr || dialog == nullptr) return 0;
  // A timer with the same id is replaced, as on the platform, rather than running beside the new
  // one.
  KillTimer(window, id);
  // Qt takes a signed number, so the delay is capped at the largest one instead of turning
  // negative.
  const int qtId = dialog->startTimer(static_cast<int>(std::min<UINT>(milliseconds, 0x7FFFFFFF)));
  if (qtId == 0) return 0;
  dialog->timers[qtId] = id;
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  auto* dialog = dynamic_cast<DialogWindow*>(window);
  if (Data(window) == nullptr || dialog == nullptr) return FALSE;
  for (auto it = dialog->timers.begin(); it != dialog->timers.end(); ++it) {
    if (it->second == id) {
      dialog->killTimer(it->first);
      // The erase makes the iterator invalid, so the loop must be left right after it.
      dialog->timers.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}

// The id itself serves as the handle, which is why SetCursor can compare it with IDC_HAND.
HCURSOR LoadCursorW(HINSTANCE, HCURSOR id) { return id; }

void SetCursor(HWND window, HCURSOR cursor) {
  if (Data(window) == nullptr) return;
  window->setCursor(cursor == IDC_HAND ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Loads icons from a file only. It goes through LoadImageFile, so it also gives null while no
// GdiPlus::Instance exists. The caller owns the result and frees it with DestroyIcon.
HICON LoadImageW(HINSTANCE, const std::u16string& path, UINT type, int cx, int cy, UINT flags) {
  if (type != IMAGE_ICON || (flags & LR_LOADFROMFILE) == 0) return nullptr;
  const GdiPlus::ImagePtr image = LoadImageFile(path);
  if (ImageStatus(image) != GdiPlus::Ok) return nullptr;
  QImage pixels = ImagePixels(image);
  // The picture is stretched to the wanted size without keeping its proportions; if either side is
  // 0 it keeps its own size.
  if (cx > 0 && cy > 0)
    pixels = pixels.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  auto* icon = new Icon;
  icon->icon = QIcon(QPixmap::fromImage(pixels));
  return icon;
}

BOOL DestroyIcon(HICON icon) {
  if (icon == nullptr) return FALSE;
  delete icon;
  return TRUE;
}

HWND SetFocus(HWND window) {
  // Read before the change, since it is the return value; null when no widget of the application
  // had the focus.
  HWND previous = QApplication::focusWidget();
  if (window != nullptr) window->setFocus(Qt::OtherFocusReason);
  return previous;
}

// The result tells whether the window was active before the call. With flags of 0 the call only
// asks; otherwise the alert has no time limit and lasts until the window is activated.
BOOL FlashWindowEx(const FLASHWINFO* info) {
  if (info == nullptr || Data(info->hwnd) == nullptr) return FALSE;
  const bool wasActive = info->hwnd->isActiveWindow();
  if (info->dwFlags != 0) QApplication::alert(info->hwnd, 0);
  return wasActive ? TRUE : FALSE;
}

int MessageBoxW(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) {
  // An owner that is no live window is replaced by none, so the box still opens.
  QMessageBox box(Data(owner) != nullptr ? owner : nullptr);
  box.setWindowTitle(ToQString(caption));
  box.setText(ToQString(text));
  // Of the type only the warning icon is honoured; the box has one OK button whatever else is
  // asked for.
  box.setIcon((type & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  // The platform's message font (9 point) and plain buttons, whatever the window system's theme;
  // the box is made wide enough for its caption in the title bar's font (Qt's title-bar class
  // font, which no window of the toolkit uses otherwise), the caption font of the platform.
  const QFont messageFont = Font::Make(-MulDiv(9, LogPixelsY(), 72), 400, 0);
  box.setFont(messageFont);
  QApplication::setFont(messageFont, "QMdiSubWindowTitleBar");
  box.button(QMessageBox::Ok)->setIcon(QIcon());
  // Declared after the box, so it is destroyed before it, as DriverServer requires.
  const std::unique_ptr<DriverServer> driver = StartMessageBoxDriver(&box);
  // A driver's click that opened the box is done once the box is up, not when it ends.
  QTimer::singleShot(0, &box, [] { DriverServer::AnswerRequestsInProgress(); });
  // Blocks in its own event loop until the user closes the box; the timer above fires inside that
  // loop. However the box is closed, the result is IDOK.
  box.exec();
  return IDOK;
}

std::u16string WindowText(HWND window) {
  const WindowData* data = Data(window);
  if (data == nullptr) return {};
  // Edits and combo boxes are asked directly, because what the user typed or chose is not written
  // back to the stored text.
  if (auto* edit = dynamic_cast<QLineEdit*>(window)) return FromQString(edit->text());
  if (auto* combo = dynamic_cast<QComboBox*>(window)) return FromQString(combo->currentText());
  return data->text;
}

}  // namespace NorvUI
