// The dialog driver's channel: while machine/system holds ui_control=1 every dialog serves
// "NORVUI_DIALOG_<process id>_<template id>" in its session, to its own account and to
// administrators. A request's payload is a UTF-8 JSON object (empty for list and grab); the
// response is UTF-8 JSON, or PNG bytes for a grab. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace NorvUI {

inline constexpr size_t kMaxDriverRequest = 16 * 1024;

enum class DriverCommand : unsigned {
  kList = 1,   // -> {"title", "size", "focus", "controls": [{"id", "class", "text", "enabled",
               //     "visible", "focused", "state", "geometry", "cursor", ...}]}
  kClick = 2,  // {"id"}: the left button pressed and released over the control; answered once
               // the click is handled, or once a modal window that it opened is shown
  kType = 3,   // {"id", "text"}: the characters typed into the control
  kKey = 4,    // {"key"} with a key name ("Tab", "Return", "Escape", "Space", "Shift+Tab"); "id"
               // sends it to that control instead of the focused one
  kGrab = 5,   // {} or {"id"} -> PNG of the dialog's client area or of the control
  kHover = 6,  // {"id"}: the pointer moves over the control
  kLeave = 7,  // {"id"}: the pointer leaves the control
  kClose = 8,  // {}: the window's close box
};

// A message box (MessageBoxW) has no template: it serves the channel of template id 0 while it is
// shown, and its controls keep the ids that the platform's message boxes give them.
inline constexpr int kMessageBoxTemplate = 0;
inline constexpr int kMessageBoxIconId = 20;
inline constexpr int kMessageBoxTextId = 0xFFFF;  // the OK button is IDOK (1)

inline constexpr int kDriverOk = 0;
inline constexpr int kDriverFailed = 1;     // no such control, or the dialog is ending
inline constexpr int kDriverMalformed = 2;  // unknown type, not JSON, missing or bad fields
inline constexpr int kDriverDenied = 5;     // another account

struct DriverRequest {
  DriverCommand command = DriverCommand::kList;
  int id = 0;
  std::string text;
  std::string key;
};

// The channel name of a dialog.
std::string DriverChannel(long processId, int templateId);

// The request, or nothing with `error` set for an unknown type, a payload over kMaxDriverRequest,
// text that is not a JSON object, or a field of the wrong kind or missing for its command.
std::optional<DriverRequest> DecodeDriverRequest(unsigned type, const void* data, size_t length,
                                                 std::string* error);

std::string EncodeDriverRequest(const DriverRequest& request);

}  // namespace NorvUI
