/*
 * Turns control channel payloads into typed requests and back, and reads the answer to a list
 * request. A request's type number picks the command, and the command decides which JSON members
 * are read. Checks run from cheap to costly: type, size, JSON form, then the command's own fields,
 * and the first failure ends the decoding. Variable names pass the same form check in requests and
 * in list answers. The functions share no state, so they can be called in any order.
 */
#include "control_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "wostrel/json_checks.h"

namespace wendlo {

// The shortest name has four characters: "@a:b" has its colon at 2 and 3 < 4 holds. "@:b" fails
// because its colon is at 1, and "@a:" because nothing follows the colon.
bool IsVariableName(const QString& text) {
  const int colon = text.indexOf(QLatin1Char(':'));
  return text.startsWith(QLatin1Char('@')) && text.count(QLatin1Char('@')) == 1 &&
         text.count(QLatin1Char(':')) == 1 && colon >= 2 && colon + 1 < text.size();
}

// kWindows is not counted here although it reports on windows, since it acts on no widget. A new
// command that acts on one must be added to this list.
bool IsWidgetCommand(ControlCommand command) {
  return command == ControlCommand::kClick || command == ControlCommand::kType ||
         command == ControlCommand::kKey || command == ControlCommand::kGrab;
}

// `error` may be null, and is written only on failure. Members the command does not use are
// ignored.
std::optional<ControlRequest> DecodeControlRequest(unsigned type, const void* data, size_t length,
                                                   QString* error) {
  QString ignored;
  if (error == nullptr) error = &ignored;
  // The range test stands in for a list of values, so the enumerators must stay without gaps, and
  // one added after kGrab must replace it here. Types 0 and 11 are refused.
  if (type < static_cast<unsigned>(ControlCommand::kGet) ||
      type > static_cast<unsigned>(ControlCommand::kGrab)) {
    *error = QStringLiteral("unknown request type %1").arg(type);
    return std::nullopt;
  }
  if (length > kMaxControlRequest) {
    *error = QStringLiteral("request of %1 bytes is over the limit of %2")
                 .arg(length)
                 .arg(kMaxControlRequest);
    return std::nullopt;
  }
  ControlRequest request;
  request.command = static_cast<ControlCommand>(type);
  QJsonObject object;
  // An empty payload leaves `object` empty: a list request passes, while a get fails below for
  // want of "id". `data` is not read in that case.
  if (length > 0) {
    // A text whose object names a member twice is refused before Qt's reader sees it.
    if (wostrel::NamesAMemberTwiceOrIsNoValue(static_cast<const char*>(data), length)) {
      *error = QStringLiteral("the request is not a JSON object");
      return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(static_cast<const char*>(data), static_cast<int>(length)), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
      *error = QStringLiteral("the request is not a JSON object");
      return std::nullopt;
    }
    object = document.object();
  }
  // A missing member reads as undefined, so missing, non-text and empty members all end in the
  // same error. `out` is written only on success.
  auto text = [&](const char* field, QString* out) {
    const QJsonValue value = object.value(QLatin1String(field));
    if (!value.isString() || value.toString().isEmpty()) {
      *error = QStringLiteral("the request needs a text \"%1\"").arg(QLatin1String(field));
      return false;
    }
    *out = value.toString();
    return true;
  };
  switch (request.command) {
    case ControlCommand::kGet:
    case ControlCommand::kSet:
    case ControlCommand::kTrigger: {
      QString name;
      if (!text("id", &name)) return std::nullopt;
      if (!IsVariableName(name)) {
        *error = QStringLiteral("\"%1\" is not a variable's name").arg(name);
        return std::nullopt;
      }
      request.identifier = VariableIdentifier(name);
      if (request.command == ControlCommand::kSet) {
        // Presence is tested rather than the value, so an explicit null can be set.
        if (!object.contains(QStringLiteral("value"))) {
          *error = QStringLiteral("the request needs a \"value\"");
          return std::nullopt;
        }
        request.value = object.value(QStringLiteral("value")).toVariant();
        // Whole numbers are integers to the plug-ins, as in the settings store.
        if (request.value.userType() == QMetaType::Double) {
          const double number = request.value.toDouble();
          if (number == static_cast<double>(static_cast<qlonglong>(number)) && number > -9.0e15 &&
              number < 9.0e15) {
            // 5.0 becomes the integer 5, while 2.5 stays a double. The bounds lie just under 2^53,
            // up to which a double holds each whole number exactly.
            request.value = static_cast<qlonglong>(number);
          }
        }
      }
      break;
    }
    case ControlCommand::kClick:
    case ControlCommand::kGrab:
      if (!text("object", &request.object)) return std::nullopt;
      break;
    case ControlCommand::kType:
      if (!text("object", &request.object) || !text("text", &request.text)) return std::nullopt;
      break;
    case ControlCommand::kKey:
      // The key's name travels in `text`, the field kType uses for its text; whether such a key
      // exists is not checked here.
      if (!text("object", &request.object) || !text("key", &request.text)) return std::nullopt;
      break;
    // List, reload and windows need no fields.
    default:
      break;
  }
  return request;
}

// Nothing is validated here; a bad identifier or empty text shows only when the payload is
// decoded.
QByteArray EncodeControlRequest(const ControlRequest& request) {
  QJsonObject object;
  switch (request.command) {
    case ControlCommand::kSet:
      object.insert(QStringLiteral("value"), QJsonValue::fromVariant(request.value));
      [[fallthrough]];
    case ControlCommand::kGet:
    case ControlCommand::kTrigger:
      object.insert(QStringLiteral("id"), request.identifier.toString());
      break;
    case ControlCommand::kType:
      object.insert(QStringLiteral("text"), request.text);
      object.insert(QStringLiteral("object"), request.object);
      break;
    case ControlCommand::kKey:
      object.insert(QStringLiteral("key"), request.text);
      object.insert(QStringLiteral("object"), request.object);
      break;
    case ControlCommand::kClick:
    case ControlCommand::kGrab:
      object.insert(QStringLiteral("object"), request.object);
      break;
    // Commands without fields get an empty payload, which the decoder accepts for them.
    default:
      return {};
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// All or nothing: one bad name refuses the whole answer. An empty array gives an empty list, which
// callers can tell from a refusal. Order and repeated names are kept.
std::optional<QStringList> DecodeListReply(const void* data, size_t length) {
  if (data == nullptr || length == 0 || length > kMaxControlReply) return std::nullopt;
  if (wostrel::NamesAMemberTwiceOrIsNoValue(static_cast<const char*>(data), length))
    return std::nullopt;
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(
      QByteArray(static_cast<const char*>(data), static_cast<int>(length)), &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonValue names = document.object().value(QStringLiteral("names"));
  if (!names.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue& name : names.toArray()) {
    if (!name.isString() || !IsVariableName(name.toString())) return std::nullopt;
    out.append(name.toString());
  }
  return out;
}

}  // namespace wendlo
