#include "dialog_driver_server.h"

#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPixmap>
#include <future>
#include <thread>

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
  if (data != nullptr && data->proc == &ControlProc) {
    if (auto* link = dynamic_cast<StaticLink*>(reinterpret_cast<Control*>(data->userData))) {
      const RECT r = link->LinkRect();
      if (r.right > r.left) return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
  }
  return QPoint(widget->width() / 2, widget->height() / 2);
}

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
  if (data->proc == &ControlProc && data->userData != 0) {
    auto* object = reinterpret_cast<Control*>(data->userData);
    control.insert(QStringLiteral("state"), static_cast<int>(object->GetState()));
    if (auto* link = dynamic_cast<StaticLink*>(object)) {
      const RECT r = link->LinkRect();
      control.insert(QStringLiteral("link"),
                     QJsonArray{ToQString(link->Prefix()), ToQString(link->Link()),
                                ToQString(link->Suffix())});
      control.insert(QStringLiteral("link_rect"),
                     QJsonArray{r.left, r.top, r.right - r.left, r.bottom - r.top});
    }
  }
  if (auto* combo = dynamic_cast<ComboWindow*>(widget)) {
    QJsonArray items;
    for (int i = 0; i < combo->count(); ++i) items.append(combo->itemText(i));
    control.insert(QStringLiteral("items"), items);
    control.insert(QStringLiteral("selected"), combo->currentIndex());
    control.insert(QStringLiteral("dropped_width"), std::max(combo->droppedWidth, combo->width()));
  }
  return control;
}

void SendMouse(QWidget* widget, QEvent::Type type, const QPoint& point, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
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

DriverServer::DriverServer(DialogWindow* window, std::string channel)
    : window_(window), channel_(std::move(channel)) {}

DriverServer::~DriverServer() {
  stopping_.store(true);
  if (server_ == nullptr) return;
  // A request waiting for the user-interface thread must be let through before the server can
  // stop: stop it from another thread and keep this one serving until it has.
  std::atomic<bool> stopped{false};
  std::thread stopper([this, &stopped] {
    BexloStopServer(server_);
    stopped.store(true);
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::None));
  });
  while (!stopped.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  stopper.join();
}

int DriverServer::Start() {
  const int result =
      BexloRunServer(&server_, channel_.c_str(), 0, &DriverServer::OnMessage, this, 0);
  if (result != 0) server_ = nullptr;
  return result;
}

int DriverServer::OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                            void* context) {
  auto* self = static_cast<DriverServer*>(context);
  QByteArray response;
  int code = kDriverOk;
  if (BexloMessageIsClientCurrentUser(message) != 1 && BexloMessageIsClientAdmin(message) != 1) {
    code = kDriverDenied;
    response = ErrorText(QStringLiteral("access denied"));
  } else {
    std::string error;
    const auto request = DecodeDriverRequest(type, data, length, &error);
    if (!request) {
      code = kDriverMalformed;
      response = ErrorText(QString::fromStdString(error));
    } else if (self->stopping_.load()) {
      code = kDriverFailed;
      response = ErrorText(QStringLiteral("the dialog is ending"));
    } else {
      std::promise<int> done;
      std::future<int> result = done.get_future();
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, &request, &response, &done] {
            done.set_value(self->stopping_.load() ? kDriverFailed
                                                  : self->HandleOnUiThread(*request, &response));
          },
          Qt::QueuedConnection);
      code = result.get();
    }
  }
  if (!response.isEmpty()) BexloMessageSetResponse(message, response.constData(), response.size());
  return code;
}

int DriverServer::HandleOnUiThread(const DriverRequest& request, QByteArray* response) {
  if (Data(window_) == nullptr) {
    *response = ErrorText(QStringLiteral("the dialog is ending"));
    return kDriverFailed;
  }
  if (request.command == DriverCommand::kList) {
    QJsonArray controls;
    int focus = 0;
    for (QWidget* child : window_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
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
  if (request.id != 0) {
    target = GetDlgItem(window_, request.id);
    if (target == nullptr) {
      *response = ErrorText(QStringLiteral("no control %1").arg(request.id));
      return kDriverFailed;
    }
  }
  switch (request.command) {
    case DriverCommand::kGrab: {
      QBuffer buffer(response);
      buffer.open(QIODevice::WriteOnly);
      (target != nullptr ? target : window_)->grab().save(&buffer, "PNG");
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
      SendMouse(target, QEvent::MouseMove, point, Qt::NoButton, Qt::NoButton);
      SendMouse(target, QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
      // The press may have ended the dialog.
      if (Data(target) != nullptr) {
        SendMouse(target, QEvent::MouseButtonRelease, point, Qt::LeftButton, Qt::NoButton);
      }
      return kDriverOk;
    }
    case DriverCommand::kType: {
      const QString text =
          QString::fromUtf8(request.text.data(), static_cast<int>(request.text.size()));
      for (const QChar c : text) {
        if (Data(target) == nullptr) break;
        SendKey(target, c == QLatin1Char(' ') ? Qt::Key_Space : 0, Qt::NoModifier, QString(c));
      }
      return kDriverOk;
    }
    case DriverCommand::kKey: {
      const QKeySequence sequence = QKeySequence::fromString(
          QString::fromUtf8(request.key.data(), static_cast<int>(request.key.size())));
      const int combined = sequence.isEmpty() ? 0 : sequence[0];
      const int key = combined & ~Qt::KeyboardModifierMask;
      if (key == 0 || key == Qt::Key_unknown) {
        *response =
            ErrorText(QStringLiteral("no key \"%1\"").arg(QString::fromStdString(request.key)));
        return kDriverMalformed;
      }
      QWidget* receiver = target;
      if (receiver == nullptr) {
        receiver = QApplication::focusWidget();
        if (receiver == nullptr || receiver->window() != window_) receiver = window_;
      }
      const auto modifiers = Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask);
      QString text;
      if (key == Qt::Key_Space) {
        text = QStringLiteral(" ");
      } else if (key >= 0x20 && key < 0x7F && (modifiers & ~Qt::ShiftModifier) == 0) {
        text = QString(QChar(key)).toLower();
      }
      SendKey(receiver,
              key == Qt::Key_Tab && (modifiers & Qt::ShiftModifier) ? Qt::Key_Backtab : key,
              modifiers, text);
      return kDriverOk;
    }
    default:
      return kDriverMalformed;
  }
}

std::unique_ptr<DriverServer> StartDriver(DialogWindow* window, int templateId) {
  // Only a machine that asks for it lets other processes drive its dialogs.
  if (win32::system::Setting("ui_control") != "1") return nullptr;
  auto server = std::make_unique<DriverServer>(window, DriverChannel(::getpid(), templateId));
  if (server->Start() != 0) return nullptr;
  return server;
}

}  // namespace NorvUI
