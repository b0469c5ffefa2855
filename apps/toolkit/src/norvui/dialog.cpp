/*
 * Runs Win32-style dialogs on Qt widgets. BuildDialog creates a window from a template and sends
 * it WM_INITDIALOG, at which DialogProc ties the Dialog object to the window; DoModal then waits
 * in a nested event loop, while Create returns at once. Later messages find the Dialog through the
 * window's GWLP_USERDATA until WM_DESTROY cuts the tie. Wnd's methods look up their target window
 * anew on each call, so that a window already destroyed is noticed.
 */
#include <QApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QTextLayout>
#include <QTimer>

#include "dialog_driver_server.h"
#include "norvui/norvui.h"
#include "win32/base.h"
#include "windows.h"

namespace NorvUI {

namespace {

constexpr DWORD kErrorResourceNameNotFound = 1814;
constexpr DWORD kErrorNoWindow = 1400;

// Tests the WS_VISIBLE bit instead of isVisible(), because BuildDialog asks before the dialog is
// shown, when Qt still reports its children as invisible.
HWND FirstTabStop(HWND dialog) {
  for (QWidget* child : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const WindowData* data = Data(child);
    if (data != nullptr && (data->style & WS_TABSTOP) && child->isEnabled() &&
        (data->style & WS_VISIBLE)) {
      return child;
    }
  }
  return nullptr;
}

}  // namespace

Module::Module(std::vector<DialogTemplate> templates) : templates_(std::move(templates)) {}

// With duplicate ids the first template wins. The pointer goes into templates_ and is valid only
// while the Module lives.
const DialogTemplate* Module::FindTemplate(int id) const {
  for (const DialogTemplate& t : templates_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

HWND Wnd::Target(int id) const {
  if (hwnd_ == nullptr || !IsWindow(hwnd_)) return nullptr;
  // Id 0 stands for the window itself, so a control with that id can't be reached here.
  return id == 0 ? hwnd_ : GetDlgItem(hwnd_, id);
}

void Wnd::SetText(const std::u16string& text, int id) {
  // LPARAM carries the address of the std::u16string, not of its characters, so the receiver has
  // to read it in that form and during the call.
  if (HWND w = Target(id)) SendMessageW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(&text));
}

std::u16string Wnd::GetText(int id) const { return WindowText(Target(id)); }

void Wnd::SetFont(HFONT font, int id) {
  if (HWND w = Target(id)) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

HFONT Wnd::GetFont() const {
  HWND w = Target(0);
  return w != nullptr ? reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0)) : nullptr;
}

void Wnd::Enable(bool enable, int id) {
  if (HWND w = Target(id)) w->setEnabled(enable);
}

bool Wnd::IsEnabled(int id) const {
  HWND w = Target(id);
  return w != nullptr && w->isEnabled();
}

void Wnd::Show(int showCommand, int id) {
  if (HWND w = Target(id)) {
    WindowData* data = Data(w);
    // The style bit has to follow the widget's state, since FirstTabStop and Dialog::Create read
    // the bit.
    if (showCommand == SW_HIDE) {
      data->style &= ~WS_VISIBLE;
    } else {
      data->style |= WS_VISIBLE;
    }
    w->setVisible(showCommand != SW_HIDE);
  }
}

HWND Wnd::GetItem(int id) const { return Target(0) != nullptr ? GetDlgItem(hwnd_, id) : nullptr; }

DWORD Wnd::GetStyle() const {
  HWND w = Target(0);
  return w != nullptr ? static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)) : 0;
}

void Wnd::SetStyle(DWORD bits, bool on) {
  HWND w = Target(0);
  if (w == nullptr) return;
  DWORD style = GetStyle();
  // The static type is a number within the mask, not a set of flags, so the old one is cleared
  // first. Otherwise changing SS_RIGHT (2) to SS_CENTER (1) would give 3, which is SS_ICON.
  if (bits & SS_TYPEMASK) style &= ~SS_TYPEMASK;
  style = on ? (style | bits) : (style & ~bits);
  SetWindowLongPtrW(w, GWL_STYLE, static_cast<LONG_PTR>(style));
}

SIZE Wnd::GetClientSize() const {
  HWND w = Target(0);
  if (w == nullptr) return SIZE{0, 0};
  RECT r;
  GetClientRect(w, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

RECT Wnd::MeasureText() const {
  HWND w = Target(0);
  if (w == nullptr) return RECT{};
  const SIZE client = GetClientSize();
  HFONT font = GetFont();
  const QFontMetrics metrics(font != nullptr ? *font : w->font());
  const std::u16string text = WindowText(w);
  const QString s = QString::fromUtf16(text.data(), static_cast<int>(text.size()));
  const UINT format = StyleToTextFormat(GetStyle());
  // Empty text has no height; a wrapping control still reports its full client width.
  if (s.isEmpty()) return RECT{0, 0, format & DT_SINGLELINE ? 0 : client.cx, 0};
  if (format & DT_SINGLELINE) {
    return RECT{0, 0, metrics.horizontalAdvance(s), metrics.height()};
  }
  // Wrapped text is measured at the present client width, so the result changes after
  // ResizeClient. Three lines in a font 16 high give a bottom of 48.
  const std::vector<QString> lines = WrapLines(font != nullptr ? *font : w->font(), s, client.cx);
  int widest = 0;
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  return RECT{0, 0, widest, static_cast<LONG>(lines.size()) * metrics.height()};
}

void Wnd::MoveBy(int dx, int dy) {
  HWND w = Target(0);
  if (w == nullptr) return;
  const QPoint topLeft = w->parentWidget() != nullptr ? w->pos() : w->geometry().topLeft();
  w->move(topLeft.x() + dx, topLeft.y() + dy);
}

bool Wnd::ResizeClient(SIZE size, bool) {
  HWND w = Target(0);
  if (w == nullptr || size.cx < 0 || size.cy < 0) return false;
  // A widget's size is its client area: the frame (and a menu bar) belong to the window system.
  if (dynamic_cast<DialogWindow*>(w) != nullptr) {
    // A fixed size keeps the user from resizing the dialog, and it replaces an earlier fixed size,
    // which a plain resize() could not get past.
    w->setFixedSize(size.cx, size.cy);
  } else {
    w->resize(size.cx, size.cy);
  }
  return true;
}

Dialog::~Dialog() {
  // DialogProc clears hwnd_ on WM_DESTROY, so a window that went first is not destroyed again.
  if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

static DialogWindow* BuildDialog(Dialog* dialog, HINSTANCE instance, int templateId, HWND parent) {
  // A null instance counts as a missing template. Without a QApplication no widget may be created,
  // so this too ends in null with the last error set.
  const DialogTemplate* t = instance != nullptr ? instance->FindTemplate(templateId) : nullptr;
  if (t == nullptr || QApplication::instance() == nullptr) {
    ::SetLastError(t == nullptr ? kErrorResourceNameNotFound : kErrorNoWindow);
    return nullptr;
  }
  DialogWindow* window = CreateDialogWindow(*t, parent);
  HWND first = FirstTabStop(window);
  // The handler runs before the window is shown, so it can fill and move controls unseen; it may
  // also end the dialog already, which DoModal checks.
  const INT_PTR focusDefault = DialogProc(window, WM_INITDIALOG, reinterpret_cast<WPARAM>(first),
                                          reinterpret_cast<LPARAM>(dialog));
  // As in Win32, zero from WM_INITDIALOG means that the handler chose the focus itself.
  if (focusDefault != 0 && first != nullptr) first->setFocus(Qt::TabFocusReason);
  window->driver = StartDriver(window, templateId);
  return window;
}

INT_PTR Dialog::DoModal(HINSTANCE instance, int templateId, HWND parent) {
  DialogWindow* window = BuildDialog(this, instance, templateId, parent);
  if (window == nullptr) return -1;
  // A dialog ended during WM_INITDIALOG is never shown; its result is returned directly.
  if (!window->ended) {
    // The owner is enabled again only if it was enabled before, so a parent that was already
    // disabled stays so.
    const bool ownerEnabled = parent != nullptr && parent->isEnabled();
    if (ownerEnabled) parent->setEnabled(false);
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    window->activateWindow();
    QEventLoop loop;
    window->loop = &loop;
    // A driver's click that opened this dialog from another one is done once it is up.
    QTimer::singleShot(0, window, [] { DriverServer::AnswerRequestsInProgress(); });
    loop.exec(QEventLoop::DialogExec);
    // The loop is a local object, so the window must not keep its address once exec returns.
    window->loop = nullptr;
    // The parent may have been destroyed while the loop ran.
    if (ownerEnabled && IsWindow(parent)) parent->setEnabled(true);
  }
  // Read before the window is destroyed, as the result is stored in it.
  const INT_PTR result = window->result;
  // The modal loop is over, so no handler of the window runs any more.
  DestroyWindowNow(window);
  return result;
}

HWND Dialog::Create(HINSTANCE instance, int templateId, HWND parent) {
  DialogWindow* window = BuildDialog(this, instance, templateId, parent);
  if (window == nullptr) return nullptr;
  if (window->data.style & WS_VISIBLE) {
    window->show();
    window->activateWindow();
  }
  return window;
}

LRESULT Dialog::HandleMessage(UINT, WPARAM, LPARAM) { return 0; }

BOOL Dialog::OnInitDialog() { return TRUE; }

LRESULT Dialog::OnCommand(int id, int, HWND) {
  // The button's id becomes the result of DoModal. Here 0 means handled, and other commands return
  // 1.
  if (id == IDOK || id == IDCANCEL) {
    EndDialog(hwnd_, id);
    return 0;
  }
  return 1;
}

LRESULT Dialog::OnDrawItem(WPARAM, LPARAM) { return 0; }

HBRUSH Dialog::OnCtlColor(HDC, HWND) { return GetStockWhiteBrush(); }

void Dialog::OnDestroy() {}

bool Dialog::SetRedraw(bool on) {
  if (hwnd_ == nullptr || !IsWindow(hwnd_)) return false;
  // Zero is the answer of a window that processed WM_SETREDRAW.
  const bool done = SendMessageW(hwnd_, WM_SETREDRAW, on ? TRUE : FALSE, 0) == 0;
  if (done && on) {
    // The whole window again: its frame, every child, erased and invalidated.
    hwnd_->update();
    for (QWidget* child : hwnd_->findChildren<QWidget*>()) child->update();
  }
  return done;
}

INT_PTR DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<Dialog*>(lparam);
    if (dialog == nullptr) return FALSE;
    // Both links are made before OnInitDialog, because its code works through hwnd_ and messages
    // sent meanwhile look up the Dialog in GWLP_USERDATA.
    dialog->hwnd_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, lparam);
    return dialog->OnInitDialog();
  }
  auto* dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages that arrive before WM_INITDIALOG or after WM_DESTROY have no Dialog and get 0.
  if (dialog == nullptr) return 0;
  switch (message) {
    case WM_DESTROY:
      // OnDestroy comes first, while hwnd_ still leads to the window and its controls.
      dialog->OnDestroy();
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      dialog->hwnd_ = nullptr;
      return 1;
    case WM_DRAWITEM:
      return dialog->OnDrawItem(wparam, lparam);
    case WM_COMMAND:
      // A wparam of 0x00010002 is split into id 2 and notification code 1.
      return dialog->OnCommand(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<INT_PTR>(
          dialog->OnCtlColor(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam)));
    default:
      return dialog->HandleMessage(message, wparam, lparam);
  }
}

}  // namespace NorvUI
