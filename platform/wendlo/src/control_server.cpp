/*
 * Lets other processes read and drive the running framework. OnMessage checks the sender, decodes
 * the message and turns the outcome into a return code and a response. Handle answers variable
 * requests straight from the store and passes the rest to HandleOnUiThread, blocking the messaging
 * thread on a future until that has finished. A blocked request needs a running event loop, so the
 * destructor goes on processing events until the server has stopped.
 */
#include "control_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPixmap>
#include <QThread>
#include <QWidget>
#include <future>
#include <thread>

#include "bexlo/bexlo.h"
#include "framework.h"
#include "log.h"
#include "win32/system.h"

namespace wendlo {

namespace {

QByteArray Json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ErrorText(const QString& text) { return Json({{QStringLiteral("error"), text}}); }

bool WidgetControlAllowed() { return win32::system::Setting("ui_control") == "1"; }

// Each window's own name is compared before its descendants are searched, and the first match ends
// the search. Where several widgets share a name, the one returned depends on the order in which
// Qt lists the windows.
QWidget* FindWidget(const QString& objectName) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == objectName) return top;
    if (auto* found = top->findChild<QWidget*>(objectName)) return found;
  }
  return nullptr;
}

// Hidden windows are listed too, with "visible" false. The geometry array is x, y, width, height
// and leaves out the window frame, as QWidget::geometry() does.
QJsonArray WindowList() {
  QJsonArray windows;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    const QRect g = top->geometry();
    windows.append(
        QJsonObject{{QStringLiteral("object"), top->objectName()},
                    {QStringLiteral("class"), top->metaObject()->className()},
                    {QStringLiteral("title"), top->windowTitle()},
                    {QStringLiteral("visible"), top->isVisible()},
                    {QStringLiteral("geometry"), QJsonArray{g.x(), g.y(), g.width(), g.height()}}});
  }
  return windows;
}

// A button goes through click(), which does nothing when it is disabled. Other widgets get a press
// and a release at their middle: one of 101 by 20 pixels is hit at (50.5, 10). The release reports
// no button held, since the left one is up by then.
void Click(QWidget* widget) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->click();
    return;
  }
  const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// The events go straight to the widget, so it need not have the focus. sendEvent delivers before
// it returns and does not take ownership, which is why both events can live on the stack.
void SendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

}  // namespace

ControlServer::ControlServer(Framework* framework) : framework_(framework) {}

ControlServer::~ControlServer() {
  // Set before the server is stopped, so that a request reaching the check in Handle from now on
  // fails at once instead of queuing more work for this thread.
  stopping_.store(true);
  if (server_ == nullptr) return;
  // A request waiting for the user-interface thread must be let through before the server can
  // stop: stop it from another thread and keep this one serving until it has.
  std::atomic<bool> stopped{false};
  std::thread stopper([this, &stopped] {
    BexloStopServer(server_);
    stopped.store(true);
    // The empty event wakes the loop below, which could otherwise sleep in WaitForMoreEvents after
    // the flag has changed. The flag is set first, so the woken loop sees it.
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::None));
  });
  while (!stopped.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // The thread holds a reference to the local flag and must have ended before that goes out of
  // scope.
  stopper.join();
}

int ControlServer::Start() {
  // The object passes itself as the context that OnMessage casts back, so it must stay at this
  // address while the server runs.
  const int result =
      BexloRunServer(&server_, kControlChannel, 0, &ControlServer::OnMessage, this, 0);
  if (result != 0) {
    // A null handle tells the destructor that there is no server to stop.
    server_ = nullptr;
    LogError(QStringLiteral("control channel %1 not started: %2")
                 .arg(QLatin1String(kControlChannel))
                 .arg(result));
  }
  return result;
}

// The checks run in a fixed order: who sent it, whether it decodes, whether widget operations are
// switched on. The first one that fails decides the code, and Handle is not reached.
int ControlServer::OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                             void* context) {
  auto* self = static_cast<ControlServer*>(context);
  QByteArray response;
  int code = kControlOk;
  // Both answers are compared with 1, so a result that is neither yes nor no, such as an error
  // code, counts as a refusal.
  if (BexloMessageIsClientCurrentUser(message) != 1 && BexloMessageIsClientAdmin(message) != 1) {
    code = kControlDenied;
    response = ErrorText(QStringLiteral("access denied"));
  } else {
    QString error;
    const auto request = DecodeControlRequest(type, data, length, &error);
    if (!request) {
      code = kControlMalformed;
      response = ErrorText(error);
    } else if (IsWidgetCommand(request->command) && !WidgetControlAllowed()) {
      code = kControlNotAllowed;
      response = ErrorText(QStringLiteral("widget operations need ui_control=1"));
    } else {
      code = self->Handle(*request, &response);
    }
  }
  // A request that succeeds without data, such as a set or a trigger, leaves the response empty
  // and is answered by the return code alone.
  if (!response.isEmpty()) BexloMessageSetResponse(message, response.constData(), response.size());
  return code;
}

int ControlServer::Handle(const ControlRequest& request, QByteArray* response) {
  VariableStore& store = framework_->store();
  switch (request.command) {
    // The default is an invalid QVariant, which turns into JSON null: when the store hands it
    // back, the client reads {"value":null}.
    case ControlCommand::kGet:
      *response = Json({{QStringLiteral("value"),
                         QJsonValue::fromVariant(store.Get(request.identifier, QVariant()))}});
      return kControlOk;
    case ControlCommand::kSet:
      store.Set(request.identifier, request.value);
      return kControlOk;
    case ControlCommand::kTrigger:
      store.Fire(request.identifier);
      return kControlOk;
    case ControlCommand::kList: {
      QJsonArray names;
      for (const VariableIdentifier& id : store.Names()) names.append(id.toString());
      *response = Json({{QStringLiteral("names"), names}});
      return kControlOk;
    }
    default:
      break;
  }
  if (stopping_.load()) {
    *response = ErrorText(QStringLiteral("the framework is ending"));
    return kControlFailed;
  }
  // The queued call uses request, response and the promise by address. They stay valid because
  // this function does not return until result.get() has the code.
  std::promise<int> done;
  std::future<int> result = done.get_future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, &request, response, &done] { done.set_value(HandleOnUiThread(request, response)); },
      Qt::QueuedConnection);
  return result.get();
}

int ControlServer::HandleOnUiThread(const ControlRequest& request, QByteArray* response) {
  switch (request.command) {
    case ControlCommand::kReload:
      framework_->Reload();
      return kControlOk;
    case ControlCommand::kWindows:
      *response = Json({{QStringLiteral("windows"), WindowList()}});
      return kControlOk;
    default:
      break;
  }
  // The requests answered above need no widget; those that follow share this lookup and its error.
  QWidget* widget = FindWidget(request.object);
  if (widget == nullptr) {
    *response = ErrorText(QStringLiteral("no widget \"%1\"").arg(request.object));
    return kControlFailed;
  }
  switch (request.command) {
    case ControlCommand::kClick:
      Click(widget);
      return kControlOk;
    case ControlCommand::kType:
      // The key code is 0 and the character travels as the event's text, which is what text
      // widgets insert.
      for (const QChar c : request.text) SendKey(widget, 0, Qt::NoModifier, QString(c));
      return kControlOk;
    case ControlCommand::kKey: {
      const QKeySequence sequence = QKeySequence::fromString(request.text);
      // "Ctrl+S" gives 0x04000053: without the modifier bits the key is 0x53, and the bits
      // themselves give the control modifier. Just the first combination of a sequence is used,
      // and a text that yields no key ends as malformed.
      const int key = sequence.isEmpty() ? 0 : (sequence[0] & ~Qt::KeyboardModifierMask);
      if (key == 0 || key == Qt::Key_unknown) {
        *response = ErrorText(QStringLiteral("no key \"%1\"").arg(request.text));
        return kControlMalformed;
      }
      const int combined = sequence[0];
      SendKey(widget, combined & ~Qt::KeyboardModifierMask,
              Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask), QString());
      return kControlOk;
    }
    case ControlCommand::kGrab: {
      // The buffer writes into the response itself, so a grab is answered with raw PNG bytes and
      // not with JSON.
      QBuffer buffer(response);
      buffer.open(QIODevice::WriteOnly);
      widget->grab().save(&buffer, "PNG");
      return kControlOk;
    }
    default:
      return kControlMalformed;
  }
}

}  // namespace wendlo
