/*
 * Lets another process inspect and operate an open dialog or message box over a Bexlo channel.
 * OnMessage, on the messaging thread, checks the caller, decodes the request, queues a Call and
 * blocks until it is answered. The user-interface thread takes the Call from the queue and
 * HandleOnUiThread lists controls, grabs a picture or sends mouse and key events to widgets.
 * queuedLock_ guards the queue and the stopping flag, so that a dialog that ends can answer
 * whatever still waits.
 */
#include "dialog_driver_server.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPixmap>
#include <QRegularExpression>
#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "bexlo/bexlo.h"
#include "win32/system.h"
#include "windows.h"

namespace NorvUI {

namespace {

QByteArray Json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ErrorText(const QString& text) { return Json({{QStringLiteral("error"), text}}); }

QJsonArray Geometry(const QRect& r) { return QJsonArray{r.x(), r.y(), r.width(), r.height()}; }

// The point a click or a hover aims at: the link part of a link, else the middle.
QPoint AimPoint(QWidget* widget) {
  const WindowData* data = Data(widget);
  // userData points to a Control only in windows run by ControlProc, so this test must come before
  // the cast.
  if (data != nullptr && data->proc == &ControlProc) {
    if (auto* link = dynamic_cast<StaticLink*>(reinterpret_cast<Control*>(data->userData))) {
      const RECT r = link->LinkRect();
      // A link from 40 to 100 across and 0 to 16 down is aimed at (70, 8). An empty rectangle
      // falls through to the middle of the widget.
      if (r.right > r.left) return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
  }
  return QPoint(widget->width() / 2, widget->height() / 2);
}

// Whether a painted control's text fits its control as drawn: a single line within the width
// (a button's within its border), a wrapped text within the height and broken between words only.
bool TextFits(Control* object, QWidget* widget) {
  const QString text = ToQString(WindowText(widget));
  if (text.isEmpty()) return true;
  const HFONT font = object->GetFont();
  const QFont f = font != nullptr ? *font : widget->font();
  const QFontMetrics metrics(f);
  const int width = widget->width();
  // Four pixels of the width are left to the border: a button 100 wide holds a text of up to 96.
  if (dynamic_cast<Button*>(object) != nullptr) return metrics.horizontalAdvance(text) <= width - 4;
  if (dynamic_cast<StaticLink*>(object) != nullptr) return metrics.horizontalAdvance(text) <= width;
  if (StyleToTextFormat(object->GetStyle()) & DT_SINGLELINE)
    return metrics.horizontalAdvance(text) <= width;
  const std::vector<QString> lines = WrapLines(f, text, width);
  // Three lines of height 16 need 48, so they do not fit a control 40 high.
  if (static_cast<int>(lines.size()) * metrics.height() > widget->height()) return false;
  QStringList words;
  for (const QString& line : lines)
    words += line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  // A word broken across two lines shows up as two pieces, so the lists differ: "customization"
  // wrapped as "customiza" and "tion" does not fit.
  return words == text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// The widget must have WindowData; HandleOnUiThread skips children without it.
QJsonObject Describe(QWidget* widget) {
  const WindowData* data = Data(widget);
  QJsonObject control{{QStringLiteral("id"), data->id},
                      {QStringLiteral("class"), ToQString(data->windowClass)},
                      {QStringLiteral("text"), ToQString(WindowText(widget))},
                      {QStringLiteral("enabled"), widget->isEnabled()},
                      {QStringLiteral("visible"), widget->isVisible()},
                      {QStringLiteral("focused"), widget->hasFocus()},
                      {QStringLiteral("style"), static_cast<qint64>(data->style)},
                      {QStringLiteral("tabstop"),
                       widget->focusPolicy() != Qt::NoFocus && (data->style & WS_TABSTOP) != 0},
                      {QStringLiteral("geometry"), Geometry(widget->geometry())},
                      {QStringLiteral("cursor"), widget->cursor().shape() == Qt::PointingHandCursor
                                                     ? QStringLiteral("hand")
                                                     : QStringLiteral("arrow")}};
  // The Control is reached as in AimPoint, but a window whose userData is still 0 is described
  // without these extra fields.
  if (data->proc == &ControlProc && data->userData != 0) {
    auto* object = reinterpret_cast<Control*>(data->userData);
    control.insert(QStringLiteral("state"), static_cast<int>(object->GetState()));
    control.insert(QStringLiteral("fits"), TextFits(object, widget));
    if (auto* image = dynamic_cast<Image*>(object))
      control.insert(QStringLiteral("image"), !ImagePixels(image->GetImage()).isNull());
    if (auto* link = dynamic_cast<StaticLink*>(object)) {
      const RECT r = link->LinkRect();
      control.insert(QStringLiteral("link"),
                     QJsonArray{ToQString(link->Prefix()), ToQString(link->Link()),
                                ToQString(link->Suffix())});
      // Given as left, top, width and height, like the geometry, and not as the four edges of a
      // RECT.
      control.insert(QStringLiteral("link_rect"),
                     QJsonArray{r.left, r.top, r.right - r.left, r.bottom - r.top});
    }
  }
  if (auto* combo = dynamic_cast<ComboWindow*>(widget)) {
    QJsonArray items;
    for (int i = 0; i < combo->count(); ++i) items.append(combo->itemText(i));
    control.insert(QStringLiteral("items"), items);
    control.insert(QStringLiteral("selected"), combo->currentIndex());
    // The list is reported at least as wide as the combo box: a droppedWidth of 80 on a box 120
    // wide gives 120.
    control.insert(QStringLiteral("dropped_width"), std::max(combo->droppedWidth, combo->width()));
  }
  return control;
}

// A control of a message box, described as the platform's message box's own.
QJsonObject DescribeBoxControl(QWidget* box, QWidget* widget, int id, const QString& windowClass) {
  QString text;
  if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
  // Qt marks the shortcut letter with an ampersand, so "&OK" is reported as "OK".
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text().remove('&');
  // The control may be nested deeper than the box's direct children, so its position is mapped to
  // the box's coordinates.
  return {
      {QStringLiteral("id"), id},
      {QStringLiteral("class"), windowClass},
      {QStringLiteral("text"), text},
      {QStringLiteral("enabled"), widget->isEnabled()},
      {QStringLiteral("visible"), widget->isVisible()},
      {QStringLiteral("focused"), widget->hasFocus()},
      {QStringLiteral("tabstop"), widget->focusPolicy() != Qt::NoFocus},
      {QStringLiteral("geometry"), Geometry(QRect(widget->mapTo(box, QPoint()), widget->size()))},
      {QStringLiteral("cursor"), QStringLiteral("arrow")}};
}

void SendMouse(QWidget* widget, QEvent::Type type, const QPoint& point, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  // sendEvent delivers at once and does not take ownership, so the event can live on the stack.
  // When it returns the handlers have run, and they may have destroyed the widget.
  QMouseEvent event(type, QPointF(point), widget->mapToGlobal(point), button, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

void SendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

}  // namespace

// One request on its way: made on the messaging thread, carried out on the user-interface thread,
// which answers it through `done` once, with `response` written before.
struct DriverServer::Call {
  DriverRequest request;
  // Needs no lock: the messaging thread reads it only after the future is ready, and set_value
  // orders the write before that read.
  QByteArray response;
  // Setting a promise twice throws, which is why answered is checked before a Call on the queue or
  // in progress is answered.
  std::promise<int> done;
  bool answered = false;  // user-interface thread only
};

namespace {
// The requests the user-interface thread is carrying out, innermost last.
std::vector<std::shared_ptr<void>>& InProgress() {
  // One list for all servers of the process. It has no lock because only the user-interface thread
  // uses it. Entries must be Calls, since AnswerRequestsInProgress casts them back.
  static std::vector<std::shared_ptr<void>> calls;
  return calls;
}
}  // namespace

void DriverServer::AnswerRequestsInProgress() {
  // Each waiting client gets kDriverOk with no text, without waiting for the new modal loop to
  // end. The entries stay in the list; the code that added each one removes it when its handling
  // returns.
  for (const std::shared_ptr<void>& entry : InProgress()) {
    auto* call = static_cast<Call*>(entry.get());
    if (call->answered) continue;
    call->answered = true;
    call->done.set_value(kDriverOk);
  }
}

// toolkitWindow_ separates the two kinds of window served: a DialogWindow, whose controls carry
// WindowData, and a message box, whose parts are found through Qt.
DriverServer::DriverServer(QWidget* window, std::string channel)
    : window_(window),
      toolkitWindow_(dynamic_cast<DialogWindow*>(window) != nullptr),
      channel_(std::move(channel)) {}

DriverServer::~DriverServer() {
  {
    // No request reaches the user-interface thread from now on, and those on their way there are
    // answered here: the server then stops without this thread running any other event (which
    // could be another window's request that opens a new box on this one's channel name).
    std::lock_guard<std::mutex> guard(queuedLock_);
    // Set under the lock, so a concurrent OnMessage has either queued its call already, and it is
    // answered below, or sees the flag and refuses it.
    stopping_.store(true);
    for (const std::shared_ptr<Call>& call : queued_) {
      if (call->answered) continue;
      call->answered = true;
      call->response = ErrorText(QStringLiteral("the dialog is ending"));
      call->done.set_value(kDriverFailed);
    }
    // The posted functions still run later, but each holds its own Call, finds it answered and
    // returns without touching this object.
    queued_.clear();
  }
  // Outside the lock, since an OnMessage that is still running may need to take it.
  if (server_ != nullptr) BexloStopServer(server_);
}

int DriverServer::Start() {
  const int result =
      BexloRunServer(&server_, channel_.c_str(), 0, &DriverServer::OnMessage, this, 0);
  // Keeps the destructor from stopping a server that never started.
  if (result != 0) server_ = nullptr;
  return result;
}

int DriverServer::OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                            void* context) {
  auto* self = static_cast<DriverServer*>(context);
  QByteArray response;
  int code = kDriverOk;
  // Only an exact 1 counts as yes, so any other value, an error code included, denies access.
  // Either the same user or an administrator is enough.
  if (BexloMessageIsClientCurrentUser(message) != 1 && BexloMessageIsClientAdmin(message) != 1) {
    code = kDriverDenied;
    response = ErrorText(QStringLiteral("access denied"));
  } else {
    std::string error;
    const auto request = DecodeDriverRequest(type, data, length, &error);
    if (!request) {
      code = kDriverMalformed;
      response = ErrorText(QString::fromStdString(error));
    } else {
      // A request may open a modal window whose loop runs inside its handling: it is then
      // answered once that window is shown (AnswerRequestsInProgress), and what its handling
      // does afterwards is the user-interface thread's alone.
      auto call = std::make_shared<Call>();
      // The request is copied into a Call shared with the posted function. Either side may finish
      // last: after an early answer this method returns while the handling still goes on.
      call->request = *request;
      std::future<int> result = call->done.get_future();
      bool queued = false;
      {
        std::lock_guard<std::mutex> guard(self->queuedLock_);
        if (self->stopping_.load()) {
          // This Call is never posted. Its future is ready already, so the get() below returns at
          // once.
          call->answered = true;
          call->response = ErrorText(QStringLiteral("the dialog is ending"));
          call->done.set_value(kDriverFailed);
        } else {
          self->queued_.push_back(call);
          queued = true;
        }
      }
      // The server outlives the call only while the call is not answered: its destructor
      // answers every queued one first.
      if (queued)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, call] {
              // Must come before any use of self: a Call answered at this point was answered by
              // the destructor, and the server may be gone.
              if (call->answered) return;
              {
                std::lock_guard<std::mutex> guard(self->queuedLock_);
                auto& waiting = self->queued_;
                // The Call is sure to be in the queue, because the destructor marks calls as
                // answered before it clears the list. Once removed, it is no longer the
                // destructor's to answer.
                waiting.erase(std::find(waiting.begin(), waiting.end(), call));
              }
              InProgress().push_back(call);
              QByteArray answer;
              const int handled = self->HandleOnUiThread(call->request, &answer);
              auto& calls = InProgress();
              // Found by identity. A modal loop inside the handling may have run other requests,
              // which put their own entries in this list.
              calls.erase(std::find(calls.begin(), calls.end(), std::shared_ptr<void>(call)));
              // AnswerRequestsInProgress was faster; the answer made here is dropped.
              if (call->answered) return;
              call->answered = true;
              // The response must be in place before set_value, because the messaging thread reads
              // it as soon as get() returns.
              call->response = std::move(answer);
              call->done.set_value(handled);
            },
            Qt::QueuedConnection);
      // Blocks the messaging thread until the user-interface thread or the destructor has
      // answered.
      code = result.get();
      response = call->response;
    }
  }
  if (!response.isEmpty()) BexloMessageSetResponse(message, response.constData(), response.size());
  return code;
}

bool DriverServer::WindowAlive() const {
  // The QPointer turns null when the widget is deleted. A toolkit window can lose its WindowData
  // while the widget still exists, and then counts as gone too.
  return !window_.isNull() && (!toolkitWindow_ || Data(window_) != nullptr);
}

bool DriverServer::Alive(const QPointer<QWidget>& control) const {
  // The same test for one control, used between the events of a click or of typed text, as each
  // event may end the dialog.
  return !control.isNull() && (!toolkitWindow_ || Data(control) != nullptr);
}

QWidget* DriverServer::FindControl(int id) const {
  if (toolkitWindow_) return GetDlgItem(window_, id);
  auto* box = qobject_cast<QMessageBox*>(window_.data());
  if (box == nullptr) return nullptr;
  if (id == IDOK) return box->button(QMessageBox::Ok);
  // The name that Qt itself gives the text label inside a QMessageBox.
  if (id == kMessageBoxTextId) return box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  if (id == kMessageBoxIconId) {
    QLabel* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
    // The label can exist without an icon being set, so NoIcon is reported as no control.
    return icon != nullptr && box->icon() != QMessageBox::NoIcon ? icon : nullptr;
  }
  return nullptr;
}

QByteArray DriverServer::ListBox() const {
  QJsonArray controls;
  int focus = 0;
  // Fixes the order of the listing: icon, text, button. Parts that the box lacks are left out.
  const std::pair<int, QString> parts[] = {{kMessageBoxIconId, QStringLiteral("Static")},
                                           {kMessageBoxTextId, QStringLiteral("Static")},
                                           {IDOK, QStringLiteral("Button")}};
  for (const auto& [id, windowClass] : parts) {
    QWidget* control = FindControl(id);
    if (control == nullptr) continue;
    controls.append(DescribeBoxControl(window_, control, id, windowClass));
    if (control->hasFocus()) focus = id;
  }
  return Json({{QStringLiteral("title"), window_->windowTitle()},
               {QStringLiteral("size"), QJsonArray{window_->width(), window_->height()}},
               {QStringLiteral("focus"), focus},
               {QStringLiteral("controls"), controls}});
}

int DriverServer::HandleOnUiThread(const DriverRequest& request, QByteArray* response) {
  // The window may have gone between the queueing of the request and this call.
  if (!WindowAlive()) {
    *response = ErrorText(QStringLiteral("the dialog is ending"));
    return kDriverFailed;
  }
  // Handled apart because a message box's parts have no WindowData, so the loop below would skip
  // them all.
  if (request.command == DriverCommand::kList && !toolkitWindow_) {
    *response = ListBox();
    return kDriverOk;
  }
  if (request.command == DriverCommand::kList) {
    QJsonArray controls;
    int focus = 0;
    for (QWidget* child : window_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // Qt may add helper widgets of its own; only windows made by the toolkit are listed.
      if (Data(child) == nullptr) continue;
      controls.append(Describe(child));
      if (child->hasFocus()) focus = Data(child)->id;
    }
    *response = Json({{QStringLiteral("title"), window_->windowTitle()},
                      {QStringLiteral("size"), QJsonArray{window_->width(), window_->height()}},
                      {QStringLiteral("focus"), focus},
                      {QStringLiteral("controls"), controls}});
    return kDriverOk;
  }
  QWidget* target = nullptr;
  // Id 0 names no control: a grab then takes the whole window, and a key goes to the focused
  // widget.
  if (request.id != 0) {
    target = FindControl(request.id);
    if (target == nullptr) {
      *response = ErrorText(QStringLiteral("no control %1").arg(request.id));
      return kDriverFailed;
    }
  }
  switch (request.command) {
    case DriverCommand::kGrab: {
      // The buffer writes the PNG bytes straight into the response, so this answer is not JSON.
      QBuffer buffer(response);
      buffer.open(QIODevice::WriteOnly);
      (target != nullptr ? target : window_.data())->grab().save(&buffer, "PNG");
      return kDriverOk;
    }
    case DriverCommand::kClose:
      // As the close box does: the dialog decides whether it ends.
      window_->close();
      return kDriverOk;
    case DriverCommand::kHover:
      SendMouse(target, QEvent::MouseMove, AimPoint(target), Qt::NoButton, Qt::NoButton);
      return kDriverOk;
    case DriverCommand::kLeave: {
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(target, &leave);
      return kDriverOk;
    }
    case DriverCommand::kClick: {
      const QPoint point = AimPoint(target);
      const QPointer<QWidget> control(target);
      // The pointer moves there first, as a real one would, so the control sees a hover before the
      // press.
      SendMouse(target, QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton);
      SendMouse(target, QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
      // The press may have ended the dialog.
      if (Alive(control)) {
        // On release the set of held buttons is empty, because Qt leaves out the button that was
        // just let go.
        SendMouse(target, QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton);
      }
      return kDriverOk;
    }
    case DriverCommand::kType: {
      const QString text =
          QString::fromUtf8(request.text.data(), static_cast<int>(request.text.size()));
      const QPointer<QWidget> control(target);
      for (const QChar c : text) {
        // A character may trigger a handler that ends the dialog; the rest of the text is then
        // dropped.
        if (!Alive(control)) break;
        // Characters travel as event text with key code 0. The space also gets its key code, since
        // buttons react to Key_Space and not to the text.
        SendKey(target, c == QLatin1Char(' ') ? Qt::Key_Space : 0, Qt::NoModifier, QString(c));
      }
      return kDriverOk;
    }
    case DriverCommand::kKey: {
      const QKeySequence sequence = QKeySequence::fromString(
          QString::fromUtf8(request.key.data(), static_cast<int>(request.key.size())));
      // Only the first combination of a sequence is used: "Ctrl+A, Ctrl+B" sends Ctrl+A. It holds
      // the key and its modifiers in one integer.
      const int combined = sequence.isEmpty() ? 0 : sequence[0];
      // For "Ctrl+A" the value 0x04000041 splits into key 0x41 and modifier 0x04000000.
      const int key = combined & ~Qt::KeyboardModifierMask;
      if (key == 0 || key == Qt::Key_unknown) {
        *response =
            ErrorText(QStringLiteral("no key \"%1\"").arg(QString::fromStdString(request.key)));
        return kDriverMalformed;
      }
      QWidget* receiver = target;
      if (receiver == nullptr) {
        receiver = QApplication::focusWidget();
        // The focus may be in another window of the application, which must not get this key; the
        // dialog itself receives it instead.
        if (receiver == nullptr || receiver->window() != window_) receiver = window_;
      }
      const auto modifiers = Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask);
      QString text;
      // Only printable ASCII keys with no modifier other than Shift carry text. "5" is sent with
      // the text "5", while Ctrl+A has none, so that it acts as a shortcut and inserts no letter.
      if (key == Qt::Key_Space) {
        text = QStringLiteral(" ");
      } else if (key >= 0x20 && key < 0x7F && (modifiers & ~Qt::ShiftModifier) == 0) {
        text = QString(QChar(key)).toLower();
      }
      // Qt reports Shift+Tab as Key_Backtab, and that is the key its widgets take for moving the
      // focus backwards.
      SendKey(receiver,
              key == Qt::Key_Tab && (modifiers & Qt::ShiftModifier) ? Qt::Key_Backtab : key,
              modifiers, text);
      return kDriverOk;
    }
    default:
      // kList never gets here, as both of its forms return before the switch.
      return kDriverMalformed;
  }
}

namespace {
// Null means that the dialog runs without a driver, be it switched off or unable to start; callers
// are not told which.
std::unique_ptr<DriverServer> StartServer(QWidget* window, int templateId) {
  // Only a machine that asks for it lets other processes drive its dialogs.
  if (win32::system::Setting("ui_control") != "1") return nullptr;
  // The channel name is made from the process id and the template id, so a client that knows both
  // can work it out.
  auto server = std::make_unique<DriverServer>(window, DriverChannel(::getpid(), templateId));
  if (server->Start() != 0) return nullptr;
  return server;
}
}  // namespace

std::unique_ptr<DriverServer> StartDriver(DialogWindow* window, int templateId) {
  return StartServer(window, templateId);
}

std::unique_ptr<DriverServer> StartMessageBoxDriver(QWidget* box) {
  // A message box has no template, so all boxes of a process share this one id and with it the
  // channel name.
  return StartServer(box, kMessageBoxTemplate);
}

}  // namespace NorvUI
