// The framework's control channel, "WENDLO_CONTROL" in the session of the framework's user: the
// message types, the decoding of requests and the result codes. A request's payload is a UTF-8
// JSON object (empty for list, reload and windows); the response is UTF-8 JSON, or PNG bytes for
// a grab. Thread-safe (no state).
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstddef>
#include <optional>

#include "wendlo/variable_identifier.h"

namespace wendlo {

inline constexpr char kControlChannel[] = "WENDLO_CONTROL";
inline constexpr size_t kMaxControlRequest = 64 * 1024;

enum class ControlCommand : unsigned {
  kGet = 1,      // {"id"} -> {"value"}
  kSet = 2,      // {"id", "value"}
  kTrigger = 3,  // {"id"}
  kList = 4,     // -> {"names": [...]}
  kReload = 5,
  kWindows = 6,  // -> {"windows": [{"object", "class", "title", "visible", "geometry"}]}
  kClick = 7,    // {"object"}; the widget operations need ui_control=1 of machine/system
  kType = 8,     // {"object", "text"}
  kKey = 9,      // {"object", "key"} with a key name such as "Return" or "Ctrl+A"
  kGrab = 10,    // {"object"} -> PNG
};

// Return codes of the channel.
inline constexpr int kControlOk = 0;
inline constexpr int kControlFailed = 1;       // e.g. no such widget
inline constexpr int kControlMalformed = 2;    // unknown type, not JSON, missing or bad fields
inline constexpr int kControlDenied = 5;       // another account
inline constexpr int kControlNotAllowed = 12;  // widget operations while ui_control is off

struct ControlRequest {
  ControlCommand command = ControlCommand::kList;
  VariableIdentifier identifier;
  QVariant value;
  QString object;
  QString text;
};

// A variable's text form as the channel accepts it: one "@" at the start, exactly one ":", at
// least two characters before it and one after it.
bool IsVariableName(const QString& text);

bool IsWidgetCommand(ControlCommand command);

// The request, or nothing with `error` set for an unknown type, a payload over
// kMaxControlRequest, text that is not a JSON object or lacks a field its command needs.
std::optional<ControlRequest> DecodeControlRequest(unsigned type, const void* data, size_t length,
                                                   QString* error);

// A list answer's names, or nothing for a reply over kMaxControlReply, text that is not a JSON
// object, or "names" that is not an array of variable names. The client library reads the
// framework's answers with it.
inline constexpr size_t kMaxControlReply = 1024 * 1024;
std::optional<QStringList> DecodeListReply(const void* data, size_t length);

// The payload of a request (for the program's subcommands and the tests).
QByteArray EncodeControlRequest(const ControlRequest& request);

}  // namespace wendlo
