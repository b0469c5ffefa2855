// What a message button does when the user clicks it in the action-center window: start a
// program (in the user's session, with the user's rights, never elevated), fire or write a shared
// variable, or send a message to another process's channel. Called on the user-interface thread.
#pragma once

#include <string>

#include "actioncenter/model.h"

class IDataPeer;

namespace brindor {

class ButtonHandler {
 public:
  // Runs the button's action; *close is the button's "closes the message" flag (0x2), whatever
  // the action's outcome, which is only logged.
  static void HandleButton(IDataPeer* peer, const AC::Button& button, bool* close);
  // Action type 5: "channel;scope;message id" and the payload; false (logged) when the context
  // cannot be parsed or the send fails.
  static bool HandleIPCSignal(const std::u16string& context, const std::u16string& params);
};

}  // namespace brindor
