// The actions of message buttons.
#include "button_handler.h"

#include <QString>
#include <cstdint>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/string.h"
#include "wendlo/data_peer.h"
#include "wendlo/variable_identifier.h"
#include "win32/sync.h"

namespace brindor {

namespace {

// Carries out a clicked button's action. HandleButton picks the branch by action type and reads
// the action context as the target (program, variable or channel) and the parameters as what goes
// with it. Programs start through Launch; messages go through HandleIPCSignal, which loads the
// messaging library before it sends. No state is kept between calls, and the caller learns only
// whether the button closes the message.
constexpr int32_t kActionOpen = 1;
constexpr int32_t kActionTrigger = 2;
constexpr int32_t kActionExecute = 3;
constexpr int32_t kActionSetVariable = 4;
// A bit mask, tested on its own: flags 3 close the message, flags 1 do not.
constexpr int32_t kButtonCloses = 0x2;

// The 24-byte send options: size, time-out (ms), three reserved fields, 1.
struct SendOptions {
  uint32_t size = 24;
  uint32_t timeoutMs = 3000;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 0;
  uint32_t last = 1;
};
// The structure is passed by address and states its own size, so a changed field must not alter
// the 24 bytes.
static_assert(sizeof(SendOptions) == 24);

void Launch(const std::u16string& path, const std::u16string& parameters, bool logFailure) {
  // The shell's default verb in the user's own session: never "runas", whatever the shield mark.
  HANDLE process = NorvProcess::ShellExecute(path.c_str(), parameters.c_str(), nullptr);
  if (process == nullptr) {
    if (logFailure)
      NorvTolmLog_PrintA(kLevelError, "%s: Failed to launch process '%S'",
                         "ButtonHandler::HandleExecuteProcess", path.c_str());
    return;
  }
  // Closing the handle does not end the program; it only gives up this process's reference to it.
  CloseHandle(process);
}

}  // namespace

void ButtonHandler::HandleButton(IDataPeer* peer, const AC::Button& button, bool* close) {
  // These are references into the button, so the button must outlive the call even if the action
  // changes the message list.
  const std::u16string& context = button.GetActionContext();
  const std::u16string& params = button.GetActionParams();
  switch (button.GetActionType()) {
    case kActionOpen:
      // Opening passes no parameters and leaves a failure unlogged, unlike the execute action
      // below.
      Launch(context, std::u16string(), false);
      break;
    case kActionTrigger:
      if (peer != nullptr)
        peer->FireTrigger(VariableIdentifier(QString::fromStdU16String(context)), false);
      break;
    case kActionExecute:
      Launch(context, params, true);
      break;
    case kActionSetVariable:
      if (peer != nullptr)
        peer->SetValue(VariableIdentifier(QString::fromStdU16String(context)),
                       QString::fromStdU16String(params), 0);
      break;
    case AC::kActionSendMessage:
      HandleIPCSignal(context, params);
      break;
    // An unknown type does nothing, yet the close flag below is still reported.
    default:
      break;
  }
  if (close != nullptr) *close = (button.GetFlags() & kButtonCloses) != 0;
}

bool ButtonHandler::HandleIPCSignal(const std::u16string& context, const std::u16string& params) {
  std::u16string channel;
  int scope = 0;
  int32_t messageId = 0;
  if (!AC::ParseButtonContext(context, &channel, &scope, &messageId)) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to unpack button context",
                       "ButtonHandler::HandleIPCSignal");
    return false;
  }
  NorvTolmLog_PrintA(kLevelDebug, "%s: Sending message %d to '%ls'",
                     "ButtonHandler::HandleIPCSignal", static_cast<int>(messageId),
                     channel.c_str());
  DelayLoadErrorInfo error{};
  // One result serves both steps: a load error skips the send and is logged below like a send
  // error.
  int result = static_cast<int>(DelayLoadLibrary(
      brindor_imports::kDelayLoadFamily, brindor_imports::BexloDelayLoadInitialize, &error));
  if (result == 0) {
    const std::string name = NorvString::WideToMultiByte(channel, 0);
    SendOptions options;
    // The length is in bytes without a terminator: "ok" is sent as 4 bytes, and empty parameters
    // as null with length 0.
    result = brindor_imports::BexloSend(name.c_str(), scope, static_cast<unsigned>(messageId),
                                        params.empty() ? nullptr : params.data(),
                                        params.size() * sizeof(char16_t), nullptr, &options);
  }
  if (result != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to send message %d to '%ls': %d",
                       "ButtonHandler::HandleIPCSignal", static_cast<int>(messageId),
                       channel.c_str(), result);
    return false;
  }
  return true;
}

}  // namespace brindor
